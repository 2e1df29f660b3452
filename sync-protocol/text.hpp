#pragma once
// Unicode text steps the sync needs on user-typed texts (account e-mail
// addresses, recovery-kit words): white-space trimming, full lower-case
// mapping and NFC.

#include <string>
#include <string_view>

namespace nolvi::sync_protocol::text {

// True for the code points of the Unicode White_Space property.
bool is_white_space(char32_t c) noexcept;

// The text without leading and trailing Unicode white space. Bytes that are
// not valid UTF-8 count as non-space.
std::string_view trim_white_space(std::string_view s) noexcept;

// Full Unicode lower-case mapping, language-neutral: the simple mappings plus
// U+0130 -> "i" U+0307 and the final-sigma rule. Invalid UTF-8 bytes are
// copied unchanged.
std::string to_lower_full(std::string_view s);

// Unicode NFC. A text that is not valid UTF-8 is returned unchanged.
std::string nfc(std::string_view s);

}  // namespace nolvi::sync_protocol::text
