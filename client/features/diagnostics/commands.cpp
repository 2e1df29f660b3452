/*
 * Answers the two diagnostics commands. The export checks its arguments and fixes its moment
 * first, then hands the file work to run_blocking and answers with the result; the binding table
 * gives the dispatcher both handlers by name.
 */
#include "client/features/diagnostics/diagnostics.hpp"
#include "client/kernel/paths.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/args.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::diagnostics {

namespace args = platform::shell::args;
using platform::shell::Invocation;

namespace {

void export_diagnostics_log(Invocation&& call) {
  auto dest = args::required<std::string>(call, "dest");
  if (!dest) return void(call.reply.reject(dest.error()));
  // Taken before the job is handed over, so time spent waiting for the pool changes neither the
  // export time in the header nor which dates count as later than tomorrow.
  const Moment moment = std::chrono::system_clock::now();
  auto destination = paths::destination_path(*dest);
  if (!destination) return platform::shell::answer(call.reply, destination.error());
  auto done = platform::shell::run_blocking(call, [to = std::move(*destination), moment] {
    return export_log(kernel::paths::resolve_state_dir(), to, moment);
  });
  platform::shell::answer(call.reply, done);
}

// The front end may arm a scroll trace; this build keeps none, so the call
// only makes its round through the blocking pool.
void arm_scroll_trace(Invocation&& call) {
  (void)platform::shell::run_blocking(call, [] { return Result<void>{}; });
  call.reply.resolve(nullptr);
}

constexpr platform::shell::CommandBinding kCommands[] = {
    {"export_diagnostics_log", &export_diagnostics_log},
    {"arm_scroll_trace", &arm_scroll_trace},
};

}  // namespace

std::span<const platform::shell::CommandBinding> commands() { return kCommands; }

}  // namespace nolvi::features::diagnostics
