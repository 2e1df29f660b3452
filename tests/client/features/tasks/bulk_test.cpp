#include <gtest/gtest.h>

#include "client/features/tasks/task_fixture.hpp"

namespace nolvi::features::tasks {
namespace {

using test::TaskFixture;
using test::TaskState;
using Json = platform::shell::Json;

class Bulk : public TaskFixture {
 protected:
  TaskStateChange row(std::string_view rel, std::uint32_t seq, TaskState from, TaskState to,
                      std::string hash) {
    return TaskStateChange{std::string(rel), seq, from, to, std::move(hash)};
  }
  Result<BulkTaskReply> bulk(std::string_view vault_id, const std::vector<TaskStateChange>& rows) {
    return set_task_states_bulk(writes(), vault_id, rows, 0, noon);
  }
  static std::string dump(const BulkTaskReply& reply) { return to_json(reply).dump(); }
};

TEST_F(Bulk, NoRowsAnswersEmptyWithoutTheVaultButRunsRetention) {
  auto reply = bulk("nope", {});
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(dump(*reply), R"({"changed":0,"stale":[],"failed":[]})");
  EXPECT_TRUE(history().retention_gate("nope").last_pass.has_value());
}

TEST_F(Bulk, MoreThanThreeThousandRowsChangeNothing) {
  put("a.md", "- [ ] a\n");
  std::vector<TaskStateChange> rows(
      3001, row("a.md", 0, TaskState::Todo, TaskState::Done, hash_of("a.md")));
  auto refused = bulk("v1", rows);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "invalid path: a bulk task change carries at most 3000 rows, not 3001");
  EXPECT_EQ(on_disk("a.md"), "- [ ] a\n");
  EXPECT_FALSE(history().retention_gate("v1").last_pass.has_value());

  rows.resize(3000);
  auto accepted = bulk("v1", rows);
  ASSERT_TRUE(accepted);
  EXPECT_EQ(accepted->changed, 1u);
  EXPECT_EQ(accepted->stale.size(), 2999u);  // the task is no longer "todo"
}

TEST_F(Bulk, RowsOfOnePageChainTheListsHash) {
  put("a.md", "- [ ] one\n- [ ] two\n- [x] three\n- [ ] four\n");
  const std::string list = hash_of("a.md");
  auto reply = bulk("v1", {
                              row("a.md", 0, TaskState::Todo, TaskState::Done, list),
                              // Already done: no write, and the chain still holds.
                              row("a.md", 2, TaskState::Done, TaskState::Done, list),
                              row("a.md", 1, TaskState::Todo, TaskState::Now, list),
                              // The same task again, no longer in its listed state.
                              row("a.md", 0, TaskState::Todo, TaskState::Cancelled, list),
                              // Another hash than the page's first successful row.
                              row("a.md", 3, TaskState::Todo, TaskState::Done, "0123"),
                          });
  ASSERT_TRUE(reply);
  EXPECT_EQ(dump(*reply),
            R"({"changed":2,"stale":[{"rel_path":"a.md","seq":0},{"rel_path":"a.md","seq":3}],)"
            R"("failed":[]})");
  EXPECT_EQ(on_disk("a.md"),
            "- [x] one \xE2\x9C\x85 2026-03-05\n- [/] two\n- [x] three\n- [ ] four\n");
  EXPECT_EQ(revisions("a.md"), "save\nsave\n");
}

TEST_F(Bulk, AFailedFirstRowLeavesTheNextRowToItsOwnHash) {
  put("a.md", "- [/] one\n- [ ] two\n");
  const std::string list = hash_of("a.md");
  auto reply = bulk("v1", {
                              row("a.md", 0, TaskState::Todo, TaskState::Done, list),
                              row("a.md", 1, TaskState::Todo, TaskState::Done, list),
                          });
  ASSERT_TRUE(reply);
  EXPECT_EQ(dump(*reply), R"({"changed":1,"stale":[{"rel_path":"a.md","seq":0}],"failed":[]})");
}

TEST_F(Bulk, FailuresAreListedWithTheirSpecAndTheOtherRowsStillApply) {
  put("a.md", "- [ ] Water \xF0\x9F\x94\x81 every week \xE2\x8F\xB3 2026-03-02\n");
  put("b.md", "- [ ] b\n");
  auto reply = bulk("v1", {
                              row("gone.md", 0, TaskState::Todo, TaskState::Done, "x"),
                              row("a.md", 0, TaskState::Todo, TaskState::Done, hash_of("a.md")),
                              row("b.txt", 4, TaskState::Todo, TaskState::Done, "x"),
                              row("b.md", 0, TaskState::Todo, TaskState::Done, hash_of("b.md")),
                          });
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->changed, 2u);
  EXPECT_TRUE(reply->stale.empty());
  ASSERT_EQ(reply->failed.size(), 2u);
  const Json failed = to_json(*reply)["failed"];
  EXPECT_EQ(failed[0]["rel_path"], "gone.md");
  EXPECT_EQ(failed[0]["reason_spec"]["kind"], "NotFound");
  EXPECT_EQ(failed[0]["reason_spec"]["failure"], true);
  EXPECT_EQ(failed[1].dump(),
            R"({"rel_path":"b.txt","seq":4,"reason_spec":)"
            R"({"kind":"InvalidPath","detail":"not a note: b.txt","failure":true}})");
  // A recurring task advances in bulk too; the reply carries no advanced_from.
  EXPECT_EQ(on_disk("a.md"),
            "- [ ] Water \xF0\x9F\x94\x81 every week \xE2\x8F\xB3 2026-03-09 \xE2\x9C\x85 "
            "2026-03-05\n");
  EXPECT_EQ(on_disk("b.md"), "- [x] b \xE2\x9C\x85 2026-03-05\n");
}

TEST_F(Bulk, TheCommandReadsEveryRowBeforeAnyRuns) {
  put("a.md", "- [ ] a\n");
  const Json good = {{"rel_path", "a.md"},
                     {"seq", 0},
                     {"from_state", "todo"},
                     {"to_state", "done"},
                     {"expected_page_hash", hash_of("a.md")},
                     {"extra", 1}};
  const std::string prefix = "invalid args `changes` for command `set_task_states_bulk`: ";
  struct Case {
    Json row;
    std::string reason;
  };
  const Case cases[] = {
      {Json::array(), "invalid type: sequence, expected struct TaskStateChange"},
      {[&] {
         Json r = good;
         r.erase("expected_page_hash");
         return r;
       }(),
       "missing field `expected_page_hash`"},
      {[&] {
         Json r = good;
         r["to_state"] = "Done";
         return r;
       }(),
       "unknown variant `Done`, expected one of `todo`, `now`, `done`, `cancelled`"},
      {[&] {
         Json r = good;
         r["seq"] = -1;
         return r;
       }(),
       "invalid value: integer `-1`, expected u32"},
  };
  for (const Case& c : cases) {
    Reply refused = call(commands(), "set_task_states_bulk",
                         {{"vaultId", "v1"}, {"changes", {good, c.row}}, {"utcOffsetMinutes", 0}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message(), prefix + c.reason);
  }
  EXPECT_EQ(on_disk("a.md"), "- [ ] a\n");

  Reply applied = call(commands(), "set_task_states_bulk",
                       {{"vaultId", "v1"}, {"changes", {good}}, {"utcOffsetMinutes", 0}});
  EXPECT_TRUE(applied.ok);
  EXPECT_EQ(applied.value.dump(), R"({"changed":1,"stale":[],"failed":[]})");
}

TEST(PageHashChain, KeysByExactTextAndKeepsTheFirstHash) {
  PageHashChain chain;
  EXPECT_EQ(chained_expected_hash(chain, "a.md", "h0"), "h0");
  record_chained_hash(chain, "a.md", "h0", "h1");
  EXPECT_EQ(chained_expected_hash(chain, "a.md", "h0"), "h1");
  EXPECT_EQ(chained_expected_hash(chain, "a.md", "h1"), std::nullopt);
  EXPECT_EQ(chained_expected_hash(chain, "./a.md", "zz"), "zz");
  record_chained_hash(chain, "a.md", "h1", "h2");
  EXPECT_EQ(chained_expected_hash(chain, "a.md", "h0"), "h2");
}

}  // namespace
}  // namespace nolvi::features::tasks
