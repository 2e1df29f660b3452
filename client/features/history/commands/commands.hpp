#pragma once

// The history commands of the front end. Each one that names a vault
// begins with `resolve_vault_store`: the vault's store folder under the
// data root, refused ("unknown vault: <id>") unless the folder exists or
// the configuration lists the id, before any history file is touched.
//
//   auto dir = resolve_vault_store(state, db.data_root(), vault_id);
//   if (!dir) return std::unexpected(dir.error());
//
// `history_health` answers {"degraded", "causes"} from the vault's health
// tally.

#include <filesystem>
#include <span>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/invocation.hpp"

namespace nolvi::features::history::commands {

// The vault's store folder, or "unknown vault: <id>".
Result<std::filesystem::path> resolve_vault_store(
    const std::filesystem::path& data_root, std::string_view vault_id,
    const kernel::cache_db::ConfiguredVaultLookup& is_configured);

// The reply of history_health for one vault.
Result<platform::shell::Json> history_health(db::HistoryDb& db, std::string_view vault_id,
                                             const kernel::cache_db::ConfiguredVaultLookup& lookup);

// Command `history_health` (argument "vaultId").
void history_health_command(platform::shell::Invocation&& call);

// The history commands this build answers, bound by name.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::history::commands
