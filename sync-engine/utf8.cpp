/*
 * Converts between UTF-8 and UTF-32, and checks or measures UTF-8 without storing the decoded
 * values. The readers walk an index with `next`, which advances only past a valid sequence, so
 * they stop at the first bad one. Writing goes through `append`, which splits at the same bounds
 * as `length`.
 */
#include "sync-engine/utf8.hpp"

#include <algorithm>

namespace nolvi::sync_engine::utf8 {

std::optional<std::u32string> decode(std::string_view text) {
  std::u32string out;
  // Enough for any input, as a scalar value takes at least one byte.
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto cp = next(text, i);
    if (!cp) return std::nullopt;
    out.push_back(*cp);
  }
  return out;
}

bool is_valid(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    i += ascii_run(text, i);
    // The run may have reached the end, where `next` must not be called.
    if (i < text.size() && !next(text, i)) return false;
  }
  return true;
}

std::optional<Extent> measure(std::string_view text) {
  Extent out;
  std::size_t i = 0;
  while (i < text.size()) {
    const std::size_t ascii = ascii_run(text, i);
    if (ascii != 0) {
      out.length += ascii;
      i += ascii;
      continue;
    }
    auto cp = next(text, i);
    if (!cp) return std::nullopt;
    ++out.length;
    // ASCII never gets here, so "aé" gives length 2 and widest 0xE9.
    out.widest = std::max(out.widest, *cp);
  }
  return out;
}

std::size_t length(char32_t ch) {
  if (ch < 0x80) return 1;
  if (ch < 0x800) return 2;
  if (ch < 0x10000) return 3;
  return 4;
}

void append(std::string& out, char32_t ch) {
  if (ch < 0x80) {
    out.push_back(static_cast<char>(ch));
  } else if (ch < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (ch >> 6)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else if (ch < 0x10000) {
    // U+20AC becomes E2 82 AC.
    out.push_back(static_cast<char>(0xE0 | (ch >> 12)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (ch >> 18)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((ch >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (ch & 0x3F)));
  }
}

std::string encode(std::u32string_view text) {
  std::string out;
  // Exact for ASCII; wider text makes the buffer grow.
  out.reserve(text.size());
  for (char32_t ch : text) append(out, ch);
  return out;
}

}  // namespace nolvi::sync_engine::utf8
