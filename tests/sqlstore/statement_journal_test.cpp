// Where a savepoint keeps its copies of the store pages the transaction had
// already journalled: in memory up to the process's bound, so that a
// savepoint over one synced page's rows (45-70 KB of copies) writes no
// temporary file, and in a temporary file past it, so that memory stays
// bounded. A rollback to the savepoint brings the rows back either way.

#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "sqlstore/connection.hpp"
#include "support.hpp"

namespace nolvi::sqlstore {
namespace {

using test::TempDir;

// Rows of one store page each, so that changing a row copies one page.
constexpr int kRows = 300;

// Whether this process holds a temporary file SQLite opened (and unlinked
// at once), as a spilled statement journal is.
bool holds_sqlite_temp_file() {
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
    if (target.find("etilqs_") != std::string::npos) return true;
  }
  return false;
}

std::string first_bytes(Connection& conn) {
  auto text = conn.query_text("SELECT group_concat(hex(substr(b, 1, 8)), '') FROM t");
  EXPECT_TRUE(text && *text);
  return text && *text ? **text : std::string();
}

TEST(StatementJournal, StaysInMemoryUpToItsBoundAndSpillsPastIt) {
  struct Case {
    const char* name;
    int rows_changed;  // each copies one journalled page (4 KiB) into the statement journal
    bool spills;
  };
  const Case cases[] = {
      {"a savepoint past SQLite's own 64 KiB, below the bound", 25, false},
      // Spilled in one write of more than 128 KiB, which SQLite's own file
      // layer cannot make: a bound that large fails the statement.
      {"a savepoint past the bound", 200, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto conn = Connection::open(dir / "store.db", OpenMode::Create);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->exec("PRAGMA journal_mode=DELETE; PRAGMA temp_store=FILE;"
                   "CREATE TABLE t (id INTEGER PRIMARY KEY, b BLOB);"
                   "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
                   "WHERE i < " +
                   std::to_string(kRows) + ") INSERT INTO t SELECT i, randomblob(3500) FROM n"));
    // Every page is journalled before the savepoint opens, so each one it
    // changes is copied into its statement journal.
    ASSERT_TRUE(conn->exec("BEGIN IMMEDIATE; UPDATE t SET b = randomblob(3500)"));
    std::string before = first_bytes(*conn);
    auto changed = conn->exec("SAVEPOINT s; UPDATE t SET b = randomblob(3500) WHERE id <= " +
                              std::to_string(c.rows_changed));
    ASSERT_TRUE(changed) << changed.error().message() << " " << changed.error().sqlite_code();
    EXPECT_EQ(holds_sqlite_temp_file(), c.spills);
    ASSERT_TRUE(conn->exec("ROLLBACK TO s; RELEASE s"));
    EXPECT_EQ(first_bytes(*conn), before);
    ASSERT_TRUE(conn->exec("COMMIT"));
    EXPECT_EQ(first_bytes(*conn), before);
    EXPECT_FALSE(holds_sqlite_temp_file());
  }
}

}  // namespace
}  // namespace nolvi::sqlstore
