/*
 * Drives a CacheDb over a temporary directory and checks that page rows, blocks and view_state
 * rows stay in step as notes are re-indexed, renamed, moved in bulk or deleted. Each test writes
 * pages through the cache with the real index writer, plants view_state rows with raw SQL, runs
 * one upkeep call and then reads the tables back as text. The upkeep calls for moves, deletes and
 * journal days give the caller no result, so their failures are looked for in the captured log.
 * Two tests swap in a writer that fails on one path, to show how much work survives an error
 * midway.
 */
#include <sqlite3.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/files/paths.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/temp_dir.hpp"
#include "client/support/sql_rows.hpp"

namespace nolvi::kernel::cache_db {
namespace {

using sqlstore::Connection;
using test::sql_rows;
using test_support::TempDir;

// The real writers, except that removing one chosen path fails.
class FailsToRemove final : public IndexWriter {
 public:
  explicit FailsToRemove(std::string path) : path_(std::move(path)) {}
  Result<void> index_page(Connection& c, std::string_view p, std::string_view t) const override {
    return real_->index_page(c, p, t);
  }
  // Fails before the real writer is called, so the chosen path's rows are untouched by this call.
  // Other paths are removed for real, which lets a test see what was done before and after the
  // failing one.
  Result<void> remove_page(Connection& c, std::string_view p) const override {
    if (p == path_) {
      return std::unexpected(to_command_error(sqlstore::StoreError::sqlite(SQLITE_IOERR, "no")));
    }
    return real_->remove_page(c, p);
  }
  Result<void> rebuild(Connection& c, const std::filesystem::path& r) const override {
    return real_->rebuild(c, r);
  }
  Result<bool> reconcile_paths(Connection& c, const std::filesystem::path& r,
                               const ReconcileScope& s) const override {
    return real_->reconcile_paths(c, r, s);
  }

 private:
  std::string path_;
  std::shared_ptr<const IndexWriter> real_ = features::derived::index_writer();
};

// The fixture's members are built in declaration order and destroyed in reverse: cache_ takes its
// directory from dir_ and is handed exhaustion_, so it must stay declared after both.
class UpkeepTest : public ::testing::Test {
 protected:
  std::filesystem::path root() const { return dir_ / "vault"; }

  // Gives one line per row, columns joined by "|" and each row ended by a line break. A failed
  // query marks the test as failed and yields an empty string, so the caller's comparison still
  // runs.
  std::string query(std::string_view sql) {
    auto rows = cache_.with_conn(
        "v1", [&](Connection& c) -> Result<std::string> { return sql_rows(c, sql); });
    EXPECT_TRUE(rows.has_value());
    return rows.value_or("");
  }
  void exec(std::string_view sql) {
    ASSERT_TRUE(cache_.with_conn("v1", [&](Connection& c) -> Result<void> {
      // EXPECT and not ASSERT, because ASSERT leaves by a plain return, which a lambda returning a
      // Result can't contain.
      EXPECT_TRUE(c.exec(sql).has_value()) << sql;
      return {};
    }));
  }
  void index(std::string_view path, std::string_view text) {
    auto changed = cache_.reindex_page("v1", root(), path, text);
    // A failure here leaves only this helper, not the test that called it.
    ASSERT_TRUE(changed.has_value()) << changed.error().message();
  }
  std::string pages() { return query("SELECT rel_path, title FROM pages ORDER BY rel_path"); }

  TempDir dir_;
  exhaustion::ExhaustionState exhaustion_;
  CacheDb cache_{dir_ / "data", exhaustion_, features::derived::index_writer()};
};

TEST_F(UpkeepTest, ReindexingReportsAChangeEvenForTheSameBytes) {
  auto first = cache_.reindex_page("v1", root(), "a.md", "- one [[b]]\n");
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(*first);
  auto same = cache_.reindex_page("v1", root(), "a.md", "- one [[b]]\n");
  ASSERT_TRUE(same.has_value());
  EXPECT_TRUE(*same);
  // Still one link after two runs over the same text: indexing replaces a page's rows and doesn't
  // add to them.
  EXPECT_EQ(query("SELECT count(*) FROM links"), "1\n");
  // A vault id of ".." is refused, and this call hands the error to its caller.
  auto refused = cache_.reindex_page("..", root(), "a.md", "x");
  EXPECT_FALSE(refused.has_value());
}

TEST_F(UpkeepTest, ARenamedNoteTakesItsRowsAndCollapsedBlocks) {
  index("old.md", "- a\n- b\n");
  exec(
      "INSERT INTO view_state VALUES ('old.md', 'k1'), ('old.md', 'k2'), ('new.md', 'gone'), "
      "('other.md', 'k1')");
  cache_.reindex_moved_note("v1", root(), "old.md", "new.md", "- a\n- b\n- c\n");
  EXPECT_EQ(pages(), "new.md|new\n");
  // The old text had two blocks and the new one has three. A count of 3 means the old rows went
  // and the new text was indexed; leftovers would make it 5.
  EXPECT_EQ(query("SELECT count(*) FROM blocks"), "3\n");
  // What was stored under the new name goes first; the rest is untouched.
  EXPECT_EQ(query("SELECT path, block_key FROM view_state ORDER BY path, block_key"),
            "new.md|k1\nnew.md|k2\nother.md|k1\n");
}

TEST_F(UpkeepTest, AMovedFolderWalksAsFarAsTheShorterList) {
  for (std::string_view p : {"f/a.md", "f/b.md", "f/c.md"}) index(p, "- x\n");
  exec("INSERT INTO view_state VALUES ('f/b.md', 'k')");
  // The second file's new bytes are not text: no rows under either name,
  // its collapsed block follows it. The third pair has no entry in the text
  // list and is not processed.
  cache_.reindex_moved_paths("v1", root(),
                             {{"f/a.md", "g/a.md"}, {"f/b.md", "g/b.md"}, {"f/c.md", "g/c.md"}},
                             {std::string("- x\n"), std::nullopt});
  EXPECT_EQ(pages(), "f/c.md|c\ng/a.md|a\n");
  EXPECT_EQ(query("SELECT path FROM view_state"), "g/b.md\n");
  auto check = cache_.with_conn("v1", [](Connection& c) -> Result<void> {
    // With a rank of 1, FTS5 also compares an external content table's index with the content
    // itself. A mismatch makes the statement fail, so this catches full-text entries left behind
    // by the move.
    auto r = c.exec("INSERT INTO blocks_fts(blocks_fts, rank) VALUES('integrity-check', 1)");
    EXPECT_TRUE(r.has_value()) << r.error().text();
    return {};
  });
  EXPECT_TRUE(check.has_value());
}

TEST_F(UpkeepTest, DeletesStopAtTheFirstFailureAndOnlyLogIt) {
  CacheDb cache(dir_ / "data", exhaustion_, std::make_shared<FailsToRemove>("b.md"));
  for (std::string_view p : {"a.md", "b.md", "c.md"}) {
    ASSERT_TRUE(cache.reindex_page("v1", root(), p, "- x\n").has_value());
  }
  ASSERT_TRUE(cache.with_conn("v1", [](Connection& c) -> Result<void> {
    EXPECT_TRUE(c.exec("INSERT INTO view_state VALUES ('a.md', 'k'), ('c.md', 'k')").has_value());
    return {};
  }));
  log::CaptureLog log;
  // Each path is its own unit of work. a.md loses its page and its view_state row, b.md fails, and
  // c.md is never reached, so both of its rows remain. The failure of b.md doesn't bring a.md
  // back.
  cache.remove_deleted_paths("v1", root(), {"a.md", "b.md", "c.md"});
  auto warned = log.with_message(kIndexUpdateFailed);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("vault_id"), "v1");
  auto left = cache.with_conn("v1", [](Connection& c) -> Result<std::string> {
    return sql_rows(c, "SELECT rel_path FROM pages ORDER BY rel_path") +
           sql_rows(c, "SELECT path FROM view_state");
  });
  EXPECT_EQ(left.value_or(""), "b.md\nc.md\nc.md\n");
}

TEST_F(UpkeepTest, AMovedFolderThatFailsHalfwayKeepsEveryRowWhereItWas) {
  // The failing path is the second pair, so the first has already been handled when the error
  // comes.
  CacheDb cache(dir_ / "data", exhaustion_, std::make_shared<FailsToRemove>("f/b.md"));
  for (std::string_view p : {"f/a.md", "f/b.md"}) {
    ASSERT_TRUE(cache.reindex_page("v1", root(), p, "- x\n").has_value());
  }
  ASSERT_TRUE(cache.with_conn("v1", [](Connection& c) -> Result<void> {
    EXPECT_TRUE(c.exec("INSERT INTO view_state VALUES ('f/a.md', 'k')").has_value());
    return {};
  }));
  log::CaptureLog log;
  cache.reindex_moved_paths("v1", root(), {{"f/a.md", "g/a.md"}, {"f/b.md", "g/b.md"}},
                            {std::string("- x\n"), std::string("- x\n")});
  EXPECT_EQ(log.with_message(kIndexUpdateFailed).size(), 1u);
  auto left = cache.with_conn("v1", [](Connection& c) -> Result<std::string> {
    return sql_rows(c, "SELECT rel_path FROM pages ORDER BY rel_path") +
           sql_rows(c, "SELECT path FROM view_state");
  });
  // Unlike deletes, a move is all or nothing: the finished step from f/a.md to g/a.md is undone
  // too, with its view_state row back under the old name.
  EXPECT_EQ(left.value_or(""), "f/a.md\nf/b.md\nf/a.md\n");
}

TEST_F(UpkeepTest, RemovingAPathNeverIndexedChangesNothing) {
  index("a.md", "- x\n");
  // Starts as true so that the false expected below can only have been written by the call.
  bool changed = true;
  // Removing an unknown path is a success, not an error; the flag alone tells that no row changed.
  auto removed = cache_.with_conn_recovering(
      "v1", root(),
      [&](Connection& c) { return remove_path_in_transaction(c, cache_.index(), "never.md"); },
      Access::Write, &changed);
  ASSERT_TRUE(removed.has_value());
  EXPECT_FALSE(changed);
  EXPECT_EQ(pages(), "a.md|a\n");
}

TEST_F(UpkeepTest, AJournalDayIndexFailureIsLoggedNotReturned) {
  cache_.reindex_for_journal("v1", root(), "journal/2025-03-05.md", "- day\n");
  EXPECT_EQ(pages(), "journal/2025-03-05.md|2025-03-05\n");
  log::CaptureLog log;
  // The slash makes this vault id unacceptable. The call returns nothing, so the single logged
  // message is the only trace of the failure.
  cache_.reindex_for_journal("a/b", root(), "journal/2025-03-06.md", "- day\n");
  EXPECT_EQ(log.with_message(kIndexUpdateFailed).size(), 1u);
}

}  // namespace
}  // namespace nolvi::kernel::cache_db
