// A read snapshot: what it holds of the file, and how transactions on its
// connection end it or leave it be.

#include "sqlstore/read_snapshot.hpp"

#include <chrono>

#include <gtest/gtest.h>

#include "support.hpp"

namespace nolvi::sqlstore {
namespace {

using test::TempDir;

struct TwoConnections {
  TempDir dir;
  Connection mine = open();
  Connection other = open();

  Connection open() {
    auto conn = Connection::open(dir / "store.db", OpenMode::Create);
    EXPECT_TRUE(conn);
    EXPECT_TRUE(conn->set_busy_timeout(std::chrono::milliseconds(0)));
    return std::move(*conn);
  }
  // Whether the other connection could take the file for a write now.
  bool other_can_write() {
    if (!other.exec("BEGIN EXCLUSIVE")) return false;
    return other.exec("ROLLBACK").has_value();
  }
  std::string rows_seen_by_other() {
    auto n = other.query_text("SELECT count(*) FROM t");
    return n && *n ? **n : "<no answer>";
  }
};

TEST(ReadSnapshots, HoldTheFileOverReadsUntilATransactionOrTheirEnd) {
  TwoConnections c;
  ASSERT_TRUE(c.mine.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t (x)"));

  ASSERT_TRUE(begin_read_snapshot(c.mine));
  ASSERT_TRUE(c.mine.query_text("SELECT count(*) FROM t"));
  ASSERT_TRUE(c.mine.query_text("SELECT count(*) FROM t"));
  EXPECT_FALSE(c.other_can_write()) << "the reads hold one shared lock";
  end_read_snapshot(c.mine);
  EXPECT_TRUE(c.other_can_write());

  // A transaction begun inside one ends it first and commits on its own.
  ASSERT_TRUE(begin_read_snapshot(c.mine));
  ASSERT_TRUE(c.mine.query_text("SELECT count(*) FROM t"));
  {
    auto tx = Transaction::begin(c.mine);
    ASSERT_TRUE(tx) << tx.error().message();
    ASSERT_TRUE(c.mine.exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_EQ(c.rows_seen_by_other(), "1");
  EXPECT_TRUE(c.other_can_write());
  end_read_snapshot(c.mine);  // none open: nothing happens
  EXPECT_TRUE(c.other_can_write());
}

TEST(ReadSnapshots, InsideAnotherTransactionAreNothing) {
  TwoConnections c;
  ASSERT_TRUE(c.mine.exec("PRAGMA journal_mode=DELETE; CREATE TABLE t (x)"));
  {
    auto tx = Transaction::begin(c.mine);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(c.mine.exec("INSERT INTO t VALUES (1)"));
    ASSERT_TRUE(begin_read_snapshot(c.mine));
    end_read_snapshot(c.mine);
    // The write is still the transaction's, uncommitted, and goes with its
    // rollback.
    EXPECT_FALSE(sqlite3_get_autocommit(c.mine.handle()));
  }
  EXPECT_EQ(c.rows_seen_by_other(), "0");
}

}  // namespace
}  // namespace nolvi::sqlstore
