/*
 * Connects the shell's named commands to the task functions and turns their JSON arguments into
 * typed values. A handler reads its arguments in a fixed order, rejects the call at the first bad
 * one, then fetches the state or the page writes and answers with the result. Edits to pages go
 * through `run_blocking`. The helpers that return an empty value have already rejected the call,
 * so a handler that gets one just returns. The `ArgReader` specializations at the end parse task
 * states and the rows of the bulk commands.
 */
#include "client/features/tasks/handlers.hpp"

namespace nolvi::features::tasks {

namespace {

namespace args = platform::shell::args;
namespace kconfig = kernel::config;
using platform::shell::Invocation;
using platform::shell::Json;

std::shared_ptr<kconfig::AppState> state_or_reject(Invocation& call) {
  return args::state_or_reject<kconfig::AppState>(call, "state");
}

void get_task_schedule(Invocation&& call) {
  auto state = state_or_reject(call);
  if (!state) return;
  platform::shell::answer(call.reply, config::read_task_schedule(*state),
                          [](const config::TaskSchedule& s) { return config::to_json(s); });
}

void get_journal_strip_shown(Invocation&& call) {
  auto state = state_or_reject(call);
  if (!state) return;
  platform::shell::answer(
      call.reply, config::read_tasks_config(*state),
      [](const config::TasksSectionValues& v) { return Json(v.journal_strip); });
}

// A setter of one value: its argument is read before anything else happens.
template <class T, Result<void> (*Set)(kconfig::AppState&, T)>
void setter(Invocation&& call, std::string_view key) {
  // `Set` is a template argument rather than a parameter, so each command stays a plain function
  // that the table can point to. `T` may be a reference or const type in the setter's signature;
  // the value read is always the bare type.
  auto value = args::required<std::remove_cvref_t<T>>(call, key);
  if (!value) return void(call.reply.reject(value.error()));
  auto state = state_or_reject(call);
  if (!state) return;
  platform::shell::answer(call.reply, Set(*state, *value));
}

void set_warning_days_command(Invocation&& call) {
  setter<std::uint32_t, &config::set_warning_days>(std::move(call), "warningDays");
}

void set_horizon_days_command(Invocation&& call) {
  setter<std::uint32_t, &config::set_horizon_days>(std::move(call), "horizonDays");
}

void set_journal_strip_shown_command(Invocation&& call) {
  setter<bool, &config::set_journal_strip_shown>(std::move(call), "shown");
}

// Keeps the order of `setter`: the argument first, then the state, then the store. A call with a
// bad argument is therefore rejected before the state is looked up.
void set_day_starts_command(Invocation&& call) {
  auto time = args::required<std::string>(call, "dayStarts");
  if (!time) return void(call.reply.reject(time.error()));
  auto state = state_or_reject(call);
  if (!state) return;
  platform::shell::answer(call.reply, config::set_day_starts(*state, *time));
}

// The task, fromState and toState.
struct TaskArgs {
  TaskRef task;
  markdown::TaskState from = markdown::TaskState::Todo;
  markdown::TaskState to = markdown::TaskState::Todo;
};

// Each failing return rejects the call on the left of the comma and yields nullopt on the right.
// An empty result thus means the call is already answered, and a caller that rejected it again
// would answer twice.
std::optional<TaskArgs> task_args(Invocation& call) {
  auto task = task_ref_args(call);
  if (!task) return std::nullopt;
  auto from = args::required<markdown::TaskState>(call, "fromState");
  if (!from) return call.reply.reject(from.error()), std::nullopt;
  auto to = args::required<markdown::TaskState>(call, "toState");
  if (!to) return call.reply.reject(to.error()), std::nullopt;
  return TaskArgs{std::move(*task), *from, *to};
}

void set_task_state_command(Invocation&& call) {
  auto task = task_args(call);
  if (!task) return;
  auto offset = args::required<std::int32_t>(call, "utcOffsetMinutes");
  if (!offset) return void(call.reply.reject(offset.error()));
  auto writes = files::writes_or_reject(call);
  if (!writes) return;
  // Moving `task->task` empties only that member; `from` and `to` are still valid to read after
  // it.
  TaskStateRequest request{std::move(task->task), task->from, task->to, *offset};
  // The closure borrows `writes` and `request` from this frame, so both must stay alive until
  // `run_blocking` hands back the result. The clock is read inside it, when the edit runs, not
  // when the arguments were parsed.
  answer_edit(call, platform::shell::run_blocking(
                        call, [&] { return set_task_state(*writes, request, unix_now()); }));
}

// Takes `content` where `set_task_state_command` takes a UTC offset, so this path needs no clock.
void restore_task_advance_command(Invocation&& call) {
  auto task = task_args(call);
  if (!task) return;
  auto content = args::required<std::string>(call, "content");
  if (!content) return void(call.reply.reject(content.error()));
  auto writes = files::writes_or_reject(call);
  if (!writes) return;
  RestoreAdvanceRequest request{std::move(task->task), task->from, task->to, std::move(*content)};
  answer_edit(call, platform::shell::run_blocking(
                        call, [&] { return restore_task_advance(*writes, request); }));
}

void set_task_states_bulk_command(Invocation&& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return void(call.reply.reject(vault_id.error()));
  // The whole list is parsed before the first row is applied, so one malformed row rejects the
  // command with nothing written.
  auto changes = args::required<std::vector<TaskStateChange>>(call, "changes");
  if (!changes) return void(call.reply.reject(changes.error()));
  auto offset = args::required<std::int32_t>(call, "utcOffsetMinutes");
  if (!offset) return void(call.reply.reject(offset.error()));
  auto writes = files::writes_or_reject(call);
  if (!writes) return;
  auto reply = platform::shell::run_blocking(call, [&] {
    return set_task_states_bulk(*writes, *vault_id, *changes, *offset, unix_now());
  });
  // Rows that went stale or failed are part of `BulkTaskReply` and reach the caller inside a
  // successful answer. Only an error of the command as a whole takes the error path.
  platform::shell::answer(call.reply, std::move(reply),
                          [](const BulkTaskReply& r) { return to_json(r); });
}

}  // namespace

// Shared by the single-task handlers, including those for dates. Reads vault, path, line and page
// hash in that order; on the first failure it rejects the call and returns nullopt, which leaves
// the caller nothing to do but return.
std::optional<TaskRef> task_ref_args(Invocation& call) {
  auto vault_id = args::required<std::string>(call, "vaultId");
  if (!vault_id) return call.reply.reject(vault_id.error()), std::nullopt;
  auto rel_path = args::required<std::string>(call, "relPath");
  if (!rel_path) return call.reply.reject(rel_path.error()), std::nullopt;
  auto seq = args::required<std::uint32_t>(call, "seq");
  if (!seq) return call.reply.reject(seq.error()), std::nullopt;
  auto expected = args::required<std::string>(call, "expectedPageHash");
  if (!expected) return call.reply.reject(expected.error()), std::nullopt;
  return TaskRef{std::move(*vault_id), std::move(*rel_path), *seq, std::move(*expected)};
}

void answer_edit(Invocation& call, Result<TaskEditReply> reply) {
  platform::shell::answer(call.reply, std::move(reply),
                          [](const TaskEditReply& r) { return to_json(r); });
}

std::span<const platform::shell::CommandBinding> commands() {
  // Static storage keeps the table alive after the function returns, as the returned span only
  // points at it. A handler declared in the header cannot be reached through this list until it
  // has an entry here.
  static constexpr platform::shell::CommandBinding kCommands[] = {
      {"get_task_schedule", &get_task_schedule},
      {"get_journal_strip_shown", &get_journal_strip_shown},
      {"set_warning_days", &set_warning_days_command},
      {"set_horizon_days", &set_horizon_days_command},
      {"set_day_starts", &set_day_starts_command},
      {"set_journal_strip_shown", &set_journal_strip_shown_command},
      {"set_task_state", &set_task_state_command},
      {"restore_task_advance", &restore_task_advance_command},
      {"set_task_states_bulk", &set_task_states_bulk_command},
      {"set_task_dates", &set_task_dates_command},
      {"set_task_dates_bulk", &set_task_dates_bulk_command},
      {"set_task_rule", &set_task_rule_command},
      {"clear_task_rule", &clear_task_rule_command},
      {"skip_task_occurrence", &skip_task_occurrence_command},
      {"restore_task_skip", &restore_task_skip_command},
      {"task_rule_preview", &task_rule_preview_command},
  };
  return kCommands;
}

}  // namespace nolvi::features::tasks

namespace nolvi::platform::shell::args {

std::expected<markdown::TaskState, std::string> ArgReader<markdown::TaskState>::read(
    const Json& value) {
  auto index = read_variant(value, features::tasks::kTaskStateNames);
  if (!index) return std::unexpected(std::move(index.error()));
  // The index is a position in `kTaskStateNames`, so the names must stand in the same order as the
  // enumerators, counted from 0. Reordering one without the other would silently swap states.
  return static_cast<markdown::TaskState>(*index);
}

namespace {

// Fills `slot` only on success. The key has to be present, and a null is handed to the reader of
// `T` like any other value, unlike in `row_date`.
template <class T>
std::expected<void, std::string> row_field(const Json& row, std::string_view key, T& slot) {
  auto found = row.find(std::string(key));
  if (found == row.end()) return std::unexpected(fmt::format("missing field `{}`", key));
  auto value = ArgReader<T>::read(*found);
  if (!value) return std::unexpected(std::move(value.error()));
  slot = std::move(*value);
  return {};
}

// A date of a bulk row: a string, or null or missing for none.
std::expected<void, std::string> row_date(const Json& row, std::string_view key,
                                          std::optional<std::string>& slot) {
  auto found = row.find(std::string(key));
  // Leaves `slot` as it was, which is empty for a freshly made row.
  if (found == row.end() || found->is_null()) return {};
  auto value = ArgReader<std::string>::read(*found);
  if (!value) return std::unexpected(std::move(value.error()));
  slot = std::move(*value);
  return {};
}

}  // namespace

std::expected<features::tasks::TaskStateChange, std::string>
ArgReader<features::tasks::TaskStateChange>::read(const Json& value) {
  // Checked first because the field readers look keys up with `find` and need an object. Row keys
  // are in snake case, such as `rel_path`, while the command's own arguments are in camel case,
  // such as `vaultId`.
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct TaskStateChange"));
  features::tasks::TaskStateChange out;
  // The braced list is built in full, left to right, before the loop body runs, so every field is
  // read even after one fails. The error returned is the first in list order: with both `seq` and
  // `to_state` missing, the message names `seq`.
  for (auto read :
       {row_field(value, "rel_path", out.rel_path), row_field(value, "seq", out.seq),
        row_field(value, "from_state", out.from_state), row_field(value, "to_state", out.to_state),
        row_field(value, "expected_page_hash", out.expected_page_hash)}) {
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return out;
}

std::expected<features::tasks::TaskDateChange, std::string>
ArgReader<features::tasks::TaskDateChange>::read(const Json& value) {
  if (!value.is_object()) return std::unexpected(invalid_type(value, "struct TaskDateChange"));
  features::tasks::TaskDateChange out;
  // `row_field` and `row_date` return the same type, which lets them share one list. Path, line
  // and hash are required; a date left out reads as no date. For a `from_` key that is a claim
  // that the task carries none, and for a `to_` key a request to clear it.
  for (auto read :
       {row_field(value, "rel_path", out.rel_path), row_field(value, "seq", out.seq),
        row_date(value, "from_scheduled", out.from.scheduled),
        row_date(value, "from_due", out.from.due), row_date(value, "from_done", out.from.done),
        row_date(value, "from_cancelled", out.from.cancelled),
        row_date(value, "to_scheduled", out.to.scheduled), row_date(value, "to_due", out.to.due),
        row_date(value, "to_done", out.to.done), row_date(value, "to_cancelled", out.to.cancelled),
        row_field(value, "expected_page_hash", out.expected_page_hash)}) {
    if (!read) return std::unexpected(std::move(read.error()));
  }
  return out;
}

}  // namespace nolvi::platform::shell::args
