#include <gtest/gtest.h>

#include "relay/store/sqlite_schema.hpp"
#include "relay/store/store.hpp"
#include "relay/testing/testing.hpp"
#include "sqlstore/store.hpp"

namespace nolvi::relay {

// A store written before resets existed opens with its accounts and
// sessions, and takes resets at once.
TEST(SqliteStoreUpgrade, AStoreWithoutResetsKeepsItsAccounts) {
  testing::TempFolder dir;
  const auto path = dir.path() / "relay.db";
  {
    sqlstore::StoreSpec spec;
    spec.file_name = "relay.db";
    spec.migrations = sqlite_schema::migrations();
    spec.migrations.resize(2);
    spec.journal_mode = "WAL";
    auto conn = sqlstore::open_or_create(path, spec, sqlstore::Env{});
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    ASSERT_TRUE(
        conn->exec("INSERT INTO accounts (email, password_hash, account_instance, "
                   "created_at, verified) VALUES ('a@x', 'old', x'01', 5, 1);"
                   "INSERT INTO sessions (account_id, created_at) VALUES (1, 5);"
                   "INSERT INTO tokens (token_hash, session_id, kind, expires_at, spent) "
                   "VALUES (x'02', 1, 'refresh', 100, 1), (x'03', 1, 'refresh', 9999999999, 0)"));
  }
  Clock clock;
  auto store = open_sqlite_store(path, clock);
  ASSERT_TRUE(store.has_value()) << store.error().text;
  Store& s = **store;
  auto a = *s.account_by_email("a@x");
  ASSERT_TRUE(a);
  EXPECT_EQ(a->password_hash, "old");
  EXPECT_FALSE(a->reset_window_until);
  ResetStart start{a->id, CodeSpec{Digest32{7}, 1000, 5}, Digest32{8}, 2000, 10};
  ASSERT_TRUE(s.begin_reset(start).has_value());
  // A token spent before its spending was dated is kept for its lifetime
  // plus the week.
  EXPECT_EQ(s.collect_garbage(100 + kSpentTokenKeep - 1, true)->tokens, 0);
  EXPECT_EQ(s.collect_garbage(100 + kSpentTokenKeep, true)->tokens, 1);
}

}  // namespace nolvi::relay
