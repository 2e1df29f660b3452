#pragma once

// The scheduled round of one due vault: what the scheduler lends the round
// (`RoundCall`), how it ended (`RoundOutcome`), the gates before it (the
// folder's witness, an open lineage transition, the bound root), the daily
// heartbeat and password-change checks after it, and the round entry that
// runs the sync round itself.
//
//   scheduler::run_scheduled_round(app, scheduler, "v1", true, round_changed);
//   // one "sync://complete" {"local_id", "outcome"} whatever happened

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client/error/command_error.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/features/sync/scheduler/callbacks.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::kernel::config {
class AppState;
}
namespace nolvi::kernel::fs {
class FileWriteLock;
}
namespace nolvi::platform::shell {
class App;
}
namespace nolvi::features::sync::credential {
class SessionKeys;
}
namespace nolvi::features::sync::db {
class SyncDb;
}
namespace nolvi::features::sync::reachability {
struct ReachabilityState;
}
namespace nolvi::features::sync::drive::state {
class SyncState;
}
namespace nolvi::features::sync::keys {
enum class BoundRootOutcome : std::uint8_t;
}

namespace nolvi::features::sync::scheduler {
class Scheduler;
}

namespace nolvi::features::sync::scheduler {

// Why a gate stopped a round before it started.
enum class SkipReason : std::uint8_t { Offline, SessionExpired, TransitionPending, RootLost };
// "offline", "session-expired", "transition-pending", "root-lost".
std::string_view skip_reason_text(SkipReason reason);

// How one scheduled round ended. `Panicked` belongs to the event's
// vocabulary only: a panic ends the process.
struct RoundOutcome {
  enum class Kind : std::uint8_t {
    Completed,
    RoundError,
    MissingState,
    NotReady,
    Skipped,
    VaultGone,
    Panicked,
  };
  Kind kind = Kind::Completed;
  SkipReason reason = SkipReason::Offline;  // Skipped only

  static RoundOutcome of(Kind kind) { return {kind, SkipReason::Offline}; }
  static RoundOutcome skipped(SkipReason reason) { return {Kind::Skipped, reason}; }
  // The variant's name; "Skipped(Offline)" for a skip.
  std::string debug_text() const;
  // "completed", ..., or {"skipped": reason}.
  platform::shell::Json event_value() const;
  friend bool operator==(const RoundOutcome&, const RoundOutcome&) = default;
};

// The payload of "sync://complete": {"local_id", "outcome"}.
platform::shell::Json complete_payload(std::string_view local_id, const RoundOutcome& outcome);

// What the scheduler lends one round of a vault.
struct RoundCall {
  platform::shell::App& app;
  Scheduler& scheduler;
  std::string local_id;
  std::filesystem::path folder;
  std::string name;
  // A sweep of the vault is due (the vault's round was asked for).
  bool sweep_due = false;
  // The scheduler's own flag: the daily heartbeat exchange is due.
  bool heartbeat_due = false;
  std::optional<sync_protocol::Key> account_write;
  PageProgress& page;
  AssetProgress& assets;
  db::SyncDb& sync_db;
  kernel::account::UnlockedKeys& unlocked;
  kernel::account::AccountStore& account;
  drive::state::SyncState& state;
  kernel::fs::FileWriteLock& write_lock;
};
// One round of the vault: true asks for the vault to run again soon.
using RoundEntry = std::function<Result<bool>(RoundCall&)>;

// The round's check that the vault folder is still the one the vault was
// activated against, before it writes pages there. The folder must be
// there and be a folder; when the vault's cache database under
// `data_root` records the folder's identity, the folder must be that one,
// and a record that can't be read stops the round too. No record (or no
// data root) is no evidence against the folder. Errors are the witness
// verdicts' own.
using WitnessProbe = std::function<Result<void>(const std::filesystem::path&)>;
WitnessProbe vault_witness_probe(std::optional<std::filesystem::path> data_root,
                                 std::string local_id);
// The sync round with everything around it (the round entry).
Result<bool> enter_sync_round(RoundCall& call);

// One scheduled round of a due vault with its gates, the silent unlock of
// its keys, the post-round steps and the queue upkeep; ends with one
// "sync://complete". Never fails.
void run_scheduled_round(platform::shell::App& app, Scheduler& scheduler,
                         const std::string& local_id, bool requested, bool& round_changed);

// The daily heartbeat exchange is due: never recorded, 86,400 s since the
// last on the scheduler's clock, a poisoned lock, or a relay demand.
bool heartbeat_due(Scheduler& scheduler, drive::state::SyncState& state, std::string_view local_id);
inline constexpr std::chrono::seconds kDailyCheck{86'400};

// The account-write capability from the held account key and the relay's
// address; none without a key (failures logged).
std::optional<sync_protocol::Key> round_capability(platform::shell::App& app, Scheduler& scheduler,
                                                   std::string_view local_id);

// Takes the round's stream and inbound marks: (heartbeat recorded, inbound
// mark); a successful round that left the stream mark records the
// heartbeat time.
std::pair<bool, bool> take_round_marks(Scheduler& scheduler, drive::state::SyncState& state,
                                       std::string_view local_id, bool round_succeeded);

// The shared states the round wrapper holds.
struct RoundStates {
  std::shared_ptr<db::SyncDb> sync_db;
  std::shared_ptr<kernel::account::UnlockedKeys> unlocked;
  std::shared_ptr<drive::state::SyncState> state;
  std::shared_ptr<credential::SessionKeys> session_keys;
  std::shared_ptr<kernel::config::AppState> app_state;
  std::shared_ptr<kernel::account::AccountStore> account;
  std::shared_ptr<kernel::fs::FileWriteLock> write_lock;
  std::shared_ptr<reachability::ReachabilityState> reachability;
};

// Drives the vault's open lineage transition with the signed-in key: the
// sign-in error unchanged, else 0 none open, 1 settled, 2 still open.
Result<std::uint8_t> drive_pending_transition(Result<sync_protocol::Key> key, Scheduler& scheduler,
                                              RoundStates& states, std::string_view local_id);
// Takes the relay's bound root for the vault (the token kept fresh; one
// refresh and one more try after a refused session).
Result<keys::BoundRootOutcome> take_bound_root_refreshed(Result<sync_protocol::Key> key,
                                                         Scheduler& scheduler, RoundStates& states,
                                                         std::string_view local_id);

// The password-change check after a round, at most once a day per vault:
// `password_changed_elsewhere` is true when the held account key opens the
// vault's own keys but not the relay's copy of its root. Never fails.
void classify_password_change(Scheduler& scheduler, std::string_view local_id, RoundStates& states);
// The relay's record of `root` (token kept fresh; after a refused session
// one refresh and one more GET); `asked` tells whether the relay was asked.
Result<std::optional<relay_client::RootRecord>> fetch_root_record(
    relay_client::SharedRelayClient& relay, kernel::account::AccountStore& store,
    const relay_client::RootBytes& root, bool& asked);

}  // namespace nolvi::features::sync::scheduler
