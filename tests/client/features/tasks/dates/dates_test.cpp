/*
 * Checks set_task_dates, which swaps the date fields on a task line while its state and other text
 * stay as they were. A request names the line, the dates the list showed and the dates wanted; the
 * shown dates must match the line before anything is written. The large table runs the whole path
 * from disk to reply. Shorter tests then look at the error kinds, an unchanged request, the bare
 * line edit in apply_date_change, and the JSON command on top.
 */
#include <gtest/gtest.h>

#include "client/features/tasks/task_fixture.hpp"

namespace nolvi::features::tasks {
namespace {

using test::TaskFixture;
using Json = platform::shell::Json;

// Four plain tasks above the one a case edits, so that it sits at line 4.
constexpr std::string_view kAbove = "- [ ] a\n- [ ] b\n- [ ] c\n- [ ] d\n";

class Dates : public TaskFixture {
 protected:
  // Builds a request whose ref fits the page as it is on disk now, so a refusal in these tests
  // comes from the line or its dates and not from an outdated page hash. The page must be put
  // first.
  Result<TaskEditReply> set_dates(std::string_view rel, std::uint32_t seq, TaskDates from,
                                  TaskDates to) {
    return set_task_dates(writes(), TaskDatesRequest{ref(rel, seq), from, to});
  }
};

TEST_F(Dates, EachChangeWritesItsExactLineOrRefusesWithItsText) {
  struct Case {
    std::string_view name;
    std::string_view task;  // the line at seq 4
    TaskDates from, to;
    std::string_view after;  // the line after, or the refusal's message
    bool refused = false;
  };
  // A changed date is rewritten in place, while a new field goes to its fixed spot: due lands
  // after scheduled 2026-03-01 and before the 1h estimate. Done and cancelled dates may change
  // only on a task in the matching state, but one that is sent back unchanged passes, as the open
  // task with a done date of 2026-03-01 shows.
  const Case cases[] = {
      {"a due date on a task without dates",
       "- [ ] Pay rent",
       {},
       {.due = "2026-04-01"},
       "- [ ] Pay rent " DUE " 2026-04-01"},
      {"a new field takes its canonical place",
       "- [ ] Pay " SCHED " 2026-03-01 " ESTIMATE " 1h",
       {.scheduled = "2026-03-01"},
       {.scheduled = "2026-03-01", .due = "2026-04-01"},
       "- [ ] Pay " SCHED " 2026-03-01 " DUE " 2026-04-01 " ESTIMATE " 1h"},
      {"clearing the scheduled date",
       "- [ ] A " SCHED " 2026-04-01 " DUE " 2026-04-05",
       {.scheduled = "2026-04-01", .due = "2026-04-05"},
       {.due = "2026-04-05"},
       "- [ ] A " DUE " 2026-04-05"},
      {"a due date sent back as it was changes nothing",
       "- [/] A " SCHED " 2026-04-01 " DUE " 2026-04-05",
       {.scheduled = "2026-04-01", .due = "2026-04-05"},
       {.scheduled = "2026-04-02", .due = "2026-04-05"},
       "- [/] A " SCHED " 2026-04-02 " DUE " 2026-04-05"},
      {"a done date on a done task",
       "- [x] A " DONE " 2026-03-01",
       {.done = "2026-03-01"},
       {.done = "2026-03-02"},
       "- [x] A " DONE " 2026-03-02"},
      {"a cancelled date on a cancelled task",
       "- [-] A",
       {},
       {.cancelled = "2026-03-02"},
       "- [-] A " CANCEL " 2026-03-02"},
      {"a done date left on an open task may stay",
       "- [ ] A " DUE " 2026-04-01 " DONE " 2026-03-01",
       {.due = "2026-04-01", .done = "2026-03-01"},
       {.due = "2026-04-02", .done = "2026-03-01"},
       "- [ ] A " DUE " 2026-04-02 " DONE " 2026-03-01"},
      {"the bracket form keeps its brackets",
       "- [ ] A [due:: 2026-04-01]",
       {.due = "2026-04-01"},
       {.due = "2026-04-09"},
       "- [ ] A [due:: 2026-04-09]"},
      {"the first of two due fields counts; a new date rewrites it only",
       "- [ ] A " DUE " 2026-04-01 " DUE " 2026-04-09",
       {.due = "2026-04-01"},
       {.due = "2026-04-02"},
       "- [ ] A " DUE " 2026-04-02 " DUE " 2026-04-09"},
      {"clearing removes both",
       "- [ ] A " DUE " 2026-04-01 " DUE " 2026-04-09",
       {.due = "2026-04-01"},
       {},
       "- [ ] A"},
      // A value that is no date is no field: the task carries no due date,
      // clearing leaves the text, and a new date is a field of its own.
      {"a due value that is no date stays text",
       "- [ ] A " DUE " soon",
       {},
       {},
       "- [ ] A " DUE " soon"},
      {"a due date beside a value that is no date",
       "- [ ] A " DUE " soon",
       {},
       {.due = "2026-04-01"},
       "- [ ] A " DUE " soon " DUE " 2026-04-01"},
      // Refusals.
      {"a done date on an open task",
       "- [ ] A",
       {},
       {.done = "2026-04-02"},
       "invalid path: the task at line 4 of a.md is not in the state a Done date belongs to",
       true},
      {"removing a done date from an open task",
       "- [ ] A " DONE " 2026-03-01",
       {.done = "2026-03-01"},
       {},
       "invalid path: the task at line 4 of a.md is not in the state a Done date belongs to",
       true},
      {"a cancelled date on a done task",
       "- [x] A",
       {},
       {.cancelled = "2026-04-02"},
       "invalid path: the task at line 4 of a.md is not in the state a Cancelled date belongs to",
       true},
      {"the state rule comes before the date's form",
       "- [ ] A",
       {},
       {.done = "soon", .cancelled = "2026-04-02"},
       "invalid path: the task at line 4 of a.md is not in the state a Done date belongs to",
       true},
      {"a date without its zeros",
       "- [ ] A",
       {},
       {.due = "2026-4-1"},
       "invalid path: `2026-4-1` is not a `YYYY-MM-DD` date",
       true},
      {"a date that is not in the calendar",
       "- [ ] A",
       {},
       {.due = "2026-02-30"},
       "invalid path: `2026-02-30` is not a `YYYY-MM-DD` date",
       true},
      {"a bad due date after a good scheduled one",
       "- [ ] A",
       {},
       {.scheduled = "2026-04-01", .due = "tomorrow"},
       "invalid path: `tomorrow` is not a `YYYY-MM-DD` date",
       true},
      {"a due date the line no longer carries",
       "- [ ] A " DUE " 2026-04-02",
       {.due = "2026-04-01"},
       {.due = "2026-04-03"},
       "the task at line 4 of a.md no longer carries the dates this list showed",
       true},
      {"a date the line never carried",
       "- [ ] A",
       {.scheduled = "2026-04-01"},
       {},
       "the task at line 4 of a.md no longer carries the dates this list showed",
       true},
      {"a due value that is no date is not a date shown",
       "- [ ] A " DUE " soon",
       {.due = "soon"},
       {},
       "the task at line 4 of a.md no longer carries the dates this list showed",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = std::string(kAbove) + std::string(c.task) + "\n";
    // Each round overwrites the same page, so no case depends on what the one before it left.
    put("a.md", before);
    auto reply = set_dates("a.md", 4, c.from, c.to);
    if (c.refused) {
      ASSERT_FALSE(reply);
      EXPECT_EQ(reply.error().message(), c.after);
      // A refusal must leave the page byte for byte as it was, including the four tasks above.
      EXPECT_EQ(on_disk("a.md"), before);
      // Leaves the round before reply is dereferenced, which is valid only when it holds a value.
      continue;
    }
    ASSERT_TRUE(reply) << reply.error().message();
    const std::string after = std::string(kAbove) + std::string(c.after) + "\n";
    EXPECT_EQ(on_disk("a.md"), after);
    // The reply carries the full page and its new hash, so a caller can send the next edit without
    // reading the page again. The last part is empty because changing dates does not advance a
    // recurring task.
    EXPECT_EQ(*reply, (TaskEditReply{after, files::content_hash(after), std::nullopt}));
  }
}

TEST_F(Dates, RefusalsCarryTheirKinds) {
  put("a.md", "- [ ] A " DUE " 2026-04-01\n");
  // The line has a due date but the request says the list showed none. Empty shown dates are a
  // claim that is checked too, not a wildcard.
  auto stale = set_dates("a.md", 0, {}, {});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().kind(), CommandError::Kind::TaskListStale);
  // The shown date is right, so the call gets past the stale check and fails on the wanted done
  // date instead, with a different kind.
  auto state = set_dates("a.md", 0, {.due = "2026-04-01"}, {.due = "2026-04-01", .done = "x"});
  ASSERT_FALSE(state);
  EXPECT_EQ(state.error().kind(), CommandError::Kind::InvalidPath);
  // The page has one block, at 0, so 1 is past the end.
  auto missing = set_dates("a.md", 1, {}, {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "the task at line 1 of a.md is not the one this list showed");
}

TEST_F(Dates, DatesAsTheyStandWriteNothingButRunRetention) {
  put("a.md", "- [ ] A " SCHED " 2026-04-01\n");
  const TaskDates shown{.scheduled = "2026-04-01"};
  auto reply = set_dates("a.md", 0, shown, shown);
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->content, "- [ ] A " SCHED " 2026-04-01\n");
  EXPECT_EQ(reply->content_hash, hash_of("a.md"));
  // No revision is recorded, and not even a history store exists afterwards, yet the retention
  // gate below shows that a pass ran.
  EXPECT_EQ(revisions("a.md"), "(no store)");
  EXPECT_TRUE(history().retention_gate("v1").last_pass.has_value());
}

TEST_F(Dates, TheLineEditReportsThePriorDates) {
  // Calls the line edit alone, with a block made by hand and no page or history behind it, so the
  // prior dates must come from the block's text.
  markdown::Block block;
  block.task = markdown::TaskState::Done;
  // Mixes the two ways to write a field, so prior has to pick up the bracketed due date as well as
  // the others.
  block.content =
      "A " SCHED " 2026-04-01 [due:: 2026-04-03] " DONE " 2026-04-02 " CANCEL " 2026-04-04";
  // Filled by position: scheduled, due, done, cancelled. Reordering the fields of TaskDates would
  // silently change what this line means.
  const TaskDates shown{"2026-04-01", "2026-04-03", "2026-04-02", "2026-04-04"};
  const TaskDates wanted{
      .scheduled = "2026-04-01", .done = "2026-04-02", .cancelled = "2026-04-04"};
  // Only the due date differs between shown and wanted. The cancelled date on a done task passes
  // because it stays as it was, and the remaining fields keep their order in the text.
  auto change = apply_date_change(block, shown, wanted, 0, "a.md");
  ASSERT_TRUE(change) << change.error().message();
  EXPECT_EQ(change->prior, shown);
  EXPECT_EQ(change->edited.block.content,
            "A " SCHED " 2026-04-01 " DONE " 2026-04-02 " CANCEL " 2026-04-04");
  EXPECT_EQ(change->edited.block.task, markdown::TaskState::Done);
  EXPECT_EQ(change->edited.advanced_from, std::nullopt);
}

TEST_F(Dates, TheCommandTakesAMissingDateAsNull) {
  put("a.md", "- [ ] A " SCHED " 2026-04-01\n");
  // toScheduled is left out and fromDue is null, and both read as no date. Scheduled therefore
  // goes from 2026-04-01 to nothing, while due goes from nothing to 2026-04-05.
  Reply reply = call(commands(), "set_task_dates",
                     {{"vaultId", "v1"},
                      {"relPath", "a.md"},
                      {"seq", 0},
                      {"fromScheduled", "2026-04-01"},
                      {"fromDue", nullptr},
                      {"toDue", "2026-04-05"},
                      {"expectedPageHash", hash_of("a.md")}});
  ASSERT_TRUE(reply.ok) << reply.message();
  EXPECT_EQ(on_disk("a.md"), "- [ ] A " DUE " 2026-04-05\n");
  // hash_of runs after the write here, so the hash in the reply must be that of the page now on
  // disk.
  EXPECT_EQ(reply.value.dump(), Json({{"content", "- [ ] A " DUE " 2026-04-05\n"},
                                      {"content_hash", hash_of("a.md")},
                                      {"advanced_from", nullptr}})
                                    .dump());

  // A wrong type is refused while the arguments are read, with the argument and the command named;
  // the number is not turned into a date.
  Reply refused = call(commands(), "set_task_dates",
                       {{"vaultId", "v1"},
                        {"relPath", "a.md"},
                        {"seq", 0},
                        {"toDue", 20260405},
                        {"expectedPageHash", hash_of("a.md")}});
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.message(),
            "invalid args `toDue` for command `set_task_dates`: invalid type: integer `20260405`, "
            "expected a string");
}

}  // namespace
}  // namespace nolvi::features::tasks
