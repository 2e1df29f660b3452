#pragma once

// Following a vault's synced copy when it was replaced on the relay: by a
// fresh generation of the same root (a hand-over) or by a successor root
// or vault. A device that still holds the old copy checks what the relay
// offers (the lineage judge, the current generation's hand-over record),
// prepares the keys of the generation it joins, makes sure no other vault
// of this device already serves it, and commits the join through the
// vault's identity adoption, whose durable marker lets an interrupted join
// be finished by the next lineage drive.
//
//   auto joined = rejoin::join_successor_root(ctx, "v1", account_key, record, certificate);
//   if (!joined) return std::unexpected(joined.error());   // nothing changed
//
// The hand-over record (a root's move to a fresh generation) is written
// here too, for the hand-over command, and read back when a device checks
// the generation a root names:
//
//   auto sealed = rejoin::seal_handover_record(root_key, nonce, {root, from, to, epoch});
//
// Every refusal before the commit changes nothing on disk; only the
// NeedsAction outcome is recorded where a refusal says so.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/lineage/lineage.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::state {
class SyncState;
}
namespace nolvi::kernel::config {
class AppState;
}

namespace nolvi::features::sync::rejoin {

using Id = sync_protocol::Id16;
using Bytes = sync_protocol::Bytes;
using kernel::account::AccountStore;
using sync_protocol::Key;

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::rejoin";

inline constexpr std::string_view kNeverSynced =
    "this vault has never been synced. Turn on sync, or use recovery instead";
inline constexpr std::string_view kNoCurrentGeneration =
    "this vault's root has no current generation";
inline constexpr std::string_view kNoCurrentGenerationOnRelay =
    "this vault's root has no current generation on the relay";
inline constexpr std::string_view kHistoryDoesNotOpen =
    "this vault's history doesn't open with its key. Nothing was changed";

// A present sync id, else Sync kNeverSynced.
Result<Id> require_sync_id(const std::optional<Id>& sync_id);

// Whether the row's saved root key opens under `account_key`; false
// without a row. The opened key is wiped.
bool root_opens_with(const std::optional<kernel::account::StoredVaultRoot>& row,
                     const Key& account_key);

// ---- The hand-over record ----

// A root's move from one generation to a fresh one at a new lineage epoch.
struct HandoverRecord {
  Id root{};
  Id from{};
  Id to{};
  std::uint64_t epoch = 0;
  friend bool operator==(const HandoverRecord&, const HandoverRecord&) = default;
};

// The record sealed under the root's hand-over key, bound to the root and
// the new epoch: format byte 1, the nonce, the ciphertext as a byte
// string.
Bytes seal_handover_record(const Key& root_key, const sync_protocol::Nonce& nonce,
                           const HandoverRecord& record);
// The record, none when the blob does not decode, does not open under the
// root's hand-over key for `root` at `epoch`, or its plaintext is not a
// record.
std::optional<HandoverRecord> open_handover_record(const Key& root_key, const Id& root,
                                                   std::uint64_t epoch,
                                                   sync_protocol::ByteView blob);

// ---- The generation a root names ----

struct CurrentGeneration {
  Id generation{};
  std::uint64_t epoch = 0;
  // None for the root's own first generation.
  std::optional<HandoverRecord> handover;
};

// Checks the generation the record names as current: the first one
// (epoch 0) carries no hand-over; every later one carries a hand-over that
// opens under `root_key` and names that generation at that epoch. No
// current generation: Sync kNoCurrentGenerationOnRelay; a hand-over that
// does not open: Sync kHistoryDoesNotOpen; anything else that does not
// fit: Sync lineage::kCopyContradicts.
Result<CurrentGeneration> open_current_generation(const Key& root_key,
                                                  const relay_client::RootRecord& record);

// What joining a generation installs: the vault's root row for it, its
// data key sealed under the account key, and the data and history keys,
// which wipe themselves.
struct PreparedKeys {
  kernel::account::StoredVaultRoot row;
  Bytes wrapped_dek;
  Key data_key;
  Key history_key;
};

// Checks the record's current generation, then derives its data key and
// seals it under `account_key`, makes the root's kit wrap and derives the
// history key.
Result<PreparedKeys> prepare_generation_keys(AccountStore& account, const Key& account_key,
                                             const Key& root_key,
                                             const relay_client::RootRecord& record);

// ---- Another vault serving the successor ----

// Fails when another vault's sync store on this device already serves
// `successor`: VaultAlreadySyncedHere, `closed` false when one of them is
// a configured vault's, true when all are closed stores. A store of a
// configured vault that could not be read fails first with its error;
// this vault's own store never counts.
Result<void> check_successor_not_held(db::SyncDb& db, AccountStore& account,
                                      kernel::config::AppState& app,
                                      std::string_view local_vault_id, const Id& successor);

// ---- Joining ----

// What a join works with.
struct JoinContext {
  relay_client::SharedRelayClient& relay;
  db::SyncDb& db;
  AccountStore& account;
  kernel::account::UnlockedKeys& unlocked;
  drive::state::SyncState& sync_state;
  kernel::config::AppState& app;
};

// Records NeedsAction for the vault and gives `error`, or the state's own
// failure.
CommandError fail_needs_action(drive::state::SyncState& state, std::string_view local_vault_id,
                               CommandError error);

// Installs the prepared generation as the vault's identity through the
// identity adoption: the pending mark, the vault's store set aside when it
// names another vault, the identity, the root row, the keys seated (the
// key of `retired` removed), the vault's sync state cleared and marked
// replaced. Stops at the first failure, whose earlier steps stay done.
Result<void> commit_rejoin(const JoinContext& ctx, std::string_view local_vault_id,
                           PreparedKeys prepared, const std::optional<Id>& retired);

// How a join ended when it did not fail: joined, or refused (a lineage
// this device lost a race to, or one without a certificate it can check;
// NeedsAction is recorded and `refusal` says why).
struct JoinResult {
  bool joined = false;
  std::optional<CommandError> refusal;
};

// Joins the generation that `record` (a successor of the vault's root, or
// the root itself) names as current, judged with `certificate`. Without a
// current generation: Sync kNoCurrentGeneration. The successor's key must
// open under `account_key` ("wrong password").
Result<JoinResult> join_successor_root(const JoinContext& ctx, std::string_view local_vault_id,
                                       const Key& account_key,
                                       const relay_client::RootRecord& record,
                                       const std::optional<lineage::Certificate>& certificate);

// Joins the successor relay vault a vault walk found: the relay's record of
// its root read and opened (its current generation must be the listed
// vault), then judged with the listing's certificate as a join of a root.
// A listing that names no root is refused as uncertified.
Result<JoinResult> join_successor_vault(const JoinContext& ctx, std::string_view local_vault_id,
                                        const Key& account_key,
                                        const recovery::VaultFound& successor);

// ---- What RejoinTarget answers ----

inline constexpr std::string_view kNothingToRejoin =
    "the relay no longer has this vault's synced copy, so there's nothing to rejoin. Your notes "
    "on this device haven't changed";
inline constexpr std::string_view kRefusedCopy =
    "the relay offered a copy this device already tried to set up and was turned down for, so "
    "Nolvi didn't join it. Your notes on this device haven't changed";

// The target a vault would rejoin: ready (its relay vault), nothing to wait
// for yet, nothing at all, or refused with the reason's description.
struct TargetAnswer {
  enum class Kind : std::uint8_t { Ready, Waiting, Nothing, Refused };
  Kind kind = Kind::Nothing;
  std::optional<recovery::RemoteVault> target;  // Ready
  std::optional<CommandErrorSpec> reason;       // Refused
};
// {kind: "ready", target: {vault, label, created_ms, bytes, state,
// recover_refused}}, {kind: "waiting"}, {kind: "nothing"}, or
// {kind: "refused", reason_spec}.
platform::shell::Json to_json(const TargetAnswer& answer);

// What a judged lineage means for the target: ready, or a refusal with
// its reason and whether the vault's outcome becomes NeedsAction (a
// refused or uncertified lineage; a failed judge records nothing).
struct TargetVerdict {
  bool ready = false;
  std::optional<CommandError> reason;
  bool needs_action = false;
};
TargetVerdict target_verdict(Result<lineage::LineageVerdict> verdict);

// The refusal answer; with `needs_action` the vault's outcome is recorded
// first, and a failure to record it is the request's error instead.
Result<TargetAnswer> answer_refusal(drive::state::SyncState& state, std::string_view local_vault_id,
                                    const CommandError& reason, bool needs_action);

// The ready answer for the relay vault `entry`, its creation time in
// milliseconds (the largest value where that overflows), named with its
// label when `account_key` is given and the label opens; a label that
// cannot be read leaves the name out.
TargetAnswer ready_target(relay_client::SharedRelayClient& relay, AccountStore& account,
                          const relay_client::VaultIndexEntry& entry, const Key* account_key);

// The label of a relay vault that names a root, opened with the generation
// key of that root (whose key opens under `account_key`); none without a
// root or a label.
Result<std::optional<std::string>> verify_target_root(relay_client::SharedRelayClient& relay,
                                                      AccountStore& account, const Key& account_key,
                                                      const relay_client::VaultIndexEntry& entry);

// No root to rejoin: with a confirmed target, the moved-target error;
// without, Sync kNothingToRejoin after recording NeedsAction.
CommandError no_root_verdict(bool expected_given, drive::state::SyncState& state,
                             std::string_view local_vault_id);

}  // namespace nolvi::features::sync::rejoin
