/*
 * Checks how task rows are loaded from an indexed store, put in order and grouped by state. The
 * fixture tests write Markdown pages, let the indexer fill the store, and then read outline or
 * task rows back through its connection. The other tests need no store: they build rows or vectors
 * in memory and pass them to apply_order, group_by_state and to_json.
 */
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "client/features/derived/derived.hpp"
#include "client/features/derived/index_fixture.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::features::derived::tasks {
namespace {

using markdown::TaskState;
namespace cache_db = kernel::cache_db;

// A cache store filled by the real page indexer.
class TaskRowsTest : public test::IndexedStore {
 protected:
  std::vector<TaskRow> rows() {
    auto r = load_task_rows(*conn_);
    // A failed load is recorded and an empty list returned. ASSERT_TRUE can't be used here,
    // because its bare return doesn't compile in a function that returns a value.
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? std::move(*r) : std::vector<TaskRow>{};
  }
};

// "path#seq"
std::vector<std::string> keys(const std::vector<TaskRow>& rows) {
  std::vector<std::string> out;
  for (const TaskRow& r : rows) out.push_back(fmt::format("{}#{}", r.rel_path, r.seq));
  return out;
}

TEST_F(TaskRowsTest, OutlineHoldsListItemsAndHeadingsOnly) {
  page("b.md", "# Top\n\nprose\n\n- item\n  - [ ] task\n- ## Goals\n\n```\ncode\n```\n");
  page("a.md", "1. first\n");
  auto map = cache_db::load_outline_rows(*conn_);
  ASSERT_TRUE(map.has_value()) << map.error().message();
  ASSERT_EQ(map->size(), 2u);
  EXPECT_EQ(map->at("a.md"), (std::vector<OutlineRow>{{"first", 0, 0, std::nullopt, true, false}}));
  std::vector<std::string> seen;
  for (const OutlineRow& r : map->at("b.md")) {
    // A row without a heading level prints 0, so 0 stands for "not a heading". The "- ## Goals"
    // line is both a list item and a level 2 heading, and its content keeps the hashes, while "#
    // Top" is stored as "Top".
    seen.push_back(fmt::format("{}|{}|{}|{}|{}|{}", r.seq, r.depth, r.content,
                               r.heading_level ? int(*r.heading_level) : 0, r.is_list_item,
                               r.is_task));
  }
  // Seqs count every block, prose and blank lines included.
  EXPECT_EQ(seen, (std::vector<std::string>{"0|0|Top|1|false|false", "4|0|item|0|true|false",
                                            "5|1|task|0|true|true", "6|0|## Goals|2|true|false"}));
}

TEST_F(TaskRowsTest, RowsCarryTrailsAndLeaveOutTemplatesAndUnknownStates) {
  page("Plans.md", "# Plans\n- [ ] top ^anc1\n## Later\n- [/] soon\n  - [x] nested\n");
  page("templates/day.md", "- [ ] template task\n");
  // Only a templates folder at the top of the vault is left out; one deeper down, as here, keeps
  // its tasks.
  page("notes/templates/x.md", "- [-] kept\n");
  page("odd.md", "- [ ] one\n- [ ] two\n");
  // Writes a state token that the loader doesn't know straight into the store, after indexing and
  // before rows() reads it. That is why odd.md#1 is missing from the keys below.
  ASSERT_TRUE(conn_->exec("UPDATE blocks SET task_state = 'later' WHERE content = 'two'"));

  const auto list = rows();
  EXPECT_EQ(keys(list), (std::vector<std::string>{"Plans.md#1", "Plans.md#3", "Plans.md#4",
                                                  "notes/templates/x.md#0", "odd.md#0"}));
  // Stops the test on a wrong count, since the lines below index up to list[3].
  ASSERT_EQ(list.size(), 5u);
  // The title alone leaves no trail; a longer chain loses it.
  EXPECT_EQ(list[0].context, std::nullopt);
  EXPECT_EQ(list[0].anchor_id, std::optional<std::string>("anc1"));
  EXPECT_EQ(list[0].content, "top ^anc1");
  EXPECT_EQ(list[1].context, (ContextTrail{ContextKind::Heading, "Later", {"Later"}}));
  // The nearest ancestor gives the kind and the label, and the chain runs from the outermost
  // inwards. "Plans" is gone from it because it equals the page title.
  EXPECT_EQ(list[2].context, (ContextTrail{ContextKind::Parent, "soon", {"Later", "soon"}}));
  EXPECT_EQ(list[2].state, TaskState::Done);
  EXPECT_EQ(list[3].anchor_id, std::nullopt);
  EXPECT_EQ(list[3].title, "x");
  EXPECT_EQ(list[3].page_hash.size(), 16u);
}

TaskRow row(std::string path, std::uint32_t seq, TaskState state,
            std::optional<ContextTrail> context = std::nullopt) {
  TaskRow r;
  r.rel_path = std::move(path);
  r.seq = seq;
  r.state = state;
  r.context = std::move(context);
  return r;
}

// Rearranging in place gives what a copy in the order gives, for every
// shape of permutation: none, one swap, one long cycle, several cycles
// with fixed points between them; for moved-from-sensitive strings and for
// the packed booleans alike.
TEST(ApplyOrder, GivesTheItemAtEachPositionOfTheOrder) {
  // Each number is the old index of the item that ends up at that position: {3, 0, 1, 2} puts item
  // 3 first. In the last order, positions 0, 4 and 1 form one cycle, 3 and 6 swap, and 2 and 5
  // stay put.
  const std::vector<std::vector<std::size_t>> orders = {
      {},           {0},          {0, 1, 2, 3},       {1, 0},
      {3, 0, 1, 2}, {1, 2, 3, 0}, {2, 1, 0, 5, 4, 3}, {4, 0, 2, 6, 1, 5, 3},
  };
  for (const auto& order : orders) {
    std::vector<std::string> words, copied;
    std::vector<bool> flags, copied_flags;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Longer than any short-string buffer, so a lost move shows.
      words.push_back(fmt::format("a word long enough to live on the heap, number {}", i));
      flags.push_back(i % 3 == 0);
    }
    // The expected copies must be taken before apply_order changes the vectors.
    for (std::size_t i : order) {
      copied.push_back(words[i]);
      copied_flags.push_back(flags[i]);
    }
    apply_order(words, order);
    apply_order(flags, order);
    EXPECT_EQ(words, copied) << fmt::format("order {}", fmt::join(order, ","));
    EXPECT_EQ(flags, copied_flags) << fmt::format("order {}", fmt::join(order, ","));
  }
}

TEST(GroupByState, FourGroupsInFixedOrderEvenEmpty) {
  const auto groups = group_by_state({});
  EXPECT_EQ(to_json(groups).dump(),
            R"({"groups":[{"state":"now","rows":[],"total":0,"truncated":false},)"
            R"({"state":"todo","rows":[],"total":0,"truncated":false},)"
            R"({"state":"done","rows":[],"total":0,"truncated":false},)"
            R"({"state":"cancelled","rows":[],"total":0,"truncated":false}]})");
}

TEST(GroupByState, CapsAGroupAtFiveHundredRows) {
  std::vector<TaskRow> rows;
  for (std::uint32_t i = 0; i < 501; ++i) rows.push_back(row("a.md", i, TaskState::Todo));
  rows.push_back(row("b.md", 0, TaskState::Done));
  const auto groups = group_by_state(std::move(rows));
  EXPECT_EQ(groups[1].rows.size(), 500u);
  // Seqs 0 to 499 stay and 500 is cut, while total still counts all 501 rows.
  EXPECT_EQ(groups[1].rows.back().seq, 499u);
  EXPECT_EQ(groups[1].total, 501u);
  EXPECT_TRUE(groups[1].truncated);
  EXPECT_EQ(groups[2].total, 1u);
  EXPECT_FALSE(groups[2].truncated);
}

TEST(GroupByState, SectionsStartAtNewPagesAndNewTrailsWithinAGroup) {
  const ContextTrail week{ContextKind::Heading, "Week", {"Week"}};
  const ContextTrail later{ContextKind::Heading, "Later", {"Later"}};
  const auto groups = group_by_state({
      row("a.md", 1, TaskState::Todo, week),
      row("a.md", 2, TaskState::Done, week),  // another group: not compared
      row("a.md", 3, TaskState::Todo, week),
      row("a.md", 4, TaskState::Todo, later),
      row("a.md", 5, TaskState::Todo),
      row("a.md", 6, TaskState::Todo),
      row("b.md", 0, TaskState::Todo),
  });
  std::vector<bool> starts;
  for (const TaskRow& r : groups[1].rows) starts.push_back(r.starts_section);
  EXPECT_EQ(starts, (std::vector<bool>{true, false, true, true, false, true}));
  EXPECT_TRUE(groups[2].rows[0].starts_section);
}

TEST(GroupByState, RowJsonKeysInOrder) {
  TaskRow r = row("a.md", 3, TaskState::Now);
  r.title = "a";
  r.content = "c";
  r.page_hash = "0123456789abcdef";
  const auto json = to_json(group_by_state({r}));
  // Comparing the dumped text pins the key order too. The row was built without starts_section;
  // grouping set it, as the row is first in its group.
  EXPECT_EQ(json["groups"][0]["rows"][0].dump(),
            R"({"rel_path":"a.md","title":"a","seq":3,"state":"now","content":"c",)"
            R"("anchor_id":null,"context":null,"starts_section":true,)"
            R"("page_hash":"0123456789abcdef"})");
}

}  // namespace
}  // namespace nolvi::features::derived::tasks
