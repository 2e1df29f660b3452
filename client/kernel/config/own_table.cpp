#include "client/kernel/config/own_table.hpp"

#include <fmt/format.h>

namespace nolvi::kernel::config {

bool holds_standard_table(const Document& doc, std::string_view key) {
  const toml::table root = doc.values();
  const auto* table = root.get_as<toml::table>(key);
  return table != nullptr && !table->is_inline();
}

Result<TableRef> own_table(Document& doc, std::string_view key) {
  const toml::table root = doc.values();
  const bool missing = !root.contains(key);
  if (!missing && !holds_standard_table(doc, key)) {
    return std::unexpected(CommandError::config(fmt::format("`{}` is not a table", key)));
  }
  auto table = doc.table(key);
  if (!table) return std::unexpected(CommandError::config(fmt::format("`{}` is not a table", key)));
  return std::move(*table);
}

}  // namespace nolvi::kernel::config
