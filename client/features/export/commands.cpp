#include "client/features/export/export.hpp"
#include "client/features/export/fulfil/fulfil.hpp"
#include "client/features/export/registry/registry.hpp"
#include "client/platform/shell/answer.hpp"

namespace nolvi::features::page_export {

namespace shell = platform::shell;

namespace {

void export_fulfil_artifacts(shell::Invocation&& call) {
  auto m = shell::args::member(call, "response");
  if (!m) return void(call.reply.reject(m.error()));
  if (*m == nullptr) {
    return void(call.reply.reject(
        shell::args::refusal(call.command, "response",
                             "command export_fulfil_artifacts missing required key response")));
  }
  auto batch = read_batch_response(**m);
  if (!batch) {
    return void(call.reply.reject(shell::args::refusal(call.command, "response", batch.error())));
  }
  shell::answer(call.reply, artifacts::fulfil(awaiting_artifacts(), std::move(*batch)));
}

void export_cancel(shell::Invocation&& call) {
  auto id = shell::args::required<std::string>(call, "operationId");
  if (!id) return void(call.reply.reject(id.error()));
  auto jobs = shell::args::state_or_reject<ExportJobs>(call, "jobs");
  if (!jobs) return;
  shell::answer(call.reply, registry::cancel(*jobs, awaiting_artifacts(), *id));
}

}  // namespace

std::span<const shell::CommandBinding> commands() {
  static constexpr shell::CommandBinding kCommands[] = {
      {"export_fulfil_artifacts", &export_fulfil_artifacts},
      {"export_cancel", &export_cancel},
  };
  return kCommands;
}

}  // namespace nolvi::features::page_export
