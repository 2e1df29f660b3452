/*
 * Feeds Markdown text to the page indexer over real stores in temporary folders and checks the
 * rows it leaves in the pages, blocks, links and full-text tables. Fixed texts are compared with
 * literal rows, while edits are compared with a second store that indexed the final text once.
 * That comparison is what lets the indexer reuse rows between saves without the tests caring how
 * it does so. Indexing goes through index_in_transaction, except in the rollback test, which drops
 * a transaction on purpose.
 */
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "client/features/derived/derived.hpp"
#include "client/support/sql_rows.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::derived {
namespace {

using sqlstore::Connection;
using test::sql_rows;

// rowid order is the order of insertion, so links are listed as they were written to the table.
// The expected strings join columns with "|", end rows with a newline and show a null as NULL.
constexpr std::string_view kLinks =
    "SELECT kind, target, display, anchor FROM links ORDER BY rowid";
constexpr std::string_view kBlocks =
    "SELECT seq, depth, block_type, content, anchor_id, task_state, heading_level FROM blocks "
    "ORDER BY seq";
// One row per block, tasks or not; a block that is no task shows NULL in each of these columns.
constexpr std::string_view kTasks =
    "SELECT task_state, task_scheduled, task_due, task_done, task_cancelled, task_rule, "
    "task_estimate_min FROM blocks ORDER BY seq";

// Each TempDir holds one store. Declare the directory before the connection, as the tests do, so
// that the connection is closed before the directory object is destroyed.
Connection open_store(const test::TempDir& dir) {
  auto conn = kernel::cache_db::open_at(dir / "v1/cache.db");
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
  return std::move(*conn);
}

Result<void> index_in_transaction(Connection& conn, std::string_view path, std::string_view text) {
  auto tx = sqlstore::Transaction::begin(conn);
  EXPECT_TRUE(tx.has_value());
  // Returning here drops the transaction without a commit, so a page that fails to index leaves no
  // partial rows.
  if (auto r = index_page(conn, path, text); !r) return r;
  EXPECT_TRUE(tx->commit().has_value());
  return {};
}

// External-content full-text rows must hold exactly the text of their
// block: the check compares the index with the blocks table.
void expect_fts_in_step(Connection& conn) {
  // FTS5 takes commands as inserts into the column named after the table. The rank of 1 makes the
  // check cover the external content table too, and a mismatch shows up as an error of this
  // statement.
  auto check = conn.exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)");
  EXPECT_TRUE(check.has_value()) << check.error().text();
}

// The rows of p.md in `conn` are those a fresh store holds after indexing
// `text` once, row ids aside.
void expect_rows_of_fresh_index(Connection& conn, std::string_view text, std::string_view label) {
  // Links are tied to their block by seq, since block ids may differ between an edited store and a
  // fresh one. No query filters by path, so `conn` must hold no page but p.md.
  const std::string_view dumps[] = {
      "SELECT rel_path, title, content_hash FROM pages",
      "SELECT seq, depth, block_type, content, anchor_id, task_state, heading_level, "
      "task_scheduled, task_due, task_done, task_cancelled, task_rule, task_estimate_min "
      "FROM blocks ORDER BY seq",
      "SELECT b.seq, l.kind, l.target, l.display, l.anchor FROM links l JOIN blocks b ON b.id = "
      "l.source_block_id ORDER BY b.seq, l.rowid",
      "SELECT count(*) FROM blocks_fts",
  };
  test::TempDir fresh_dir;
  Connection fresh = open_store(fresh_dir);
  ASSERT_TRUE(index_in_transaction(fresh, "p.md", text).has_value()) << label;
  for (std::string_view sql : dumps) {
    EXPECT_EQ(sql_rows(conn, sql), sql_rows(fresh, sql)) << label << ": " << sql;
  }
  // The dumps only count full-text rows; this compares what they hold.
  expect_fts_in_step(conn);
}

TEST(PageIndexer, RowsOfEachFixture) {
  // Each expectation is a query and the exact text of its result, so a case can look at just the
  // columns it is about.
  struct Case {
    std::string_view name, path, text;
    std::vector<std::pair<std::string_view, std::string_view>> expect;  // query, rows
  };
  // Some results are easy to misread. A second due date is ignored, so 2025-03-05 wins over
  // 2025-04-01, and "1h" is stored as 60 minutes. Of the four fragment links only the two that
  // name a page give rows. Embedded photo.PNG and talk.vtt give none, while the embedded note
  // does. Text in code and raw blocks can be searched although its links are not stored. "^K3X9"
  // in capitals is not taken as an anchor and stays plain content.
  const std::vector<Case> cases = {
      {"empty page",
       "notes/Plan.md",
       "",
       {{"SELECT rel_path, title, content_hash FROM pages",
         "notes/Plan.md|Plan|cbf29ce484222325\n"},
        {"SELECT count(*) FROM blocks", "0\n"}}},
      {"suffix kept when its case differs",
       "notes/Plan.MD",
       "x",
       {{"SELECT title FROM pages", "Plan.MD\n"}}},
      {"a bare suffix is the title", "notes/.md", "x", {{"SELECT title FROM pages", ".md\n"}}},
      {"first of two due fields",
       "t.md",
       "- [ ] Pay rent 🔁 every month ⏳ 2025-03-01 📅 2025-03-05 📅 2025-04-01 ⏱ 1h",
       {{kTasks, "todo|2025-03-01|2025-03-05|NULL|NULL|every month|60\n"}}},
      {"dates outside a task",
       "t.md",
       "Meeting 📅 2025-03-05",
       {{kTasks, "NULL|NULL|NULL|NULL|NULL|NULL|NULL\n"}}},
      {"alias and trimmed target",
       "l.md",
       "See [[ Project Plan |the plan]]",
       {{kLinks, "wikilink|project plan|the plan|NULL\n"}}},
      {"fragments",
       "l.md",
       "[[Plan#^ab12]] [[Plan#Goals]] [[#^ab12]] [[#Goals]]",
       {{kLinks, "wikilink|plan|Plan#^ab12|ab12\nwikilink|plan|Plan#Goals|NULL\n"}}},
      {"nested tag",
       "l.md",
       "Filed under #Work/Alpha",
       {{kLinks, "tag|work/alpha|Work/Alpha|NULL\n"}}},
      {"final sigma", "l.md", "#ΟΔΟΣ", {{kLinks, "tag|οδος|ΟΔΟΣ|NULL\n"}}},
      {"embeds",
       "l.md",
       "- ![[photo.PNG]]\n- ![[Meeting notes]]\n- [[photo.png]]\n- ![[talk.vtt]]",
       {{kLinks,
         "wikilink|meeting notes|Meeting notes|NULL\nwikilink|photo.png|photo.png|NULL\n"}}},
      {"code and raw blocks carry no links",
       "c.md",
       "```\n[[Inside]] #code\n```\n\n| [[Cell]] | #raw |\n|---|---|\n| a | b |\n",
       {{kLinks, ""},
        {"SELECT count(*) FROM blocks_fts WHERE blocks_fts MATCH 'inside OR cell'", "2\n"}}},
      {"a tag written twice gives two rows",
       "l.md",
       "#a and #a",
       {{kLinks, "tag|a|a|NULL\ntag|a|a|NULL\n"}}},
      {"anchors",
       "a.md",
       "- Buy milk ^k3x9\n- Buy eggs ^K3X9\n- # Heading item\n",
       {{kBlocks,
         "0|0|bullet|Buy milk ^k3x9|k3x9|NULL|NULL\n1|0|bullet|Buy eggs ^K3X9|NULL|NULL|NULL\n"
         "2|0|bullet|# Heading item|NULL|NULL|1\n"}}},
  };
  for (const Case& c : cases) {
    // Adds the case name to failures raised inside the helpers as well.
    SCOPED_TRACE(c.name);
    // A store per case, because the queries read whole tables.
    test::TempDir dir;
    Connection conn = open_store(dir);
    auto indexed = index_in_transaction(conn, c.path, c.text);
    ASSERT_TRUE(indexed.has_value()) << indexed.error().message();
    for (const auto& [sql, rows] : c.expect) EXPECT_EQ(sql_rows(conn, sql), rows) << sql;
    expect_fts_in_step(conn);
  }
}

TEST(PageIndexer, ReindexingReplacesAndRemovingForgets) {
  test::TempDir dir;
  Connection conn = open_store(dir);
  const std::string_view text = "# Plan\n- [[A]] #t\n- two\n";
  ASSERT_TRUE(index_in_transaction(conn, "p.md", text).has_value());
  // The same text again must replace the page's rows, not add to them.
  ASSERT_TRUE(index_in_transaction(conn, "p.md", text).has_value());
  ASSERT_TRUE(index_in_transaction(conn, "q.md", "- [[p]]").has_value());
  const std::string counts =
      "SELECT (SELECT count(*) FROM pages), (SELECT count(*) FROM blocks), "
      "(SELECT count(*) FROM links), (SELECT count(*) FROM blocks_fts)";
  // Two pages; three blocks from p.md and one from q.md; links A, t and p; one full-text row per
  // block. Had the second indexing added rows, the block count would be 7.
  EXPECT_EQ(sql_rows(conn, counts), "2|4|3|4\n");
  expect_fts_in_step(conn);

  // A path that was never indexed: nothing to do, nothing written.
  const auto before = conn.total_changes();
  ASSERT_TRUE(remove_page(conn, "never.md").has_value());
  // total_changes() counts rows changed over the life of the connection, so an equal value shows
  // that not even a write without lasting effect took place.
  EXPECT_EQ(conn.total_changes(), before);

  ASSERT_TRUE(remove_page(conn, "p.md").has_value());
  // What remains is q.md with its block and its link. The link to p survives, as it belongs to the
  // page that contains it.
  EXPECT_EQ(sql_rows(conn, counts), "1|1|1|1\n");
  expect_fts_in_step(conn);
  auto titles = list_page_titles(conn);
  ASSERT_TRUE(titles.has_value());
  EXPECT_EQ(*titles, (std::vector<kernel::cache_db::PageRef>{{"q.md", "q"}}));
}

// A page indexed again after an edit holds the rows a fresh index of the
// new text holds, row ids aside.
TEST(PageIndexer, AnEditRewritesOnlyTheBlocksItChanged) {
  struct Case {
    std::string_view name, before, after;
  };
  // The cases aim at spots where matching old blocks to new ones is delicate. Dropping one of
  // three equal "- a" items must leave seqs 0 and 1. Lines added at the top shift the seq of
  // blocks whose text is unchanged. Front matter can alter how distant lines are read: a closing
  // "---" added at the very end affects the lines above it.
  const std::vector<Case> cases = {
      {"one block edited", "# A\n- one\n- two\n- three\n", "# A\n- one\n- TWO [[X]]\n- three\n"},
      {"a block added", "# A\n- one\n- two\n- three\n", "# A\n- one\n- new #t\n- two\n- three\n"},
      {"a block removed", "# A\n- one\n- two [[B]]\n- three\n", "# A\n- one\n- three\n"},
      {"everything replaced", "# A\n- one\n", "para\n"},
      {"emptied", "# A\n- one\n", ""},
      {"filled", "", "- a [[A]]\n"},
      {"depth changed", "- one\n  - two\n", "- one\n- two\n"},
      {"task state changed", "- [ ] a 📅 2025-03-05\n- b\n", "- [x] a 📅 2025-03-05\n- b\n"},
      {"one of equal blocks dropped", "- a\n- a\n- a\n", "- a\n- a\n"},
      {"heading level changed", "# A\ntext\n", "## A\ntext\n"},
      {"links moved", "- [[A]] #t ^id1\n- b\n", "- b\n- [[A]] #t ^id1\n"},
      {"many lines added at the top", "- x\n- y\n", "- 1\n- 2\n- 3\n- x\n- y\n"},
      {"first line edited", "- one [[A]]\n- two\n", "- ONE #t\n- two\n"},
      {"first line split", "- one two\n- three\n", "- one\ntwo\n- three\n"},
      {"front matter added", "- one\n- two\n", "---\ntitle: x\n---\n- one\n- two\n"},
      {"front matter removed", "---\ntitle: x\n---\n- one\n", "- one\n"},
      {"front matter opened", "title: x\n---\n- one\n", "---\ntitle: x\n---\n- one\n"},
      {"front matter closed further down", "---\ntitle: x\n- one [[A]]\n- two\n",
       "---\ntitle: x\n- one [[A]]\n- two\n---\n"},
  };
  for (const Case& c : cases) {
    test::TempDir edited_dir;
    Connection edited = open_store(edited_dir);
    // The first save only sets up the rows that the second has to update.
    ASSERT_TRUE(index_in_transaction(edited, "p.md", c.before).has_value()) << c.name;
    ASSERT_TRUE(index_in_transaction(edited, "p.md", c.after).has_value()) << c.name;
    expect_rows_of_fresh_index(edited, c.after, c.name);
  }

  // Rows whose seqs have gaps are replaced whole.
  test::TempDir dir;
  Connection conn = open_store(dir);
  ASSERT_TRUE(index_in_transaction(conn, "p.md", "- a\n- b\n- c\n").has_value());
  // Seqs 0, 1, 2 become 10, 11, 12, a numbering the indexer would not produce itself. Matching
  // against such rows could leave old ones behind, so the result below must be exactly 0, 1, 2.
  ASSERT_TRUE(conn.exec("UPDATE blocks SET seq = seq + 10").has_value());
  ASSERT_TRUE(index_in_transaction(conn, "p.md", "- a\n- b\n- d\n").has_value());
  EXPECT_EQ(sql_rows(conn, "SELECT seq, content FROM blocks ORDER BY seq"), "0|a\n1|b\n2|d\n");
  expect_fts_in_step(conn);
}

// Saves of one page one after the other, each a small edit of the last:
// the rows always equal a fresh index of the text saved last, whether the
// page is read again whole or around the edit only.
TEST(PageIndexer, ChainedEditsKeepTheRowsOfAFreshIndex) {
  // Several lines open or close a construct, such as the code fence, "<div>" and "---". Adding or
  // removing one can change how lines far below are read, which tests whether re-reading only
  // around an edit covers enough text.
  const std::vector<std::string> pool = {
      "# Heading [[A]]",
      "## Sub",
      "- item [[B]] #tag",
      "  - nested ^id1",
      "- [ ] task 📅 2025-03-05",
      "- [x] done",
      "1. first",
      "para text [[C|shown]]",
      "",
      "> quote #q",
      "```",
      "code [[D]]",
      "| a | b |",
      "|---|---|",
      "<div>",
      "</div>",
      "---",
      "    indented",
      "* star",
  };
  // The fixed seed makes a failing step come up again on the next run with the same standard
  // library.
  std::mt19937 rng(20261217);
  // Returns an index from 0 to n - 1, so n must be at least 1; with 0 the subtraction would wrap
  // around.
  auto pick = [&](std::size_t n) {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng);
  };
  std::vector<std::string> lines;
  // Starting with 100 lines and removing at most one in each of 40 steps leaves at least 60, so
  // the text never runs empty.
  for (int i = 0; i < 100; ++i) lines.push_back(pool[pick(pool.size())]);
  auto join = [&] {
    std::string text;
    for (const std::string& line : lines) text += line + "\n";
    return text;
  };

  test::TempDir dir;
  Connection conn = open_store(dir);
  ASSERT_TRUE(index_in_transaction(conn, "p.md", join()).has_value());
  for (int step = 0; step < 40; ++step) {
    // May equal the number of lines. An insert then appends at the end; the other edits skip, and
    // the same text is simply saved again.
    const std::size_t at = pick(lines.size() + 1);
    switch (pick(4)) {
      case 0:
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), pool[pick(pool.size())]);
        break;
      case 1:
        if (at < lines.size()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 2:
        if (at < lines.size()) lines[at] = pool[pick(pool.size())];
        break;
      default:
        // Appending can change what a line is as well as its links: "---" with words after it is
        // no longer a rule.
        if (at < lines.size()) lines[at] += " more [[E]]";
        break;
    }
    const std::string text = join();
    ASSERT_TRUE(index_in_transaction(conn, "p.md", text).has_value()) << "step " << step;
    // Checked after each step because the next save builds on these rows; the label names the step
    // at which they first differ.
    expect_rows_of_fresh_index(conn, text, "step " + std::to_string(step));
  }
}

// A save whose transaction is rolled back leaves the rows of the save
// before it. The next save, of the rolled-back text edited further, must
// write the blocks the two share as well: the rows never held them.
TEST(PageIndexer, ASaveRolledBackLeavesTheNextSaveWhole) {
  test::TempDir dir;
  Connection conn = open_store(dir);
  ASSERT_TRUE(index_in_transaction(conn, "p.md", "# A\n- one\n- two [[B]]\n- three\n").has_value());
  {
    auto tx = sqlstore::Transaction::begin(conn);
    ASSERT_TRUE(tx.has_value());
    // Calls index_page directly, since index_in_transaction would commit.
    ASSERT_TRUE(index_page(conn, "p.md", "# A\n- ONE [[C]]\n- two [[B]]\n- three\n").has_value());
    // Dropped without commit: rolled back.
  }
  EXPECT_EQ(sql_rows(conn, "SELECT content FROM blocks ORDER BY seq"),
            "A\none\ntwo [[B]]\nthree\n");
  // Shares "- ONE [[C]]" with the save that was rolled back and differs from it only in the last
  // line. An indexer comparing against that remembered text would rewrite "three" alone and leave
  // "one" in the store, so the comparison has to start from what the rows really hold.
  const std::string_view next = "# A\n- ONE [[C]]\n- two [[B]]\n- three changed\n";
  ASSERT_TRUE(index_in_transaction(conn, "p.md", next).has_value());
  expect_rows_of_fresh_index(conn, next, "after the rollback");
}

}  // namespace
}  // namespace nolvi::features::derived
