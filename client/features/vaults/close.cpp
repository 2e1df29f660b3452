#include <algorithm>

#include <fmt/format.h>

#include "client/features/vaults/vaults.hpp"

namespace nolvi::features::vaults {
namespace {

namespace config = kernel::config;

CommandError shape_error(std::string_view text) { return CommandError::config(std::string(text)); }

// Ids of the current form name a folder's fingerprint; anything else is an
// older id, which closed_vault_ids keeps as well.
bool is_current_id(std::string_view id) {
  return id.size() == 16 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

}  // namespace

Result<std::optional<std::string>> keep_unless_id(config::Document& doc, std::string_view id) {
  auto root = doc.root();
  auto kind = root.kind("vaults");
  if (!kind) return std::nullopt;
  auto tables = root.array_of_tables("vaults");
  if (*kind != toml::node_type::array || root.written_inline("vaults") || !tables) {
    return std::unexpected(shape_error("`vaults` is not an array of tables"));
  }
  std::optional<std::string> kept_path;
  bool first = true;
  for (std::size_t i = 0; i < tables->size();) {
    toml::table table = tables->at(i).value();
    if (is_other_closed_vault(id, table)) {
      ++i;
      continue;
    }
    if (first) {
      first = false;
      if (const auto* path = table.get_as<std::string>("path")) kept_path = path->get();
    }
    if (!tables->erase(i))
      return std::unexpected(shape_error("`vaults` is not an array of tables"));
  }
  return kept_path;
}

Result<void> close_vault_entry(config::Document& doc, std::string_view id) {
  auto kept = keep_unless_id(doc, id);
  if (!kept) return std::unexpected(std::move(kept.error()));
  if (!*kept) return {};

  auto existing = closed_vaults_tables(doc);
  if (!existing) return std::unexpected(std::move(existing.error()));
  std::optional<config::ArrayOfTables> closed = std::move(*existing);
  if (!closed) {
    auto created = doc.root().array_of_tables("closed_vaults");
    if (!created) return std::unexpected(shape_error("`closed_vaults` is not an array of tables"));
    closed = std::move(*created);
  }
  for (std::size_t i = closed->size(); i-- > 0;) {
    if (is_other_closed_vault(id, closed->at(i).value())) continue;
    if (!closed->erase(i)) {
      return std::unexpected(shape_error("`closed_vaults` is not an array of tables"));
    }
  }
  auto entry = closed->push_back();
  if (!entry || !entry->set("id", id) || !entry->set("path", std::string_view(**kept))) {
    return std::unexpected(shape_error("`closed_vaults` can't be written"));
  }

  if (is_current_id(id)) return {};
  auto root = doc.root();
  if (auto ids = root.get("closed_vault_ids")) {
    if (!ids->is_array() || !root.written_inline("closed_vault_ids")) {
      return std::unexpected(shape_error("`closed_vault_ids` is not an array"));
    }
    for (const toml::node& element : *ids->as_array()) {
      const auto* text = element.as_string();
      if (text != nullptr && text->get() == id) return {};
    }
  }
  if (!root.push("closed_vault_ids", toml::value<std::string>(std::string(id)))) {
    return std::unexpected(shape_error("`closed_vault_ids` is not an array"));
  }
  return {};
}

Result<void> close_vault(platform::shell::App& app, std::string_view id) {
  auto state = app.states().try_get<config::AppState>();
  auto active_state = app.states().try_get<ActiveVaultState>();
  if (!state || !active_state) {
    return std::unexpected(CommandError::io(IoError(
        IoErrorKind::Other, "the configuration or the active vault state is not registered")));
  }
  auto active = active_state->lock();
  if (!active) return std::unexpected(std::move(active.error()));
  if (**active == id) {
    if (auto cleared = set_active_vault(app, **active, std::nullopt); !cleared) return cleared;
  }
  return config::commit_document(*state,
                                 [&](config::Document& doc) { return close_vault_entry(doc, id); });
}

}  // namespace nolvi::features::vaults
