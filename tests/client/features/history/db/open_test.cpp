/*
 * Tests how a history store is created, migrated, constrained and, when it can't be used, either
 * set aside or refused. The migration tests compare the schema and ledger of a new store with
 * those of a store upgraded from the first version. The schema tests try single statements inside
 * savepoints, so that no case affects the next. The policy tests prepare a faulty file, pass the
 * result of open_file to apply_open_policy, and then check the log, the returned connection and
 * the bytes left in the folder.
 */
#include "client/features/history/db/open.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::features::history::db {
namespace {

using sqlstore::Connection;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// The rows of a query, each row's columns joined by "|", rows by "\n".
std::string rows(Connection& conn, std::string_view sql) {
  // The statement's text form is used for every column, so expected values are written as strings
  // even for numbers, and SQL NULL appears as the word NULL.
  auto st = conn.prepare(sql);
  EXPECT_TRUE(st) << st.error().text();
  std::string out;
  while (true) {
    auto more = st->step();
    EXPECT_TRUE(more) << more.error().text();
    // Ends at the last row and also on a failed step, which has already been reported above;
    // without that the loop would never finish.
    if (!more || !*more) break;
    if (!out.empty()) out += "\n";
    for (int c = 0; c < sqlite3_column_count(st->handle()); ++c) {
      if (c > 0) out += "|";
      out += st->column_text(c).value_or("NULL");
    }
  }
  return out;
}

// Goes through the full open path, so it serves both to create a store and to bring an older file
// up to the current schema.
Connection fresh(const std::filesystem::path& path, const OpenOptions& opts = {}) {
  auto conn = create_and_open(path, opts);
  EXPECT_TRUE(conn) << conn.error().text();
  return std::move(*conn);
}

// The inode shows whether a path still leads to the same file or to a new one put in its place,
// which the path alone can't tell.
ino_t inode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_ino;
}

// Every other file in the folder than `keep`.
std::vector<std::string> others(const std::filesystem::path& dir, std::string_view keep) {
  // Lists whatever else is in the folder, so an empty result rules out set-aside copies as well as
  // journal files left behind.
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename() != keep) out.push_back(e.path().filename().string());
  }
  return out;
}

TEST(HistoryMigrations, ChecksumsArePinned) {
  const auto& list = history_migrations();
  // The ledger in each store records these checksums, and a store whose recorded checksum differs
  // is refused, as the "changed checksum" case below shows. Editing a migration text would thus
  // lock out existing stores; schema changes belong in a new migration.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].full_name(), "V1__history");
  EXPECT_EQ(list[1].full_name(), "V2__history_plane");
  EXPECT_EQ(list[2].full_name(), "V3__history_content_deltas");
  // A changed text changes these; a shipped text never changes.
  EXPECT_EQ(list[0].checksum(), 12546835518670632817u);
  EXPECT_EQ(list[1].checksum(), 14563267424585794935u);
  EXPECT_EQ(list[2].checksum(), 1422862734215377575u);
}

TEST(HistoryOpen, FreshStoreHasTheCurrentSchemaAndLedger) {
  TempDir dir;
  Connection conn = fresh(dir.path() / "history.db");
  // SQLite reports incremental auto-vacuum as 2.
  EXPECT_EQ(rows(conn, "PRAGMA auto_vacuum"), "2");
  // SQLite keeps this setting per connection, not in the file, so every open has to turn it on for
  // the references to be enforced.
  EXPECT_EQ(rows(conn, "PRAGMA foreign_keys"), "1");
  // Indexes that SQLite makes for its own constraints are left out. Because the rows are sorted by
  // rowid, the expected text fixes the order of the entries as well as their names.
  EXPECT_EQ(rows(conn,
                 "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_autoindex%' "
                 "ORDER BY rowid"),
            "table|refinery_schema_history\n"
            "table|history_pages\n"
            "index|history_pages_by_live_path\n"
            "table|history_aliases\n"
            "table|history_bindings\n"
            "table|history_content\n"
            "table|history_records\n"
            "index|history_records_by_page\n"
            "index|history_records_by_content\n"
            "table|history_cursor\n"
            "table|history_part_sessions\n"
            "table|history_relay_deletes\n"
            "table|history_skipped\n"
            "table|history_paused\n"
            "index|history_content_by_base\n"
            "index|history_pages_by_retired_path\n"
            "index|history_records_by_checkpoint\n"
            "index|history_records_by_shared\n"
            "index|history_records_by_actor");
  const auto& list = history_migrations();
  // The ledger splits a full name such as V2__history_plane into the version 2 and the name
  // history_plane.
  EXPECT_EQ(rows(conn, "SELECT version, name, checksum FROM refinery_schema_history ORDER BY 1"),
            "1|history|" + std::to_string(list[0].checksum()) + "\n2|history_plane|" +
                std::to_string(list[1].checksum()) + "\n3|history_content_deltas|" +
                std::to_string(list[2].checksum()));
}

// A file made by a build that shipped only V1, holding a page, content and
// a revision.
void write_v1_store(const std::filesystem::path& path) {
  auto conn = Connection::open(path, sqlstore::OpenMode::Create);
  ASSERT_TRUE(conn);
  // Has to come before the first table is created; on a database that already has tables, SQLite
  // would need a full VACUUM to switch auto-vacuum on.
  ASSERT_TRUE(conn->exec("PRAGMA auto_vacuum = INCREMENTAL"));
  // Running only the first migration leaves a ledger at version 1, so the later open has the
  // remaining ones to apply.
  std::vector<sqlstore::Migration> v1 = {history_migrations()[0]};
  ASSERT_TRUE(sqlstore::migrate(*conn, v1, [] { return std::chrono::system_clock::now(); }));
  // The 200000-byte blob spreads over many pages. Once the upgrade drops it, those pages would sit
  // on the free list, which gives the vacuum check something to detect.
  ASSERT_TRUE(
      conn->exec("INSERT INTO history_pages (id, path) VALUES (x'00', 'a.md');"
                 "INSERT INTO history_content VALUES (x'01', zeroblob(200000), 1);"
                 "INSERT INTO history_revisions (page, seq, minted_at_ms, kind, actors, content) "
                 "VALUES (x'00', 1, 5, 'save', x'00', x'01');"));
}

TEST(HistoryOpen, V1StoreOpensEmptyAtTheCurrentSchemaInTheSameFileAndIsVacuumed) {
  TempDir dir;
  const auto path = dir.path() / "history.db";
  write_v1_store(path);
  // Taken before the upgrade, so the comparison after it proves that the file was changed in place
  // and not replaced.
  const ino_t before = inode_of(path);
  Connection conn = fresh(path);
  EXPECT_EQ(inode_of(path), before);
  EXPECT_EQ(rows(conn, "SELECT MAX(version) FROM refinery_schema_history"), "3");
  // The table from V1 is gone, and the counts below show that pages and content are empty too: the
  // upgrade keeps the file but none of its rows.
  EXPECT_EQ(rows(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'history_revisions'"), "0");
  EXPECT_EQ(rows(conn,
                 "SELECT (SELECT COUNT(*) FROM history_pages) + "
                 "(SELECT COUNT(*) FROM history_content)"),
            "0");
  // No free pages remain, so the space of the dropped blob was given back and not just marked for
  // reuse.
  EXPECT_EQ(rows(conn, "PRAGMA freelist_count"), "0");
  EXPECT_TRUE(others(dir.path(), "history.db").empty());
}

// Statements that each violate (or keep) one rule of the schema.
TEST(HistorySchema, ChecksAndForeignKeys) {
  TempDir dir;
  Connection conn = fresh(dir.path() / "history.db");
  // The parent rows for the cases: records refer to page x'01' and content x'c1', while x'02' and
  // x'c2' don't exist and serve to break the references.
  ASSERT_TRUE(
      conn.exec("INSERT INTO history_pages (id, path) VALUES (x'01', 'a.md');"
                "INSERT INTO history_content (hash, bytes, utf8) VALUES (x'c1', x'41', 1);"));
  // A valid revision; each case below changes it.
  const std::string cols =
      "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
      "nonce, path, revision_kind, actors, provenance, content, content_state, at_ms, "
      "checkpoint_id, label, blob, blob_len, blob_sha, blob_nonce, blob_missing) VALUES ";
  struct Case {
    std::string_view what;
    std::string values;
    bool ok;
  };
  // The values follow the column list above, 23 in all. Many cases find their place by matching
  // runs of this text, so a changed value or order here can break them.
  const std::string good =
      "(x'00', x'0000000000000001', 1, 'revision', x'01', 10, 1, 2, NULL, 'a.md', 'save', x'00', "
      "'observed', x'c1', 'present', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0)";
  // Replaces the first match of a piece of the good row. The piece must occur in it, since
  // std::string::replace throws when find returns npos. The new text must also keep the number of
  // values, or the insert fails for a reason other than the rule being tested. For example, "1, 2,
  // NULL" to "1, 0, NULL" turns shared from 2 into 0 and leaves the nonce empty.
  auto with = [&](std::string_view from, std::string_view to) {
    std::string v = good;
    v.replace(v.find(from), from.size(), to);
    return v;
  };
  // Most cases break one rule, and the accepted ones show that the neighbouring refusals aren't
  // too broad. The nonce is one example: shared 0 requires it, while shared 2 forbids it.
  const std::vector<Case> cases = {
      {"valid revision", good, true},
      {"revision without path", with("'a.md'", "NULL"), false},
      {"revision without revision_kind", with("'save'", "NULL"), false},
      {"revision without actors", with("x'00', 'observed'", "NULL, 'observed'"), false},
      {"revision without provenance", with("'observed'", "NULL"), false},
      {"revision without content_state", with("x'c1', 'present'", "NULL, NULL"), false},
      {"revision with a label",
       with("NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0",
            "NULL, NULL, 'x', NULL, NULL, NULL, NULL, 0"),
       false},
      {"actor not 8 bytes", with("x'0000000000000001'", "x'01'"), false},
      {"pending without nonce", with("1, 2, NULL", "1, 0, NULL"), false},
      {"pending with nonce", with("1, 2, NULL", "1, 0, x'aa'"), true},
      {"local with nonce", with("1, 2, NULL", "1, 2, x'aa'"), false},
      {"present without content", with("x'c1', 'present'", "NULL, 'present'"), false},
      {"owed with a blob column missing",
       with("x'c1', 'present', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0",
            "NULL, 'owed', NULL, NULL, NULL, x'b1', 5, NULL, x'aa', 0"),
       false},
      {"owed with every blob column",
       with("x'c1', 'present', NULL, NULL, NULL, NULL, NULL, NULL, NULL, 0",
            "NULL, 'owed', NULL, NULL, NULL, x'b1', 5, x'5a', x'aa', 1"),
       true},
      {"blob_missing on present content", with(", 0)", ", 1)"), false},
      {"unknown page", with("'revision', x'01'", "'revision', x'02'"), false},
      {"unknown content", with("x'c1', 'present'", "x'c2', 'present'"), false},
      {"checkpoint without checkpoint_id",
       with("'revision', x'01', 10, 1, 2, NULL, 'a.md', 'save', x'00', 'observed', x'c1', "
            "'present', NULL",
            "'checkpoint', x'01', 10, 1, 2, NULL, NULL, NULL, NULL, NULL, x'c1', 'present', 7"),
       false},
      {"checkpoint without at_ms",
       with("'revision', x'01', 10, 1, 2, NULL, 'a.md', 'save', x'00', 'observed', x'c1', "
            "'present', NULL, NULL",
            "'checkpoint', x'01', 10, 1, 2, NULL, NULL, NULL, NULL, NULL, x'c1', 'present', NULL, "
            "x'0c'"),
       false},
      {"valid checkpoint",
       with("'revision', x'01', 10, 1, 2, NULL, 'a.md', 'save', x'00', 'observed', x'c1', "
            "'present', NULL, NULL",
            "'checkpoint', x'01', 10, 1, 2, NULL, NULL, NULL, NULL, NULL, x'c1', 'present', 7, "
            "x'0c'"),
       true},
  };
  for (const Case& c : cases) {
    // Each case is undone even when it is accepted, so several can use the same plane, actor and
    // seq. ROLLBACK TO leaves the savepoint itself open, which is why RELEASE follows.
    ASSERT_TRUE(conn.exec("SAVEPOINT one"));
    auto r = conn.exec(cols + c.values);
    // References are judged here as well, so a broken one has to fail in the statement itself and
    // not at a later commit.
    EXPECT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : ": " + r.error().text());
    ASSERT_TRUE(conn.exec("ROLLBACK TO one; RELEASE one"));
  }

  struct PageCase {
    std::string_view what;
    std::string sql;
    bool ok;
  };
  const std::vector<PageCase> pages = {
      {"second live page at a path", "INSERT INTO history_pages (id, path) VALUES (x'02', 'a.md')",
       false},
      {"two retired pages at one name",
       "INSERT INTO history_pages (id, retired_path, retired_at_ms) VALUES (x'02', 'b.md', 1), "
       "(x'03', 'b.md', 2)",
       true},
      {"live and retired at once",
       "INSERT INTO history_pages (id, path, retired_path, retired_at_ms) VALUES (x'02', 'c.md', "
       "'c.md', 1)",
       false},
      {"retired path without its time",
       "INSERT INTO history_pages (id, retired_path) VALUES (x'02', 'd.md')", false},
      {"mark without provenance",
       "INSERT INTO history_pages (id, mark_content) VALUES (x'02', x'aa')", false},
      {"content still referenced", "DELETE FROM history_content", false},
      {"page still referenced", "DELETE FROM history_pages", false},
  };
  // Inserted outside the savepoints so that it stays for all page cases: it is the record that
  // makes deleting the content or the page fail.
  ASSERT_TRUE(conn.exec(cols + good));
  for (const PageCase& c : pages) {
    ASSERT_TRUE(conn.exec("SAVEPOINT one"));
    auto r = conn.exec(c.sql);
    EXPECT_EQ(r.has_value(), c.ok) << c.what << (r ? "" : ": " + r.error().text());
    ASSERT_TRUE(conn.exec("ROLLBACK TO one; RELEASE one"));
  }
}

TEST(HistorySchema, ActorsSortUnsignedAndShownAtFollowsTheKind) {
  TempDir dir;
  Connection conn = fresh(dir.path() / "history.db");
  ASSERT_TRUE(conn.exec(
      "INSERT INTO history_pages (id, path) VALUES (x'01', 'a.md');"
      "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, own, shared, "
      "path, revision_kind, actors, provenance, content_state) VALUES "
      "(x'00', x'8000000000000000', 1, 'revision', x'01', 10, 1, 2, 'a.md', 'save', x'00', "
      "'observed', 'none'),"
      "(x'00', x'0000000000000002', 1, 'revision', x'01', 20, 1, 2, 'a.md', 'save', x'00', "
      "'observed', 'none');"
      "INSERT INTO history_records (plane, actor, seq, kind, page, minted_at_ms, at_ms, own, "
      "shared, checkpoint_id, content_state) VALUES "
      "(x'00', x'0000000000000001', 1, 'checkpoint', x'01', 30, 5, 1, 2, x'0c', 'none');"));
  // As signed integers 8000000000000000 would be negative and come first; as blobs it comes last.
  // Neither insert gives shown_at_ms, so the schema derives it: the checkpoint shows its at_ms of
  // 5 and not the 30 it was minted at, while the revisions show their minted times, 20 and 10.
  EXPECT_EQ(rows(conn, "SELECT hex(actor), shown_at_ms FROM history_records ORDER BY actor"),
            "0000000000000001|5\n0000000000000002|20\n8000000000000000|10");
}

// ---- The open policy ----

std::string random_bytes(std::size_t n) {
  // The fixed seed yields the same bytes on every run, so a failure can be repeated.
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen());
  return out;
}

// A store whose table pages are overwritten past the header: the schema
// still reads, the quick check does not pass.
void damage_pages(const std::filesystem::path& path) {
  {
    // The inner block closes the connection before the file is read and rewritten as plain bytes.
    auto conn = Connection::open(path, sqlstore::OpenMode::Create);
    ASSERT_TRUE(conn);
    ASSERT_TRUE(
        conn->exec("CREATE TABLE t (a TEXT); WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL "
                   "SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO t SELECT "
                   "printf('%0100d', i) FROM n;"));
  }
  std::string bytes = read_file(path);
  // Two thousand rows of 100 characters fill far more than six pages of 4096 bytes; this makes
  // sure the range overwritten below lies inside the file.
  ASSERT_GT(bytes.size(), 4096u * 6);
  // Covers offsets 12296 to 20479: the fourth page after its first 8 bytes and the whole fifth.
  // The first page, with the database header and the schema, stays intact.
  for (std::size_t i = 4096 * 3 + 8; i < 4096 * 5; ++i) bytes[i] = '\x5a';
  write_file(path, bytes);
}

void set_ledger(const std::filesystem::path& path, std::string_view sql) {
  {
    // The store is migrated fully before the statement alters its ledger, and the connection
    // closes with the block, before the test takes its copy of the file.
    Connection conn = fresh(path);
    ASSERT_TRUE(conn.exec(sql)) << sql;
  }
}

// SetAside means the old bytes end up under another name and a new store opens at the path.
// Refused means an error is returned and the file stays as it was.
enum class Outcome { SetAside, Refused };

TEST(HistoryOpen, PolicyOnFixtureFiles) {
  struct Case {
    std::string_view what;
    std::function<void(const std::filesystem::path&)> make;
    Outcome outcome;
    std::string_view message;
  };
  // The two checksum cases end differently. '12ab' isn't a number, so the ledger can't be read and
  // the store is set aside; '1' is readable but doesn't match the migration, so the store is
  // refused and its data kept. Version 4, above the newest known 3, is refused as well.
  const std::vector<Case> cases = {
      {"random bytes", [](const auto& p) { write_file(p, random_bytes(8192)); }, Outcome::SetAside,
       kCorrupt},
      {"failed quick check", damage_pages, Outcome::SetAside, kCorrupt},
      {"ledger checksum with letters",
       [](const auto& p) {
         set_ledger(p, "UPDATE refinery_schema_history SET checksum = '12ab' WHERE version = 1");
       },
       Outcome::SetAside, kLedgerUnreadable},
      {"ledger from a newer build",
       [](const auto& p) {
         set_ledger(p,
                    "INSERT INTO refinery_schema_history SELECT 4, 'later', applied_on, checksum "
                    "FROM refinery_schema_history WHERE version = 3");
       },
       Outcome::Refused, kUnusable},
      {"changed checksum",
       [](const auto& p) {
         set_ledger(p, "UPDATE refinery_schema_history SET checksum = '1' WHERE version = 2");
       },
       Outcome::Refused, kUnusable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    const auto path = dir.path() / "history.db";
    c.make(path);
    // Taken after the fault is in place and before anything opens the file, so it is the reference
    // for both outcomes.
    const std::string before = read_file(path);
    log::CaptureLog log;
    // Succeeds even for random bytes, because SQLite doesn't read the file when it opens it. The
    // fault surfaces in open_file, whose result the policy then judges.
    auto conn = Connection::open(path, sqlstore::OpenMode::Existing);
    ASSERT_TRUE(conn);
    const OpenOptions opts = default_open_options();
    auto r = apply_open_policy(path, open_file(std::move(*conn), opts), opts);

    auto events = log.with_message(c.message);
    // One event per failure, and its level depends on the outcome: an error when the store is
    // refused, a warning when the program can go on with a new one.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level,
              c.outcome == Outcome::Refused ? log::Level::Error : log::Level::Warn);
    ASSERT_EQ(events[0].fields.size(), 2u);
    EXPECT_EQ(events[0].fields[0].first, "path");
    // The logged value must carry this prefix, so writing the plain file path to the log would
    // fail here.
    EXPECT_TRUE(events[0].fields[0].second.starts_with("path#"));
    EXPECT_EQ(events[0].fields[1].first, "error");

    if (c.outcome == Outcome::Refused) {
      EXPECT_FALSE(r);
      EXPECT_EQ(read_file(path), before);
      EXPECT_TRUE(others(dir.path(), "history.db").empty());
      continue;
    }
    ASSERT_TRUE(r) << r.error().text();
    // The returned connection already works on the replacement, which has been migrated to version
    // 3.
    EXPECT_EQ(rows(*r, "SELECT MAX(version) FROM refinery_schema_history"), "3");
    auto aside = others(dir.path(), "history.db");
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_TRUE(aside[0].starts_with("history.db.corrupt-")) << aside[0];
    // The set-aside file holds exactly the faulty bytes, so whatever could still be recovered from
    // them is kept.
    EXPECT_EQ(read_file(dir.path() / aside[0]), before);
  }
}

TEST(HistoryOpen, BusyFileIsRefusedUntouched) {
  TempDir dir;
  const auto path = dir.path() / "history.db";
  { fresh(path); }
  const std::string before = read_file(path);
  auto holder = Connection::open(path, sqlstore::OpenMode::Existing);
  ASSERT_TRUE(holder);
  // Holds the lock from another connection until the ROLLBACK below, so the open under test can't
  // get at the file.
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE"));

  log::CaptureLog log;
  OpenOptions opts = default_open_options();
  // Keeps the wait for the lock short, since it is never released during this open.
  opts.busy_timeout = std::chrono::milliseconds(50);
  auto conn = Connection::open(path, sqlstore::OpenMode::Existing);
  ASSERT_TRUE(conn);
  auto r = apply_open_policy(path, open_file(std::move(*conn), opts), opts);
  ASSERT_FALSE(r);
  // A lock says nothing about damage, so the caller gets the busy error back and the store is not
  // set aside.
  EXPECT_EQ(r.error().primary_code(), SQLITE_BUSY);
  EXPECT_EQ(log.with_message(kUnusable).size(), 1u);
  // Nothing was written in this transaction, so rolling it back changes no bytes, and the
  // comparison shows only what the refused open did.
  ASSERT_TRUE(holder->exec("ROLLBACK"));
  EXPECT_EQ(read_file(path), before);
  EXPECT_TRUE(others(dir.path(), "history.db").empty());
}

TEST(HistoryOpen, CorruptionOnAFullDiskLeavesTheFile) {
  TempDir dir;
  const auto path = dir.path() / "history.db";
  write_file(path, "x");
  log::CaptureLog log;
  // The failure is built by hand, so the file never has to be a real database. Its kind is
  // Corrupt, which otherwise leads to setting aside, but the SQLITE_FULL inside takes precedence:
  // the policy returns an error, logs the lack of space and leaves the file in place.
  auto r =
      apply_open_policy(path,
                        std::unexpected(OpenFailure{
                            OpenFailure::Kind::Corrupt,
                            sqlstore::StoreError::sqlite(SQLITE_FULL, "database or disk is full")}),
                        default_open_options());
  ASSERT_FALSE(r);
  EXPECT_EQ(log.with_message(kOutOfSpace).size(), 1u);
  EXPECT_EQ(read_file(path), "x");
}

}  // namespace
}  // namespace nolvi::features::history::db
