/*
 * Reads the arguments of the two date commands and runs the edits through `run_blocking`. The
 * single command takes its dates as flat arguments, gathered here under a prefix; the bulk command
 * takes a list of rows whose dates are parsed by the row's `ArgReader`. Both finish reading
 * arguments before they ask for the page writes.
 */
#include "client/features/tasks/handlers.hpp"

namespace nolvi::features::tasks {

namespace {

namespace args = platform::shell::args;
using platform::shell::Invocation;

// The four dates under a prefix ("from", "to"), each string or null; a
// missing one is null.
std::optional<TaskDates> date_args(Invocation& call, std::string_view prefix) {
  TaskDates out;
  // Prefix and name form the key: "from" and "Scheduled" give `fromScheduled`. The slots point
  // into `out`, so the loop fills it in place.
  for (auto [name, slot] : {std::pair{"Scheduled", &out.scheduled}, std::pair{"Due", &out.due},
                            std::pair{"Done", &out.done}, std::pair{"Cancelled", &out.cancelled}}) {
    auto value = args::optional<std::string>(call, std::string(prefix) + name);
    // The call is rejected here, so the callers return on nullopt without answering.
    if (!value) return call.reply.reject(value.error()), std::nullopt;
    *slot = std::move(*value);
  }
  return out;
}

}  // namespace

void set_task_dates_command(Invocation&& call) {
  auto task = task_ref_args(call);
  if (!task) return;
  auto from = date_args(call, "from");
  if (!from) return;
  auto to = date_args(call, "to");
  if (!to) return;
  auto writes = files::writes_or_reject(call);
  if (!writes) return;
  // Built before the closure, which borrows it along with `writes`; both live in this frame until
  // the result is back.
  const TaskDatesRequest request{std::move(*task), std::move(*from), std::move(*to)};
  answer_edit(
      call, platform::shell::run_blocking(call, [&] { return set_task_dates(*writes, request); }));
}

void set_task_dates_bulk_command(Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  auto changes = args::required<std::vector<TaskDateChange>>(call, "changes");
  if (!changes) return void(call.reply.reject(changes.error()));
  auto writes = files::writes_or_reject(call);
  if (!writes) return;
  // `changes` is borrowed too, and the bulk edit keeps references to its rows until they are all
  // written.
  auto reply = platform::shell::run_blocking(
      call, [&] { return set_task_dates_bulk(*writes, *vault_id, *changes); });
  platform::shell::answer(call.reply, std::move(reply),
                          [](const BulkTaskDatesReply& r) { return to_json(r); });
}

}  // namespace nolvi::features::tasks
