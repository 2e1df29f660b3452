/*
 * Tests the migration runner and the ledger table it keeps, refinery_schema_history. The first
 * tests cover the text forms a ledger row depends on: migration names, timestamps and checksums.
 * The Migrate tests run a list of three small migrations on an in-memory database, then run it
 * again unchanged, reordered, against an altered ledger or with a failing step. The last tests
 * write ledger rows by hand to see which ones the check can read. A fixed clock makes the
 * applied_on values predictable.
 */
#include "sqlstore/migration.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nolvi::sqlstore {
namespace {

using std::chrono::system_clock;

const Clock kFixedClock = [] {
  return system_clock::time_point(std::chrono::seconds(1'700'000'000));
};

// V3 inserts into the table V1 creates, so the list only works when applied in version order.
std::vector<Migration> sample_migrations() {
  return {*Migration::parse("V1__first", "CREATE TABLE a (x INTEGER);"),
          *Migration::parse("V2__second", "CREATE TABLE b (y INTEGER);"),
          *Migration::parse("V3__third", "INSERT INTO a (x) VALUES (1);")};
}

Connection memory() { return std::move(*Connection::open_in_memory()); }

// Reads the first column of the first row as an integer, so the query must return a row. The
// aggregates passed here do so even over an empty table.
std::int64_t count(Connection& conn, const std::string& sql) {
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st.has_value());
  EXPECT_TRUE(*st->step());
  return st->column_int64(0);
}

TEST(MigrationName, ReadsVersionAndName) {
  struct Case {
    const char* text;
    bool ok;
    std::int32_t version;
    const char* name;
  };
  // The refused names each break one part of the form: the letter V, the digits, the double
  // underscore, a name that is not empty and has no hyphen, a whole version number, and one that
  // fits 32 bits.
  for (const Case& c :
       {Case{"V1__cache", true, 1, "cache"},
        Case{"V4__transcript_job_reason_spec", true, 4, "transcript_job_reason_spec"},
        Case{"V12__a", true, 12, "a"}, Case{"U1__cache", false, 0, ""},
        Case{"V__cache", false, 0, ""}, Case{"V1_cache", false, 0, ""}, Case{"V1__", false, 0, ""},
        Case{"V1__ca-che", false, 0, ""}, Case{"V1.5__cache", false, 0, ""},
        Case{"V99999999999__cache", false, 0, ""}}) {
    auto m = Migration::parse(c.text, "");
    EXPECT_EQ(m.has_value(), c.ok) << c.text;
    if (m && c.ok) {
      EXPECT_EQ(m->version, c.version) << c.text;
      EXPECT_EQ(m->name, c.name) << c.text;
      // Putting the name back together must give the text that was parsed.
      EXPECT_EQ(m->full_name(), c.text);
    }
  }
}

TEST(LedgerValues, Rfc3339AndChecksumForms) {
  struct Case {
    const char* text;
    bool ok;
  };
  // 2024 is a leap year and 2023 is not, which decides the two 29 February cases. Second 60 is
  // accepted as a leap second but hour 24 is not, a fraction needs at least one digit, and an
  // offset needs its colon.
  for (const Case& c : {Case{"2024-02-29T10:20:30Z", true}, Case{"2024-02-29t10:20:30.5z", true},
                        Case{"2023-12-31T23:59:60+01:00", true},
                        Case{"2026-12-14T20:41:42.123456789-05:30", true}, Case{"yesterday", false},
                        Case{"2023-02-29T10:20:30Z", false}, Case{"2024-13-01T10:20:30Z", false},
                        Case{"2024-01-01 10:20:30Z", false}, Case{"2024-01-01T24:00:00Z", false},
                        Case{"2024-01-01T10:20:30", false}, Case{"2024-01-01T10:20:30.Z", false},
                        Case{"2024-01-01T10:20:30+0100", false}, Case{"", false}}) {
    EXPECT_EQ(is_rfc3339(c.text), c.ok) << c.text;
  }
  // 1,700,000,000 seconds after the epoch; the fraction is written with nine digits even when it
  // is zero.
  EXPECT_EQ(format_rfc3339(kFixedClock()), "2023-11-14T22:13:20.000000000Z");
  EXPECT_TRUE(is_rfc3339(format_rfc3339(system_clock::now())));

  struct Sum {
    const char* text;
    std::optional<std::uint64_t> value;
  };
  // The largest 64-bit value parses and the next one is refused rather than wrapped. Comparing
  // optionals keeps a parsed 0 apart from a refusal.
  for (const Sum& c : {Sum{"0", 0}, Sum{"+42", 42}, Sum{"18446744073709551615", UINT64_MAX},
                       Sum{"18446744073709551616", std::nullopt}, Sum{"12ab", std::nullopt},
                       Sum{"-1", std::nullopt}, Sum{"+", std::nullopt}, Sum{"-", std::nullopt},
                       Sum{"", std::nullopt}, Sum{" 1", std::nullopt}}) {
    EXPECT_EQ(parse_checksum(c.text), c.value) << c.text;
  }
}

TEST(Migrate, FreshStoreGetsEveryVersionAndReopeningWritesNothing) {
  Connection conn = memory();
  auto list = sample_migrations();
  ASSERT_TRUE(migrate(conn, list, kFixedClock).has_value());
  auto st = *conn.prepare(
      "SELECT version, name, applied_on, checksum FROM refinery_schema_history "
      "ORDER BY version");
  for (const auto& m : list) {
    ASSERT_TRUE(*st.step());
    EXPECT_EQ(st.column_int64(0), m.version);
    EXPECT_EQ(st.column_text(1), m.name);
    EXPECT_EQ(st.column_text(2), "2023-11-14T22:13:20.000000000Z");
    // The checksum is stored as decimal text, not as an integer.
    EXPECT_EQ(st.column_text(3), std::to_string(m.checksum()));
  }
  EXPECT_FALSE(*st.step());
  EXPECT_TRUE(check_migration_ledger(conn, "x.db").has_value());

  // total_changes counts the rows changed since the connection opened, so an equal count means the
  // second run wrote no row, not even to the ledger.
  std::int64_t before = conn.total_changes();
  ASSERT_TRUE(migrate(conn, list, kFixedClock).has_value());
  EXPECT_EQ(conn.total_changes(), before);
}

TEST(Migrate, AppliesByVersionWhateverTheListOrder) {
  Connection conn = memory();
  auto list = sample_migrations();
  // Taken in list order, V3 would run first and fail, since table a would not exist yet.
  std::vector<Migration> reversed(list.rbegin(), list.rend());
  ASSERT_TRUE(migrate(conn, reversed, kFixedClock).has_value());
  EXPECT_EQ(count(conn, "SELECT count(*) FROM a"), 1);
}

TEST(Migrate, RefusesWhatTheLedgerDoesNotMatch) {
  // MissingVersion covers both directions: version 9 is in the ledger but not in the list, and
  // version 2 is in the list but gone from the ledger although 3 is recorded. Such a gap is
  // refused, not filled in late.
  struct Case {
    const char* what;
    const char* ledger_change;
    std::vector<int> shipped;  // indexes into the sample list
    const char* message_part;
    StoreError::MigrationIssue issue;
    std::int64_t version;  // the version the refusal is about
  };
  const Case cases[] = {
      {"unknown applied version",
       "INSERT INTO refinery_schema_history VALUES (9, 'ninth', '2024-01-01T00:00:00Z', '1')",
       {0, 1, 2},
       "V9__ninth is missing from this system",
       StoreError::MigrationIssue::MissingVersion,
       9},
      {"checksum differs",
       "UPDATE refinery_schema_history SET checksum = '1' WHERE version = 1",
       {0, 1, 2},
       "diverges",
       StoreError::MigrationIssue::Divergent,
       1},
      {"name differs",
       "UPDATE refinery_schema_history SET name = 'other' WHERE version = 2",
       {0, 1, 2},
       "diverges",
       StoreError::MigrationIssue::Divergent,
       2},
      {"a gap below the applied versions",
       "DELETE FROM refinery_schema_history WHERE version = 2",
       {0, 1, 2},
       "V2__second is missing from the store's history",
       StoreError::MigrationIssue::MissingVersion,
       2},
  };
  for (const auto& c : cases) {
    Connection conn = memory();
    auto list = sample_migrations();
    // The store is brought fully up to date first, so the edit to the ledger is the only
    // difference the second run meets.
    ASSERT_TRUE(migrate(conn, list, kFixedClock).has_value());
    ASSERT_TRUE(conn.exec(c.ledger_change).has_value());
    auto r = migrate(conn, list, kFixedClock);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().kind(), StoreError::Kind::Migration) << c.what;
    // The refusal comes from comparing the list with the ledger, not from a failed statement, so
    // there is no SQLite code to carry.
    EXPECT_FALSE(r.error().has_sqlite_code()) << c.what;
    EXPECT_NE(r.error().text().find(c.message_part), std::string::npos)
        << c.what << ": " << r.error().text();
    EXPECT_EQ(r.error().migration_issue(), c.issue) << c.what;
    EXPECT_EQ(r.error().migration_version(), c.version) << c.what;
  }
}

TEST(Migrate, AFailingMigrationRollsBackOnlyItself) {
  Connection conn = memory();
  auto list = sample_migrations();
  // The first insert succeeds and the second names a table that does not exist. Finding a empty
  // afterwards shows that the first was rolled back, while versions 1 and 2 stay recorded.
  list[2].sql = "INSERT INTO a (x) VALUES (1); INSERT INTO nowhere VALUES (2);";
  auto r = migrate(conn, list, kFixedClock);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().primary_code(), SQLITE_ERROR);
  EXPECT_NE(r.error().text().find("migration V3__third failed"), std::string::npos);
  EXPECT_EQ(count(conn, "SELECT max(version) FROM refinery_schema_history"), 2);
  EXPECT_EQ(count(conn, "SELECT count(*) FROM a"), 0);
}

TEST(LedgerCheck, EveryUnreadableRowIsOneError) {
  struct Case {
    const char* what;
    const char* sql;
    bool readable;
  };
  // Each bad row differs from a readable one in a single value. The integer 17 is refused although
  // the text '17' is accepted, and 4294967296 is 2^32, one past what 32 bits hold.
  const Case cases[] = {
      {"a good row", "INSERT INTO h VALUES (1, 'a', '2024-01-01T00:00:00Z', '17')", true},
      {"checksum with letters", "INSERT INTO h VALUES (1, 'a', '2024-01-01T00:00:00Z', '12ab')",
       false},
      {"applied_on not a date", "INSERT INTO h VALUES (1, 'a', 'yesterday', '17')", false},
      {"NULL name", "INSERT INTO h VALUES (1, NULL, '2024-01-01T00:00:00Z', '17')", false},
      {"integer checksum", "INSERT INTO h VALUES (1, 'a', '2024-01-01T00:00:00Z', 17)", false},
      {"text version", "INSERT INTO h VALUES ('one', 'a', '2024-01-01T00:00:00Z', '17')", false},
      {"version past 32 bits",
       "INSERT INTO h VALUES (4294967296, 'a', '2024-01-01T00:00:00Z', '1')", false},
      {"name not UTF-8",
       "INSERT INTO h VALUES (1, CAST(x'ff' AS TEXT), '2024-01-01T00:00:00Z', '1')", false},
      {"a missing column", "ALTER TABLE h DROP COLUMN checksum", false},
  };
  for (const auto& c : cases) {
    Connection conn = memory();
    // A table without a declared type keeps every value as written.
    ASSERT_TRUE(conn.exec("CREATE TABLE refinery_schema_history (version, name, applied_on, "
                          "checksum)")
                    .has_value());
    std::string sql = c.sql;
    // The cases write the table as h for short. Each must contain " h " with both spaces: if it
    // were not found, replace would throw out_of_range.
    sql.replace(sql.find(" h "), 3, " refinery_schema_history ");
    ASSERT_TRUE(conn.exec(sql).has_value()) << c.what;
    auto r = check_migration_ledger(conn, "history.db");
    EXPECT_EQ(r.has_value(), c.readable) << c.what;
    if (!r) {
      EXPECT_EQ(r.error().kind(), StoreError::Kind::UnreadableHistory) << c.what;
      // The text is the same whatever was wrong with the row; only the store name passed in
      // varies.
      EXPECT_EQ(r.error().text(), "history.db's recorded migration history cannot be read");
    }
  }
}

TEST(LedgerCheck, NoLedgerIsFine) {
  Connection conn = memory();
  EXPECT_TRUE(check_migration_ledger(conn, "cache.db").has_value());
  EXPECT_FALSE(*ledger_exists(conn));
  // SQLite matches table names without regard to case, so the lookup has to as well. The single
  // column shows that only the table's presence is asked about, not its shape.
  ASSERT_TRUE(conn.exec("CREATE TABLE Refinery_Schema_History (version)").has_value());
  EXPECT_TRUE(*ledger_exists(conn));
}

}  // namespace
}  // namespace nolvi::sqlstore
