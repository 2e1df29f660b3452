#pragma once

// The sync worker: the one thread, "nolvi-sync", that talks to the relay on
// behalf of the application. Every sync command turns into one
// `SchedulerRequest` that it submits to the shared `Scheduler` and then
// waits for the reply on a channel of its own; every vault that needs a
// sync round is marked due in the same `Scheduler`. The worker serves the
// queued requests first in, first out, always before the due vaults, runs
// the due vaults one at a time in id order, puts the active vault into the
// due set every 30 seconds while it is otherwise idle, and ends the
// account's session when the relay refused this device's key.
//
//   auto scheduler = std::make_shared<Scheduler>(relay_client);
//   auto worker = scheduler::start_worker(app, scheduler);      // "nolvi-sync"
//   auto value = scheduler->ask(RequestKind::RelayHealth, {});  // a command's round trip
//   scheduler->request_round(vault_id);                         // due, worker woken
//   worker->stop();                                             // at exit
//
// One table maps each request kind to its handler (`Scheduler::handlers`);
// a kind whose handler this build lacks answers Sync "this request is not
// available in this build". The dispatcher fetches the states a kind needs,
// refuses the relay kinds with Offline while the user chose to be offline,
// runs the kind's preparations, the handler and its follow-up, sends the
// reply and hands the worker a reachability verdict.
//
// Locks: the queue lock is never held while a request or a round runs and
// never together with the relay-client lock. A hand-off or a round request
// that finds the queue lock poisoned does nothing (a round is only ever a
// wish); `submit` and the worker use a poisoned lock all the same.

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/base/diagnostics.hpp"
#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::kernel::config {
class AppState;
}
namespace nolvi::kernel::sync_status {
class SyncState;
}
namespace nolvi::kernel::fs {
class FileWriteLock;
}
namespace nolvi::platform::shell {
class App;
}
namespace nolvi::features::sync::asset_status {
struct TotalsMemory;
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
namespace nolvi::features::sync::transition {
struct Handlers;
}

namespace nolvi::features::sync::scheduler {

// ---- Requests and their replies ----

// The 41 request kinds; the numbers are fixed, the commands and the
// dispatcher agree on them.
enum class RequestKind : std::uint8_t {
  RelayHealth = 0,
  Register = 1,
  RequestAddressVerification = 2,
  VerifyAddress = 3,
  ResetRequest = 4,
  ResetComplete = 5,
  ResetUndo = 6,
  ResetCancel = 7,
  ResetWithKitWords = 8,
  ResetWithKitFile = 9,
  ResetMintAccountKit = 10,
  Login = 11,
  Logout = 12,
  StartOver = 13,
  DeleteAccount = 14,
  Unlock = 15,
  ChangeMasterPassword = 16,
  EnableVault = 17,
  RebuildVault = 18,
  NewVaultIdentity = 19,
  ReestablishVault = 20,
  SetRelayUrl = 21,
  RebindRelay = 22,
  ListRemoteVaults = 23,
  RecoverVault = 24,
  ResetVault = 25,
  RejoinVault = 26,
  RejoinTarget = 27,
  AdoptPage = 28,
  SupersedePage = 29,
  AdoptAllPages = 30,
  SupersedeAllPages = 31,
  SupersedeVault = 32,
  RevealRecoveryKit = 33,
  SaveRecoveryKit = 34,
  AcknowledgeRecoveryKit = 35,
  RotateRecoveryKit = 36,
  SetUpRecoveryKit = 37,
  ResumeKitRotation = 38,
  RefreshDevices = 39,
  RetireDevice = 40,
};
inline constexpr std::size_t kRequestKinds = 41;
// The kind's name ("RelayHealth").
std::string_view kind_name(RequestKind kind);

// A request's payload: the owned copies of the submitting command's
// arguments, by their argument names. Passwords, codes and kit words are
// secrets and wipe themselves.
struct Payload {
  std::optional<std::string> email;                       // email
  std::optional<std::string> device_name;                 // deviceName
  std::optional<std::string> invitation;                  // invitation
  std::optional<std::string> vault_id;                    // vaultId
  std::optional<std::string> vault_hex;                   // vaultHex
  std::optional<std::string> url;                         // url, newUrl
  std::optional<std::string> path;                        // path, src, dest, destPath
  std::optional<std::string> name;                        // name
  std::optional<std::string> actor;                       // actor
  std::optional<sync_protocol::Id16> expected;            // expected
  bool fresh_copy = false;                                // freshCopy
  std::optional<sync_protocol::SecretText> password;      // masterPassword, oldPassword,
                                                          // previousPassword
  std::optional<sync_protocol::SecretText> new_password;  // newPassword
  std::optional<sync_protocol::SecretText> token;         // token
  std::vector<sync_protocol::SecretText> words;           // words
};

// Secret words (the recovery kit's, revealed): kept in the wiped text type
// until the command writes its answer. A copy clones each word, so every
// copy wipes itself too.
struct SecretWords {
  std::vector<sync_protocol::SecretText> words;

  SecretWords() = default;
  explicit SecretWords(std::vector<sync_protocol::SecretText> w) : words(std::move(w)) {}
  SecretWords(const SecretWords& other) { *this = other; }
  SecretWords& operator=(const SecretWords& other) {
    if (this == &other) return *this;
    std::vector<sync_protocol::SecretText> copy;
    copy.reserve(other.words.size());
    for (const auto& word : other.words) copy.push_back(word.clone());
    words = std::move(copy);
    return *this;
  }
  SecretWords(SecretWords&&) noexcept = default;
  SecretWords& operator=(SecretWords&&) noexcept = default;
  ~SecretWords() = default;
  // Word by word, each compared without leaking where it differs.
  friend bool operator==(const SecretWords&, const SecretWords&) = default;
};

// A kind's reply value: nothing, the reachability byte (RelayHealth), a
// flag (`minted`, `adopted_winner`), an optional text (Register's address
// waiting for verification), secret words or a structured value.
using ReplyValue = std::variant<std::monostate, std::uint8_t, bool, std::optional<std::string>,
                                platform::shell::Json, SecretWords>;
using Reply = Result<ReplyValue>;

// What a command that got no answer fails with.
inline constexpr std::string_view kNoAnswer =
    "sync didn't respond. Restart Nolvi if this keeps happening";

namespace detail {
struct ReplyChannel;
}

// The sending end of a request's reply channel: it sends at most one value;
// dropping it unsent closes the channel. A value whose receiver has gone is
// dropped without notice.
class ReplySender {
 public:
  ReplySender() = default;
  explicit ReplySender(std::shared_ptr<detail::ReplyChannel> channel);
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender&& other) noexcept;
  ReplySender(const ReplySender&) = delete;
  ReplySender& operator=(const ReplySender&) = delete;
  ~ReplySender();
  // Never waits (the channel holds one value). False when the receiver has
  // gone or a value was already sent.
  bool send(Reply value);

 private:
  void close();
  std::shared_ptr<detail::ReplyChannel> channel_;
};

// The receiving end, kept by the command.
class ReplyReceiver {
 public:
  ReplyReceiver() = default;
  explicit ReplyReceiver(std::shared_ptr<detail::ReplyChannel> channel);
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver&&) noexcept = delete;
  ReplyReceiver(const ReplyReceiver&) = delete;
  ReplyReceiver& operator=(const ReplyReceiver&) = delete;
  // Drops whatever reply is left in the channel.
  ~ReplyReceiver();
  // Waits, without a time-out, for the value; none when the channel closed
  // without one.
  std::optional<Reply> recv();

 private:
  std::shared_ptr<detail::ReplyChannel> channel_;
};

// The reply channel of one request: capacity 1, never reused.
struct SchedulerReply {
  static std::pair<ReplySender, ReplyReceiver> channel();
  // Offers a nothing-or-error result to the waiting command without
  // waiting (dropped when it has gone) and returns the reachability
  // verdict: 0 success, 1 RelayUnreachable through the wrappers, 2 any
  // other error.
  static std::uint8_t send_unit(ReplySender& sender, Result<void> result);
};

struct SchedulerRequest {
  RequestKind kind = RequestKind::RelayHealth;
  ReplySender reply;
  Payload payload;
};

// ---- The queue ----

using Monotonic = std::chrono::steady_clock::time_point;

// What the queue lock guards. Each set holds a vault id at most once and
// keeps the ids in byte order.
struct SchedulerQueue {
  // Requests waiting for the worker: appended at the back, served from the
  // front.
  std::deque<SchedulerRequest> requests;
  // The vault open in the window.
  std::optional<std::string> active_vault;
  // The vault whose scheduled round runs at the moment.
  std::optional<std::string> running_vault;
  // Vaults due for a scheduled round.
  std::set<std::string, std::less<>> due;
  // Vaults held back after a round.
  std::set<std::string, std::less<>> waiting;
  // Held-back vaults that became due again while held.
  std::set<std::string, std::less<>> waiting_due;
  // Vaults whose round was explicitly asked for since their last round.
  std::set<std::string, std::less<>> requested;
  // When the last device-list refresh started (at most one entry), for
  // the refresh's throttle.
  std::map<int, Monotonic> device_refresh;
  // Set once when the process ends: the worker stops, and a request
  // submitted afterwards is dropped at once, so its command does not wait.
  bool stopping = false;
};

// Takes the vault out of both waiting sets; one that had become due again
// while held goes to `due`. The caller holds the queue lock.
void release_waiting(SchedulerQueue& queue, std::string_view vault_id);

// Releases the vault from waiting, then marks it requested and due. The
// caller holds the queue lock and wakes the worker afterwards.
void enqueue_vault(SchedulerQueue& queue, std::string_view vault_id);
// `enqueue_vault` for the active vault, when there is one.
void enqueue_active_vault(SchedulerQueue& queue);
// Appends a request at the back of the queue.
void push_request(SchedulerQueue& queue, SchedulerRequest request);

// How long the worker lets the active vault rest between scheduled rounds.
inline constexpr std::chrono::seconds kActiveVaultPeriod{30};

// What the worker does next, chosen under the queue lock.
struct Work {
  enum class Kind : std::uint8_t { Request, Round, Wait, Stop };
  Kind kind = Kind::Wait;
  std::optional<SchedulerRequest> request;  // Request
  std::string vault;                        // Round
  bool requested = false;                   // Round: its round was asked for
  std::chrono::nanoseconds wait{0};         // Wait: at most this long
};
// The worker's order of service over the queue at `now`: the front
// request; else the smallest due vault (taken out of `due` and
// `requested`, and made the running vault); else, once `tick` is 30 whole
// seconds old, the active vault goes into `due` and `tick` becomes `now`
// before looking again; else a wait for the rest of the 30 seconds.
Work take_work(SchedulerQueue& queue, Monotonic& tick, Monotonic now);

// ---- The scheduler ----

class Scheduler;

// The managed states a handler may use, fetched by the dispatcher.
struct States {
  std::shared_ptr<kernel::account::AccountStore> account_store;
  std::shared_ptr<kernel::account::UnlockedKeys> unlocked_keys;
  std::shared_ptr<credential::SessionKeys> session_keys;
  std::shared_ptr<kernel::config::AppState> app_state;
  std::shared_ptr<reachability::ReachabilityState> reachability;
  std::shared_ptr<db::SyncDb> sync_db;
  std::shared_ptr<kernel::sync_status::SyncState> sync_state;
};

// What a handler is given: the request's payload, the fetched states and
// what the kind's preparations found.
struct HandlerContext {
  platform::shell::App& app;
  Scheduler& scheduler;
  RequestKind kind;
  Payload& payload;
  States& states;
  // Kinds 19, 20, 32, 36 to 38: the signed-in account's key; kind 40: the
  // key this device holds, when it holds one.
  std::optional<sync_protocol::Key> account_key{};
  // Kinds 19, 25 and 32: the vault's configured name.
  std::optional<std::string> vault_name{};
  // Kinds 17 and 28 to 31: the file write lock, and the vault's folder
  // (none when kind 17's lookup failed).
  std::shared_ptr<kernel::fs::FileWriteLock> write_lock{};
  std::optional<std::string> vault_folder{};
};

using Handler = std::function<Reply(HandlerContext&)>;
using HandlerTable = std::array<Handler, kRequestKinds>;

// The handlers of every kind, 0 to 40.
HandlerTable built_in_handlers();
// Logout, DeleteAccount, Unlock and ChangeMasterPassword, bound into the
// table.
void bind_account_kinds(HandlerTable& table);

// What the handlers share: a payload text or secret, empty when absent;
// the empty reply, or the error; the sync feature's own state behind the
// registered one (Sync "sync state is not initialised" without it).
std::string payload_text(const std::optional<std::string>& text);
const sync_protocol::SecretText& payload_secret(const std::optional<sync_protocol::SecretText>& s);
Reply nothing(const Result<void>& r);
Result<drive::state::SyncState*> drive_state(HandlerContext& c);

// Runs one vault's scheduled round: (application, scheduler, vault id,
// requested flag, round-changed flag).
using RoundRunner =
    std::function<void(platform::shell::App&, Scheduler&, const std::string&, bool, bool&)>;

// ---- The round's callbacks ----

// The page progress callback's context, built just before the round and
// kept by the scheduler for it. The activity cell holds the round's
// "sync_round" activity once a report opened it.
struct PageProgress {
  platform::shell::App& app;
  std::string local_id;
  std::string vault_name;
  std::function<Monotonic()> clock;
  Monotonic last_emitted;
  std::optional<activity::ActivityHandle> activity{};
};

// What the asset lane reports for each step of an attachment transfer.
struct AssetProgressReport {
  std::string path;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
};

// The attachment progress callback's context: as the page one, without the
// vault's name; its cell holds an "asset_transfer" activity.
struct AssetProgress {
  platform::shell::App& app;
  std::string local_id;
  std::function<Monotonic()> clock;
  Monotonic last_emitted;
  std::optional<activity::ActivityHandle> activity{};
};

// At most one event of each kind per 100 ms; the first (0) and the last
// (count >= total) report always go out.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// "sync://progress" {vault_id, synced, total}, throttled; keeps the
// vault's "sync_round" activity, opened by the first report below total.
void emit_progress(PageProgress& ctx, std::uint32_t synced, std::uint32_t total);
// "sync://asset-progress" {vault_id, done, total, path, transferred_bytes,
// total_bytes}, throttled; an "asset_transfer" activity only when total is
// above 0.
void emit_asset_progress(AssetProgress& ctx, AssetProgressReport report);
// Serves, oldest first, every queued request that may run while a round
// runs; the deferred kinds stay queued in their order.
void serve_between_steps(platform::shell::App& app, Scheduler& scheduler);
// Whether a request of this kind waits for the round to end.
bool is_deferred_during_round(RequestKind kind);
// Ends the activities the callbacks opened: failed with the round's error,
// or finished without one.
void settle_round_activities(PageProgress& page, AssetProgress& assets, const CommandError* error);

// ---- The scheduled round ----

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

class Scheduler {
 public:
  // On the relay client; the active vault's rounds on the steady clock.
  explicit Scheduler(relay_client::RelayClient relay_client);
  // A relay client on the built-in relay address (tests, and states that
  // never talk to the relay).
  Scheduler();

  // The relay client behind the relay-client lock.
  relay_client::SharedRelayClient relay;
  base::PoisonMutex<SchedulerQueue> queue;
  // The scheduled round's memories, each behind its own lock.
  base::PoisonMutex<std::map<std::string, std::int64_t, std::less<>>> heartbeat_times;
  base::PoisonMutex<std::map<std::string, std::int64_t, std::less<>>> password_check_times;
  // The attachment totals last logged per vault.
  std::shared_ptr<asset_status::TotalsMemory> asset_totals_memory;

  // The handler of each kind; an empty one is a kind this build lacks.
  HandlerTable handlers;
  // The worker's monotonic clock.
  std::function<Monotonic()> clock = [] { return std::chrono::steady_clock::now(); };
  // A due vault's round (run only while the sync state is registered):
  // `run_scheduled_round` unless a test puts its own.
  RoundRunner run_round;
  // The sync round that the scheduled round runs past its gates.
  RoundEntry enter_round = enter_sync_round;

  // Queues the request (on a poisoned lock too) and wakes the worker. After
  // the worker stopped the request is dropped, which closes its channel.
  void submit(SchedulerRequest request);
  // The round trip of one request: submit, then wait for the reply; Sync
  // kNoAnswer when the channel closed without one.
  Reply ask(RequestKind kind, Payload payload);
  // Records the active vault and queues it as due, or with none clears it;
  // either way wakes the worker once.
  void set_active_vault(const std::optional<std::string>& vault_id);
  // Marks the vault due and wakes the worker.
  void request_round(std::string_view vault_id);
  // Asks the worker to stop; it drops every queued request.
  void stop();

  // Wakes the worker; the caller holds the queue lock, after the work was
  // added.
  void wake();
  // How often the worker was woken.
  std::uint32_t wakes() const { return wakes_.load(std::memory_order_acquire); }
  std::condition_variable& wake_condition() { return wake_; }

 private:
  std::atomic<std::uint32_t> wakes_{0};
  std::condition_variable wake_;
};

// The relay origin of the client's current address; "relay client lock
// poisoned" or the origin's refusal.
Result<std::string> relay_origin(Scheduler& scheduler);

// ---- The worker ----

// Serves one request: dispatches it, then updates the reachability from
// its verdict for the kinds that move it.
void worker_step(platform::shell::App& app, Scheduler& scheduler, SchedulerRequest request);

// Serves one request (see above) and returns the reachability verdict:
// 0 the relay answered, 1 it was out of reach, 2 no verdict. The reply is
// sent, the sender and the payload released.
std::uint8_t dispatch_request(platform::shell::App& app, Scheduler& scheduler,
                              SchedulerRequest request);

// Queues one ResumeKitRotation, nobody waiting for it, when the account
// holds a recovery kit and none is queued yet.
void queue_kit_rotation_resume(platform::shell::App& app, Scheduler& scheduler);

// The worker thread's body: serves until `Scheduler::stop`, then drops
// every request still queued.
void run_worker(platform::shell::App& app, const std::shared_ptr<Scheduler>& scheduler);

// The started worker thread.
class Worker {
 public:
  Worker(std::shared_ptr<Scheduler> scheduler, base::diagnostics::JoinHandle thread);
  // Stops the worker and waits for the request or round it is serving.
  void stop();

 private:
  std::shared_ptr<Scheduler> scheduler_;
  base::diagnostics::JoinHandle thread_;
};

// Starts the thread "nolvi-sync" running `run_worker`.
Result<std::shared_ptr<Worker>> start_worker(platform::shell::App& app,
                                             std::shared_ptr<Scheduler> scheduler);

// ---- Key refusal ----

// Which password a refused key calls for.
enum class KeyRefusal : std::uint8_t { MasterPassword = 0, PasswordBeforeChange = 1 };
std::string_view key_refusal_name(KeyRefusal refusal);

// Which password the refusal calls for: PasswordBeforeChange when the held
// key opens every pending re-wrap and the kit's staged seed; otherwise, and
// on any failure (logged), MasterPassword.
KeyRefusal classify_key_refusal(platform::shell::App& app, kernel::account::AccountStore& store);

// Signs the account out on the relay and locally, forgets every key and
// tells the front end ("sync://session-ended").
void handle_key_refusal(platform::shell::App& app, Scheduler& scheduler);

// ---- The scheduled round ----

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

// ---- The lineage driver's steps ----

// The lineage driver's steps as the sync worker runs them (the scheduled
// round, EnableVault, RebuildVault and the recovery requests): seating puts
// the root's history key in the history-key map, forgetting takes back what
// this set's seating put there, and the relay's refusal of this device's
// key records the vault's key-refused verdict. The maps must outlive it.
transition::Handlers worker_lineage_handlers(kernel::account::UnlockedKeys& unlocked,
                                             drive::state::SyncState& state);

// ---- The commands ----

// `sync_vault`: Offline while the user chose to be offline, else a round of
// the vault is requested and nothing is waited for. `sync_adopt_page` and
// `sync_supersede_page` (vaultId, path), `sync_adopt_all_pages` and
// `sync_supersede_all_pages` (vaultId): the page verb's request, its
// empty reply or error.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::sync::scheduler
