// Adopting a vault identity across the sync store, the account store, the
// unlocked keys and the sync status.

#include <utility>

#include "client/features/sync/lineage/lineage.hpp"

namespace nolvi::features::sync::lineage {

Result<void> adopt_vault_identity(db::SyncDb& db, kernel::account::UnlockedKeys& keys,
                                  kernel::account::AccountStore& account, VaultSyncHooks& hooks,
                                  std::string_view vault_id, AdoptedIdentity adopted) {
  // `adopted` owns both keys: whatever is not handed on is wiped with it.
  const kernel::account::StoredVaultRoot& root = adopted.root;

  // A root that can't be read counts as none: only the re-seat of the root
  // key depends on it.
  std::optional<RootId> previous;
  if (auto stored = account.load_vault_root(vault_id); stored && *stored) {
    previous = (*stored)->root;
  }

  if (auto r = account.record_pending_transition(
          vault_id,
          kernel::account::PendingTransition{
              .kind = kernel::account::PendingTransition::Kind::Rejoin,
              .root = root.root,
              .vault_id = adopted.vault});
      !r) {
    return r;
  }

  // Another vault's history (or one naming none) is not this identity's:
  // it is set aside and the identity starts from an empty store.
  auto stored_vault = db.open_vault_store(vault_id, false, db::NullVaultId::ReadsAsNone);
  if (!stored_vault) return std::unexpected(std::move(stored_vault.error()));
  if (*stored_vault != adopted.vault) {
    if (auto r = db.set_aside_store(vault_id); !r) return std::unexpected(std::move(r.error()));
  }

  if (auto r = db.install_identity(vault_id, root, adopted.wrapped_dek); !r) return r;
  if (auto r = account.set_vault_root(vault_id, root); !r) return r;
  if (auto r = account.clear_pending_transition(vault_id); !r) return r;

  if (auto r = keys.insert_key(adopted.vault, std::move(adopted.dek)); !r) return r;
  if (auto r = hooks.seat_vault_key(vault_id, previous, root.root, std::move(adopted.root_key));
      !r) {
    return r;
  }
  if (adopted.retired_key) {
    if (auto r = keys.remove_key(*adopted.retired_key); !r) return r;
  }
  if (auto r = hooks.clear_vault_sync_state(vault_id); !r) return r;
  return hooks.mark_vault_replaced(vault_id);
}

}  // namespace nolvi::features::sync::lineage
