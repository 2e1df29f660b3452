// The upkeep of a vault's sync state after its identity was replaced.

#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/seat/seat.hpp"

namespace nolvi::features::sync::seat {

Result<void> clear_vault_sync_state(drive::state::SyncState& state, std::string_view vault_id) {
  if (auto r = state.forget_vault(vault_id); !r) return r;
  return state.clear_vault_verdicts(vault_id);
}

Result<void> mark_vault_replaced(drive::state::SyncState& state, std::string_view vault_id) {
  return state.mark_recovered(vault_id);
}

}  // namespace nolvi::features::sync::seat
