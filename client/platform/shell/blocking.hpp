#pragma once

#include <exception>
#include <string>
#include <utility>

#include "client/error/command_error.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"

// The file and database work of an asynchronous command, run as one job on
// the runtime's blocking pool while the command's task waits for it:
//
//   Result<void> done = run_blocking(call, [=] { return export_log(dir, dest); });
//
// A job that does not complete (it throws, or the pool drops it while
// shutting down) gives an Io error of kind other that says so. A call
// without an application runs the job on the calling thread.
//
// `run_in_task` runs the job on the command's own task thread instead,
// with the same failure: for a command whose answer waits on the device
// (a save's flush), where handing the job to the pool and its result back
// would only add two thread wake-ups to every call. The task thread is
// held for the job either way.
namespace nolvi::platform::shell {

namespace detail {

// Runs `run` (which runs the job somewhere), turning a job that does not
// complete into the command's Io error.
template <class R, class Run>
R guarded_job(const Invocation& call, Run run) {
  auto failed = [&](std::string why) -> R {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, "the background work of " + call.command +
                                                         " did not complete: " + why)));
  };
  try {
    return run();
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    return failed("it ended abnormally");
  }
}

}  // namespace detail

template <class F>
auto run_blocking(const Invocation& call, F job) -> decltype(job()) {
  return detail::guarded_job<decltype(job())>(call, [&]() -> decltype(job()) {
    if (call.app == nullptr) return job();
    return call.app->runtime().blocking.run(std::move(job));
  });
}

template <class F>
auto run_in_task(const Invocation& call, F job) -> decltype(job()) {
  return detail::guarded_job<decltype(job())>(call, job);
}

}  // namespace nolvi::platform::shell
