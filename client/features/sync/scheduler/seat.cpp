// Seating a vault root's history key for the sync worker.

#include <map>
#include <memory>
#include <mutex>

#include "client/features/sync/drive/state/faults.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/sync/transition/transition.hpp"

namespace nolvi::features::sync::scheduler {

namespace {

// The roots this handler set seated a history key for, by vault; a root
// whose key was held before is not the set's to take back.
struct Seated {
  std::mutex mutex;
  std::map<std::string, sync_protocol::Id16, std::less<>> roots;
};

}  // namespace

transition::Handlers worker_lineage_handlers(kernel::account::UnlockedKeys& unlocked,
                                             drive::state::SyncState& state) {
  transition::Handlers h = transition::Handlers::built_in();
  auto seated = std::make_shared<Seated>();
  h.seat_vault_key = [&unlocked, seated](std::string_view vault_id, const sync_protocol::Id16& root,
                                         sync_protocol::Key key) -> Result<void> {
    auto held = unlocked.contains(root, kernel::account::UnlockedKeys::Map::History);
    if (!held) return std::unexpected(std::move(held.error()));
    if (auto r = unlocked.insert_history_key(root, std::move(key)); !r) return r;
    if (!*held) {
      std::lock_guard lock(seated->mutex);
      seated->roots.insert_or_assign(std::string(vault_id), root);
    }
    return {};
  };
  h.forget_vault_keys = [&unlocked, seated](std::string_view vault_id) {
    std::optional<sync_protocol::Id16> root;
    {
      std::lock_guard lock(seated->mutex);
      auto it = seated->roots.find(vault_id);
      if (it == seated->roots.end()) return;
      root = it->second;
      seated->roots.erase(it);
    }
    // A poisoned map keeps the key; nothing else is held that could fail.
    (void)unlocked.remove_history_key(*root);
  };
  h.on_key_refusal = [&state](std::string_view vault_id,
                              const CommandError& refusal) -> Result<void> {
    // The driver hands over the relay's refusal of this device's account
    // key, which leaves the vault's own writes refused as well.
    const CommandError& inner = relay_client::untraced(refusal);
    const CommandError as_vault = inner.kind() == CommandError::Kind::AccountWriteRefused
                                      ? CommandError::write_refused()
                                      : inner;
    auto recorded = drive::state::on_key_refusal(state, vault_id, as_vault);
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return {};
  };
  return h;
}

}  // namespace nolvi::features::sync::scheduler
