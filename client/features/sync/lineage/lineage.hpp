#pragma once

// A vault's lineage on this device: installing a new or rejoined identity
// (vault id, wrapped data key, root) in every place that holds it, the
// vault's sync store, the account store, the unlocked keys and the sync
// status, one after another. The run is not atomic across those stores: a
// pending "rejoin" transition recorded first and cleared once the stores
// agree marks a run that was cut short.
//
//   lineage::AdoptedIdentity adopted{.vault = vault, .dek = std::move(dek), ...};
//   auto r = lineage::adopt_vault_identity(db, keys, account, hooks, "v1",
//                                          std::move(adopted));

#include <cstdint>
#include <optional>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::lineage {

using RootId = sync_protocol::Id16;
using VaultId = sync_protocol::VaultId;

// What adoption asks of the sync worker's state once the stores hold the
// new identity. The worker binds its stores and status table.
class VaultSyncHooks {
 public:
  virtual ~VaultSyncHooks() = default;
  // Holds `root_key` under `root` among the unlocked root keys; when
  // `previous` is present and differs from `root`, re-seats the vault's root.
  virtual Result<void> seat_vault_key(std::string_view vault_id,
                                      const std::optional<RootId>& previous, const RootId& root,
                                      sync_protocol::Key root_key) = 0;
  // Forgets the vault's per-vault sync state and resets its status flags.
  virtual Result<void> clear_vault_sync_state(std::string_view vault_id) = 0;
  // Raises the vault's status flag that its identity was replaced.
  virtual Result<void> mark_vault_replaced(std::string_view vault_id) = 0;
};

// The identity being adopted and its keys. The two keys are wiped on every
// path: handed on to the key stores, or dropped.
struct AdoptedIdentity {
  // A key id whose held key goes once the new one is seated.
  std::optional<sync_protocol::Id16> retired_key;
  VaultId vault{};
  sync_protocol::Key dek;
  sync_protocol::Key root_key;
  sync_protocol::Bytes wrapped_dek;
  kernel::account::StoredVaultRoot root;
};

// Installs the identity, in order: the pending "rejoin" mark; the vault's
// store, kept when it already names `vault` and otherwise set aside (a
// NULL vault id names none); the identity row; the account's vault root;
// the mark cleared; the data key, then the root key, seated; the retired
// key removed; the vault's sync state cleared and marked. The first
// failing step ends the run with its error; earlier steps stay done.
Result<void> adopt_vault_identity(db::SyncDb& db, kernel::account::UnlockedKeys& keys,
                                  kernel::account::AccountStore& account, VaultSyncHooks& hooks,
                                  std::string_view vault_id, AdoptedIdentity adopted);

}  // namespace nolvi::features::sync::lineage
