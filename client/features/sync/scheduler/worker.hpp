#pragma once

// The worker thread, "nolvi-sync": it serves the queued requests first in,
// first out, always before the due vaults, until the scheduler stops it.
//
//   auto worker = scheduler::start_worker(app, scheduler);  // "nolvi-sync"
//   worker->stop();                                          // at exit

#include <cstdint>
#include <memory>

#include "client/base/diagnostics.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/scheduler/requests.hpp"

namespace nolvi::platform::shell {
class App;
}

namespace nolvi::features::sync::scheduler {
class Scheduler;
}

namespace nolvi::features::sync::scheduler {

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

}  // namespace nolvi::features::sync::scheduler
