#pragma once

// A vault's lineage transitions: the multi-step changes of where a vault
// stands on the relay (a new root retiring the old one, a root handed to a
// fresh generation, a relay vault superseded, a root published when sync
// is turned on, a rejoin of what the relay names now). Each is written to
// account.db before its first relay call, one open transition per local
// vault, and driven from there until it ends, so a run cut short by a
// failure, a lost connection or a closed application resumes later.
//
//   transition::store_pending_transition(account, "v1", transition::NewRoot{...});
//   auto ran = transition::drive_transition(ctx, "v1", wrapping_key, std::nullopt);
//   if (ran && *ran == transition::Drive::Open) ... the vault waits for the next round
//
// The stored form is the compact binary record encoding, field by field,
// behind a variant index; it is what account.db keeps across versions, so
// its bytes are fixed. This module also keeps the account's refused
// lineages: what this device lost a lineage race to, so that it never
// adopts that lineage later.

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <variant>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/held.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "sqlstore/connection.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::state {
class SyncState;
}
namespace nolvi::kernel::config {
class AppState;
}

namespace nolvi::features::sync::transition {

using Id = std::array<std::uint8_t, 16>;
using Bytes = std::vector<std::uint8_t>;
using kernel::account::AccountStore;

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::transition";

// ---- The stored transition ----

// A root as it is published: its key sealed under the account key, the
// generation it founds, and the root it succeeds, if any.
struct RootPublish {
  Id root{};
  Bytes wrapped_root;
  Id generation{};
  kernel::account::KeySource key_source = kernel::account::KeySource::Derived;
  std::optional<Id> predecessor;
  friend bool operator==(const RootPublish&, const RootPublish&) = default;
};

// The root moves to a fresh generation at `epoch`. (index 0)
struct Handover {
  Id root{};
  Id parent{};
  Id generation{};
  std::uint64_t epoch = 0;
  Bytes record;
  std::array<std::uint8_t, 32> write_verifier{};
  friend bool operator==(const Handover&, const Handover&) = default;
};
// Sync turned on: the root is published. (index 1)
struct Enable {
  RootPublish publish;
  friend bool operator==(const Enable&, const Enable&) = default;
};
// The vault follows what the relay names for `root`, toward `target`. (index 2)
struct Rejoin {
  Id root{};
  Id target{};
  friend bool operator==(const Rejoin&, const Rejoin&) = default;
};
// A new identity: `root` is retired in favour of `parent`, the new root
// that `publish` publishes. (index 3)
struct NewRoot {
  Id root{};
  Id parent{};
  RootPublish publish;
  Bytes certificate;
  friend bool operator==(const NewRoot&, const NewRoot&) = default;
};
// The relay vault `vault` is superseded by the generation of `publish`. (index 4)
struct Supersede {
  Id vault{};
  RootPublish publish;
  Bytes certificate;
  friend bool operator==(const Supersede&, const Supersede&) = default;
};
// Publishing the new root once the old one is retired. (index 5)
struct CertifiedEnable {
  RootPublish publish;
  Bytes certificate;
  friend bool operator==(const CertifiedEnable&, const CertifiedEnable&) = default;
};

// The alternatives in the order of their stored index.
using LineageTransition =
    std::variant<Handover, Enable, Rejoin, NewRoot, Supersede, CertifiedEnable>;

// "handover", "enable", "rejoin", "new_root", "supersede", "enable".
std::string_view kind_name(const LineageTransition& transition);
// The id a caller who confirmed the transition compares against.
Id target_of(const LineageTransition& transition);

// The stored bytes; writing cannot fail.
Bytes encode_transition(const LineageTransition& transition);
// Io "a stored lineage transition does not decode: <why>". Bytes after the
// last member are ignored.
Result<LineageTransition> decode_transition(std::span<const std::uint8_t> bytes);

// ---- Stored transitions in account.db ----

// Stores the transition as the vault's one open transition on a held
// connection, replacing any earlier one and its relay-committed mark.
Result<void> insert_pending_transition(sqlstore::Connection& conn, std::string_view local_vault_id,
                                       const LineageTransition& transition);
// The same under the store's lock, reported to the disk-full latch.
Result<void> store_pending_transition(AccountStore& store, std::string_view local_vault_id,
                                      const LineageTransition& transition);

struct StoredTransition {
  LineageTransition transition;
  // The relay already accepted the transition's relay step.
  bool relay_committed = false;
};
// The vault's open transition, none without one. A payload that does not
// decode fails every read (the row stays).
Result<std::optional<StoredTransition>> pending_transition(AccountStore& store,
                                                           std::string_view local_vault_id);
// Ends the vault's open transition, if any.
Result<void> clear_pending_transition(AccountStore& store, std::string_view local_vault_id);
// Marks the relay step of the vault's open transition as accepted.
Result<void> mark_relay_committed(AccountStore& store, std::string_view local_vault_id);

// ---- Refused lineages ----

// What this device lost a race to under a root: a hand-over's fresh
// generation at an epoch (kind 0), or a lineage under another root (kind 1).
struct RefusedArtifact {
  enum class Kind : std::uint8_t { LostHandover = 0, OtherRoot = 1 };
  Kind kind = Kind::OtherRoot;
  std::uint64_t epoch = 0;  // kind 0 only
  Id id{};
  static RefusedArtifact lost_handover(std::uint64_t epoch, const Id& generation) {
    return {Kind::LostHandover, epoch, generation};
  }
  static RefusedArtifact other_root(const Id& root) { return {Kind::OtherRoot, 0, root}; }
  friend bool operator==(const RefusedArtifact&, const RefusedArtifact&) = default;
};

Bytes encode_refused_artifact(const RefusedArtifact& artifact);
// The encoding's own reason when it does not decode: the input ended, a
// varint ran too long, or the kind is neither 0 nor 1.
std::expected<RefusedArtifact, sync_protocol::compact::ReadError> decode_refused_artifact(
    std::span<const std::uint8_t> bytes);

// In one transaction: files the artifact under `root` for the signed-in
// account (nothing is filed while no account has signed in on this store)
// and either stores `follow_up` as the vault's transition or ends the
// vault's transition. Reported to the disk-full latch.
Result<void> refuse_lineage(AccountStore& store, std::string_view local_vault_id, const Id& root,
                            const RefusedArtifact& artifact,
                            const std::optional<LineageTransition>& follow_up);

// ---- The driver ----

// How a drive ended: no transition stored, the transition settled (the
// vault's row is gone or left for a handler's follow-up), or the
// transition is still open and waits for the next drive.
enum class Drive : std::uint8_t { None = 0, Settled = 1, Open = 2 };

// What a root publish came to (the publish steps' three classes).
struct PublishOutcome {
  enum class Class : std::uint8_t { KeyRefused, NothingLeft, OtherLineage };
  Class cls = Class::NothingLeft;
  // The error the relay refused the key with (KeyRefused).
  std::optional<CommandError> refusal;
  // The root the relay names now and whether this device lost a race to
  // it (OtherLineage).
  std::optional<Id> root;
  bool lost_race = false;
};

struct DriveContext;

// The steps other parts of sync perform for the driver. Each built-in one
// answers that the step is not available in this build, which leaves the
// transition stored for a later drive.
struct Handlers {
  // A hand-over's relay call and local settling.
  std::function<Result<Drive>(DriveContext&, std::string_view local_vault_id, const Handover&,
                              bool relay_committed, const sync_protocol::Key& wrapping_key,
                              const std::optional<Id>& expected)>
      settle_handover;
  // A rejoin of what the relay names; checks the expected target itself.
  std::function<Result<Drive>(DriveContext&, std::string_view local_vault_id, const Rejoin&,
                              const sync_protocol::Key& wrapping_key,
                              const std::optional<Id>& expected)>
      settle_rejoin;
  // The move of a vault to its new relay vault after a lineage restart.
  std::function<Result<void>(DriveContext&, std::string_view local_vault_id, const Supersede&,
                             bool relay_committed, const sync_protocol::Key& wrapping_key)>
      finish_lineage_restart;
  // Publishing (or resuming the publish of) a root, under the relay
  // client the caller holds locked.
  std::function<Result<PublishOutcome>(relay_client::RelayClient&, AccountStore&, db::SyncDb&,
                                       std::string_view local_vault_id, const RootPublish&,
                                       const std::optional<Bytes>& certificate,
                                       const sync_protocol::Key& wrapping_key)>
      resume_root_publish;
  // Seats the vault's history key under its root for the sync worker.
  std::function<Result<void>(std::string_view local_vault_id, const Id& root,
                             sync_protocol::Key history_key)>
      seat_vault_key;
  // Takes back what seat_vault_key seated.
  std::function<void(std::string_view local_vault_id)> forget_vault_keys;
  // The handling of the relay's refusal of the account key for a vault.
  std::function<Result<void>(std::string_view local_vault_id, const CommandError& refusal)>
      on_key_refusal;

  // The hand-over and rejoin settles below, the keys' resume of the
  // vault's stored publish and the finish of a vault reset (without a label
  // to publish); every other step answers Sync "this lineage
  // step is not available in this build" (forget_vault_keys does nothing).
  static Handlers built_in();
};

inline constexpr std::string_view kStepNotBuilt =
    "this lineage step is not available in this build";

// What a drive works with.
struct DriveContext {
  relay_client::SharedRelayClient& relay;
  AccountStore& account;
  db::SyncDb& sync_db;
  kernel::account::UnlockedKeys& unlocked;
  const Handlers& handlers;
  // The sync worker's status table and the configuration, which the
  // settles need; without them a settle fails with Sync "sync state is not
  // initialised".
  drive::state::SyncState* sync_state = nullptr;
  kernel::config::AppState* app = nullptr;
};

// Drives the vault's stored transition to its end: none stored gives
// None without a relay call. With an `expected` target (the id the user
// confirmed) a transition other than a rejoin whose target moved fails
// with the moved-target error and stays as it is. Every relay call is
// made within the session (refreshed first when about to expire, and once
// more after a 401). Any failure leaves the stored transition for the
// next drive, except where a step already replaced it.
Result<Drive> drive_transition(DriveContext& ctx, std::string_view local_vault_id,
                               const sync_protocol::Key& wrapping_key,
                               const std::optional<Id>& expected);

// ---- Settling ----

// The root a vault holds: its account-store row, else the root its sync
// store caches (with the store's vault id as generation); Sync "this vault
// holds no root key to finish its restart" when neither holds one.
Result<keys::held::HeldRoot> held_root(db::SyncDb& sync, AccountStore& account,
                                       std::string_view local_vault_id);
// The held root's key opened under the account key for `root`: Sync
// "wrong password" when it does not open.
Result<sync_protocol::Key> open_transition_root_key(db::SyncDb& sync, AccountStore& account,
                                                    std::string_view local_vault_id, const Id& root,
                                                    const sync_protocol::Key& account_key);

// Whether this device holds a root row for the vault, and its root. A read
// failure counts as none. `memo` keeps the first answer for the rest of a
// drive.
struct HeldRootAnswer {
  bool holds = false;
  std::optional<Id> root;
};
HeldRootAnswer device_holds_root(AccountStore& account, std::string_view local_vault_id,
                                 std::optional<HeldRootAnswer>& memo);

// Whether any vault has an open transition (a master-password change and
// disabling a vault's sync wait for none).
Result<bool> pending_transition_count(AccountStore& account);

// Ends the marker unless the vault's sync store names another generation
// than the account's root row (Open, the marker kept for the next drive).
Result<Drive> settle_if_rejoined(AccountStore& account, db::SyncDb& sync,
                                 std::string_view local_vault_id);

// A hand-over: posted to the relay unless it already took it (a lost
// compare-and-set records the lost lineage, turns the marker into a rejoin
// of the winner and drives that); then the vault moves onto the fresh
// generation: a sync store of another identity set aside and the new one
// installed, the root row written, the keys seated, the vault's sync state
// cleared and the marker ended. Every step can run twice.
Result<Drive> settle_hand_over(DriveContext& ctx, std::string_view local_vault_id,
                               const Handover& handover, bool relay_committed,
                               const sync_protocol::Key& account_key,
                               const std::optional<Id>& expected);

// A rejoin: follows the root's successors to what it names now and joins
// it. Nothing to join yet, or a join refused, records the outcome and
// settles as settle_if_rejoined does. A confirmed `expected` target that
// moved fails with the moved-target error.
Result<Drive> settle_rejoin(DriveContext& ctx, std::string_view local_vault_id,
                            const Rejoin& rejoin, const sync_protocol::Key& account_key,
                            const std::optional<Id>& expected);

}  // namespace nolvi::features::sync::transition
