// Seating a vault root's history key again from the account's stored root,
// and letting go of the key of a root no vault uses any more.

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/db/folders.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::keys {

Result<void> seat_vault_key(db::SyncDb& sync_db, kernel::account::AccountStore& store,
                            kernel::account::UnlockedKeys& unlocked,
                            const sync_protocol::Key& account_key, std::string_view vault_id,
                            const std::optional<sync_protocol::Id16>& bound_root,
                            const sync_protocol::Id16& root, sync_protocol::Key key) {
  if (auto r = unlocked.insert_history_key(root, std::move(key)); !r) return r;
  if (bound_root && *bound_root != root) {
    // The vault moves onto the bound root; the root it leaves keeps its key
    // only while another vault uses it.
    return reseat_vault_root(sync_db, store, unlocked, account_key, vault_id, *bound_root, root);
  }
  return {};
}

Result<void> reseat_vault_root(db::SyncDb& sync_db, kernel::account::AccountStore& store,
                               kernel::account::UnlockedKeys& unlocked,
                               const sync_protocol::Key& account_key, std::string_view vault_id,
                               const sync_protocol::Id16& bound_root,
                               const std::optional<sync_protocol::Id16>& former_root) {
  auto row = account::read_vault_root(store, vault_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row || (*row)->root != bound_root) {
    return std::unexpected(CommandError::sync("this vault's sync data is inconsistent"));
  }
  auto root_key = open_wrapped_with_key(account_key, (*row)->root, (*row)->wrapped_root);
  if (!root_key) return std::unexpected(std::move(root_key.error()));
  if (auto r =
          unlocked.insert_history_key((*row)->root, sync_protocol::derive::history_key(*root_key));
      !r) {
    return r;
  }
  if (!former_root || *former_root == bound_root) return {};
  return release_former_root(sync_db, store, unlocked, vault_id, *former_root);
}

Result<void> release_former_root(db::SyncDb& sync_db, kernel::account::AccountStore& store,
                                 kernel::account::UnlockedKeys& unlocked, std::string_view vault_id,
                                 const sync_protocol::Id16& former_root) {
  auto folders = db::list_vault_folders(sync_db.data_root());
  if (!folders) return std::unexpected(folders.error());
  for (const std::string& other : *folders) {
    // The capture inbox and names no store folder can have hold no vault.
    if (other == vault_id || !kernel::cache_db::is_store_folder_name(other)) continue;
    std::optional<sync_protocol::Id16> root;
    if (auto held = store.load_vault_root(other); held && *held) {
      root = (*held)->root;
    } else if (auto identity = sync_db.load_identity(other); identity && *identity) {
      // The store exists (nothing was created to find that out), so
      // reading its recorded root creates nothing either.
      if (auto cached = sync_db.identity_root(other); cached && *cached) root = (*cached)->root;
    }
    if (root == former_root) return {};
  }
  return unlocked.remove_history_key(former_root);
}

}  // namespace nolvi::features::sync::keys
