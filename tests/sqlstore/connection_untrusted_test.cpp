/*
 * Checks how a connection opened on a file of unknown origin behaves: it reads, it refuses writes,
 * it does not let the schema call functions with side effects, and it leaves the folder as it
 * found it. Stores are built through an ordinary connection that is closed first, then reopened
 * through open_untrusted. Folder listings and file bytes are compared only after the untrusted
 * connection is closed too, so that files left behind by closing would also show.
 */
#include <sqlite3.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlstore/connection.hpp"
#include "support.hpp"

namespace nolvi::sqlstore {
namespace {

using test::TempDir;

std::set<std::string> names_in(const std::filesystem::path& dir) {
  std::set<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// The connection closes on return, so the caller finds a finished file. A failed assertion leaves
// only this helper; the calling test carries on.
void make_store(const std::filesystem::path& path, std::string_view sql) {
  auto conn = Connection::open(path, OpenMode::Create);
  ASSERT_TRUE(conn) << conn.error().text();
  ASSERT_TRUE(conn->exec(sql)) << sql;
}

int db_config(Connection& conn, int option) {
  int now = -1;
  // A value of -1 asks SQLite for the current setting without changing it.
  EXPECT_EQ(sqlite3_db_config(conn.handle(), option, -1, &now), SQLITE_OK);
  return now;
}

TEST(UntrustedOpen, ReadsWithoutWritingAndDistrustsTheSchema) {
  TempDir dir;
  const auto path = dir / "store.db";
  make_store(path, "CREATE TABLE t (a); INSERT INTO t VALUES (1);");
  const std::string bytes = test::read_file(path);

  auto conn = Connection::open_untrusted(path);
  ASSERT_TRUE(conn) << conn.error().text();
  EXPECT_EQ(db_config(*conn, SQLITE_DBCONFIG_DEFENSIVE), 1);
  EXPECT_EQ(db_config(*conn, SQLITE_DBCONFIG_TRUSTED_SCHEMA), 0);
  EXPECT_EQ(conn->query_text("SELECT a FROM t")->value_or(""), "1");
  auto write = conn->exec("INSERT INTO t VALUES (2)");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().primary_code(), SQLITE_READONLY);
  // Assigning over the connection closes the untrusted one before the file and folder are
  // compared.
  conn = Connection::open_in_memory();
  EXPECT_EQ(test::read_file(path), bytes);
  EXPECT_EQ(names_in(dir.path()), std::set<std::string>{"store.db"});
}

// Counts its calls; registered without the innocuous flag, as a function
// with side effects would be.
int g_calls = 0;
void trip(sqlite3_context* ctx, int, sqlite3_value**) {
  ++g_calls;
  sqlite3_result_int(ctx, 1);
}

TEST(UntrustedOpen, ViewsDoNotCallFunctionsWithSideEffects) {
  TempDir dir;
  const auto path = dir / "store.db";
  {
    auto conn = Connection::open(path, OpenMode::Create);
    ASSERT_TRUE(conn);
    ASSERT_EQ(sqlite3_create_function(conn->handle(), "trip", 0, SQLITE_UTF8, nullptr, trip,
                                      nullptr, nullptr),
              SQLITE_OK);
    ASSERT_TRUE(conn->exec("CREATE VIEW v AS SELECT trip() AS x"));
    // The same view on a trusting connection does call it.
    g_calls = 0;
    EXPECT_TRUE(conn->query_text("SELECT x FROM v"));
    EXPECT_EQ(g_calls, 1);
  }
  auto conn = Connection::open_untrusted(path);
  ASSERT_TRUE(conn);
  // SQL functions belong to one connection, so trip has to be registered again. Without it the
  // view would fail because the function is unknown, not because the schema is distrusted.
  ASSERT_EQ(sqlite3_create_function(conn->handle(), "trip", 0, SQLITE_UTF8, nullptr, trip, nullptr,
                                    nullptr),
            SQLITE_OK);
  // The trusting read above left the count at 1.
  g_calls = 0;
  auto read = conn->query_text("SELECT x FROM v");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().text().find("unsafe use of trip()"), std::string::npos)
      << read.error().text();
  EXPECT_EQ(g_calls, 0);
}

TEST(UntrustedOpen, RefusalsLeaveTheFolderAsItWas) {
  struct Case {
    const char* name;
    std::function<void(const TempDir&)> make;  // makes "store.db" in the folder
    int code;                                  // the primary code of the failure
  };
  auto wal = [](const TempDir& d) {
    // A clean close removes the -wal file but keeps the mode in the header.
    make_store(d / "store.db", "PRAGMA journal_mode=WAL; CREATE TABLE t (a);");
  };
  const std::vector<Case> cases = {
      {"missing", [](const TempDir&) {}, SQLITE_CANTOPEN},
      {"symbolic link",
       [](const TempDir& d) {
         make_store(d / "real.db", "CREATE TABLE t (a);");
         std::filesystem::create_symlink(d / "real.db", d / "store.db");
       },
       SQLITE_CANTOPEN},
      {"write-ahead-log mode", wal, SQLITE_CANTOPEN},
      {"write-ahead-log mode with its log",
       [&](const TempDir& d) {
         wal(d);
         // The empty log is part of the listing taken before the open, so the refusal must not
         // delete it either.
         test::write_file(d / "store.db-wal", "");
       },
       SQLITE_CANTOPEN},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.make(dir);
    const auto before = names_in(dir.path());
    auto conn = Connection::open_untrusted(dir / "store.db");
    // SQLite opens lazily: a refusal may only show at the first read.
    StoreError error = StoreError::other("opened");
    // Either the open or the first read may refuse. If neither does, the error still says
    // "opened", which is then what the failure prints.
    if (!conn) {
      error = conn.error();
    } else if (auto r = conn->query_text("SELECT count(*) FROM sqlite_master"); !r) {
      error = r.error();
    }
    EXPECT_EQ(error.primary_code(), c.code) << error.text();
    // Closes whatever was opened before the folder is listed again.
    conn = Connection::open_in_memory();
    EXPECT_EQ(names_in(dir.path()), before);
  }
}

}  // namespace
}  // namespace nolvi::sqlstore
