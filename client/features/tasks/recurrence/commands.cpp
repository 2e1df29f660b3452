/*
 * Turns rule and skip calls from the front end into calls of the matching functions in tasks.hpp.
 * Arguments are read one by one, and the first bad one rejects the call and ends the handler, so
 * no work starts on a half-read request. The work then runs through run_blocking, and its result
 * or error becomes the reply.
 */
#include "client/features/tasks/handlers.hpp"

namespace nolvi::features::tasks {

namespace {

namespace args = platform::shell::args;
namespace kconfig = kernel::config;
using platform::shell::Invocation;

}  // namespace

void set_task_rule_command(Invocation&& call) {
  auto task = task_ref_args(call);
  // A bare return is enough, as task_ref_args has rejected the call by then; a second reject here
  // would answer it twice.
  if (!task) return;
  // Two layers: the outer one holds a read error, the inner one may be none. None is a real value
  // for the guard, meaning the list showed no rule on the task.
  auto from = args::optional<std::string>(call, "fromRule");
  if (!from) return void(call.reply.reject(from.error()));
  auto to = args::required<std::string>(call, "toRule");
  if (!to) return void(call.reply.reject(to.error()));
  auto writes = files::writes_or_reject(call);
  if (!writes) return;
  // Arguments are moved out only now, after the last check that could still end the handler. The
  // lambda below refers to this local, which works because run_blocking hands back the finished
  // result within the statement.
  const TaskRuleRequest request{std::move(*task), std::move(*from), std::move(*to)};
  answer_edit(call,
              platform::shell::run_blocking(call, [&] { return set_task_rule(*writes, request); }));
}

void clear_task_rule_command(Invocation&& call) {
  auto task = task_ref_args(call);
  if (!task) return;
  auto from = args::optional<std::string>(call, "fromRule");
  if (!from) return void(call.reply.reject(from.error()));
  auto writes = files::writes_or_reject(call);
  if (!writes) return;
  answer_edit(call, platform::shell::run_blocking(
                        call, [&] { return clear_task_rule(*writes, *task, *from); }));
}

void skip_task_occurrence_command(Invocation&& call) {
  auto task = task_ref_args(call);
  if (!task) return;
  auto from = args::required<markdown::TaskState>(call, "fromState");
  if (!from) return void(call.reply.reject(from.error()));
  auto offset = args::required<std::int32_t>(call, "utcOffsetMinutes");
  if (!offset) return void(call.reply.reject(offset.error()));
  auto writes = files::writes_or_reject(call);
  if (!writes) return;
  const SkipRequest request{std::move(*task), *from, *offset};
  // unix_now() is called inside the lambda, so the task day follows the moment the work runs, not
  // the moment the arguments were read.
  answer_edit(call, platform::shell::run_blocking(
                        call, [&] { return skip_task_occurrence(*writes, request, unix_now()); }));
}

void restore_task_skip_command(Invocation&& call) {
  auto task = task_ref_args(call);
  if (!task) return;
  auto from = args::required<markdown::TaskState>(call, "fromState");
  if (!from) return void(call.reply.reject(from.error()));
  // The whole text to put back, such as the one skip_task_occurrence answered as advanced_from.
  auto content = args::required<std::string>(call, "content");
  if (!content) return void(call.reply.reject(content.error()));
  auto writes = files::writes_or_reject(call);
  if (!writes) return;
  const RestoreSkipRequest request{std::move(*task), *from, std::move(*content)};
  answer_edit(call, platform::shell::run_blocking(
                        call, [&] { return restore_task_skip(*writes, request); }));
}

// Takes neither a task reference nor page writes, since the rule and dates come from the call
// itself. The app state is needed for the task day.
void task_rule_preview_command(Invocation&& call) {
  auto rule = args::required<std::string>(call, "rule");
  if (!rule) return void(call.reply.reject(rule.error()));
  auto scheduled = args::optional<std::string>(call, "scheduled");
  if (!scheduled) return void(call.reply.reject(scheduled.error()));
  auto due = args::optional<std::string>(call, "due");
  if (!due) return void(call.reply.reject(due.error()));
  auto offset = args::required<std::int32_t>(call, "utcOffsetMinutes");
  if (!offset) return void(call.reply.reject(offset.error()));
  auto state = args::state_or_reject<kconfig::AppState>(call, "state");
  if (!state) return;
  const RulePreviewRequest request{std::move(*rule), std::move(*scheduled), std::move(*due),
                                   *offset};
  auto preview = platform::shell::run_blocking(
      call, [&] { return task_rule_preview(*state, request, unix_now()); });
  // to_json is overloaded, so the lambda names the RulePreview one.
  platform::shell::answer(call.reply, std::move(preview),
                          [](const RulePreview& p) { return to_json(p); });
}

}  // namespace nolvi::features::tasks
