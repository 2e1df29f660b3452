/*
 * Sends lists of task date changes through set_task_dates_bulk, both as a direct call and as the
 * command of that name, and compares the reply, the bytes on disk and the revisions with expected
 * text. A row names a task by page and seq, and carries the dates the task is listed with, the
 * dates it should get and the hash of the page it was listed from. Rows run in order, and a later
 * row for a page works on the bytes an earlier one left. The retention gate tells an empty call,
 * which runs retention, from a refused one, which does not.
 */
#include <gtest/gtest.h>

#include "client/features/tasks/task_fixture.hpp"

namespace nolvi::features::tasks {
namespace {

using test::TaskFixture;
using Json = platform::shell::Json;

class BulkDates : public TaskFixture {
 protected:
  // Both date sets have the same type, so swapping from and to would still compile. A date left
  // out of the braces is unset, and an unset date in to removes the one the task has.
  static TaskDateChange row(std::string_view rel, std::uint32_t seq, TaskDates from, TaskDates to,
                            std::string hash) {
    return TaskDateChange{std::string(rel), seq, std::move(from), std::move(to), std::move(hash)};
  }
  Result<BulkTaskDatesReply> bulk(std::string_view vault_id,
                                  const std::vector<TaskDateChange>& rows) {
    return set_task_dates_bulk(writes(), vault_id, rows);
  }
  static std::string dump(const BulkTaskDatesReply& reply) { return to_json(reply).dump(); }
};

TEST_F(BulkDates, NoRowsAnswersEmptyAndStillRunsRetention) {
  // An empty list succeeds even for a vault id under which this test has put nothing, so the
  // retention pass is the one effect left to look for.
  auto reply = bulk("nope", {});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(dump(*reply), R"({"changed":0,"stale":[],"failed":[],"prior":[]})");
  EXPECT_TRUE(history().retention_gate("nope").last_pass.has_value());
}

TEST_F(BulkDates, ThreeRowsOnOnePageEachReportThePageHashAfterThem) {
  const std::string start = "- [ ] one " DUE " 2026-04-01\n- [ ] two " DUE
                            " 2026-04-02\n- [ ] three " DUE " 2026-04-03\n";
  put("a.md", start);
  // Taken once, before any row runs. After the first row the page no longer has this hash, so rows
  // two and three apply only because the call carries the new hash forward for them.
  const std::string list = hash_of("a.md");
  auto reply = bulk("v1", {
                              row("a.md", 0, {.due = "2026-04-01"}, {.due = "2026-05-01"}, list),
                              row("a.md", 1, {.due = "2026-04-02"}, {.due = "2026-05-02"}, list),
                              row("a.md", 2, {.due = "2026-04-03"}, {}, list),
                          });
  ASSERT_TRUE(reply) << reply.error().message();
  // The page after each row in turn. The page_hash of a prior entry is that of the page right
  // after its own row, so all three texts are needed, not just the final one.
  const std::string first = "- [ ] one " DUE " 2026-05-01\n- [ ] two " DUE
                            " 2026-04-02\n- [ ] three " DUE " 2026-04-03\n";
  const std::string second = "- [ ] one " DUE " 2026-05-01\n- [ ] two " DUE
                             " 2026-05-02\n- [ ] three " DUE " 2026-04-03\n";
  const std::string third =
      "- [ ] one " DUE " 2026-05-01\n- [ ] two " DUE " 2026-05-02\n- [ ] three\n";
  EXPECT_EQ(on_disk("a.md"), third);
  EXPECT_EQ(dump(*reply),
            R"({"changed":3,"stale":[],"failed":[],"prior":[)"
            R"({"rel_path":"a.md","seq":0,"scheduled":null,"due":"2026-04-01","done":null,)"
            R"("cancelled":null,"page_hash":")" +
                files::content_hash(first) +
                R"("},{"rel_path":"a.md","seq":1,"scheduled":null,"due":"2026-04-02","done":null,)"
                R"("cancelled":null,"page_hash":")" +
                files::content_hash(second) +
                R"("},{"rel_path":"a.md","seq":2,"scheduled":null,"due":"2026-04-03","done":null,)"
                R"("cancelled":null,"page_hash":")" +
                files::content_hash(third) + R"("}]})");
  EXPECT_EQ(revisions("a.md"), "adopted\nsave\nsave\nsave\n");
}

TEST_F(BulkDates, RowsAreSortedIntoStaleAndFailedWhileTheOthersApply) {
  put("a.md", "- [ ] same " DUE " 2026-04-01\n- [ ] open\n- [ ] moved " DUE
              " 2026-04-09\n- [ ] bad\n- [ ] last\n");
  put("b.md", "- [x] b\n");
  const std::string list = hash_of("a.md");
  // Row by row: seq 1 is open, so it can't take a done date and fails; seq 2 is listed with
  // 2026-04-01 but the page says 2026-04-09, so it is stale; seq 3 asks for month 13 and fails;
  // seq 4 and b.md are written. That makes changed 2.
  auto reply = bulk("v1", {
                              // Unchanged: not counted, no prior entry, the chain holds.
                              row("a.md", 0, {.due = "2026-04-01"}, {.due = "2026-04-01"}, list),
                              row("a.md", 1, {}, {.done = "2026-04-02"}, list),
                              row("a.md", 2, {.due = "2026-04-01"}, {}, list),
                              row("a.md", 3, {}, {.due = "2026-13-01"}, list),
                              row("a.md", 4, {}, {.scheduled = "2026-04-05"}, list),
                              row("b.md", 0, {}, {.done = "2026-04-02"}, hash_of("b.md")),
                          });
  ASSERT_TRUE(reply);
  const Json out = to_json(*reply);
  EXPECT_EQ(out["changed"], 2);
  EXPECT_EQ(out["stale"].dump(), R"([{"rel_path":"a.md","seq":2}])");
  EXPECT_EQ(out["failed"].dump(),
            R"([{"rel_path":"a.md","seq":1,"reason_spec":{"kind":"InvalidPath","detail":)"
            R"("the task at line 1 of a.md is not in the state a Done date belongs to",)"
            R"("failure":true}},{"rel_path":"a.md","seq":3,"reason_spec":{"kind":"InvalidPath",)"
            R"("detail":"`2026-13-01` is not a `YYYY-MM-DD` date","failure":true}}])");
  // Prior entries exist for the two written rows alone, in row order; unchanged, stale and failed
  // rows leave none.
  ASSERT_EQ(out["prior"].size(), 2u);
  EXPECT_EQ(out["prior"][0]["seq"], 4);
  EXPECT_EQ(out["prior"][1]["rel_path"], "b.md");
  EXPECT_EQ(on_disk("a.md"), "- [ ] same " DUE " 2026-04-01\n- [ ] open\n- [ ] moved " DUE
                             " 2026-04-09\n- [ ] bad\n- [ ] last " SCHED " 2026-04-05\n");
  EXPECT_EQ(on_disk("b.md"), "- [x] b " DONE " 2026-04-02\n");
}

TEST_F(BulkDates, MoreThanThreeThousandRowsChangeNothing) {
  put("a.md", "- [ ] a\n");
  // One row above the limit. The rows are all the same, since the count alone decides and no row
  // is reached.
  const std::vector<TaskDateChange> rows(
      3001, row("a.md", 0, {}, {.due = "2026-04-01"}, hash_of("a.md")));
  auto refused = bulk("v1", rows);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid path: a bulk task change carries at most 3000 rows, not 3001");
  EXPECT_EQ(on_disk("a.md"), "- [ ] a\n");
  // The limit is checked before retention runs, so a refused call leaves no pass behind, unlike an
  // empty one.
  EXPECT_FALSE(history().retention_gate("v1").last_pass.has_value());
}

TEST_F(BulkDates, TheCommandReadsItsRowsWithMissingDatesAsNull) {
  put("a.md", "- [ ] a " DUE " 2026-04-01\n");
  // Covers three ways a field can arrive: from_scheduled and others are missing, to_due is an
  // explicit null, and extra is unknown. The last call below accepts all of them, the null
  // clearing the due date.
  const Json good = {{"rel_path", "a.md"},
                     {"seq", 0},
                     {"from_due", "2026-04-01"},
                     {"to_due", nullptr},
                     {"to_scheduled", "2026-04-02"},
                     {"expected_page_hash", hash_of("a.md")},
                     {"extra", 1}};
  const std::string prefix = "invalid args `changes` for command `set_task_dates_bulk`: ";
  struct Case {
    Json row;
    std::string reason;
  };
  const Case cases[] = {
      {"row", "invalid type: string \"row\", expected struct TaskDateChange"},
      {Json{{"seq", 0}, {"expected_page_hash", "x"}}, "missing field `rel_path`"},
      {[&] {
         Json r = good;
         r["to_done"] = 5;
         return r;
       }(),
       "invalid type: integer `5`, expected a string"},
  };
  // The valid row stands first in each list. Had rows been run as they were read, it would have
  // changed the page before the bad one was met, which the check after the loop rules out.
  for (const Case& c : cases) {
    Reply refused =
        call(commands(), "set_task_dates_bulk", {{"vaultId", "v1"}, {"changes", {good, c.row}}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message(), prefix + c.reason);
  }
  EXPECT_EQ(on_disk("a.md"), "- [ ] a " DUE " 2026-04-01\n");

  Reply done = call(commands(), "set_task_dates_bulk", {{"vaultId", "v1"}, {"changes", {good}}});
  ASSERT_TRUE(done.ok) << done.message();
  EXPECT_EQ(on_disk("a.md"), "- [ ] a " SCHED " 2026-04-02\n");
  // With a single row, the hash after that row is also the hash of the page on disk now.
  EXPECT_EQ(done.value["prior"].dump(),
            R"([{"rel_path":"a.md","seq":0,"scheduled":null,"due":"2026-04-01","done":null,)"
            R"("cancelled":null,"page_hash":")" +
                hash_of("a.md") + R"("}])");
}

}  // namespace
}  // namespace nolvi::features::tasks
