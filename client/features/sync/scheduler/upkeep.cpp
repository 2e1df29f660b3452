// The scheduler's upkeep of a vault's sync state after its identity was
// replaced, and the delivery of a nothing-or-error reply.

#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/reachability/reachability.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"

namespace nolvi::features::sync::scheduler {

std::uint8_t SchedulerReply::send_unit(ReplySender& sender, Result<void> result) {
  const auto verdict = static_cast<std::uint8_t>(reachability::verdict_of(result));
  Reply reply = result ? Reply(ReplyValue()) : Reply(std::unexpected(std::move(result.error())));
  // A command that stopped waiting only loses the value.
  sender.send(std::move(reply));
  return verdict;
}

Result<void> clear_vault_sync_state(drive::state::SyncState& state, std::string_view vault_id) {
  if (auto r = state.forget_vault(vault_id); !r) return r;
  return state.clear_vault_verdicts(vault_id);
}

Result<void> mark_vault_replaced(drive::state::SyncState& state, std::string_view vault_id) {
  return state.mark_recovered(vault_id);
}

}  // namespace nolvi::features::sync::scheduler
