#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/features/derived/context.hpp"
#include "client/features/derived/guard.hpp"
#include "client/features/tasks/tasks.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"
#include "dates/recurrence.hpp"
#include "markdown/page.hpp"
#include "markdown/task_meta.hpp"
#include "sqlstore/connection.hpp"

// The agenda.
//
// Every task of a vault placed relative to the user's local day: overdue,
// today, upcoming (grouped by day), undated, done and cancelled. Undated
// subtasks fold under their open parent task; each row carries its badges
// and the actions the front end may offer. "Now" is passed in, so a test
// pins it:
//
//   auto reply = agenda::build_agenda(app, state, cache, index, "v1", offset,
//                                     features::tasks::unix_now());
namespace nolvi::features::derived {

namespace agenda {

inline constexpr std::size_t kBucketRowLimit = 500;

enum class BucketKind : std::uint8_t { Overdue, Today, Upcoming, Undated, Done, Cancelled };
inline constexpr std::size_t kBucketCount = 6;

// One task as loaded from the index.
struct AgendaTask {
  std::string rel_path;
  std::string title;
  std::string page_hash;
  std::uint32_t seq = 0;
  markdown::TaskState state = markdown::TaskState::Todo;
  std::string content;
  std::optional<std::string> anchor_id;
  std::optional<ContextTrail> context;  // de-duplicated against the title
  std::optional<std::uint32_t> parent_task_seq;
  std::optional<dates::TaskDate> scheduled, due, done, cancelled;
  std::optional<std::string> rule;
  std::optional<std::uint32_t> estimate_min;
};

// Where the task goes and how it sorts.
struct Placement {
  BucketKind bucket = BucketKind::Undated;
  std::optional<dates::TaskDate> day;  // upcoming only
  bool started = false;
  std::optional<std::int64_t> sort_key;
  std::uint32_t sort_seq = 0;
  bool open = false;
  std::optional<std::uint32_t> folded_under;
};

// A date relative to today.
struct LabelSpec {
  enum class Kind : std::uint8_t { Today, Tomorrow, Weekday, InDays, Yesterday, DaysAgo };
  Kind kind = Kind::Today;
  std::int32_t days = 0;     // in_days, days_ago
  std::uint8_t weekday = 1;  // Monday 1 .. Sunday 7
  friend bool operator==(const LabelSpec&, const LabelSpec&) = default;
};

struct Badge {
  enum class Kind : std::uint8_t {
    Overdue,
    DueToday,
    DueTomorrow,
    DueDaysAgo,
    DueInDays,
    Starts,
    Repeats,
    WontRepeat,
    Done,
    Cancelled,
    Estimate,
    CompletedAndCancelled,
    CompletionConflict,
    CancellationConflict,
  };
  Kind kind = Kind::DueToday;
  std::int32_t days = 0;  // overdue, due_days_ago, due_in_days
  LabelSpec day;          // starts, done, cancelled
  dates::recurrence::AdvanceError cause = dates::recurrence::AdvanceError::Unparseable;
  std::uint32_t hours = 0, minutes = 0;  // estimate
  friend bool operator==(const Badge&, const Badge&) = default;
};

enum class EditableDate : std::uint8_t { Scheduled, Due, Done, Cancelled };

struct AgendaRow {
  std::string rel_path;
  std::string title;
  std::uint32_t seq = 0;
  markdown::TaskState state = markdown::TaskState::Todo;
  markdown::TaskState next_state = markdown::TaskState::Now;
  std::string content;
  std::string display_content;
  std::optional<std::string> anchor_id;
  std::optional<ContextTrail> context;
  bool starts_section = false;
  std::string page_hash;
  std::optional<dates::TaskDate> scheduled, due, done, cancelled;
  std::optional<std::string> rule;
  std::optional<std::uint32_t> estimate_min;
  std::vector<Badge> badges;           // under the bucket's header day
  std::vector<Badge> badges_unheaded;  // under today's date
  bool skippable = false;
  markdown::TaskState toggled_state = markdown::TaskState::Done;
  std::vector<EditableDate> editable_dates;
  std::optional<std::uint32_t> folded_under;
  std::uint32_t child_total = 0;
  std::uint32_t child_settled = 0;
};

struct AgendaDayGroup {
  dates::TaskDate date;
  LabelSpec label;
  std::vector<AgendaRow> rows;
};

struct AgendaBucket {
  BucketKind kind = BucketKind::Overdue;
  std::vector<AgendaRow> rows;       // every bucket but upcoming
  std::vector<AgendaDayGroup> days;  // upcoming only
  std::uint32_t total = 0;           // tasks not folded
  bool truncated = false;
  std::uint32_t conflict_count = 0;
};

// The user's task day, and when it next changes.
struct AgendaDay {
  dates::TaskDate today;
  dates::TaskDate local_date;  // the calendar date before the day-start shift
  std::string next_boundary;   // "YYYY-MM-DDTHH:MM:00+HH:MM"
};

struct AgendaReply {
  AgendaDay day;
  std::vector<AgendaBucket> buckets;  // always six, in BucketKind order
};

// The day at the clock: before the day start the previous date is still
// today.
AgendaDay agenda_day(const features::tasks::TaskClock& clock);

// The vault's tasks by (rel_path, seq), with trails and parent tasks;
// template pages and unknown states left out. Runs inside the recovering
// call.
Result<std::vector<AgendaTask>> load_rows(sqlstore::Connection& conn);
// The same, with trails only on the tasks the reply for `schedule` and
// `day` shows (those `assemble` keeps under each bucket's cap): outlines
// are read only for their pages and for pages where a task may sit under
// another. The command's body inside the recovering call.
Result<std::vector<AgendaTask>> load_shown_rows(
    sqlstore::Connection& conn, const features::tasks::config::TaskSchedule& schedule,
    const AgendaDay& day);

// Counting, placement, order and the buckets, after the store's lock is
// released.
AgendaReply assemble(std::vector<AgendaTask> tasks,
                     const features::tasks::config::TaskSchedule& schedule, const AgendaDay& day);
// Which tasks `assemble` shows as rows (the others only count).
std::vector<bool> shown_tasks(const std::vector<AgendaTask>& tasks,
                              const features::tasks::config::TaskSchedule& schedule,
                              const AgendaDay& day);

// Per task (rel_path, seq) that other tasks name as parent: how many do,
// and how many of those are done or cancelled.
struct ChildCount {
  std::uint32_t total = 0;
  std::uint32_t settled = 0;
};

// Each task's child counts and placement (by index into the tasks), and
// the order the buckets list them in. It depends only on what the load
// reads before trails, so the one made to pick the shown tasks serves the
// reply too.
struct AgendaPlan {
  std::vector<ChildCount> children;
  std::vector<Placement> placements;
  std::vector<std::size_t> order;
};

// The vault's tasks as planned: placed by their dates alone, and only
// those the plan shows read whole (by index into the plan's tasks, their
// position in `shown`, or kNotShown).
struct PlannedTasks {
  AgendaPlan plan;
  std::vector<bool> conflicts;  // whether a task's metadata conflicts
  std::vector<AgendaTask> shown;
  std::vector<std::uint32_t> row_of;
};
inline constexpr std::uint32_t kNotShown = 0xFFFFFFFFu;

// What `load_shown_rows` and `assemble` make, with the vault's tasks
// placed and sorted once and the text of only those shown read.
Result<PlannedTasks> load_planned_rows(sqlstore::Connection& conn,
                                       const features::tasks::config::TaskSchedule& schedule,
                                       const AgendaDay& day);
AgendaReply assemble(PlannedTasks planned, const AgendaDay& day);

// The command's body: settings, vault lookup, reconcile guard, the load as
// a recovering call, then `assemble` at `unix_seconds`.
Result<AgendaReply> build_agenda(platform::shell::App& app, kernel::config::AppState& state,
                                 kernel::cache_db::CacheDb& cache, IndexState& index,
                                 std::string_view vault_id, std::int32_t utc_offset_minutes,
                                 std::int64_t unix_seconds);

// Whether `next` starts a section of `rows`, the list it is about to join:
// never for a folded row; otherwise against the last row not folded.
bool starts_section(const std::vector<AgendaRow>& rows, const AgendaRow& next);

// ---- Rows and badges ----

LabelSpec day_label(dates::TaskDate date, dates::TaskDate today);
// Completed and cancelled, differing done dates, or differing cancelled
// dates, in that order of precedence.
std::optional<Badge> conflict_badge(const std::optional<markdown::task_meta::TaskMetaRun>& meta);
// The content without its metadata run (and the one blank before it).
std::string display_content(std::string_view content,
                            const std::optional<markdown::task_meta::TaskMetaRun>& meta);
// `conflict` is conflict_badge of the task's metadata run.
std::vector<Badge> badges_for(const AgendaTask& task, BucketKind bucket,
                              std::optional<dates::TaskDate> header_day,
                              const std::optional<Badge>& conflict, dates::TaskDate today);

// Everything of a row but starts_section, which the list it joins decides.
// The row takes over the task's strings; `conflict` is conflict_badge(meta).
AgendaRow build_row(AgendaTask task, const Placement& placement, BucketKind bucket,
                    std::optional<dates::TaskDate> header_day, const AgendaDay& day,
                    ChildCount children,
                    const std::optional<markdown::task_meta::TaskMetaRun>& meta,
                    const std::optional<Badge>& conflict);

nlohmann::ordered_json to_json(const LabelSpec& label);
nlohmann::ordered_json to_json(const Badge& badge);
// A row or reply given up to its JSON moves its strings in instead of
// copying them.
nlohmann::ordered_json to_json(const AgendaRow& row);
nlohmann::ordered_json to_json(AgendaRow&& row);
nlohmann::ordered_json to_json(const AgendaReply& reply);
nlohmann::ordered_json to_json(AgendaReply&& reply);

}  // namespace agenda

}  // namespace nolvi::features::derived
