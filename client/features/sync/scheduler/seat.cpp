// Seating a vault root's history key for the sync worker.

#include "client/features/sync/commands/commands.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"

namespace nolvi::features::sync::scheduler {

Result<void> seat_vault_key(db::SyncDb& sync_db, kernel::account::AccountStore& store,
                            kernel::account::UnlockedKeys& unlocked,
                            const sync_protocol::Key& account_key, std::string_view vault_id,
                            const std::optional<sync_protocol::Id16>& bound_root,
                            const sync_protocol::Id16& root, sync_protocol::Key key) {
  if (auto r = unlocked.insert_history_key(root, std::move(key)); !r) return r;
  if (bound_root && *bound_root != root) {
    // The vault moves onto the bound root; the root it leaves keeps its key
    // only while another vault uses it.
    return commands::reseat_vault_root(sync_db, store, unlocked, account_key, vault_id, *bound_root,
                                       root);
  }
  return {};
}

}  // namespace nolvi::features::sync::scheduler
