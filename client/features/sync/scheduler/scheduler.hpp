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
//
// This header holds the `Scheduler` and the handlers' side of the
// dispatcher. The rest stands in headers of its own beside it, which this
// one includes; code that needs one of them includes only that:
//
//   requests.hpp     the request kinds, payloads, replies and reply channels
//   queue.hpp        the queue and the worker's order of service
//   callbacks.hpp    the round's progress callbacks
//   round.hpp        the scheduled round, its gates and its after-steps
//   worker.hpp       the worker thread
//   key_refusal.hpp  the relay's refusal of this device's key

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/features/sync/scheduler/callbacks.hpp"
#include "client/features/sync/scheduler/key_refusal.hpp"
#include "client/features/sync/scheduler/queue.hpp"
#include "client/features/sync/scheduler/requests.hpp"
#include "client/features/sync/scheduler/round.hpp"
#include "client/features/sync/scheduler/worker.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::kernel::sync_status {
class SyncState;
}
namespace nolvi::features::sync::asset_status {
struct TotalsMemory;
}
namespace nolvi::features::sync::transition {
struct Handlers;
}

namespace nolvi::features::sync::scheduler {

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
