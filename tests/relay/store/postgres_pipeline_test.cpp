// Writes sent inside a PostgreSQL transaction without waiting for their
// answers: what a later statement reads, where a failure among them is told,
// and that a failed transaction leaves nothing and the connection usable.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "relay/store/sql/postgres.hpp"
#include "relay/testing/postgres.hpp"

namespace nolvi::relay {
namespace {

constexpr const char* kInsert = "INSERT INTO kv (k, v) VALUES (?1, ?2)";
constexpr const char* kCount = "SELECT count(*) FROM kv";

struct Db {
  std::string url;
  std::unique_ptr<sql::PgConnection> c;

  Db() {
    auto u = testing::PostgresCluster::shared().fresh_database();
    EXPECT_TRUE(u.has_value()) << u.error();
    url = u.value_or("");
    c = open();
    EXPECT_TRUE(c->exec("CREATE TABLE kv (k BIGINT PRIMARY KEY, v BIGINT NOT NULL)").has_value());
  }

  std::unique_ptr<sql::PgConnection> open() const {
    auto o = sql::PgConnection::open(url);
    EXPECT_TRUE(o.has_value()) << o.error().text;
    return o ? std::move(*o) : nullptr;
  }

  // Sends `sql` with the two numbers bound.
  StoreResult<void> send(const std::string& sql, std::int64_t a, std::int64_t b) {
    auto st = c->prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    (void)(*st)->bind(1, a);
    (void)(*st)->bind(2, b);
    return (*st)->send();
  }

  // The first column of `sql`'s first row, read on `on`.
  static StoreResult<std::int64_t> number(sql::PgConnection& on, const std::string& sql) {
    auto st = on.prepare_cached(sql);
    if (!st) return std::unexpected(st.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(row.error());
    return (*st)->column_int64(0);
  }
};

// Each case runs its steps in one transaction, then commits; what each step
// answers, what the commit answers, and the rows another connection sees.
TEST(PostgresPipeline, SentWritesAreAnsweredInOrderAndTheirFailureFailsTheTransaction) {
  enum class Op { Send, SendNew, Count, Commit };
  struct Step {
    Op op;
    std::int64_t k = 0;
    bool ok = true;
    std::int64_t count = -1;  // what Count reads
    bool conflict = false;    // a failure told as the key's violation
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::int64_t stored;
  };
  // SendNew sends a statement text the connection has not prepared yet.
  const std::vector<Case> cases = {
      {"a read after sends sees them",
       {{Op::Send, 1}, {Op::Send, 2}, {Op::Count, 0, true, 2}, {Op::Send, 3}, {Op::Commit}},
       3},
      {"nothing but the commit", {{Op::Commit}}, 0},
      {"a read before any send", {{Op::Count, 0, true, 0}, {Op::Send, 1}, {Op::Commit}}, 1},
      {"sends then the commit", {{Op::Send, 1}, {Op::Send, 2}, {Op::Commit}}, 2},
      {"a duplicate is the next read's failure",
       {{Op::Send, 1},
        {Op::Send, 1},
        {Op::Send, 2},
        {Op::Count, 0, false, -1, true},
        {Op::Commit, 0, false}},
       0},
      {"a duplicate is the commit's failure",
       {{Op::Send, 1}, {Op::Send, 2}, {Op::Send, 2}, {Op::Commit, 0, false, -1, true}},
       0},
      {"a new statement after sends",
       {{Op::Send, 1}, {Op::SendNew, 2}, {Op::Count, 0, true, 2}, {Op::Commit}},
       2},
      {"a new statement after a failed send",
       {{Op::Send, 1}, {Op::Send, 1}, {Op::SendNew, 2, false, -1, true}, {Op::Commit, 0, false}},
       0},
  };
  int fresh = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Db db;
    ASSERT_TRUE(db.c->begin().has_value());
    int n = 0;
    for (const Step& s : c.steps) {
      SCOPED_TRACE(++n);
      switch (s.op) {
        case Op::Send: EXPECT_TRUE(db.send(kInsert, s.k, s.k).has_value()); break;
        case Op::SendNew: {
          // A text no connection of the case has seen.
          const std::string sql =
              "INSERT INTO kv (k, v) VALUES (?1, ?2 + " + std::to_string(++fresh) + ")";
          auto r = db.send(sql, s.k, s.k);
          EXPECT_EQ(r.has_value(), s.ok) << (r ? "" : r.error().text);
          if (!r) {
            EXPECT_EQ(r.error().conflict, s.conflict) << r.error().text;
          }
          break;
        }
        case Op::Count: {
          auto r = Db::number(*db.c, kCount);
          ASSERT_EQ(r.has_value(), s.ok) << (r ? "" : r.error().text);
          if (r) {
            EXPECT_EQ(*r, s.count);
          }
          // The key's violation is told as such: a conflict to run again.
          if (!r) {
            EXPECT_NE(r.error().text.find("duplicate key"), std::string::npos);
          }
          if (!r) {
            EXPECT_EQ(r.error().conflict, s.conflict) << r.error().text;
          }
          break;
        }
        case Op::Commit: {
          auto r = db.c->commit();
          EXPECT_EQ(r.has_value(), s.ok) << (r ? "" : r.error().text);
          if (!r) {
            EXPECT_EQ(r.error().conflict, s.conflict) << r.error().text;
          }
          break;
        }
      }
    }
    auto other = db.open();
    EXPECT_EQ(Db::number(*other, kCount).value_or(-1), c.stored);
    // The connection serves the next transaction, its statements too.
    EXPECT_TRUE(db.c->healthy());
    ASSERT_TRUE(db.c->begin().has_value());
    EXPECT_TRUE(db.send(kInsert, 100, 1).has_value());
    EXPECT_TRUE(
        db.send("INSERT INTO kv (k, v) VALUES (?1, ?2 + " + std::to_string(fresh) + ")", 101, 1)
            .has_value());
    EXPECT_TRUE(db.c->commit().has_value());
    EXPECT_EQ(Db::number(*other, kCount).value_or(-1), c.stored + 2);
  }
}

// Outside a transaction there is nothing to go with: a send runs at once.
TEST(PostgresPipeline, ASendOutsideATransactionRunsAtOnce) {
  Db db;
  ASSERT_TRUE(db.send(kInsert, 1, 1).has_value());
  auto other = db.open();
  EXPECT_EQ(Db::number(*other, kCount).value_or(-1), 1);
  auto again = db.send(kInsert, 1, 1);
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().conflict);
}

// A transaction given up after sends answers nothing of them and stores
// nothing.
TEST(PostgresPipeline, ARollbackAfterSendsStoresNothing) {
  Db db;
  ASSERT_TRUE(db.c->begin().has_value());
  EXPECT_TRUE(db.send(kInsert, 1, 1).has_value());
  EXPECT_TRUE(db.send(kInsert, 2, 2).has_value());
  db.c->rollback();
  EXPECT_EQ(Db::number(*db.c, kCount).value_or(-1), 0);
  EXPECT_TRUE(db.c->healthy());
}

// A long pipeline: every write stored, answered by the one commit.
TEST(PostgresPipeline, ManySendsInOneTransactionAreAllStored) {
  Db db;
  constexpr std::int64_t kRows = 20000;
  ASSERT_TRUE(db.c->begin().has_value());
  for (std::int64_t k = 0; k < kRows; ++k) ASSERT_TRUE(db.send(kInsert, k, k).has_value());
  ASSERT_TRUE(db.c->commit().has_value());
  auto other = db.open();
  EXPECT_EQ(Db::number(*other, kCount).value_or(-1), kRows);
  EXPECT_EQ(Db::number(*other, "SELECT sum(v) FROM kv").value_or(-1), kRows * (kRows - 1) / 2);
}

// A failure among sends that is not a key's violation is not a conflict:
// the store must not run the transaction again for it.
TEST(PostgresPipeline, AFailureThatIsNoConflictFailsTheCommitAsSuch) {
  Db db;
  ASSERT_TRUE(db.c->begin().has_value());
  EXPECT_TRUE(db.send(kInsert, 1, 1).has_value());
  EXPECT_TRUE(db.send("INSERT INTO kv (k, v) VALUES (?1, ?2 / 0)", 2, 2).has_value());
  EXPECT_TRUE(db.send(kInsert, 3, 3).has_value());
  auto r = db.c->commit();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().conflict) << r.error().text;
  EXPECT_NE(r.error().text.find("division by zero"), std::string::npos) << r.error().text;
  auto other = db.open();
  EXPECT_EQ(Db::number(*other, kCount).value_or(-1), 0);
  EXPECT_TRUE(db.c->healthy());
}

// The server ends the connection while writes wait for their answers: the
// commit fails, nothing is stored, and the connection is not used again.
TEST(PostgresPipeline, ALostServerFailsTheCommitAndTheConnection) {
  Db db;
  const std::int64_t pid = Db::number(*db.c, "SELECT pg_backend_pid()").value_or(0);
  ASSERT_NE(pid, 0);
  ASSERT_TRUE(db.c->begin().has_value());
  EXPECT_TRUE(db.send(kInsert, 1, 1).has_value());
  EXPECT_TRUE(db.send(kInsert, 2, 2).has_value());
  auto other = db.open();
  ASSERT_EQ(Db::number(*other, "SELECT pg_terminate_backend(" + std::to_string(pid) + ")::int")
                .value_or(0),
            1);
  // The backend is gone once no session of that pid is left.
  for (int i = 0; i < 200; ++i) {
    auto left = Db::number(
        *other, "SELECT count(*) FROM pg_stat_activity WHERE pid = " + std::to_string(pid));
    if (left && *left == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(db.c->commit().has_value());
  EXPECT_FALSE(db.c->healthy());
  EXPECT_EQ(Db::number(*other, kCount).value_or(-1), 0);
}

}  // namespace
}  // namespace nolvi::relay
