#pragma once
// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF.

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

}  // namespace nolvi::sync_engine::utf8
