/*
 * Runs the connection and statement layer against real SQLite databases, in memory where one
 * connection is enough and in a temporary folder where a file has to be opened again. The cases
 * cover statement reuse, blob binding, read-only opening and migration with foreign keys
 * unenforced. Each test opens its own connections, so none depends on another having run.
 */
#include "sqlstore/connection.hpp"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlstore/store.hpp"
#include "support.hpp"

namespace nolvi::sqlstore {
namespace {

using test::TempDir;

TEST(CachedStatements, ComeBackResetWithoutTheirBindings) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn);
  sqlite3_stmt* first = nullptr;
  {
    auto st = conn->prepare_cached("SELECT ?1");
    ASSERT_TRUE(st);
    // The raw handle is kept past its lease only to be compared, never used.
    first = (*st)->handle();
    ASSERT_TRUE((*st)->bind(1, std::int64_t{7}));
    ASSERT_EQ((*st)->step(), true);  // left mid-row
  }
  // The first lease ended with its block, so the same text gets the same statement back. A binding
  // left behind would make column 0 the integer 7 instead of NULL.
  auto again = conn->prepare_cached("SELECT ?1");
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)->handle(), first);
  ASSERT_EQ((*again)->step(), true);
  EXPECT_EQ((*again)->column_type(0), SQLITE_NULL);

  // Two leases of one text at once are two statements.
  auto other = conn->prepare_cached("SELECT ?1");
  ASSERT_TRUE(other);
  EXPECT_NE((*other)->handle(), (*again)->handle());
}

TEST(Blobs, BindAndReadBackExactly) {
  using Bind = StoreResult<void> (Statement::*)(int, std::span<const std::uint8_t>);
  for (Bind bind : {&Statement::bind_blob, &Statement::bind_blob_borrowed}) {
    auto conn = Connection::open_in_memory();
    auto st = conn->prepare("SELECT ?1, typeof(?1), ?2, typeof(?2)");
    const std::uint8_t bytes[] = {0, 1, 255};
    ASSERT_TRUE(((*st).*bind)(1, std::span<const std::uint8_t>(bytes)));
    // A default span has a null data pointer, which sqlite3_bind_blob by itself stores as NULL.
    ASSERT_TRUE(((*st).*bind)(2, std::span<const std::uint8_t>()));
    ASSERT_EQ(st->step(), true);
    EXPECT_EQ(st->column_blob(0), (std::vector<std::uint8_t>{0, 1, 255}));
    EXPECT_EQ(st->column_text(1), "blob");
    // An empty blob is a zero-length blob, never NULL.
    EXPECT_EQ(st->column_text(3), "blob");
    // Columns count from 0 and parameters from 1, so index 1 is typeof(?1).
    EXPECT_EQ(st->invalid_column_type(1).text(),
              "Invalid column type Text at index: 1, name: typeof(?1)");
  }
}

TEST(Blobs, ARowKeepsItsBytesWhenTheBorrowedOnesChangeAfterTheStatement) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn->exec("CREATE TABLE t (b BLOB)"));
  std::vector<std::uint8_t> bytes(1 << 20, 7);
  {
    auto insert = conn->prepare("INSERT INTO t (b) VALUES (?1)");
    ASSERT_TRUE(insert->bind_blob_borrowed(1, bytes));
    ASSERT_TRUE(insert->run());
  }
  // The insert is finished and gone by now, so overwriting the 1 MiB buffer with 9s must not reach
  // the stored row of 7s.
  std::fill(bytes.begin(), bytes.end(), 9);
  auto read = conn->prepare("SELECT b FROM t");
  ASSERT_EQ(read->step(), true);
  EXPECT_EQ(read->column_blob(0), std::vector<std::uint8_t>(1 << 20, 7));
}

TEST(OpenModes, ReadOnlyRefusesWritesAndMissingFiles) {
  TempDir dir;
  EXPECT_EQ(Connection::open(dir / "none.db", OpenMode::ReadOnly).error().primary_code(),
            SQLITE_CANTOPEN);
  {
    auto conn = Connection::open(dir / "a.db", OpenMode::Create);
    ASSERT_TRUE(conn->exec("CREATE TABLE t (x)"));
  }
  auto ro = Connection::open(dir / "a.db", OpenMode::ReadOnly);
  ASSERT_TRUE(ro);
  ASSERT_TRUE(ro->distrust_schema());
  EXPECT_EQ(ro->query_text("PRAGMA trusted_schema")->value_or(""), "0");
  auto write = ro->exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().primary_code(), SQLITE_READONLY);
}

TEST(UnenforcedMigrations, DanglingRowsFailAsCorruptionAfterApplying) {
  auto conn = Connection::open_in_memory();
  ASSERT_TRUE(conn->exec("PRAGMA foreign_keys=ON"));
  std::vector<Migration> list = {
      *Migration::parse("V1__parent",
                        "CREATE TABLE p (id INTEGER PRIMARY KEY);"
                        "CREATE TABLE c (p INTEGER REFERENCES p(id));"
                        "INSERT INTO c VALUES (5);"),
  };
  // The row in c points at parent 5, which p does not hold. The error comes after the migration is
  // applied and does not undo it: the ledger keeps version 1, and foreign key enforcement is on
  // again.
  auto r = migrate_unenforced(
      *conn, list, [] { return std::chrono::system_clock::now(); }, "test store");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_corruption(r.error()));
  EXPECT_EQ(r.error().text(), "test store migration left 1 dangling foreign-key rows");
  EXPECT_EQ(conn->query_text("PRAGMA foreign_keys")->value_or(""), "1");
  EXPECT_EQ(conn->query_text("SELECT MAX(version) FROM refinery_schema_history")->value_or(""),
            "1");
}

}  // namespace
}  // namespace nolvi::sqlstore
