#pragma once

// Tasks: the [tasks] schedule settings, the task clock, and the edits of
// task lines inside pages (state and date changes, one at a time or in
// bulk, recurrence rule edits, skipping an occurrence, and the undo of a
// recurring task's advance or skip), and the preview of a typed rule.
//
// Every single-task change runs one pipeline, `edit_task_line`: read the
// page, check it against the hash the front end's list showed, find the
// task by its block position, let the command's line edit rewrite that one
// block, then write the page under `FileWriteLock` only if nothing else
// wrote it meanwhile, record the revision, and re-index it outside the lock.
//
//   auto schedule = config::read_task_schedule(state);   // agenda, notifications
//   auto day = task_today(state, utc_offset_minutes);     // the date a change stamps
//   auto reply = set_task_state(writes, request, unix_now());
//
// A page changed since the list was loaded, no task at the position, or a
// task no longer in the state the list showed is TaskListStale, and the
// bulk command sorts exactly those rows as stale. A page changed between
// its read and the lock is StaleWrite, which the bulk command lists under
// failed with the other errors.
// Page files (features/files) and vaults sit below this module.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/task_settings/task_settings.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/args.hpp"
#include "dates/recurrence.hpp"
#include "dates/task_date.hpp"
#include "markdown/page.hpp"
#include "markdown/task_meta.hpp"

namespace nolvi::features::tasks {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::tasks";

// ------------------------------------------------------------ settings

// The [tasks] settings live below this module, where the notifications
// settings can read the day start too; tasks names them as its own.
namespace config = task_settings;

// ------------------------------------------------------------ the clock

struct TaskClock {
  std::uint32_t minute_of_day = 0;     // 0..1439, local
  dates::TaskDate date;                // the local calendar date
  std::uint32_t day_start_minute = 0;  // `day_starts` in minutes, 0 when unreadable
  std::int32_t offset_minutes = 0;     // the offset used, after clamping
  friend bool operator==(const TaskClock&, const TaskClock&) = default;
};

// Offsets beyond fourteen hours either way are clamped to it.
inline constexpr std::int32_t kMaxOffsetMinutes = 840;

// The clock at an instant (Unix seconds, negative before 1970). Dates
// outside the years 0 to 9999 are held at the nearer end of that range.
TaskClock clock_at(std::int64_t unix_seconds, std::int32_t offset_minutes,
                   std::string_view day_starts);
// The system clock in whole Unix seconds.
std::int64_t unix_now();
TaskClock clock_now(std::int32_t offset_minutes, std::string_view day_starts);

// The calendar date a task change stamps, at the front end's offset. It
// reads [tasks] (failing with its Config error) but `day_starts` does not
// move it.
Result<dates::TaskDate> task_day_at(kernel::config::AppState& state, std::int64_t unix_seconds,
                                    std::int32_t offset_minutes);
Result<dates::TaskDate> task_today(kernel::config::AppState& state, std::int32_t offset_minutes);

// ------------------------------------------------------------ the pipeline

// The reply of every single-task command:
// {"content", "content_hash", "advanced_from"}.
struct TaskEditReply {
  std::string content;
  std::string content_hash;
  std::optional<std::string> advanced_from;
  friend bool operator==(const TaskEditReply&, const TaskEditReply&) = default;
};
nlohmann::ordered_json to_json(const TaskEditReply& reply);

// What a command's line edit gives back.
struct EditedLine {
  markdown::Block block;
  std::optional<std::string> advanced_from;
};

// A command's step: gets a copy of the task block, returns it rewritten or
// refuses (nothing is then written).
using TaskLineEdit = std::function<Result<EditedLine>(markdown::Block block)>;

struct TaskEditOutcome {
  TaskEditReply reply;
  bool changed = false;  // the page was written
};

// Where a task is and which page the front end saw.
struct TaskRef {
  std::string vault_id;
  std::string rel_path;
  std::uint32_t seq = 0;  // the block's position in the parsed page
  std::string expected_page_hash;
};

// TaskListStale "the task at line {seq} of {relPath} is not the one this
// list showed".
CommandError task_not_found(std::uint32_t seq, std::string_view rel_path);

// The pipeline. An edit that leaves the block as it was writes nothing and
// answers the page as read. A failed re-index is logged ("reindex after
// set_task_state failed") and the call still succeeds.
Result<TaskEditOutcome> edit_task_line(files::PageWrites& writes, const TaskRef& task,
                                       const TaskLineEdit& edit);

// The pipeline, then the vault's history retention pass, as every
// single-task command runs it: the pass follows any answer that is not an
// error, a change that wrote nothing included.
Result<TaskEditReply> edit_and_retain(files::PageWrites& writes, const TaskRef& task,
                                      const TaskLineEdit& edit);

// A task text put back whole must stay one line: a line break would turn
// the one task block into several and move every later block's position.
// InvalidPath "the task text must be one line".
Result<void> check_one_line(std::string_view content);

// Drops every field of the kind from the line, duplicates included.
void remove_all(std::string& line, markdown::task_meta::TaskMetaKind kind);

// Writes the date into the line's field of the kind, adding it if absent.
void set_date(std::string& line, markdown::task_meta::TaskMetaKind kind, dates::TaskDate date);

// The state guard: a block no longer in `from` is not the task the list
// showed (`task_not_found`).
Result<void> guard_state(const markdown::Block& block, markdown::TaskState from, std::uint32_t seq,
                         std::string_view rel_path);

// ------------------------------------------------------------ state changes

// "todo", "now", "done", "cancelled".
inline constexpr std::string_view kTaskStateNames[] = {"todo", "now", "done", "cancelled"};

// The state guard, then the new state: "done" stamps the done date (and
// advances a recurring task to its next occurrence, left "todo"),
// "cancelled" stamps the cancelled date, "todo" and "now" drop both.
Result<EditedLine> apply_state_change(markdown::Block block, markdown::TaskState from,
                                      markdown::TaskState to, dates::TaskDate today,
                                      std::uint32_t seq, std::string_view rel_path);

// The state guard, then the state and the whole block text put back.
Result<EditedLine> restore_advanced_line(markdown::Block block, markdown::TaskState from,
                                         markdown::TaskState to, std::string_view content,
                                         std::uint32_t seq, std::string_view rel_path);

struct TaskStateRequest {
  TaskRef task;
  markdown::TaskState from = markdown::TaskState::Todo;
  markdown::TaskState to = markdown::TaskState::Todo;
  std::int32_t utc_offset_minutes = 0;
};

// The task day at `unix_seconds` (before any file is touched), the
// pipeline, then the vault's history retention pass.
Result<TaskEditReply> set_task_state(files::PageWrites& writes, const TaskStateRequest& request,
                                     std::int64_t unix_seconds);

struct RestoreAdvanceRequest {
  TaskRef task;
  markdown::TaskState from = markdown::TaskState::Todo;
  markdown::TaskState to = markdown::TaskState::Todo;
  std::string content;
};

// Puts an advanced task back. A `content` holding a line break is refused
// (`check_one_line`) before the vault is looked up.
Result<TaskEditReply> restore_task_advance(files::PageWrites& writes,
                                           const RestoreAdvanceRequest& request);

// ------------------------------------------------------------ bulk changes

inline constexpr std::size_t kMaxBulkRows = 3000;

// One row of a bulk change, keys in snake_case.
struct TaskStateChange {
  std::string rel_path;
  std::uint32_t seq = 0;
  markdown::TaskState from_state = markdown::TaskState::Todo;
  markdown::TaskState to_state = markdown::TaskState::Todo;
  std::string expected_page_hash;
};

struct StaleTask {
  std::string rel_path;
  std::uint32_t seq = 0;
};
struct FailedTask {
  std::string rel_path;
  std::uint32_t seq = 0;
  CommandError reason;
};
// {"changed", "stale": [{rel_path, seq}], "failed": [{rel_path, seq,
// reason_spec}]}.
struct BulkTaskReply {
  std::uint32_t changed = 0;
  std::vector<StaleTask> stale;
  std::vector<FailedTask> failed;
};
nlohmann::ordered_json to_json(const BulkTaskReply& reply);

// For each page path (exact text): the hash the page's first successful row
// carried, and the page's hash after its latest successful row.
struct ChainedHashes {
  std::string first;
  std::string current;
};
using PageHashChain = std::map<std::string, ChainedHashes, std::less<>>;

// The hash to guard a row with; none when the row carries another hash than
// the page's first successful row (the row is stale).
std::optional<std::string> chained_expected_hash(const PageHashChain& chain,
                                                 std::string_view rel_path,
                                                 std::string_view expected_page_hash);
void record_chained_hash(PageHashChain& chain, std::string_view rel_path,
                         std::string_view expected_page_hash, std::string_view new_hash);

// The rows one after another, each through the pipeline; a row's failure
// never stops the others. The task day is read first (a [tasks] failure
// ends the command); then more than 3000 rows are refused before any page
// is read or written. The retention pass runs once at the end.
Result<BulkTaskReply> set_task_states_bulk(files::PageWrites& writes, std::string_view vault_id,
                                           const std::vector<TaskStateChange>& changes,
                                           std::int32_t utc_offset_minutes,
                                           std::int64_t unix_seconds);

// The bulk commands' shared steps. More than 3000 rows is InvalidPath "a
// bulk task change carries at most 3000 rows, not {n}".
Result<void> check_bulk_row_count(std::size_t rows);

// ------------------------------------------------------------ dates

// The four dates of a task line as "YYYY-MM-DD", in this order; none where
// the line carries no date of the kind.
struct TaskDates {
  std::optional<std::string> scheduled;
  std::optional<std::string> due;
  std::optional<std::string> done;
  std::optional<std::string> cancelled;
  friend bool operator==(const TaskDates&, const TaskDates&) = default;
};

// The date of the line's first field of a date kind. A value that is no
// date does not read as a field, so it is none here and stays in the line
// as plain text.
std::optional<std::string> read_task_date(std::string_view line,
                                          markdown::task_meta::TaskMetaKind kind);

struct DateChange {
  EditedLine edited;
  TaskDates prior;  // what the line carried before
};

// The dates guard (TaskListStale "the task at line {seq} of {relPath} no
// longer carries the dates this list showed"), then every changed kind
// must belong to the task's state (InvalidPath "the task at line {seq} of
// {relPath} is not in the state a {Kind} date belongs to"), then each kind
// is set or, when its `to` is none, every field of it removed. A `to` that
// is not exactly a real "YYYY-MM-DD" is InvalidPath "`{to}` is not a
// `YYYY-MM-DD` date". A kind whose `to` equals its `from` is not checked
// against the state, so a done date left on an open task may stay.
Result<DateChange> apply_date_change(markdown::Block block, const TaskDates& from,
                                     const TaskDates& to, std::uint32_t seq,
                                     std::string_view rel_path);

struct TaskDatesRequest {
  TaskRef task;
  TaskDates from;
  TaskDates to;
};

// The pipeline with the date change, then the vault's retention pass.
Result<TaskEditReply> set_task_dates(files::PageWrites& writes, const TaskDatesRequest& request);

// One row of the bulk date change, keys in snake_case; a missing date is
// none.
struct TaskDateChange {
  std::string rel_path;
  std::uint32_t seq = 0;
  TaskDates from;
  TaskDates to;
  std::string expected_page_hash;
};

// What a written row's task carried before, and its page's hash right
// after the row: {"rel_path", "seq", "scheduled", "due", "done",
// "cancelled", "page_hash"}.
struct PriorTaskDates {
  std::string rel_path;
  std::uint32_t seq = 0;
  TaskDates dates;
  std::string page_hash;
};

// {"changed", "stale", "failed", "prior"}.
struct BulkTaskDatesReply {
  BulkTaskReply rows;
  std::vector<PriorTaskDates> prior;
};
nlohmann::ordered_json to_json(const BulkTaskDatesReply& reply);

// The row limit, then each row as `set_task_dates` runs it, chained as the
// state bulk change is; the retention pass once at the end.
Result<BulkTaskDatesReply> set_task_dates_bulk(files::PageWrites& writes, std::string_view vault_id,
                                               const std::vector<TaskDateChange>& changes);

// ------------------------------------------------------------ recurrence

// The value of the line's first recurrence field, as written.
std::optional<std::string> current_rule_text(std::string_view line);

// The rule guard (TaskListStale "the task at line {seq} of {relPath} no
// longer carries the rule this list showed" unless `from_rule` and the
// line's rule are both none or byte for byte equal), then the rule set.
// A rule that parses is written in its canonical text, a bare monthly or
// yearly one anchored to the task's date (the first scheduled date, else
// the first due date) unless it is a when-done rule; one that does not
// parse is written as sent.
Result<EditedLine> edit_set_rule(markdown::Block block, const std::optional<std::string>& from_rule,
                                 std::uint32_t seq, std::string_view rel_path,
                                 std::string_view to_rule);

// The rule guard, then every recurrence field of the line removed.
Result<EditedLine> edit_clear_rule(markdown::Block block,
                                   const std::optional<std::string>& from_rule, std::uint32_t seq,
                                   std::string_view rel_path);

// The state guard, then the task moved to its next occurrence after
// `today` without spending a times bound; the old text comes back as
// `advanced_from`. No rule, a rule that does not parse, no date or no next
// occurrence leaves the block as it was.
Result<EditedLine> edit_skip(markdown::Block block, markdown::TaskState from, std::uint32_t seq,
                             std::string_view rel_path, dates::TaskDate today);

// The state guard, then the block's text replaced by `content`.
Result<EditedLine> edit_restore_skip(markdown::Block block, markdown::TaskState from,
                                     std::uint32_t seq, std::string_view rel_path,
                                     std::string_view content);

struct TaskRuleRequest {
  TaskRef task;
  std::optional<std::string> from_rule;
  std::string to_rule;
};

// `to_rule` is checked before the vault is looked up: a text the metadata
// run could not read back as one rule value, or one holding a line break,
// is InvalidPath "`{toRule}` is not a rule the metadata run can carry".
// Then the pipeline and the retention pass.
Result<TaskEditReply> set_task_rule(files::PageWrites& writes, const TaskRuleRequest& request);
Result<TaskEditReply> clear_task_rule(files::PageWrites& writes, const TaskRef& task,
                                      const std::optional<std::string>& from_rule);

struct SkipRequest {
  TaskRef task;
  markdown::TaskState from = markdown::TaskState::Todo;
  std::int32_t utc_offset_minutes = 0;
};

// The task day at `unix_seconds` first (a [tasks] failure ends the
// command before any file is read), the pipeline, the retention pass.
Result<TaskEditReply> skip_task_occurrence(files::PageWrites& writes, const SkipRequest& request,
                                           std::int64_t unix_seconds);

struct RestoreSkipRequest {
  TaskRef task;
  markdown::TaskState from = markdown::TaskState::Todo;
  std::string content;
};

// A `content` holding a line break is refused as `restore_task_advance`
// refuses it, before the vault is looked up.
Result<TaskEditReply> restore_task_skip(files::PageWrites& writes,
                                        const RestoreSkipRequest& request);

// ------------------------------------------------------------ rule preview

// Why a recurring task has no next occurrence, numbered 0 to 5:
// "unparseable", "no_date", "no_effective_date", "bound_spent",
// "past_until", "domain_edge". The agenda writes the same names.
using NoNextOccurrence = dates::recurrence::AdvanceError;
nlohmann::ordered_json to_json(NoNextOccurrence cause);

// The rule as parsed, the date completing the task on the task day would
// move it to, and why there is none: {"parts", "next", "cause",
// "when_done"}. A when-done rule that does advance has no next date (it
// depends on the completion day).
struct RulePreview {
  std::optional<dates::recurrence::RecurrenceRule> parts;
  std::optional<dates::TaskDate> next;
  std::optional<NoNextOccurrence> cause;
};
nlohmann::ordered_json to_json(const RulePreview& preview);

struct RulePreviewRequest {
  std::string rule;
  std::optional<std::string> scheduled;  // a text that is no date counts as none
  std::optional<std::string> due;
  std::int32_t utc_offset_minutes = 0;
};

// Reads no page: only [tasks] for the task day, whose failure is the one
// error.
Result<RulePreview> task_rule_preview(kernel::config::AppState& state,
                                      const RulePreviewRequest& request, std::int64_t unix_seconds);

// The settings commands, the state, date and rule changes, the skip and
// their undos, and the rule preview, for the dispatcher.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::tasks

namespace nolvi::platform::shell::args {

template <>
struct ArgReader<markdown::TaskState> {
  static std::expected<markdown::TaskState, std::string> read(const Json& value);
};

// A bulk row: an object with the five snake_case keys, others ignored.
template <>
struct ArgReader<features::tasks::TaskStateChange> {
  static std::expected<features::tasks::TaskStateChange, std::string> read(const Json& value);
};

// A bulk date row: rel_path, seq and expected_page_hash required, the eight
// dates string or null (missing is null), others ignored.
template <>
struct ArgReader<features::tasks::TaskDateChange> {
  static std::expected<features::tasks::TaskDateChange, std::string> read(const Json& value);
};

}  // namespace nolvi::platform::shell::args
