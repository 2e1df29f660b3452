#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.
// The checks and the decoding share one reader of a scalar value, so text
// that one accepts the other reads the same way.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

namespace nolvi::sync_engine::utf8 {

// The Unicode scalar values of `text`, or none when it is not valid UTF-8.
std::optional<std::u32string> decode(std::string_view text);
bool is_valid(std::string_view text);
// Appends the UTF-8 form of one scalar value.
void append(std::string& out, char32_t ch);
// Number of bytes of the UTF-8 form of one scalar value (1 to 4).
std::size_t length(char32_t ch);
std::string encode(std::u32string_view text);

// How many scalar values a valid text holds and the largest of them that
// is not ASCII (0 when every one is), told in one pass without decoding
// into a buffer.
struct Extent {
  std::size_t length = 0;
  char32_t widest = 0;
};
// None when the text is not valid UTF-8.
std::optional<Extent> measure(std::string_view text);

// Decodes one scalar value at `i` (which must be below `s.size()`) and
// advances `i`; none on an invalid sequence, with `i` unchanged.
inline std::optional<char32_t> next(std::string_view s, std::size_t& i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  char32_t min;
  if ((b0 & 0xE0) == 0xC0) {
    len = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    len = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    len = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (s.size() - i < len) return std::nullopt;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return std::nullopt;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  i += len;
  return cp;
}

// How many bytes from `i` on are ASCII, counted eight at a time: most of
// a page is, and those bytes need no decoding.
inline std::size_t ascii_run(std::string_view s, std::size_t i) {
  const std::size_t from = i;
  while (s.size() - i >= 8) {
    std::uint64_t word;
    std::memcpy(&word, s.data() + i, sizeof word);
    if ((word & 0x8080808080808080ull) != 0) break;
    i += 8;
  }
  while (i < s.size() && static_cast<unsigned char>(s[i]) < 0x80) ++i;
  return i - from;
}

}  // namespace nolvi::sync_engine::utf8
