#pragma once

#include <string_view>

#include "client/error/command_error.hpp"
#include "client/kernel/config/document.hpp"

// The one table a section writer edits: its own top-level table, which it
// may create but never turns from another kind of value into a table.
//
//   auto table = own_table(doc, "modules");  // "`modules` is not a table"
//   if (table) table->set("voice", false);
namespace nolvi::kernel::config {

// Whether the top-level `key` holds a table written with its own header
// (an inline table does not count).
bool holds_standard_table(const Document& doc, std::string_view key);

// The top-level table `key` for editing; a missing one is created by its
// first write, as a standard table at the end of the file. A key holding
// anything else, an inline table included, fails with the Config error
// "`{key}` is not a table".
Result<TableRef> own_table(Document& doc, std::string_view key);

}  // namespace nolvi::kernel::config
