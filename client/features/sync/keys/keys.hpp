#pragma once

// The keys of the account and its vaults. Each key module has a header of
// its own beside this one, and code that uses one module includes only that:
//
//   sealed.hpp        the sealed blobs that keep keys at rest and opening them
//   kit_wrap.hpp      the recovery-kit key, a root's kit wrap, and taking on
//                     the relay's kit record when another device moved the kit
//   lineage.hpp       the chain of roots a new root succeeds, kept per account,
//                     and the certificate sealed under the new root's lineage key
//   fenced.hpp        every relay write of key material, declaring the key
//                     epoch and kit generation this device believes in
//   held.hpp          a vault's root as account.db holds it and the sync store
//                     caches it: which copy stands, and bringing the other in line
//   kit_rotation.hpp  replacing the recovery kit and covering every root of
//                     the account under the kit in force
//
// This header holds the vault's own keys: opening them when sync is turned
// on (minting and publishing a root for a vault new to sync), taking the
// root the relay says a vault is bound to, and seating a root's history
// key; it includes the modules above, for the code that uses several.
//
//   auto taken = keys::take_bound_root(*guard, sync_db, account, unlocked, "v1", key);
//   if (taken && *taken == keys::BoundRootOutcome::Took) ... the round goes on

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/random.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/keys/fenced.hpp"
#include "client/features/sync/keys/held.hpp"
#include "client/features/sync/keys/kit_rotation.hpp"
#include "client/features/sync/keys/kit_wrap.hpp"
#include "client/features/sync/keys/lineage.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::db {
class SyncDb;
}  // namespace nolvi::features::sync::db

namespace nolvi::features::sync::keys {

using sync_protocol::Id16;

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::keys";

// What taking the bound root did for a vault before its round.
enum class BoundRootOutcome : std::uint8_t {
  Skipped,   // no identity, not enabled, or no data key at hand
  RootHeld,  // account.db holds a root for the vault
  Took,      // the vault took the relay's bound root
  NotTaken,  // the bound root is not this vault's, or its founding was refused
  NotBound,  // the relay binds the vault's generation to no root
};

// A bound root that opens under the account key and derives the vault's
// own data key.
struct VerifiedRoot {
  relay_client::RootRecord record;
  std::optional<std::vector<Id16>> chain;
  Bytes kit_wrap;
  Key history_key;
};

// Opens the vault's keys with the account key and seats them, then marks
// the vault enabled. A vault new to sync gets a minted root first, stored
// as a pending "enable" transition before the relay sees it, published
// and bound, then recorded in account.db and its sync store. Takes the
// relay-client lock for the publish only.
Result<void> unlock_vault_key(relay_client::SharedRelayClient& relay, db::SyncDb& sync,
                              kernel::account::AccountStore& account,
                              kernel::account::UnlockedKeys& unlocked,
                              std::string_view local_vault_id, const Key& account_key,
                              base::RandomFill random = &base::secure_random);

// Before a vault's round: finishes an unfinished root publish, then, when
// this device holds no root for the enabled vault, takes the root the
// relay's vault index binds its generation to. The caller holds the
// relay-client lock.
Result<BoundRootOutcome> take_bound_root(relay_client::RelayClient& relay, db::SyncDb& sync,
                                         kernel::account::AccountStore& account,
                                         kernel::account::UnlockedKeys& unlocked,
                                         std::string_view local_vault_id, const Key& account_key);

// Fetches the bound root's record and proves it: it opens under the
// account key and derives `data_key` for `vault`. None (logged) when it
// does not; Sync "the relay pointed to a synced copy it doesn't have.
// Nothing was recorded" when the relay has no record.
Result<std::optional<VerifiedRoot>> verify_bound_root(
    relay_client::RelayClient& relay, kernel::account::AccountStore& account,
    const Key& account_key, std::string_view local_vault_id, const sync_protocol::VaultId& vault,
    const Key& data_key, const Id16& root, const relay_client::VaultsResponse& index);

// The opened key, or Sync "wrong password".
Result<Key> opened_key_or_wrong_password(std::optional<Key> opened);
// `earlier` when there is one, else the relay's 404 "rejected" refusal.
CommandError missing_key_error(std::optional<CommandError> earlier);

// The kit rotation a newly recorded root is stamped with: the account's
// kit row's, none without a row.
Result<std::optional<std::int64_t>> stamped_kit_rotation(kernel::account::AccountStore& account);

// Whether `sealed_root` decodes and opens under `account_key` for `root`.
bool sealed_root_opens(const Key& account_key, const Id16& root, ByteView sealed_root);

// ---- Seating a vault root's key ----

// Holds `key` (the root's history key) under `root` in the history-key
// map. When `bound_root` is given and is another root, the vault is moved
// onto it (its history key opened from the account's stored root with
// `account_key`, and `root`'s released unless another vault uses it:
// `reseat_vault_root`) and that is the result.
Result<void> seat_vault_key(db::SyncDb& sync_db, kernel::account::AccountStore& store,
                            kernel::account::UnlockedKeys& unlocked,
                            const sync_protocol::Key& account_key, std::string_view vault_id,
                            const std::optional<sync_protocol::Id16>& bound_root,
                            const sync_protocol::Id16& root, sync_protocol::Key key);

// Seats the history key of the vault's bound root again: the account's
// `vault_roots` row for the vault must hold `bound_root` (else Sync "this
// vault's sync data is inconsistent"); its wrapped root opens under
// `account_key` (Sync "wrong password" when it does not) and the root's
// history key goes into the history-key map under the root id. Then the
// key of `former_root`, the root the vault moved away from, is released
// unless another vault still uses it (`release_former_root`).
Result<void> reseat_vault_root(db::SyncDb& sync_db, kernel::account::AccountStore& store,
                               kernel::account::UnlockedKeys& unlocked,
                               const sync_protocol::Key& account_key, std::string_view vault_id,
                               const sync_protocol::Id16& bound_root,
                               const std::optional<sync_protocol::Id16>& former_root);

// Zeroes and drops the history key of `former_root` unless a vault folder
// of the data root other than `vault_id` still uses that root: the
// account's held root for it or, failing that, the root its existing sync
// store records. Only names that can be store folders are looked at, and
// no store is created; another vault's read errors are skipped. The
// listing's failure is the result.
Result<void> release_former_root(db::SyncDb& sync_db, kernel::account::AccountStore& store,
                                 kernel::account::UnlockedKeys& unlocked, std::string_view vault_id,
                                 const sync_protocol::Id16& former_root);

}  // namespace nolvi::features::sync::keys
