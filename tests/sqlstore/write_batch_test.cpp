// A write batch: what another connection sees of it before and after its
// commit, how transactions begun inside it keep or undo their writes, and
// what a rollback or a closed connection leaves.

#include "sqlstore/write_batch.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "sqlstore/read_snapshot.hpp"
#include "support.hpp"

namespace nolvi::sqlstore {
namespace {

using test::TempDir;

struct Store {
  TempDir dir;
  Connection mine = open();
  Connection other = open();

  Store() { EXPECT_TRUE(mine.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t (x UNIQUE)")); }
  Connection open() {
    auto conn = Connection::open(dir / "store.db", OpenMode::Create);
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->set_busy_timeout(std::chrono::milliseconds(0)));
    return std::move(*conn);
  }
  // The rows another connection reads, in order.
  std::string seen() {
    auto rows = other.query_text("SELECT group_concat(x, ',') FROM (SELECT x FROM t ORDER BY x)");
    if (!rows) return "<no answer>";
    return *rows ? **rows : "";
  }
  void insert(Connection& conn, int x) {
    EXPECT_TRUE(conn.exec("INSERT INTO t VALUES (" + std::to_string(x) + ")"));
  }
};

TEST(WriteBatches, KeepTheirWritesAndTheirTransactionsUntilTheCommit) {
  Store s;
  s.insert(s.mine, 1);
  ASSERT_TRUE(begin_read_snapshot(s.mine));
  ASSERT_TRUE(begin_write_batch(s.mine)) << "a read snapshot ends first";
  EXPECT_TRUE(in_write_batch(s.mine));
  EXPECT_FALSE(begin_write_batch(s.mine)) << "one batch at a time";
  s.insert(s.mine, 2);
  {
    // Committed into the batch, not onto the disk.
    auto tx = Transaction::begin(s.mine);
    ASSERT_TRUE(tx) << tx.error().message();
    s.insert(s.mine, 3);
    ASSERT_TRUE(tx->commit());
  }
  {
    // Rolled back alone: the batch keeps what came before.
    auto tx = Transaction::begin_immediate(s.mine);
    ASSERT_TRUE(tx) << tx.error().message();
    s.insert(s.mine, 4);
  }
  {
    // Nested, and its commit keeps the inner one's write.
    auto outer = Transaction::begin(s.mine);
    ASSERT_TRUE(outer);
    {
      auto inner = Transaction::begin(s.mine);
      ASSERT_TRUE(inner);
      s.insert(s.mine, 5);
      ASSERT_TRUE(inner->commit());
    }
    ASSERT_TRUE(outer->commit());
  }
  // A refused statement undoes only itself.
  EXPECT_FALSE(s.mine.exec("INSERT INTO t VALUES (2)"));
  EXPECT_EQ(s.seen(), "1");
  ASSERT_TRUE(commit_write_batch(s.mine));
  EXPECT_FALSE(in_write_batch(s.mine));
  EXPECT_EQ(s.seen(), "1,2,3,5");

  // Without a batch, a transaction commits on its own again.
  {
    auto tx = Transaction::begin(s.mine);
    ASSERT_TRUE(tx);
    s.insert(s.mine, 6);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(s.seen(), "1,2,3,5,6");
  EXPECT_FALSE(commit_write_batch(s.mine)) << "none open";
}

TEST(WriteBatches, ThatEndWithoutTheirCommitLoseEveryWriteOfTheirs) {
  struct Case {
    const char* name;
    // Ends the batch without committing it; the connection may be gone.
    std::function<void(Store&)> end;
  };
  const std::vector<Case> cases = {
      {"rolled back", [](Store& s) { roll_back_write_batch(s.mine); }},
      {"the connection closed", [](Store& s) { s.mine = s.open(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store s;
    s.insert(s.mine, 1);
    ASSERT_TRUE(begin_write_batch(s.mine));
    s.insert(s.mine, 2);
    {
      auto tx = Transaction::begin(s.mine);
      ASSERT_TRUE(tx);
      s.insert(s.mine, 3);
      ASSERT_TRUE(tx->commit());
    }
    c.end(s);
    EXPECT_FALSE(in_write_batch(s.mine));
    EXPECT_EQ(s.seen(), "1");
    // The connection writes on its own again.
    s.insert(s.mine, 4);
    EXPECT_EQ(s.seen(), "1,4");
  }
}

TEST(WriteBatches, ThatAFailedStatementRolledBackSayHowTheyEnded) {
  Store s;
  ASSERT_TRUE(begin_write_batch(s.mine));
  s.insert(s.mine, 1);
  // What a statement failing on a full disk or a broken file does to the
  // transaction it ran in.
  ASSERT_TRUE(s.mine.exec("ROLLBACK"));
  // The transaction begun after that is a plain one, and commits.
  {
    auto tx = Transaction::begin(s.mine);
    ASSERT_TRUE(tx);
    s.insert(s.mine, 2);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(s.seen(), "2");
  auto committed = commit_write_batch(s.mine);
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().message(), "the write batch was rolled back");
}

}  // namespace
}  // namespace nolvi::sqlstore
