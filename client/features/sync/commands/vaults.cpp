// The configured vaults the worker's bodies look at.

#include "client/features/sync/commands/vaults.hpp"
#include "client/base/echo.hpp"
#include "client/kernel/config/app_state.hpp"

namespace nolvi::features::sync::commands {

Result<kernel::config::Vault> find_vault(kernel::config::AppState& state,
                                         std::string_view vault_id) {
  // The first vault in list order with this id is returned, so of two entries sharing an id the
  // later one is not reached. An error reading the list is passed on as it is, distinct from an
  // unknown id.
  auto list = kernel::config::vaults(state);
  if (!list) return std::unexpected(list.error());
  for (auto& v : *list) {
    if (v.id == vault_id) return std::move(v);
  }
  return std::unexpected(CommandError::vault("unknown vault: " + base::echoed(vault_id)));
}

Result<std::filesystem::path> find_vault_path(kernel::config::AppState& state,
                                              std::string_view vault_id) {
  auto vault = find_vault(state, vault_id);
  if (!vault) return std::unexpected(vault.error());
  // With the configuration at /home/u/nolvi/config.toml, a vault path of "notes" gives
  // /home/u/nolvi/notes.
  return kernel::config::absolutize_root(vault->path, state.config_path().parent_path());
}

}  // namespace nolvi::features::sync::commands
