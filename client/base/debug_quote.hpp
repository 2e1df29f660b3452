#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nolvi::base {

// A text in double quotes for diagnostic output, with backslash escapes for
// the quote, the backslash and control characters, C1 controls included:
// "a\"b\n\u{85}".
std::string debug_quote(std::string_view text);

// None, or Some("text").
std::string debug_quote_optional(const std::optional<std::string>& text);

}  // namespace nolvi::base
