// The worker thread: its loop, its start and its stop.

#include "client/base/log.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/kernel/lanes/vault_lanes.hpp"
#include "client/kernel/sync_status/sync_state.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::features::sync::scheduler {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::scheduler";

// Reads and lowers the relay client's key-refusal flag.
bool take_key_refused(Scheduler& scheduler) {
  auto guard = scheduler.relay.lock();
  const bool refused = guard->account_write_refused;
  guard->account_write_refused = false;
  return refused;
}

void run_round(platform::shell::App& app, Scheduler& scheduler, const std::string& vault,
               bool requested) {
  if (app.states().try_get<kernel::sync_status::SyncState>() && scheduler.run_round) {
    bool changed = false;
    scheduler.run_round(app, scheduler, vault, requested, changed);
  }
  auto guard = scheduler.queue.lock();
  if (guard->running_vault && *guard->running_vault == vault) guard->running_vault.reset();
}

}  // namespace

void run_worker(platform::shell::App& app, const std::shared_ptr<Scheduler>& shared) {
  Scheduler& scheduler = *shared;
  Monotonic tick = scheduler.clock();
  for (;;) {
    Work work;
    std::deque<SchedulerRequest> left;
    {
      auto guard = scheduler.queue.lock();
      for (;;) {
        work = take_work(*guard, tick, scheduler.clock());
        if (work.kind != Work::Kind::Wait) break;
        guard.wait_for(scheduler.wake_condition(), work.wait);
      }
      if (work.kind == Work::Kind::Stop) {
        left = std::move(guard->requests);
        guard->requests.clear();
      }
    }
    if (work.kind == Work::Kind::Stop) {
      // Dropped outside the lock: each closes its channel, and its
      // command answers that sync did not respond.
      left.clear();
      break;
    }
    // What saves derive from their pages (their history revisions among
    // it) is done before a request reads sync state or a round ships it.
    if (auto lanes = app.states().try_get<kernel::lanes::VaultLanes>()) {
      if (work.kind == Work::Kind::Request) {
        lanes->wait_all_idle();
      } else {
        lanes->wait_idle(work.vault);
      }
    }
    if (work.kind == Work::Kind::Request) {
      worker_step(app, scheduler, std::move(*work.request));
    } else {
      run_round(app, scheduler, work.vault, work.requested);
    }
    if (take_key_refused(scheduler)) handle_key_refusal(app, scheduler);
  }
  log::debug(kTarget, "the sync worker stopped");
}

Worker::Worker(std::shared_ptr<Scheduler> scheduler, base::diagnostics::JoinHandle thread)
    : scheduler_(std::move(scheduler)), thread_(std::move(thread)) {}

void Worker::stop() {
  scheduler_->stop();
  if (thread_.joinable()) thread_.join();
}

Result<std::shared_ptr<Worker>> start_worker(platform::shell::App& app,
                                             std::shared_ptr<Scheduler> scheduler) {
  auto thread =
      base::diagnostics::spawn("nolvi-sync", [&app, scheduler] { run_worker(app, scheduler); });
  if (!thread) {
    return std::unexpected(
        CommandError::sync("could not start the sync worker: " + thread.error().message()));
  }
  return std::make_shared<Worker>(std::move(scheduler), std::move(*thread));
}

}  // namespace nolvi::features::sync::scheduler
