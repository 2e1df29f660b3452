#pragma once
// Case mapping and normalisation of user-typed texts, such as the account
// e-mail address that keys are derived from.

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nolvi::text {

// Full Unicode lower-case mapping, language-neutral: the simple mappings plus
// U+0130 -> "i" U+0307 and the final-sigma rule. Invalid UTF-8 bytes are
// copied unchanged.
std::string to_lower_full(std::string_view s);

// One row of the full upper-case mappings that differ from the simple one
// (Unicode's SpecialCasing.txt, unconditional rows): at most three
// characters, unused places 0.
struct SpecialUpper {
  char32_t cp;
  char32_t upper[3];
};
// The rows, ordered by character.
std::span<const SpecialUpper> special_upper_table();

// The full upper-case mapping of one character, language-neutral: one to
// three characters (a -> A, 1 -> 1, the sharp s -> SS).
std::u32string to_upper_full(char32_t cp);

// The full upper-case mapping of one character when it is one character;
// none when it is several.
std::optional<char32_t> to_upper_single(char32_t cp);

// Unicode NFC. A text that is not valid UTF-8 is returned unchanged.
std::string nfc(std::string_view s);

}  // namespace nolvi::text
