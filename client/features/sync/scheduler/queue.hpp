#pragma once

// The worker's queue: the requests waiting to be served and the vaults due
// for a scheduled round, behind the scheduler's queue lock, and the order in
// which the worker takes its next piece of work from them:
//
//   auto queue = scheduler.queue.lock();
//   scheduler::enqueue_vault(*queue, "v1");   // then scheduler.wake()
//   Work next = scheduler::take_work(*queue, tick, now);

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "client/features/sync/scheduler/requests.hpp"

namespace nolvi::features::sync::scheduler {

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

}  // namespace nolvi::features::sync::scheduler
