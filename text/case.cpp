/*
 * Maps text to lower case, single characters to upper case, and whole texts to composed normal
 * form, with utf8proc supplying the per-character data. Lowering walks the UTF-8 text once and
 * treats two characters apart from the library's one-to-one mapping: U+0130, which grows to two,
 * and capital sigma, whose form depends on its neighbours. Upper-casing looks in a sorted table of
 * exceptions first and falls back to the one-to-one mapping. Invalid bytes are kept as they are
 * rather than reported.
 */
#include "text/case.hpp"

#include "text/text.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

namespace nolvi::text {
namespace {

// One step of decoding. The length is 1 even for an invalid byte, so a loop that adds it keeps
// moving.
struct Decoded {
  char32_t cp;
  std::size_t len;  // bytes taken; 1 for an invalid byte
  bool valid;
};

Decoded decode_at(std::string_view s, std::size_t i) noexcept {
  utf8proc_int32_t cp = 0;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) return {0, 1, false};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n), true};
}

// Start of the code point that ends at byte `end` (exclusive).
std::size_t previous_start(std::string_view s, std::size_t end) noexcept {
  // Needs end > 0, or the subtraction wraps; the caller's loop condition sees to that.
  std::size_t i = end - 1;
  std::size_t steps = 0;
  // Three steps back are enough, as a UTF-8 character has at most four bytes. In "aé" with end 3,
  // byte 2 is a continuation byte and byte 1 the lead, so the result is 1.
  while (i > 0 && steps < 3 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) {
    --i;
    ++steps;
  }
  return i;
}

bool is_cased(char32_t c) noexcept {
  if (c >= 0x110000) return false;
  auto cat = utf8proc_category(static_cast<utf8proc_int32_t>(c));
  if (cat == UTF8PROC_CATEGORY_LU || cat == UTF8PROC_CATEGORY_LL || cat == UTF8PROC_CATEGORY_LT)
    return true;
  // Other_Lowercase / Other_Uppercase letters and symbols that change case.
  return utf8proc_tolower(static_cast<utf8proc_int32_t>(c)) != static_cast<utf8proc_int32_t>(c) ||
         utf8proc_toupper(static_cast<utf8proc_int32_t>(c)) != static_cast<utf8proc_int32_t>(c);
}

bool is_case_ignorable(char32_t c) noexcept {
  // These marks are punctuation, whose categories the second switch doesn't list, so they have to
  // be named one by one.
  switch (c) {
    // Word_Break MidLetter, MidNumLet and Single_Quote.
    case U'\'':
    case U'.':
    case U':':
    case 0x00B7:
    case 0x0387:
    case 0x055F:
    case 0x05F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A: return true;
    default: break;
  }
  if (c >= 0x110000) return false;
  switch (utf8proc_category(static_cast<utf8proc_int32_t>(c))) {
    case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_ME:
    case UTF8PROC_CATEGORY_CF:
    case UTF8PROC_CATEGORY_LM:
    case UTF8PROC_CATEGORY_SK: return true;
    default: return false;
  }
}

// Final_Sigma: a cased letter before (skipping case-ignorables) and none after.
bool is_final_sigma(std::string_view s, std::size_t at, std::size_t len) noexcept {
  // "ΟΔΟΣ" ends in a final sigma: a cased letter stands before it and nothing after. A lone "Σ" is
  // not final, for want of a cased letter before.
  bool cased_before = false;
  for (std::size_t end = at; end > 0;) {
    std::size_t start = previous_start(s, end);
    auto d = decode_at(s, start);
    end = start;
    if (!d.valid) break;
    if (is_case_ignorable(d.cp)) continue;
    cased_before = is_cased(d.cp);
    break;
  }
  if (!cased_before) return false;
  for (std::size_t i = at + len; i < s.size();) {
    auto d = decode_at(s, i);
    // An invalid byte ends the word, so the sigma counts as final.
    if (!d.valid) return true;
    i += d.len;
    if (is_case_ignorable(d.cp)) continue;
    return !is_cased(d.cp);
  }
  return true;
}

}  // namespace

std::string to_lower_full(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    // Names and tags are mostly ASCII, which lowers byte by byte.
    const auto byte = static_cast<unsigned char>(s[i]);
    if (byte < 0x80) {
      out.push_back(static_cast<char>(byte >= 'A' && byte <= 'Z' ? byte + ('a' - 'A') : byte));
      i += 1;
      continue;
    }
    auto d = decode_at(s, i);
    if (!d.valid) {
      out.push_back(s[i]);
      i += 1;
      continue;
    }
    if (d.cp == 0x0130) {
      out += "i\xCC\x87";  // i + U+0307 COMBINING DOT ABOVE
    } else if (d.cp == 0x03A3) {
      // The context is read from the source s, not from the lowered output, so both offsets must
      // be positions in s.
      append_utf8(out, is_final_sigma(s, i, d.len) ? 0x03C2 : 0x03C3);
    } else {
      append_utf8(out,
                  static_cast<char32_t>(utf8proc_tolower(static_cast<utf8proc_int32_t>(d.cp))));
    }
    i += d.len;
  }
  return out;
}

std::span<const SpecialUpper> special_upper_table() {
  static constexpr SpecialUpper kTable[] = {
#include "text/special_upper.inc"
  };
  return kTable;
}

std::u32string to_upper_full(char32_t cp) {
  const auto table = special_upper_table();
  // The binary search relies on the rows being in ascending order of cp.
  const auto at = std::lower_bound(table.begin(), table.end(), cp,
                                   [](const SpecialUpper& row, char32_t c) { return row.cp < c; });
  if (at != table.end() && at->cp == cp) {
    std::u32string out;
    for (char32_t c : at->upper)
      if (c != 0) out.push_back(c);
    return out;
  }
  if (cp >= 0x110000) return std::u32string(1, cp);
  return std::u32string(1,
                        static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(cp))));
}

std::optional<char32_t> to_upper_single(char32_t cp) {
  const std::u32string upper = to_upper_full(cp);
  if (upper.size() != 1) return std::nullopt;
  return upper.front();
}

std::string nfc(std::string_view s) {
  utf8proc_uint8_t* mapped = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                        static_cast<utf8proc_ssize_t>(s.size()), &mapped,
                        static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE));
  if (n < 0) return std::string(s);
  // utf8proc_map allocates the result with malloc; owning it before the copy frees it even when
  // building the string throws.
  std::unique_ptr<utf8proc_uint8_t, decltype(&std::free)> owned(mapped, &std::free);
  return std::string(reinterpret_cast<const char*>(mapped), static_cast<std::size_t>(n));
}

}  // namespace nolvi::text
