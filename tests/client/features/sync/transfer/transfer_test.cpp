/*
 * Tests how a history store that comes with an export is judged before an import. `ledger_verdict`
 * compares the migrations recorded in a store with those built in, and `probe_export_history`
 * turns the state of the export folder into an answer or a refusal. The tables of cases build each
 * store with an ordinary connection and then judge it through the code under test. Each probe is
 * wrapped in two snapshots of the folder, so a write by the probe fails the test. The last fixture
 * adds an SQL function that counts its calls, to show that nothing in a foreign schema is run.
 */
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/history/db/open.hpp"
#include "client/features/sync/transfer/transfer.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::features::sync::transfer {
namespace {

using migrations::LedgerState;
using migrations::LedgerVerdict;
using preflight::ExportHistory;
using sqlstore::Connection;
using sqlstore::Migration;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A fixed time keeps the `applied_on` values in the ledgers the same from run to run.
const sqlstore::Clock kClock = [] {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
};

// A failed `ASSERT_TRUE` here ends only this helper. The failure is recorded, but the caller goes
// on.
void run(Connection& conn, std::string_view sql) {
  auto r = conn.exec(sql);
  ASSERT_TRUE(r) << sql << ": " << r.error().text();
}

// Takes a span so that a caller can apply just the first few migrations and leave a store at an
// older version.
void migrate(Connection& conn, std::span<const Migration> list) {
  auto r = sqlstore::migrate(conn, list, kClock);
  ASSERT_TRUE(r) << r.error().text();
}

// Three tiny migrations stand in for a build's own list, so the verdicts do not depend on the real
// schemas. The number after `V` is the version and the part after `__` the name that the ledger
// stores.
std::vector<Migration> sample() {
  return {*Migration::parse("V1__first", "CREATE TABLE a (x INTEGER);"),
          *Migration::parse("V2__second", "CREATE TABLE b (y INTEGER);"),
          *Migration::parse("V3__third", "CREATE TABLE c (z INTEGER);")};
}

TEST(LedgerVerdicts, OverStoresTheRunnerBuilt) {
  const auto embedded = sample();
  // A view into `embedded`, which has to outlive it. `all.first(0)` applies nothing but still
  // creates the ledger table.
  const std::span<const Migration> all(embedded);
  struct Case {
    const char* name;
    std::function<void(Connection&)> build;
    LedgerVerdict want;
  };
  const std::vector<Case> cases = {
      {"empty store", [](Connection&) {}, {LedgerState::Behind, 0}},
      {"empty ledger alone",
       [&](Connection& c) { migrate(c, all.first(0)); },
       {LedgerState::Behind, 0}},
      {"empty ledger beside a table",
       [&](Connection& c) {
         // The ledger exists but records nothing, so it cannot account for table `a`. The verdict
         // is therefore the same as for a store without a ledger.
         migrate(c, all.first(0));
         run(c, "CREATE TABLE a (x INTEGER)");
       },
       {LedgerState::NoLedger, 0}},
      {"tables without a ledger",
       [](Connection& c) { run(c, "CREATE TABLE a (x INTEGER); CREATE INDEX ax ON a (x)"); },
       {LedgerState::NoLedger, 0}},
      {"first applied", [&](Connection& c) { migrate(c, all.first(1)); }, {LedgerState::Behind, 1}},
      {"two applied", [&](Connection& c) { migrate(c, all.first(2)); }, {LedgerState::Behind, 2}},
      {"all applied", [&](Connection& c) { migrate(c, all); }, {LedgerState::Current, 3}},
      {"a middle one missing",
       [&](Connection& c) {
         // Versions 1 and 3 remain. The highest is still 3, equal to a current store's, so only a
         // check of each entry finds the gap.
         migrate(c, all);
         run(c, "DELETE FROM refinery_schema_history WHERE version = 2");
       },
       {LedgerState::Mismatched, 3}},
      {"the first one missing",
       [&](Connection& c) {
         // Only version 2 remains. Going by the highest version alone, this would look like a
         // store that is merely behind.
         migrate(c, all.first(2));
         run(c, "DELETE FROM refinery_schema_history WHERE version = 1");
       },
       {LedgerState::Mismatched, 2}},
      {"an unknown later version",
       [&](Connection& c) {
         // The ledger records versions 1 to 4 while the built-in list ends at 3, as in a store
         // written by a newer build.
         auto more = sample();
         more.push_back(*Migration::parse("V4__fourth", "CREATE TABLE d (w INTEGER);"));
         migrate(c, more);
       },
       {LedgerState::Mismatched, 4}},
      {"a changed checksum",
       [&](Connection& c) {
         // The new checksum is still a number, so the ledger can be read and is found to differ.
         // The `'abc'` case below cannot even be read and gets another verdict.
         migrate(c, all.first(1));
         run(c, "UPDATE refinery_schema_history SET checksum = '12345'");
       },
       {LedgerState::Mismatched, 1}},
      {"a changed name",
       [&](Connection& c) {
         migrate(c, all.first(1));
         run(c, "UPDATE refinery_schema_history SET name = 'other'");
       },
       {LedgerState::Mismatched, 1}},
      {"a checksum that is not a number",
       [&](Connection& c) {
         migrate(c, all);
         run(c, "UPDATE refinery_schema_history SET checksum = 'abc' WHERE version = 2");
       },
       {LedgerState::LedgerUnreadable, 0}},
      {"a ledger in another letter case",
       [&](Connection& c) {
         // SQLite compares table names without regard to letter case, so this is the ledger, and
         // an empty one. A search for the exact spelling would report tables without a ledger
         // instead.
         run(c,
             "CREATE TABLE Refinery_Schema_History (version int4 PRIMARY KEY, name "
             "VARCHAR(255), applied_on VARCHAR(255), checksum VARCHAR(255))");
       },
       {LedgerState::Behind, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto conn = Connection::open_in_memory();
    ASSERT_TRUE(conn);
    c.build(*conn);
    auto got = migrations::ledger_verdict(*conn, "test.db", embedded);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->state, c.want.state);
    // For these two states no version could be established, so the number in the table is only a
    // filler and is not compared.
    if (c.want.state != LedgerState::LedgerUnreadable && c.want.state != LedgerState::NoLedger) {
      EXPECT_EQ(got->highest_applied_version, c.want.highest_applied_version);
    }
  }
}

// Every entry below a folder: its relative path, its type and a regular
// file's bytes.
std::map<std::string, std::string> snapshot(const std::filesystem::path& root) {
  // An ordered map makes two snapshots comparable whatever order the folder was walked in.
  std::map<std::string, std::string> out;
  for (const auto& e : std::filesystem::recursive_directory_iterator(root)) {
    const auto rel = std::filesystem::relative(e.path(), root).string();
    // Must come before the test for a regular file, which follows links and would record the
    // target's content instead of the link.
    if (e.is_symlink()) {
      out[rel] = "link:" + std::filesystem::read_symlink(e.path()).string();
    } else if (e.is_regular_file()) {
      out[rel] = "file:" + read_file(e.path());
    } else {
      out[rel] = "other";
    }
  }
  return out;
}

// The full message ends with the export folder's path, which `expect_unreadable` appends.
constexpr std::string_view kUnreadable =
    "sync error: Nolvi can't read the history in this export, so nothing was imported. Update "
    "Nolvi on both devices and export again, or remove the export's .nolvi-history folder to "
    "import the notes alone: ";
constexpr std::string_view kWarn = "the export's history store could not be read";

// Gives each test an export folder and the means to fill and probe it. The members are public
// because the cases reach them through an `ExportProbe&` from inside a derived test class, where
// protected access would not compile.
class ExportProbe : public ::testing::Test {
 public:
  ExportProbe() { std::filesystem::create_directories(folder_); }

  std::filesystem::path store_dir() const { return folder_ / ".nolvi-history"; }
  std::filesystem::path store() const { return store_dir() / "history.db"; }

  // Builds the export's history store with a trusting connection.
  void build(const std::function<void(Connection&)>& fill) {
    std::filesystem::create_directories(store_dir());
    auto conn = Connection::open(store(), sqlstore::OpenMode::Create);
    ASSERT_TRUE(conn) << conn.error().text();
    fill(*conn);
  }

  // Probes, checking that the export folder is unchanged by it.
  Result<ExportHistory> probe() {
    // Compares names and contents, so a journal or write-ahead log file left beside the store
    // shows up as well as a change to the store.
    const auto before = snapshot(folder_);
    auto got = preflight::probe_export_history(folder_);
    EXPECT_EQ(snapshot(folder_), before);
    return got;
  }

  void expect_unreadable(const Result<ExportHistory>& got) {
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().kind(), CommandError::Kind::ImportHistoryUnreadable);
    EXPECT_EQ(got.error().message(), std::string(kUnreadable) + folder_.string());
  }

  // Declared before `folder_`, whose initializer uses it.
  TempDir dir_;
  std::filesystem::path folder_ = dir_ / "export";
};

TEST_F(ExportProbe, AnswersOverHistoryStores) {
  const auto& history = history::db::history_migrations();
  // The case for the second migration needs at least two entries: with one, `first(1)` would be
  // the whole list and the answer `SameSchema`.
  const std::span<const Migration> both(history);  // every one this build ships
  struct Case {
    const char* name;
    std::function<void(ExportProbe&)> make;
    std::optional<ExportHistory> want;  // none: ImportHistoryUnreadable
    bool warns;
  };
  // Wraps a function that fills a connection into one that acts on the fixture, for the cases that
  // need only a store with some content.
  auto with = [](std::function<void(Connection&)> fill) {
    return [fill](ExportProbe& p) { p.build(fill); };
  };
  const std::vector<Case> cases = {
      {"no history folder", [](ExportProbe&) {}, ExportHistory::NoHistory, false},
      {"an empty history folder",
       [](ExportProbe& p) { std::filesystem::create_directories(p.store_dir()); },
       ExportHistory::NoHistory, false},
      {"history.db is a folder",
       [](ExportProbe& p) { std::filesystem::create_directories(p.store()); },
       ExportHistory::NoHistory, false},
      {"this build's schema", with([&](Connection& c) { migrate(c, both); }),
       ExportHistory::SameSchema, false},
      {"before the second migration", with([&](Connection& c) { migrate(c, both.first(1)); }),
       ExportHistory::OlderSchema, false},
      {"a version this build does not know", with([&](Connection& c) {
         // The version is derived from the list's length, so it stays one beyond the known ones
         // when the build gains a migration.
         auto more = history;
         more.push_back(*Migration::parse("V" + std::to_string(history.size() + 1) + "__later",
                                          "CREATE TABLE later (x INTEGER);"));
         migrate(c, more);
       }),
       std::nullopt, false},
      {"the first migration missing", with([&](Connection& c) {
         migrate(c, both);
         run(c, "DELETE FROM refinery_schema_history WHERE version = 1");
       }),
       std::nullopt, false},
      {"tables without a ledger",
       with([](Connection& c) { run(c, "CREATE TABLE page (id TEXT)"); }), std::nullopt, false},
      {"an empty file", [](ExportProbe& p) { write_file(p.store(), ""); },
       ExportHistory::OlderSchema, false},
      {"a checksum that is not a number", with([&](Connection& c) {
         migrate(c, both);
         run(c, "UPDATE refinery_schema_history SET checksum = 'abc' WHERE version = 2");
       }),
       std::nullopt, false},
      {"not a database",
       [](ExportProbe& p) {
         // The fixed seed gives the same noise each run, so the case cannot turn into another one
         // by chance.
         std::mt19937 gen(34);
         std::string noise(8192, '\0');
         for (char& ch : noise) ch = static_cast<char>(gen());
         write_file(p.store(), noise);
       },
       std::nullopt, true},
      {"a symbolic link to a good store",
       [&](ExportProbe& p) {
         {
           // The target is a store that would be answered with `SameSchema`, so the refusal is due
           // to the link alone.
           auto conn = Connection::open(p.dir_ / "elsewhere.db", sqlstore::OpenMode::Create);
           ASSERT_TRUE(conn);
           migrate(*conn, both);
         }
         std::filesystem::create_directories(p.store_dir());
         std::filesystem::create_symlink(p.dir_ / "elsewhere.db", p.store());
       },
       std::nullopt, true},
      {"a store in write-ahead-log mode", with([&](Connection& c) {
         // The mode is kept in the database file itself and so outlasts the closing of this
         // connection. Reading such a store normally needs extra files beside it, which would
         // change the export folder.
         run(c, "PRAGMA journal_mode=WAL");
         migrate(c, both);
       }),
       std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    write_file(folder_ / "notes" / "page.md", "# page\n");
    c.make(*this);
    // Starts after the store was built, so only messages logged by the probe are counted.
    log::CaptureLog capture;
    auto got = probe();
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      expect_unreadable(got);
    }
    const auto warned = capture.with_message(kWarn);
    // A store that can be read but whose ledger does not fit is refused without a warning. The
    // warning goes with stores that could not be read at all, and it carries the cause in `error`.
    ASSERT_EQ(warned.size(), c.warns ? 1u : 0u);
    if (c.warns) {
      EXPECT_EQ(warned[0].level, log::Level::Warn);
      EXPECT_TRUE(warned[0].field("error").has_value());
    }
  }
}

TEST_F(ExportProbe, AHotJournalIsNotRolledBack) {
  // Copies the store and its journal while a write is half done, as a
  // package taken from a device in the middle of a write would hold them.
  const auto work = dir_ / "work.db";
  auto conn = Connection::open(work, sqlstore::OpenMode::Create);
  ASSERT_TRUE(conn);
  migrate(*conn, history::db::history_migrations());
  // With a cache of one page, SQLite must write changed pages to the file before the commit. The
  // file then holds half-done work that only its rollback journal can undo.
  run(*conn, "PRAGMA journal_mode=DELETE; PRAGMA cache_size=1; CREATE TABLE filler (b BLOB)");
  run(*conn, "BEGIN");
  // About 400,000 bytes in one open transaction, far more than the cache holds.
  for (int i = 0; i < 200; ++i) run(*conn, "INSERT INTO filler VALUES (randomblob(2000))");
  ASSERT_TRUE(std::filesystem::exists(dir_ / "work.db-journal"));
  std::filesystem::create_directories(store_dir());
  std::filesystem::copy_file(work, store());
  // SQLite finds a journal by the database's name with `-journal` added, so the copy must be
  // renamed along with the store.
  std::filesystem::copy_file(dir_ / "work.db-journal", store_dir() / "history.db-journal");
  // Comes after both copies, since a rollback restores the file and removes the journal.
  run(*conn, "ROLLBACK");

  log::CaptureLog capture;
  // Opening the store normally would roll the journal back and write to the package. `probe`
  // checks that neither file changed, and the store is refused instead.
  expect_unreadable(probe());
  EXPECT_EQ(capture.with_message(kWarn).size(), 1u);
}

// Counts its calls. Registered on every new connection of the process
// without the innocuous flag, as a function with side effects would be.
int g_trips = 0;
void trip(sqlite3_context* ctx, int, sqlite3_value**) {
  ++g_trips;
  sqlite3_result_int(ctx, 1);
}
int register_trip(sqlite3* db, const char**, const sqlite3_api_routines*) {
  // The -1 accepts any number of arguments, as the cases call both `trip()` and `trip(a)`.
  return sqlite3_create_function(db, "trip", -1, SQLITE_UTF8, nullptr, trip, nullptr, nullptr);
}
using EntryPoint = void (*)();

class HostileStore : public ExportProbe {
 protected:
  // SQLite takes entry points as functions without parameters but calls them with the three that
  // `register_trip` has, hence the cast. From here on each newly opened connection gets `trip`,
  // the probe's included.
  HostileStore() { sqlite3_auto_extension(reinterpret_cast<EntryPoint>(register_trip)); }
  // The registration holds for the whole process, so it is taken back to keep `trip` out of other
  // tests' connections.
  ~HostileStore() override {
    sqlite3_cancel_auto_extension(reinterpret_cast<EntryPoint>(register_trip));
  }
};

TEST_F(HostileStore, IsJudgedWithoutRunningItsCode) {
  const auto& history = history::db::history_migrations();
  struct Case {
    const char* name;
    // The third case is accepted because a `CHECK` is evaluated only when a row is written, and
    // the probe writes none. A view is enough to have the store refused, even beside a good
    // ledger.
    std::string sql;  // run after the history migrations, when `migrated`
    bool migrated;
    std::optional<ExportHistory> want;
    bool warns;
  };
  const std::vector<Case> cases = {
      {"views and triggers beside a good ledger",
       "CREATE TABLE bait (a); CREATE VIEW lure AS SELECT trip(a) FROM bait; "
       "CREATE TRIGGER snare AFTER INSERT ON bait BEGIN SELECT trip(NEW.a); END; "
       // The bait works on a trusting connection.
       "INSERT INTO bait VALUES (1); SELECT * FROM lure;",
       // A store from outside holding a view is refused whole.
       true, std::nullopt, true},
      {"a ledger that is a view",
       "CREATE VIEW refinery_schema_history AS SELECT trip() AS version, 'history' AS name, "
       "'2024-01-01T00:00:00Z' AS applied_on, '1' AS checksum",
       false, std::nullopt, true},
      {"a constraint that calls a function",
       "CREATE TABLE guarded (a CHECK (trip(a) > 0)); INSERT INTO guarded VALUES (1);", true,
       ExportHistory::SameSchema, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(folder_);
    std::filesystem::create_directories(folder_);
    build([&](Connection& conn) {
      if (c.migrated) migrate(conn, history);
      run(conn, c.sql);
    });
    // Shows that the bait does call the function on an ordinary connection; without this, a count
    // of 0 after the probe would prove nothing. The case that is not migrated only creates a view
    // and reads nothing, so it is left out.
    if (c.migrated) {
      EXPECT_GT(g_trips, 0);
    }
    // Set back after the build and before the probe, so that the check below counts the probe's
    // calls alone. It also leaves the count at 0 for the next case's build.
    g_trips = 0;
    log::CaptureLog capture;
    auto got = probe();
    EXPECT_EQ(g_trips, 0);
    if (c.want) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, *c.want);
    } else {
      expect_unreadable(got);
    }
    EXPECT_EQ(capture.with_message(kWarn).size(), c.warns ? 1u : 0u);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::transfer
