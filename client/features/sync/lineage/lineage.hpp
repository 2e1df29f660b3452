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
//
// Before any of that, a lineage the relay offers is judged against the
// vault's own root row: this device follows its own root forward, or a
// root whose certificate lists this device's root; never a lineage it
// recorded as lost, and never backwards.
//
//   auto verdict = lineage::judge_candidate(account, row, candidate, root_key);
//   if (verdict && verdict->kind == lineage::LineageVerdict::Kind::Accepted) ... join it

#include <cstdint>
#include <optional>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/seal.hpp"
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

// ---- Judging an offered lineage ----

inline constexpr std::string_view kCopyIsOlder =
    "the relay's copy of this vault is older than this device's, so Nolvi stopped rather than "
    "move this vault backwards";
inline constexpr std::string_view kCopyContradicts =
    "what the relay says about this vault's synced copy contradicts what only your account "
    "could have written. Nothing was changed";

// A lineage certificate as the relay serves it: the root or relay vault it
// speaks for, and its sealed bytes.
struct Certificate {
  sync_protocol::seal::LineageSubject subject;
  sync_protocol::Bytes sealed;
};

// A lineage as the relay presents it: a generation of a root at an epoch,
// and, for another root than this device's, the certificate it carries.
struct Candidate {
  RootId root{};
  std::uint64_t epoch = 0;
  sync_protocol::Id16 generation{};
  std::optional<Certificate> certificate;
};

struct LineageVerdict {
  enum class Kind : std::uint8_t {
    // This device's own root: the same generation at the same epoch, or a
    // newer epoch.
    Accepted,
    // Another root whose certificate lists this device's root (`chain`).
    CertifiedSuccessor,
    // A lineage this device recorded as lost.
    Refused,
    // No root row here, or another root that no certificate ties to it.
    Uncertified,
  };
  Kind kind = Kind::Uncertified;
  std::vector<RootId> chain;  // CertifiedSuccessor only, oldest first
};

// Judges `candidate` against the vault's root row. A refused lineage is
// Refused before its epoch or certificate is looked at. Under the same
// root an older epoch is Sync kCopyIsOlder and another generation at the
// same epoch Sync kCopyContradicts. Another root is certified only by a
// certificate that opens under the lineage key of `root_key` (the
// candidate root's key), names the candidate and lists the row's root
// before its last entry.
Result<LineageVerdict> judge_candidate(kernel::account::AccountStore& account,
                                       const std::optional<kernel::account::StoredVaultRoot>& row,
                                       const Candidate& candidate,
                                       const sync_protocol::Key& root_key);

// Whether the account recorded `artifact` as refused under the row's root.
// The first stored artifact that does not decode fails: Sync "a stored
// refused lineage does not decode: <why>".
Result<bool> is_refused(kernel::account::AccountStore& account,
                        const kernel::account::StoredVaultRoot& row,
                        const transition::RefusedArtifact& artifact);

}  // namespace nolvi::features::sync::lineage
