#pragma once
// Case mapping and normalisation of user-typed texts, such as the account
// e-mail address that keys are derived from.

#include <optional>
#include <string>
#include <string_view>

namespace nolvi::text {

// Full Unicode lower-case mapping, language-neutral: the simple mappings plus
// U+0130 -> "i" U+0307 and the final-sigma rule. Invalid UTF-8 bytes are
// copied unchanged.
std::string to_lower_full(std::string_view s);

// The full upper-case mapping of one character when it is one character
// (a -> A, 1 -> 1); none when it is several (the sharp s gives "SS").
std::optional<char32_t> to_upper_single(char32_t cp);

// Unicode NFC. A text that is not valid UTF-8 is returned unchanged.
std::string nfc(std::string_view s);

}  // namespace nolvi::text
