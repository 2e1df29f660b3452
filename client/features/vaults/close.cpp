/*
 * Closing locks the active vault state, makes no vault active if the closed one was active, and
 * then edits the configuration document with that lock still held.
 */
#include "client/features/vaults/vaults.hpp"

namespace nolvi::features::vaults {

namespace config = kernel::config;

Result<void> close_vault(platform::shell::App& app, std::string_view id) {
  auto state = app.states().try_get<config::AppState>();
  auto active_state = app.states().try_get<ActiveVaultState>();
  if (!state || !active_state) {
    return std::unexpected(CommandError::io(IoError(
        IoErrorKind::Other, "the configuration or the active vault state is not registered")));
  }
  auto active = active_state->lock();
  if (!active) return std::unexpected(std::move(active.error()));
  // With no active vault the optional is empty and equals no id; a failed clearing returns before
  // the document is touched.
  if (**active == id) {
    if (auto cleared = set_active_vault(app, **active, std::nullopt); !cleared) return cleared;
  }
  return config::commit_document(*state,
                                 [&](config::Document& doc) { return close_vault_entry(doc, id); });
}

}  // namespace nolvi::features::vaults
