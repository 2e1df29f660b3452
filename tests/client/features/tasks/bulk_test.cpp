/*
 * Checks that a list of task state changes gives the same pages, revisions and replies as the same
 * changes made one at a time, and pins down how rows end up changed, stale or failed. Rows for one
 * page all carry the hash it was listed with; after the first row that succeeds, the call swaps
 * that hash for the page's current one, which is the work of the PageHashChain tested at the end.
 * The largest test builds lists of steps with the helpers above it, runs them in bulk on one pair
 * of pages and singly on a twin pair, and compares the two.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <tuple>

#include "client/features/tasks/task_fixture.hpp"
#include "markdown/synth.hpp"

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
  // Every call uses the offset 0 and the same fixed time, so a task set to done is stamped
  // 2026-03-05 in the expected pages.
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
  // The refusal must leave both page and retention untouched, because the same rows, cut to the
  // limit, are sent again below and their hash has to match still.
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
  // The page as it came from outside, then one revision a row that wrote.
  EXPECT_EQ(revisions("a.md"), "adopted\nsave\nsave\n");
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
  // The rows for gone.md and b.txt carry a hash that could match no page, yet they are reported as
  // failed and not as stale: a missing page and a path that is no note are told apart from an
  // outdated list.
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
  // A row that is valid on its own, extra field included. Each case below but the first copies it
  // and spoils one field, so the reason can come from that field alone.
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
  // State names are matched by case, so Done is refused where done is accepted, and a negative seq
  // is reported as a value outside u32 rather than as a wrong type.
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
    // The valid row goes first, so a command that ran rows while reading them would have marked
    // the task done before the error.
    Reply refused = call(commands(), "set_task_states_bulk",
                         {{"vaultId", "v1"}, {"changes", {good, c.row}}, {"utcOffsetMinutes", 0}});
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.message(), prefix + c.reason);
  }
  EXPECT_EQ(on_disk("a.md"), "- [ ] a\n");

  // The valid row alone goes through, which shows that the refusals above came from the second row
  // and that its hash is still current.
  Reply applied = call(commands(), "set_task_states_bulk",
                       {{"vaultId", "v1"}, {"changes", {good}}, {"utcOffsetMinutes", 0}});
  EXPECT_TRUE(applied.ok);
  EXPECT_EQ(applied.value.dump(), R"({"changed":1,"stale":[],"failed":[]})");
}

// The revisions of a page, oldest first: kind and bytes.
std::string revision_bytes(files::test::PageFixture& f, std::string_view rel) {
  // Content is stored under its hash, apart from the record that refers to it, hence the join. The
  // path is left out of the selected columns so that two pages with different names but the same
  // history give equal text.
  return f.rows("history.db",
                "SELECT r.revision_kind, CAST(c.bytes AS TEXT) FROM history_records r JOIN "
                "history_content c ON c.hash = r.content WHERE r.path = '" +
                    std::string(rel) + "' ORDER BY r.seq");
}

// The page is the short name "a" or "b", not a path; the test maps it to the bulk page or to its
// twin. It is a view, so it must point at text that outlives the steps, as the string literals
// used here do.
struct OneByOneStep {
  std::string_view page;
  std::uint32_t seq;
  TaskState from, to;
};

// Many rows on one page, among blocks equal to each other, so the rows
// outnumber what one parse of the page serves and a changed block may
// match another one.
std::pair<std::string, std::vector<OneByOneStep>> repeated_tasks() {
  std::string page = "# Same\n\n";
  // This gives 24 tasks at the top level, every third one done, and a nested one after i = 4, 9,
  // 14 and 19, so 28 tasks in all.
  for (int i = 0; i < 24; ++i) {
    page += (i % 3 == 2) ? "- [x] same\n" : "- [ ] same\n";
    if (i % 5 == 4) page += "  - [ ] below\n";
  }
  page += "\ntext\n";
  // The page is parsed so that seq is the index among all its blocks, headings and text included,
  // and not a count of tasks.
  const auto blocks = markdown::synth::EditorDocument::open(page).working;
  std::vector<OneByOneStep> steps;
  for (int round = 0; round < 2; ++round) {
    for (std::uint32_t seq = 0; seq < blocks.size(); ++seq) {
      if (!blocks[seq].task) continue;
      const bool done = *blocks[seq].task == TaskState::Done;
      const TaskState from = (done == (round == 0)) ? TaskState::Done : TaskState::Todo;
      const TaskState to = from == TaskState::Done ? TaskState::Todo : TaskState::Done;
      steps.push_back({"a", seq, from, to});
    }
  }
  return {page, steps};
}

// Tasks nested unevenly (one, three and four columns, a tab, a level
// skipped), under headings, beside a fence, a table and a quote, so a row
// changes blocks whose depths only the page around them settles; every
// task is changed and changed back, in an order that is not the page's.
std::pair<std::string, std::vector<OneByOneStep>> uneven_tasks() {
  const std::string page =
      "# Uneven\n"
      "- [ ] top\n"
      " - [ ] one column\n"
      "    - [ ] four columns\n"
      "\t- [ ] tab\n"
      "- [ ] skip\n"
      "      - [ ] two levels down\n"
      "   - [ ] three columns\n"
      "  ```\n"
      "  - [ ] fenced, not a task\n"
      "  ```\n"
      "- [x] done\n"
      "  | a | b |\n"
      "  |---|---|\n"
      "  | 1 | 2 |\n"
      "  - [ ] after the table\n"
      "> - [ ] quoted\n"
      "## Second\n"
      "1. [ ] ordered\n"
      "   - [/] under ordered\n"
      "text\n"
      "  - [ ] after text\n";
  const auto blocks = markdown::synth::EditorDocument::open(page).working;
  std::vector<std::uint32_t> seqs;
  for (std::uint32_t seq = 0; seq < blocks.size(); ++seq) {
    // The resolved kind decides what counts as a task here, and resolving it needs to know whether
    // the block is the first of the page.
    if (blocks[seq].resolved_kind(seq == 0) == markdown::ResolvedKind::Task) seqs.push_back(seq);
  }
  std::vector<OneByOneStep> steps;
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < seqs.size(); ++i) {
      // Steps of five through the list, wrapping around, so neighbouring rows touch distant tasks.
      // With 12 tasks the order starts 0, 5, 10, 3, 8, 1. Each task comes up once a round as long
      // as their number is not a multiple of five; round 1 follows the same cycle from one place
      // further on.
      const std::uint32_t seq = seqs[(i * 5 + static_cast<std::size_t>(round)) % seqs.size()];
      const TaskState listed = *blocks[seq].task;
      const TaskState other = listed == TaskState::Done ? TaskState::Todo : TaskState::Done;
      steps.push_back(round == 0 ? OneByOneStep{"a", seq, listed, other}
                                 : OneByOneStep{"a", seq, other, listed});
    }
  }
  return {page, steps};
}

// Every task of two pages moved to another state and back, the rows of the
// two pages taking turns: each state to each other one across the tasks.
std::vector<OneByOneStep> every_task_there_and_back(const std::string& a, const std::string& b) {
  std::vector<OneByOneStep> forth, back;
  std::size_t n = 0;
  for (const auto& [name, text] : {std::pair("a", &a), std::pair("b", &b)}) {
    const auto blocks = markdown::synth::EditorDocument::open(*text).working;
    for (std::uint32_t seq = 0; seq < blocks.size(); ++seq) {
      if (blocks[seq].resolved_kind(seq == 0) != markdown::ResolvedKind::Task) continue;
      const TaskState listed = *blocks[seq].task;
      // The amount added is 1, 2 or 3 in turn, modulo 4, so the result can't be the listed state.
      // It relies on the four states being numbered 0 to 3: state 2 with n = 4 gives 2 + 1 + 1 =
      // 4, which wraps to 0. The counter runs on across both pages.
      const auto other = static_cast<TaskState>((static_cast<int>(listed) + 1 + n++ % 3) % 4);
      forth.push_back({name, seq, listed, other});
      back.push_back({name, seq, other, listed});
    }
  }
  std::vector<OneByOneStep> steps;
  for (std::size_t i = 0; i < forth.size(); ++i) {
    // Takes rows from the front and the back in turn: five rows come out as 0, 4, 1, 3, 2. As the
    // rows of the first page fill the front and those of the second the back, the pages alternate
    // until the shorter one runs out.
    steps.push_back(forth[i % 2 == 0 ? i / 2 : forth.size() - 1 - i / 2]);
  }
  // The way back starts once every forward step is in the list, so each from is the state the
  // forward step left.
  steps.insert(steps.end(), back.rbegin(), back.rend());
  return steps;
}

TEST_F(Bulk, WritesTheBytesAndRevisionsOfRowsAppliedOneByOne) {
  struct Case {
    std::string name;
    std::string a, b;
    std::vector<OneByOneStep> steps;
    // A lower bound that keeps a case from passing when both ways of applying it do nothing.
    std::uint32_t at_least_changed;
  };
  std::vector<Case> cases;
  // Pages of different shapes, and rows that interleave them, come back
  // to a block they changed, advance a recurring task and find a task no
  // longer in its listed state.
  cases.push_back({"shapes",
                   "# Plan\n\n- [ ] one\n  - [ ] nested\n- [/] two\n\ntext\n\n"
                   "1. [ ] first\n2. [ ] second\n",
                   "- [ ] Water " RULE " every week " SCHED " 2026-03-02\r\n"
                   "- [ ] plain\r\n- [x] done " DONE " 2026-03-01\r\n",
                   {
                       {"a", 2, TaskState::Todo, TaskState::Done},
                       {"b", 0, TaskState::Todo, TaskState::Done},
                       {"a", 3, TaskState::Todo, TaskState::Now},
                       {"b", 1, TaskState::Todo, TaskState::Cancelled},
                       {"a", 2, TaskState::Done, TaskState::Todo},
                       {"a", 4, TaskState::Now, TaskState::Done},
                       {"b", 2, TaskState::Done, TaskState::Todo},
                       {"a", 6, TaskState::Todo, TaskState::Done},
                       {"a", 3, TaskState::Todo, TaskState::Done},
                       {"a", 7, TaskState::Todo, TaskState::Cancelled},
                       {"b", 1, TaskState::Cancelled, TaskState::Cancelled},
                   },
                   6});
  {
    auto [page, steps] = repeated_tasks();
    // Some rows find their task already changed by the one before.
    steps.insert(steps.begin() + 5, steps[4]);
    // Two rounds over 28 tasks give 56 rows, and the repeated one makes 57; it finds its task
    // changed and is stale.
    cases.push_back({"repeated", page, "- [ ] b\n", steps, 50});
  }
  {
    auto [page, steps] = uneven_tasks();
    cases.push_back({"uneven", page, "- [ ] b\n", steps, 10});
  }
  // Lines that read back written otherwise than the page has them, line
  // endings, a page without a last line break, text beyond ASCII, and
  // nesting, each page's rows taking turns with another page's.
  const std::vector<std::tuple<std::string, std::string, std::string>> written = {
      {"markers", "* [ ] star\n+ [ ] plus\n-   [ ] wide\n- [X] upper\n1) [ ] paren\n-\t[ ] tab\n",
       "- [ ] a\r\n- [x] b " DONE " 2026-03-01\r\n\r\ntext\r\n"},
      {"ends", "- [ ] caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\n- [/] \xf0\x9f\x93\x85 last",
       "- [ ] a\r\n- [-] b"},
      {"nesting",
       "- [ ] top\n  - [ ] child\n    - [x] grandchild\n\t- [ ] tabbed\n- [ ] next\n"
       "  ```\n  code\n  ```\n  - [ ] after code\n",
       "---\nmode: outliner\n---\n- [ ] a\n  - [/] b\n* [x] same\n- [ ] same\n"},
  };
  for (const auto& [name, a, b] : written) {
    auto steps = every_task_there_and_back(a, b);
    // The size is read before the steps are moved away below. It serves as the bound because each
    // row of these cases must write: none names a task twice in the same state.
    const auto changed = static_cast<std::uint32_t>(steps.size());
    cases.push_back({name, a, b, std::move(steps), changed});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string a = "a-" + c.name + ".md", b = "b-" + c.name + ".md";
    const std::string one_a = "one-" + a, one_b = "one-" + b;
    // Picks the page for a step: the bulk page, or the twin that takes the same step alone.
    auto rel_of = [&](const OneByOneStep& s, bool single) {
      if (s.page == "a") return single ? one_a : a;
      return single ? one_b : b;
    };
    // Both pairs begin with the same bytes, so any later difference comes from how the rows were
    // applied.
    put(a, c.a);
    put(b, c.b);
    put(one_a, c.a);
    put(one_b, c.b);
    std::vector<TaskStateChange> changes;
    for (const OneByOneStep& s : c.steps) {
      const std::string rel = rel_of(s, false);
      // Nothing has been written yet, so all rows of a page get the same listed hash, as in a list
      // that was read once.
      changes.push_back(row(rel, s.seq, s.from, s.to, hash_of(rel)));
    }
    auto reply = bulk("v1", changes);
    ASSERT_TRUE(reply) << reply.error().message();

    BulkTaskReply one_by_one;
    // Rebuilds the reply from single changes. Stale rows are noted under the bulk page's name so
    // that both replies can be equal as text. Other errors are not noted, so a step that fails in
    // bulk makes the comparison fail: the cases must hold none.
    for (const OneByOneStep& s : c.steps) {
      const std::string rel = rel_of(s, true);
      // Success alone does not mean a write, since a task already in the wanted state succeeds
      // too. Comparing the bytes counts a row the way the bulk reply does.
      const std::string before = on_disk(rel);
      auto done = set_state(rel, s.seq, s.from, s.to);
      if (!done && done.error().kind() == CommandError::Kind::TaskListStale) {
        one_by_one.stale.push_back({rel_of(s, false), s.seq});
      } else if (done && on_disk(rel) != before) {
        ++one_by_one.changed;
      }
    }
    EXPECT_EQ(dump(*reply), dump(one_by_one));
    EXPECT_GE(reply->changed, c.at_least_changed);
    for (const auto& [rel, single] : {std::pair(a, one_a), std::pair(b, one_b)}) {
      EXPECT_EQ(on_disk(rel), on_disk(single)) << rel;
      // Equal final bytes would not show a skipped or merged save, so the whole history is
      // compared, each revision with its content.
      EXPECT_EQ(revision_bytes(*this, rel), revision_bytes(*this, single)) << rel;
    }
    EXPECT_EQ(indexed(a), indexed(one_a));
  }
}

TEST_F(Bulk, RowsBeyondOneStepAreAllWrittenAndRecorded) {
  std::string page;
  for (int i = 0; i < 620; ++i) page += "- [ ] task " + std::to_string(i) + "\n";
  put("a.md", page);
  // One hash for 620 rows, so each row after the first depends on the hash the row before it left.
  // A break in that chain would show up as stale rows.
  const std::string list = hash_of("a.md");
  std::vector<TaskStateChange> changes;
  for (std::uint32_t i = 0; i < 620; ++i) {
    changes.push_back(row("a.md", i, TaskState::Todo, TaskState::Now, list));
  }
  auto reply = bulk("v1", changes);
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(dump(*reply), R"({"changed":620,"stale":[],"failed":[]})");
  std::string all;
  for (int i = 0; i < 620; ++i) all += "- [/] task " + std::to_string(i) + "\n";
  EXPECT_EQ(on_disk("a.md"), all);
  // Counts saves only, leaving out the revision for the page as it was found: one for each row,
  // none folded together.
  EXPECT_EQ(rows("history.db",
                 "SELECT count(*) FROM history_records WHERE path = 'a.md' AND "
                 "revision_kind = 'save'"),
            "620\n");
  const std::string index = indexed("a.md");
  // The index text has a line for each task, so the count shows that no task was lost or entered
  // twice.
  EXPECT_EQ(std::count(index.begin(), index.end(), '\n'), 620);
}

TEST_F(Bulk, APageThatCannotBeWrittenFailsItsRowsAndLeavesTheOthers) {
  put("a.md", "- [ ] a\n- [ ] b\n");
  put("b.md", "- [ ] c\n");
  const std::string a = hash_of("a.md");
  // Replaces the write step so that a.md meets a full disk while other pages go through the real
  // function. The rows for b.md come first and must keep their result.
  writes().write_atomic = [](const std::filesystem::path& root, std::string_view rel,
                             std::string_view bytes, bool create_new) -> Result<void> {
    if (rel == "a.md") return std::unexpected(CommandError::io(IoError::from_errno(ENOSPC)));
    return kernel::fs::write_atomic_in_vault(root, rel, bytes, create_new);
  };
  auto reply = bulk("v1", {
                              row("b.md", 0, TaskState::Todo, TaskState::Done, hash_of("b.md")),
                              row("a.md", 0, TaskState::Todo, TaskState::Done, a),
                              row("a.md", 1, TaskState::Todo, TaskState::Done, a),
                          });
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->changed, 1u);
  // Both rows of a.md fail, the second as well, because neither could be put on disk.
  ASSERT_EQ(reply->failed.size(), 2u);
  const Json failed = to_json(*reply)["failed"];
  EXPECT_EQ(failed[1]["rel_path"], "a.md");
  EXPECT_EQ(failed[1]["reason_spec"]["kind"], "Io");
  EXPECT_EQ(on_disk("a.md"), "- [ ] a\n- [ ] b\n");
  // A page that was not written gets no revision at all, not even the one for its state as found.
  // The full disk is still remembered for the vault, although b.md was written.
  EXPECT_EQ(revisions("a.md"), "");
  EXPECT_EQ(revisions("b.md"), "adopted\nsave\n");
  EXPECT_TRUE(latches().is_vault_full("v1"));

  // The next command finds the page as it is on disk.
  writes().write_atomic = kernel::fs::write_atomic_in_vault;
  // The hash from before the failure still fits, as the page never changed, and the vault marked
  // full above does not stop this write.
  auto again = bulk("v1", {row("a.md", 1, TaskState::Todo, TaskState::Done, a)});
  ASSERT_TRUE(again);
  EXPECT_EQ(again->changed, 1u);
}

// An entry holds the hash a page was first listed with and its latest one. Without an entry a
// row's own hash is returned; with one, the first hash gives the latest and any other gives
// nothing, which is how a row turns stale.
TEST(PageHashChain, KeysByExactTextAndKeepsTheFirstHash) {
  PageHashChain chain;
  EXPECT_EQ(chained_expected_hash(chain, "a.md", "h0"), "h0");
  record_chained_hash(chain, "a.md", "h0", "h1");
  EXPECT_EQ(chained_expected_hash(chain, "a.md", "h0"), "h1");
  // Even h1, the page's current hash at this point, is refused: rows have to agree on the hash the
  // chain began with.
  EXPECT_EQ(chained_expected_hash(chain, "a.md", "h1"), std::nullopt);
  // Paths are compared as written, so another spelling of the same page has no entry and gets its
  // own hash back.
  EXPECT_EQ(chained_expected_hash(chain, "./a.md", "zz"), "zz");
  // Recording again replaces the latest hash but not the first, so h0 leads to h2 although this
  // call passes h1.
  record_chained_hash(chain, "a.md", "h1", "h2");
  EXPECT_EQ(chained_expected_hash(chain, "a.md", "h0"), "h2");
}

}  // namespace
}  // namespace nolvi::features::tasks
