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
namespace nolvi::platform::shell {

template <class F>
auto run_blocking(const Invocation& call, F job) -> decltype(job()) {
  auto failed = [&](std::string why) -> decltype(job()) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, "the background work of " + call.command +
                                                         " did not complete: " + why)));
  };
  try {
    if (call.app == nullptr) return job();
    return call.app->runtime().blocking.run(std::move(job));
  } catch (const std::exception& e) {
    return failed(e.what());
  } catch (...) {
    return failed("it ended abnormally");
  }
}

}  // namespace nolvi::platform::shell
