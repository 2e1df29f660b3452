/*
 * Copies stores of foreign origin into databases built from our own migrations, and checks what
 * crosses over and what is refused. make_foreign writes the input file: the schema up to a level,
 * fixed rows, then SQL of the test's choosing. copy_store opens that file within bounds, creates
 * the target and copies, returning the target connection or the first error. The tests then query
 * the target or match the error. Both helpers use the same schema list and clock, so the ledgers
 * agree unless a test alters one.
 */
#include "sqlstore/foreign.hpp"

#include <sqlite3.h>

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support.hpp"

namespace nolvi::sqlstore {
namespace {

using test::TempDir;

std::chrono::system_clock::time_point fixed_now() {
  return std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
}

// Our schema in two steps; the second adds a column and a generated one.
const std::vector<Migration>& schema() {
  // The tables differ in what a copy has to handle: a foreign key into a table WITHOUT ROWID, a
  // table known only by its implicit rowid, a row the migration itself inserts, and a generated
  // column that cannot be written.
  static const std::vector<Migration> list = {
      *Migration::parse(
          "V1__base",
          "CREATE TABLE parents (id INTEGER PRIMARY KEY, name TEXT NOT NULL);\n"
          "CREATE TABLE kids (parent INTEGER NOT NULL REFERENCES parents(id), "
          "n INTEGER NOT NULL CHECK (n >= 0), PRIMARY KEY (parent, n)) WITHOUT ROWID;\n"
          "CREATE TABLE notes (body TEXT);\n"
          // A singleton the schema seeds, as the stores' clocks are.
          "CREATE TABLE clock (id INTEGER PRIMARY KEY CHECK (id = 0), n INTEGER NOT NULL);\n"
          "INSERT INTO clock VALUES (0, 0);\n"),
      *Migration::parse("V2__more",
                        "ALTER TABLE notes ADD COLUMN size INTEGER GENERATED ALWAYS AS "
                        "(length(body)) VIRTUAL;\n"),
  };
  return list;
}

// A store as a package would carry it: our schema at `level` plus `extra`.
void make_foreign(const std::filesystem::path& path, std::size_t level, std::string_view extra) {
  auto conn = Connection::open(path, OpenMode::Create);
  ASSERT_TRUE(conn) << conn.error().text();
  // The level is the number of migrations to apply, from 0 to 2; a larger one would run past the
  // end of the list.
  std::vector<Migration> prefix(schema().begin(), schema().begin() + level);
  ASSERT_TRUE(migrate(*conn, prefix, fixed_now));
  // The later checks rest on these values: rowid 42 is chosen so that a renumbered row would show,
  // 'hello' gives a generated size of 5, and the clock moves from its seed of 0 to 5.
  ASSERT_TRUE(
      conn->exec("INSERT INTO parents VALUES (7, 'p'); INSERT INTO kids VALUES (7, 1);"
                 "INSERT INTO notes (rowid, body) VALUES (42, 'hello');"
                 "UPDATE clock SET n = 5;"));
  // Runs after the rows are in, so triggers created here do not fire on them. The test with an
  // endless trigger depends on this order.
  if (!extra.empty()) {
    ASSERT_TRUE(conn->exec(extra)) << extra;
  }
}

std::string schema_names(Connection& conn) {
  std::string out;
  // Leaves out SQLite's internal objects, such as automatic indexes. Sorting is by type and then
  // name, and each entry ends in a space, including the last.
  auto st = conn.prepare(
      "SELECT type || ':' || name FROM sqlite_schema WHERE name NOT LIKE 'sqlite%' ORDER BY 1");
  while (*st->step()) out += *st->column_text(0) + " ";
  return out;
}

StoreResult<Connection> copy_store(const std::filesystem::path& from_path,
                                   const std::filesystem::path& into_path,
                                   ForeignBounds bounds = ForeignBounds{}) {
  auto from = ForeignStore::open(from_path, bounds);
  if (!from) return std::unexpected(std::move(from.error()));
  auto into = Connection::open(into_path, OpenMode::Create);
  if (!into) return into;
  // Only the target outlives this function; the source is closed on return, so the tests read
  // copied rows and not the file's.
  if (auto r = copy_into_own_schema(*from, *into, schema(), fixed_now, "test.db"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return into;
}

TEST(ForeignStoreCopy, CarriesRowsAndLeavesTheFilesOwnCodeBehind) {
  TempDir dir;
  make_foreign(dir / "in.db", 2,
               "CREATE TABLE extra (x); INSERT INTO extra VALUES (1);"
               "CREATE INDEX notes_by_body ON notes (body);"
               "CREATE TRIGGER wipe AFTER INSERT ON notes BEGIN DELETE FROM notes; END;"
               "CREATE TRIGGER slow AFTER INSERT ON parents BEGIN "
               "  SELECT count(*) FROM (WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL "
               "  SELECT i + 1 FROM c) SELECT i FROM c); END;");
  // Had the file's triggers run during the copy, wipe would have emptied notes and slow, whose
  // recursion has no limit, would not have finished.
  auto into = copy_store(dir / "in.db", dir / "out.db");
  ASSERT_TRUE(into) << into.error().text();
  EXPECT_EQ(schema_names(*into),
            "table:clock table:kids table:notes table:parents table:refinery_schema_history ");
  // A row the schema seeds holds the file's value, not the seed's.
  EXPECT_EQ(into->query_text("SELECT COUNT(*) || ':' || MAX(n) FROM clock")->value_or(""), "1:5");
  EXPECT_EQ(into->query_text("SELECT name FROM parents WHERE id = 7")->value_or(""), "p");
  EXPECT_EQ(into->query_text("SELECT COUNT(*) FROM kids")->value_or(""), "1");
  // The rowid is carried over, while size is computed by the target's own column.
  EXPECT_EQ(into->query_text("SELECT rowid || ':' || size FROM notes")->value_or(""), "42:5");
  // Saving into the copy no longer runs what the file brought.
  ASSERT_TRUE(
      into->exec("INSERT INTO notes (body) VALUES ('x'); INSERT INTO parents VALUES (8, 'q')"));
  // One copied row and one new one; with the wipe trigger in place the count would be 0.
  EXPECT_EQ(into->query_text("SELECT COUNT(*) FROM notes")->value_or(""), "2");
  EXPECT_EQ(into->query_text("PRAGMA foreign_keys")->value_or(""), "1");
}

TEST(ForeignStoreCopy, StopsAtTheLevelTheFileRecords) {
  TempDir dir;
  make_foreign(dir / "in.db", 1, "");
  auto into = copy_store(dir / "in.db", dir / "out.db");
  ASSERT_TRUE(into) << into.error().text();
  EXPECT_EQ(into->query_text("SELECT MAX(version) FROM refinery_schema_history")->value_or(""),
            "1");
  EXPECT_EQ(into->query_text("SELECT body FROM notes")->value_or(""), "hello");

  // An empty file is a store at level 0.
  { auto blank = Connection::open(dir / "blank.db", OpenMode::Create); }
  auto empty = copy_store(dir / "blank.db", dir / "out2.db");
  ASSERT_TRUE(empty) << empty.error().text();
  // The ledger table is created even when no migration is applied.
  EXPECT_EQ(schema_names(*empty), "table:refinery_schema_history ");
}

TEST(ForeignStoreCopy, RefusesWhatIsNotOurSchema) {
  // The message is matched as a substring of the error. Each extra breaks one thing in a store
  // that is otherwise at the given level; the view over the ledger, for one, still returns the
  // right rows and is refused for being a view.
  struct Case {
    const char* name;
    std::size_t level;
    const char* extra;
    const char* message;
  } cases[] = {
      {"a view", 2, "CREATE VIEW v AS SELECT 1", "holds a view or virtual table (v)"},
      {"a view over the ledger", 2,
       "ALTER TABLE refinery_schema_history RENAME TO old;"
       "CREATE VIEW refinery_schema_history AS SELECT * FROM old",
       "holds a view or virtual table"},
      {"a virtual table", 2, "CREATE VIRTUAL TABLE f USING fts5(x)", "holds a view or virtual"},
      {"an unknown migration", 2,
       "INSERT INTO refinery_schema_history VALUES (3, 'future', '2026-01-01T00:00:00Z', '1')",
       "a migration this build does not know"},
      {"a changed migration", 2,
       "UPDATE refinery_schema_history SET checksum = '1' WHERE version = 1",
       "migration 1 is not this build's V1__base"},
      {"a missing column", 2,
       "CREATE TABLE p2 (id INTEGER PRIMARY KEY); DROP TABLE kids; DROP TABLE parents;"
       "ALTER TABLE p2 RENAME TO parents;"
       "CREATE TABLE kids (parent INTEGER, n INTEGER, PRIMARY KEY (parent, n)) WITHOUT ROWID",
       "parents.name is missing"},
      {"a dangling reference", 2, "PRAGMA foreign_keys = OFF; INSERT INTO kids VALUES (9, 1)",
       "1 rows refer to rows it does not hold"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    make_foreign(dir / "in.db", c.level, c.extra);
    auto into = copy_store(dir / "in.db", dir / "out.db");
    ASSERT_FALSE(into) << c.name;
    EXPECT_NE(into.error().text().find(c.message), std::string::npos)
        << c.name << ": " << into.error().text();
  }

  // A row our constraints refuse: the file's table lacks the check.
  TempDir dir;
  // Parent 7 exists, so the reference holds and only our CHECK (n >= 0) can refuse the -1.
  make_foreign(dir / "in.db", 2,
               "DROP TABLE kids; CREATE TABLE kids (parent INTEGER, n INTEGER, "
               "PRIMARY KEY (parent, n)) WITHOUT ROWID; INSERT INTO kids VALUES (7, -1)");
  auto into = copy_store(dir / "in.db", dir / "out.db");
  ASSERT_FALSE(into);
  EXPECT_EQ(into.error().primary_code(), SQLITE_CONSTRAINT) << into.error().text();
}

TEST(ForeignStoreCopy, ReadsWithinItsBounds) {
  TempDir dir;
  // Adds 20,000 short rows, enough work for a time limit to be noticed, and one value of 100,000
  // characters for the size limit.
  make_foreign(dir / "in.db", 2,
               "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 20000) "
               "INSERT INTO notes (body) SELECT 'n' || i FROM c;"
               "INSERT INTO notes (body) VALUES (printf('%.*c', 100000, 'x'))");
  ForeignBounds quick;
  quick.time = std::chrono::milliseconds(0);
  auto late = copy_store(dir / "in.db", dir / "late.db", quick);
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().text(), "the store took longer than 0 s to read");

  ForeignBounds small;
  // Half the length of the longest value in the file.
  small.max_value_bytes = 50'000;
  auto big = copy_store(dir / "in.db", dir / "big.db", small);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().primary_code(), SQLITE_TOOBIG) << big.error().text();

  // The same file passes with the default bounds, so the two refusals above came from the limits.
  EXPECT_TRUE(copy_store(dir / "in.db", dir / "fits.db"));
  EXPECT_EQ(foreign_bounds_for(0).time, std::chrono::minutes(1));
  // The time grows with the file's size: one minute for an empty file and 256 s more for 1 GiB,
  // which is one second for each 4 MiB.
  EXPECT_EQ(foreign_bounds_for(std::uintmax_t{1} << 30).time, std::chrono::seconds(60 + 256));
}

}  // namespace
}  // namespace nolvi::sqlstore
