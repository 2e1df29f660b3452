#pragma once

// The check a command makes before it sends or writes anything for a vault
// the front end names: the id must name a store folder under the data
// root, and that folder must exist or the configuration must list the id.
//
//   if (auto known = cache_db::check_known_vault(sync_db.data_root(), state, id); !known)
//     return answer(call.reply, known.error());  // Vault "unknown vault: <id>"

#include <filesystem>
#include <string_view>

#include "client/error/command_error.hpp"

namespace nolvi::kernel::config {
class AppState;
}  // namespace nolvi::kernel::config

namespace nolvi::kernel::cache_db {

// Vault "unknown vault: <id>" for an id that is no store folder name (see
// `vault_store_dir`), or whose store folder is missing while the
// configuration does not list it (`require_known_vault`). Reads only;
// creates nothing.
Result<void> check_known_vault(const std::filesystem::path& data_root, config::AppState& state,
                               std::string_view vault_id);

}  // namespace nolvi::kernel::cache_db
