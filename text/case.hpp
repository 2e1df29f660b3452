#pragma once
// Case mapping and normalisation of user-typed texts, such as the account
// e-mail address that keys are derived from.

#include <string>
#include <string_view>

namespace nolvi::text {

// Full Unicode lower-case mapping, language-neutral: the simple mappings plus
// U+0130 -> "i" U+0307 and the final-sigma rule. Invalid UTF-8 bytes are
// copied unchanged.
std::string to_lower_full(std::string_view s);

// Unicode NFC. A text that is not valid UTF-8 is returned unchanged.
std::string nfc(std::string_view s);

}  // namespace nolvi::text
