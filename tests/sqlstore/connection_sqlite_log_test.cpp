// What SQLite itself logs while the stores open what is not there and end
// what is not open: nothing. The process's log carries every line SQLite
// logs, so an open or a release that is tried only to fail costs a warning
// each time (once a page, in a sync round).

#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlstore/read_snapshot.hpp"
#include "sqlstore/store.hpp"
#include "sqlstore/write_batch.hpp"
#include "support.hpp"

namespace nolvi::sqlstore {
namespace {

using test::TempDir;

struct SqliteLog {
  std::mutex mutex;
  std::vector<std::string> lines;
};

SqliteLog& sqlite_log() {
  static SqliteLog log;
  return log;
}

void record_line(void*, int code, const char* message) {
  SqliteLog& log = sqlite_log();
  std::lock_guard hold(log.mutex);
  log.lines.push_back(std::to_string(code) + " " + (message != nullptr ? message : ""));
}

// Installed before the test binary's first connection initialises SQLite;
// SQLite takes no log callback after that.
const bool kLogInstalled = sqlite3_config(SQLITE_CONFIG_LOG, &record_line, nullptr) == SQLITE_OK;

// The lines SQLite logged since the last call.
std::vector<std::string> take_lines() {
  SqliteLog& log = sqlite_log();
  std::lock_guard hold(log.mutex);
  return std::exchange(log.lines, {});
}

Connection open_store(const TempDir& dir) {
  auto conn = Connection::open(dir / "store.db", OpenMode::Create);
  EXPECT_TRUE(conn);
  EXPECT_TRUE(conn->exec("PRAGMA journal_mode=DELETE; CREATE TABLE t (x)"));
  return std::move(*conn);
}

TEST(SqliteLog, NothingIsLoggedForAStoreThatIsNotThereOrASnapshotThatIsNotOpen) {
  ASSERT_TRUE(kLogInstalled);
  struct Case {
    const char* name;
    void (*run)(const TempDir& dir);
  };
  const Case cases[] = {
      {"an existing store's open where there is no file",
       [](const TempDir& dir) {
         auto r = open_existing_store(dir / "absent.db", StoreSpec{}, Env{});
         ASSERT_TRUE(r.has_value());
         EXPECT_FALSE(r->has_value());
       }},
      {"a snapshot ended inside a write batch",
       [](const TempDir& dir) {
         Connection conn = open_store(dir);
         ASSERT_TRUE(begin_write_batch(conn));
         ASSERT_TRUE(begin_read_snapshot(conn));
         end_read_snapshot(conn);
         EXPECT_TRUE(in_write_batch(conn));
         ASSERT_TRUE(commit_write_batch(conn));
       }},
      {"transactions begun inside a write batch",
       [](const TempDir& dir) {
         Connection conn = open_store(dir);
         ASSERT_TRUE(begin_write_batch(conn));
         for (int i = 0; i < 3; ++i) {
           auto tx = Transaction::begin(conn);
           ASSERT_TRUE(tx);
           ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1)"));
           ASSERT_TRUE(tx->commit());
         }
         ASSERT_TRUE(commit_write_batch(conn));
       }},
      {"a snapshot ended inside a plain transaction",
       [](const TempDir& dir) {
         Connection conn = open_store(dir);
         auto tx = Transaction::begin(conn);
         ASSERT_TRUE(tx);
         ASSERT_TRUE(begin_read_snapshot(conn));
         end_read_snapshot(conn);
         EXPECT_FALSE(sqlite3_get_autocommit(conn.handle()));
         ASSERT_TRUE(tx->commit());
       }},
      {"a snapshot ended twice, and a batch begun over an open one",
       [](const TempDir& dir) {
         Connection conn = open_store(dir);
         ASSERT_TRUE(begin_read_snapshot(conn));
         end_read_snapshot(conn);
         end_read_snapshot(conn);
         EXPECT_TRUE(sqlite3_get_autocommit(conn.handle()));
         ASSERT_TRUE(begin_read_snapshot(conn));
         ASSERT_TRUE(begin_write_batch(conn));
         ASSERT_TRUE(conn.exec("INSERT INTO t VALUES (1)"));
         end_read_snapshot(conn);
         ASSERT_TRUE(commit_write_batch(conn));
         EXPECT_EQ(*conn.query_text("SELECT count(*) FROM t"), "1");
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    take_lines();
    c.run(dir);
    EXPECT_EQ(take_lines(), std::vector<std::string>());
  }

  // The log is live: a statement that does fail is in it.
  TempDir dir;
  Connection conn = open_store(dir);
  take_lines();
  EXPECT_FALSE(conn.exec("RELEASE sqlstore_read_snapshot"));
  EXPECT_EQ(take_lines().size(), 1u);
}

}  // namespace
}  // namespace nolvi::sqlstore
