// The PostgreSQL store's own concerns beside the conformance suite: its
// frozen migrations, the ledgers it refuses, and nodes that start together.

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "relay/store/postgres_schema.hpp"
#include "relay/store/sql/postgres.hpp"
#include "relay/store/store.hpp"
#include "relay/testing/postgres.hpp"

namespace nolvi::relay {
namespace {

// Each call makes a database of its own, so the damage one case does cannot reach another. A
// failure is recorded with EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::string fresh() {
  auto url = testing::PostgresCluster::shared().fresh_database();
  EXPECT_TRUE(url.has_value()) << url.error();
  return url.value_or("");
}

// Runs `sql` in the database at `url`; its first column of its first row.
std::string query(const std::string& url, const std::string& sql) {
  // The statement runs on a connection opened just for it, so it reads what other sessions have
  // committed and nothing they still hold open.
  auto c = sql::PgConnection::open(url);
  if (!c) {
    ADD_FAILURE() << c.error().text;
    return {};
  }
  auto st = (*c)->prepare_cached(sql);
  // A failed statement comes back as text, so the caller's EXPECT_EQ fails and prints the server's
  // own words.
  if (!st) return "error: " + st.error().text;
  auto row = (*st)->step();
  if (!row) return "error: " + row.error().text;
  // A NULL column reads as "NULL" and a missing row as "", which lets a caller tell the two apart.
  return *row ? (*st)->column_text(0).value_or("NULL") : "";
}

// Everything a refused open could have changed: the ledger, the tables and
// a row of the store.
std::string state(const std::string& url) {
  // In SQL, joining text with || gives NULL as soon as one part is NULL, and string_agg over no
  // rows is NULL. The relay_meta part therefore needs a row; without one, the whole state would
  // read "NULL" before and after, and comparing the two would prove nothing.
  return query(
      url,
      "SELECT (SELECT string_agg(version || ' ' || name || ' ' || checksum, ', ' ORDER "
      "BY version) FROM refinery_schema_history) || ' | ' || (SELECT string_agg(tablename, "
      "',' ORDER BY tablename) FROM pg_tables WHERE schemaname = 'public') || ' | ' || "
      "(SELECT string_agg(key || '=' || value, ',') FROM relay_meta)");
}

// A migration's text never changes once shipped: each is pinned here.
TEST(PostgresStore, MigrationsArePinned) {
  // Names, checksums and order are compared as one list, so a new migration needs its entry
  // appended here. Editing a shipped one changes its checksum, and a database that recorded the
  // old value is then refused as diverging.
  const std::vector<std::pair<std::string, std::uint64_t>> pinned = {
      {"V1__relay_meta", 11960213401950544466u},   {"V2__accounts", 12683073852180929793u},
      {"V3__resets", 5109736043655693802u},        {"V4__devices_key_epoch", 13827201750741297425u},
      {"V5__roots_vaults", 3581513438249440216u},  {"V6__vaults_root_index", 2427262734127321131u},
      {"V7__history_blobs", 6132314314303548719u}, {"V8__history_records", 8204368081914544546u},
      {"V9__page_frames", 14339665374497033967u},  {"V10__asset_register", 11114236871535011008u},
      {"V11__page_slots", 14127078783114174292u},  {"V12__sync_lanes", 5708018512881833271u},
      {"V13__node_share", 918116846613417349u},
  };
  std::vector<std::pair<std::string, std::uint64_t>> shipped;
  for (const auto& m : postgres_schema::migrations())
    shipped.emplace_back(m.full_name(), m.checksum());
  EXPECT_EQ(shipped, pinned);
}

TEST(PostgresStore, ALedgerItDidNotWriteIsRefusedWithNothingChanged) {
  struct Case {
    const char* damage;
    const char* sql;
    const char* words;
  };
  const Case cases[] = {
      {"another checksum",
       "UPDATE refinery_schema_history SET checksum = '12345' WHERE version = 1",
       "applied migration V1__relay_meta (checksum 12345) diverges"},
      {"a newer relay's migration",
       "INSERT INTO refinery_schema_history VALUES (999, 'later', '2030-01-01T00:00:00Z', '1')",
       "applied migration V999__later is missing from this system"},
      {"a ledger row that does not read",
       "INSERT INTO refinery_schema_history VALUES (998, 'odd', '2030-01-01T00:00:00Z', 'x')",
       "a migration ledger row cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.damage);
    const std::string url = fresh();
    Clock clock;
    {
      auto s = open_postgres_store(url, clock);
      ASSERT_TRUE(s.has_value()) << s.error().text;
      // This row keeps the relay_meta part of state() from being NULL.
      ASSERT_TRUE((*s)->set_meta("k", "v").has_value());
    }
    // RETURNING makes the damaging statement answer with a row. An UPDATE that matched nothing
    // would give "" and fail here, before the refusal is tested against an undamaged ledger.
    EXPECT_EQ(query(url, std::string(c.sql) + " RETURNING 'done'"), "done");
    const std::string before = state(url);
    auto again = open_postgres_store(url, clock);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(again.error().damaged);
    // Damage exits with 2, while a database that cannot be reached exits with 1, as a later test
    // checks.
    EXPECT_EQ(again.error().exit_code(), 2);
    EXPECT_NE(again.error().text.find(c.words), std::string::npos) << again.error().text;
    EXPECT_EQ(state(url), before);
  }
}

// Nodes starting together on an empty database migrate it once, under the
// advisory lock, and every one opens.
TEST(PostgresStore, NodesStartingTogetherMigrateOnce) {
  const std::string url = fresh();
  Clock clock;
  constexpr int kNodes = 6;
  // Sized before the threads start, so each one writes its own element without a lock and nothing
  // is reallocated under them. The main thread reads the elements after the joins.
  std::vector<std::string> errors(kNodes);
  std::vector<std::thread> nodes;
  for (int i = 0; i < kNodes; ++i) {
    nodes.emplace_back([&, i] {
      auto s = open_postgres_store(url, clock, StoreOpening{.readers = 2});
      if (!s) errors[static_cast<std::size_t>(i)] = s.error().text;
    });
  }
  for (auto& t : nodes) t.join();
  for (const auto& e : errors) EXPECT_EQ(e, "");
  EXPECT_EQ(query(url, "SELECT count(*) FROM refinery_schema_history"),
            std::to_string(postgres_schema::migrations().size()));
}

// A database that cannot be reached is trouble that may pass, not damage.
TEST(PostgresStore, AnUnreachableDatabaseIsNoDamage) {
  Clock clock;
  // A host that starts with a slash names a socket directory. This one does not exist, so the open
  // fails without any network.
  auto s = open_postgres_store("postgresql://nolvi@/relay?host=/nonexistent-nolvi-socket", clock);
  ASSERT_FALSE(s.has_value());
  EXPECT_FALSE(s.error().damaged);
  EXPECT_EQ(s.error().exit_code(), 1);
  // Searching backwards from position 0 can match only at the start, so this checks a prefix.
  EXPECT_EQ(s.error().sentence().rfind("nolvi-relay: can't open the relay store: ", 0), 0u)
      << s.error().sentence();
}

TEST(PostgresStore, DatabaseUrlsAreKnownByTheirScheme) {
  EXPECT_TRUE(is_database_url("postgresql://relay@db/relay"));
  EXPECT_TRUE(is_database_url("postgres:///relay?host=/run/pg"));
  EXPECT_FALSE(is_database_url("relay.db"));
  EXPECT_FALSE(is_database_url("/srv/postgresql://x"));
}

}  // namespace
}  // namespace nolvi::relay
