#pragma once

// Block edits applied to a parsed page, and the blank lines that keep a
// table apart from its neighbours.

#include "markdown/page.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace nolvi::markdown::splice {

// The table's text without its indentation, for a raw block that reads as
// a pipe table and whose prefix is only spaces and tabs.
std::optional<std::string> table_text(const Block& block);
bool ends_with_blank_line(std::string_view text);
bool ends_with_line_break(const Block& block);

// The text an edit out of range is reported with: "edit index {position}
// out of bounds (document has {count} blocks)".
std::string describe(const SpliceError& error);

}  // namespace nolvi::markdown::splice
