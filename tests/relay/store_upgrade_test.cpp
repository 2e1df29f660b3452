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

// A store written before devices and key epochs: its accounts start at key
// epoch 0 with no lease, a kit seed it held reads at generation 0, and its
// sessions are bound to no device.
TEST(SqliteStoreUpgrade, AStoreWithoutKeyEpochsStartsAtZero) {
  testing::TempFolder dir;
  const auto path = dir.path() / "relay.db";
  {
    sqlstore::StoreSpec spec;
    spec.file_name = "relay.db";
    spec.migrations = sqlite_schema::migrations();
    spec.migrations.resize(3);
    spec.journal_mode = "WAL";
    auto conn = sqlstore::open_or_create(path, spec, sqlstore::Env{});
    ASSERT_TRUE(conn.has_value()) << conn.error().text();
    ASSERT_TRUE(
        conn->exec("INSERT INTO accounts (email, password_hash, account_instance, created_at, "
                   "verified, kit_seed) VALUES ('a@x', 'old', x'01', 5, 1, x'0102');"
                   "INSERT INTO sessions (account_id, created_at) VALUES (1, 5);"
                   "INSERT INTO tokens (token_hash, session_id, kind, expires_at) VALUES "
                   "(x'0303030303030303030303030303030303030303030303030303030303030303', 1, "
                   "'access', 9999999999)"));
  }
  Clock clock;
  auto store = open_sqlite_store(path, clock);
  ASSERT_TRUE(store.has_value()) << store.error().text;
  Store& s = **store;
  auto state = s.key_epoch(1, 10);
  ASSERT_TRUE(state.has_value());
  EXPECT_EQ(state->key_epoch, 0);
  EXPECT_FALSE(state->lease);
  auto seed = *s.kit_seed(1);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->blob, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(seed->kit_generation, 0);
  Digest32 access{};
  access.fill(3);
  auto bearer = *s.bearer(access, 10);
  ASSERT_TRUE(bearer);
  EXPECT_FALSE(bearer->actor);
  EXPECT_TRUE(s.devices(1)->devices.empty());
}

}  // namespace nolvi::relay
