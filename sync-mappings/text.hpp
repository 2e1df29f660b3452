#pragma once
// Page text as Unicode scalar values, the unit of every offset in the page
// mappings.

#include <string>
#include <string_view>

namespace nolvi::sync_mappings {

// The characters of a UTF-8 text; an invalid byte reads as U+FFFD, as the
// page parser reads it.
std::u32string to_chars(std::string_view text);
std::string to_utf8(std::u32string_view chars);

}  // namespace nolvi::sync_mappings
