/*
 * Checks and rewrites the scheduled, due, done and cancelled dates on task lines.
 * `apply_date_change` holds the rules for one line and touches no file; the single command hands
 * it to `edit_and_retain`, the bulk command to `BulkRows`, so both accept and refuse the same
 * edits. The bulk command also returns the dates each changed row carried before, and runs
 * retention itself once its rows are finished.
 */
#include <array>

#include <fmt/format.h>

#include "client/features/history/history.hpp"
#include "client/features/tasks/bulk_rows.hpp"
#include "client/features/tasks/tasks.hpp"

namespace nolvi::features::tasks {

namespace {

using markdown::TaskState;
using markdown::task_meta::TaskMetaKind;

// The four date kinds, in the order every step visits them.
struct DateKind {
  // `slot` is a member pointer, so one loop over the kinds can read or fill the same date in
  // `from`, `to` and `prior`.
  TaskMetaKind kind;
  std::string_view name;
  std::optional<std::string> TaskDates::*slot;
};
constexpr std::array<DateKind, 4> kDateKinds = {{
    {TaskMetaKind::Scheduled, "Scheduled", &TaskDates::scheduled},
    {TaskMetaKind::Due, "Due", &TaskDates::due},
    {TaskMetaKind::Done, "Done", &TaskDates::done},
    {TaskMetaKind::Cancelled, "Cancelled", &TaskDates::cancelled},
}};

// Scheduled and due dates belong to every state; a done date only to a done
// task, a cancelled date only to a cancelled one.
bool belongs_to(TaskMetaKind kind, std::optional<TaskState> state) {
  // A block with no task state compares unequal to both states, so it can take neither a done nor
  // a cancelled date.
  switch (kind) {
    case TaskMetaKind::Done: return state == TaskState::Done;
    case TaskMetaKind::Cancelled: return state == TaskState::Cancelled;
    default: return true;
  }
}

}  // namespace

// Returns text so it can be compared directly with the dates of a request. A line without metadata
// and a line without this kind of date give the same nullopt.
std::optional<std::string> read_task_date(std::string_view line, TaskMetaKind kind) {
  auto run = markdown::task_meta::read(line);
  if (!run) return std::nullopt;
  auto date = markdown::task_meta::first_date(*run, kind);
  if (!date) return std::nullopt;
  return dates::format_date(*date);
}

Result<DateChange> apply_date_change(markdown::Block block, const TaskDates& from,
                                     const TaskDates& to, std::uint32_t seq,
                                     std::string_view rel_path) {
  TaskDates prior;
  for (const DateKind& k : kDateKinds) prior.*k.slot = read_task_date(block.content, k.kind);
  // All four dates must match, including those the request leaves alone. The comparison is on
  // text, so `from` has to be spelled the way `format_date` writes it.
  if (prior != from) {
    return std::unexpected(CommandError::task_list_stale(fmt::format(
        "the task at line {} of {} no longer carries the dates this list showed", seq, rel_path)));
  }
  for (const DateKind& k : kDateKinds) {
    if (to.*k.slot != from.*k.slot && !belongs_to(k.kind, block.task)) {
      return std::unexpected(CommandError::invalid_path(
          fmt::format("the task at line {} of {} is not in the state a {} date belongs to", seq,
                      rel_path, k.name)));
    }
  }
  // A reference into `block`, which is this function's own value. If a later date fails to parse,
  // the edits already made for earlier kinds are dropped with it.
  std::string& line = block.content;
  for (const DateKind& k : kDateKinds) {
    const std::optional<std::string>& wanted = to.*k.slot;
    if (!wanted) {
      // Takes out every date of the kind, since `read_task_date` looks at the first alone and a
      // duplicate left behind would then be read as the task's date.
      remove_all(line, k.kind);
      continue;
    }
    auto date = dates::parse_iso_date(*wanted);
    if (!date) {
      return std::unexpected(
          CommandError::invalid_path(fmt::format("`{}` is not a `YYYY-MM-DD` date", *wanted)));
    }
    set_date(line, k.kind, *date);
  }
  return DateChange{EditedLine{std::move(block), std::nullopt}, std::move(prior)};
}

Result<TaskEditReply> set_task_dates(files::PageWrites& writes, const TaskDatesRequest& request) {
  const TaskRef& task = request.task;
  return edit_and_retain(writes, task, [&](markdown::Block block) -> Result<EditedLine> {
    auto change =
        apply_date_change(std::move(block), request.from, request.to, task.seq, task.rel_path);
    if (!change) return std::unexpected(std::move(change.error()));
    // `prior` is dropped here without loss: the check has just shown it equal to the request's
    // `from`. The explicit move is needed because a member is not moved from implicitly on return.
    return std::move(change->edited);
  });
}

nlohmann::ordered_json to_json(const BulkTaskDatesReply& reply) {
  using Json = nlohmann::ordered_json;
  auto date = [](const std::optional<std::string>& d) { return d ? Json(*d) : Json(nullptr); };
  Json prior = Json::array();
  for (const PriorTaskDates& row : reply.prior) {
    Json item = Json::object();
    item["rel_path"] = row.rel_path;
    item["seq"] = row.seq;
    item["scheduled"] = date(row.dates.scheduled);
    item["due"] = date(row.dates.due);
    item["done"] = date(row.dates.done);
    item["cancelled"] = date(row.dates.cancelled);
    item["page_hash"] = row.page_hash;
    prior.push_back(std::move(item));
  }
  // Starts from the plain bulk reply and appends `prior`, which comes last because `ordered_json`
  // keeps insertion order.
  Json out = to_json(reply.rows);
  out["prior"] = std::move(prior);
  return out;
}

Result<BulkTaskDatesReply> set_task_dates_bulk(files::PageWrites& writes, std::string_view vault_id,
                                               const std::vector<TaskDateChange>& changes) {
  // Comes before any row runs, so a refused count leaves every page as it was.
  if (auto ok = check_bulk_row_count(changes.size()); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  BulkTaskDatesReply reply;
  {
    // Holds a reference to `reply.rows`, so `reply` is declared outside this scope and outlives
    // it.
    BulkRows rows(writes, vault_id, reply.rows);
    for (const TaskDateChange& row : changes) {
      // One per row, shared by two callbacks: the edit fills it, and the second reads it when the
      // step is written, which can be after this iteration has ended. `row` can be captured by
      // reference because it names an element of `changes`, not a loop copy.
      auto prior = std::make_shared<TaskDates>();
      rows.run(
          row.rel_path, row.seq, row.expected_page_hash,
          [&row, prior](markdown::Block block) -> Result<EditedLine> {
            auto change =
                apply_date_change(std::move(block), row.from, row.to, row.seq, row.rel_path);
            if (!change) return std::unexpected(std::move(change.error()));
            *prior = std::move(change->prior);
            return std::move(change->edited);
          },
          [&reply, &row, prior](const TaskEditOutcome& outcome) {
            // A row that left its line as it was has nothing to put back, so it gets no entry in
            // `prior`.
            if (!outcome.changed) return;
            reply.prior.push_back(PriorTaskDates{row.rel_path, row.seq, std::move(*prior),
                                                 outcome.reply.content_hash});
          });
    }
    // Rows still held in memory are written here, and their callbacks add to `reply.prior`; the
    // reply is incomplete before this.
    rows.finish();
  }
  // Runs once for the whole command, after the rows have recorded their revisions, instead of once
  // per row.
  history::run_retention_pass(*writes.app, vault_id);
  return reply;
}

}  // namespace nolvi::features::tasks
