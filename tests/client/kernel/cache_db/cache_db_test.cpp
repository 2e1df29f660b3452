/*
 * Checks the on-disk cache store against real SQLite files in temporary folders: its schema and
 * upgrades, which faults make it start again with a new file, which leave the file alone, and how
 * errors and vault ids are judged. The upgrade and fault tests build an older, damaged or locked
 * file, open it through open_at or hand a made-up fault to settle_fault, then read back rows,
 * bytes and log lines. Setup connections are closed before a file's bytes are taken as a baseline,
 * since SQLite may keep recent commits in the log beside it.
 */
#include "client/kernel/cache_db/store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sqlstore/companions.hpp"

#include "client/base/log_capture.hpp"
#include "client/kernel/cache_db/search_rank.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/sqlite_failure.hpp"
#include "client/kernel/temp_dir.hpp"
#include "client/support/sql_rows.hpp"

namespace nolvi::kernel::cache_db {
namespace {

using sqlstore::Connection;
using sqlstore::StoreError;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// These texts tell three outcomes apart: the file replaced, kept after a fault that a rebuild
// would not cure, or kept because the disk is full. The tests look log lines up by them, so a
// reworded message in the store has to be changed here too.
constexpr std::string_view kRecreating = "cache DB corrupt or unmigratable; recreating";
constexpr std::string_view kUnusable =
    "cache DB unusable and NOT rebuildable-class; leaving it in place";
constexpr std::string_view kOutOfSpace = "cache DB out of space; leaving it untouched";

// The whole schema of a fresh store as sqlite_master lists it.
constexpr std::string_view kPinnedSchema =
    R"(index|blocks_heading|blocks|CREATE INDEX blocks_heading ON blocks (page_id, seq, depth, heading_level, block_type)
WHERE heading_level IS NOT NULL
index|blocks_outline|blocks|CREATE INDEX blocks_outline ON blocks (page_id, depth, seq, heading_level, block_type)
WHERE block_type IN ('bullet', 'ordered', 'task') OR heading_level IS NOT NULL
index|blocks_page_seq|blocks|CREATE UNIQUE INDEX blocks_page_seq ON blocks (page_id, seq)
index|blocks_task|blocks|CREATE INDEX blocks_task ON blocks (page_id, seq, block_type, task_state, depth, content,
  anchor_id, task_scheduled, task_due, task_done, task_cancelled, task_rule, task_estimate_min)
WHERE block_type = 'task'
index|links_kind_target|links|CREATE INDEX links_kind_target ON links (kind, target, page_id)
index|links_source|links|CREATE INDEX links_source ON links (source_block_id)
index|links_target|links|CREATE INDEX links_target ON links (target)
index|sqlite_autoindex_audio_position_1|audio_position|
index|sqlite_autoindex_capture_witness_1|capture_witness|
index|sqlite_autoindex_pages_1|pages|
index|sqlite_autoindex_refinery_schema_history_1|refinery_schema_history|
index|sqlite_autoindex_transcript_job_1|transcript_job|
index|sqlite_autoindex_view_state_1|view_state|
table|audio_position|audio_position|CREATE TABLE audio_position (
  path TEXT NOT NULL PRIMARY KEY,
  position_ms INTEGER NOT NULL
)
table|blocks|blocks|CREATE TABLE blocks (
  id INTEGER PRIMARY KEY,
  page_id INTEGER NOT NULL REFERENCES pages(id),
  seq INTEGER NOT NULL,
  depth INTEGER NOT NULL,
  block_type TEXT NOT NULL,
  content TEXT NOT NULL,
  anchor_id TEXT,
  task_state TEXT,
  heading_level INTEGER,
  task_scheduled TEXT,
  task_due TEXT,
  task_done TEXT,
  task_cancelled TEXT,
  task_rule TEXT,
  task_estimate_min INTEGER
)
table|blocks_fts|blocks_fts|CREATE VIRTUAL TABLE blocks_fts USING fts5(
  content,
  content='blocks',
  content_rowid='id',
  tokenize='unicode61 remove_diacritics 2'
)
table|blocks_fts_config|blocks_fts_config|CREATE TABLE 'blocks_fts_config'(k PRIMARY KEY, v) WITHOUT ROWID
table|blocks_fts_data|blocks_fts_data|CREATE TABLE 'blocks_fts_data'(id INTEGER PRIMARY KEY, block BLOB)
table|blocks_fts_docsize|blocks_fts_docsize|CREATE TABLE 'blocks_fts_docsize'(id INTEGER PRIMARY KEY, sz BLOB)
table|blocks_fts_idx|blocks_fts_idx|CREATE TABLE 'blocks_fts_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID
table|capture_witness|capture_witness|CREATE TABLE capture_witness (
  id TEXT NOT NULL PRIMARY KEY,
  filed_ms INTEGER NOT NULL,
  day TEXT NOT NULL
)
table|links|links|CREATE TABLE links (
  source_block_id INTEGER NOT NULL REFERENCES blocks(id),
  target TEXT NOT NULL,
  kind TEXT NOT NULL,
  display TEXT,
  anchor TEXT
, page_id INTEGER)
table|pages|pages|CREATE TABLE pages (
  id INTEGER PRIMARY KEY,
  rel_path TEXT NOT NULL UNIQUE,
  title TEXT NOT NULL,
  content_hash TEXT NOT NULL
)
table|refinery_schema_history|refinery_schema_history|CREATE TABLE refinery_schema_history (version int4 PRIMARY KEY, name VARCHAR(255), applied_on VARCHAR(255), checksum VARCHAR(255))
table|term_docs|term_docs|CREATE TABLE term_docs (
  term TEXT NOT NULL PRIMARY KEY,
  docs INTEGER NOT NULL
) WITHOUT ROWID
table|term_runs|term_runs|CREATE TABLE term_runs (
  term TEXT NOT NULL,
  freq INTEGER NOT NULL,
  length INTEGER NOT NULL,
  block_id INTEGER NOT NULL,
  rest BLOB NOT NULL,
  PRIMARY KEY (term, freq, length, block_id)
) WITHOUT ROWID
table|term_runs_unfilled|term_runs_unfilled|CREATE TABLE term_runs_unfilled (
  id INTEGER PRIMARY KEY CHECK (id = 0)
)
table|transcript_job|transcript_job|CREATE TABLE transcript_job (
  path TEXT NOT NULL PRIMARY KEY,
  phase TEXT NOT NULL CHECK (phase IN ('pending', 'running', 'failed', 'unavailable', 'no_speech', 'awaiting_commit')),
  reason TEXT,
  progress INTEGER,
  guard_off INTEGER NOT NULL DEFAULT 0,
  captured_here INTEGER NOT NULL
)
table|vault_witness|vault_witness|CREATE TABLE vault_witness (
  id INTEGER PRIMARY KEY CHECK (id = 1),
  dev TEXT NOT NULL,
  ino TEXT NOT NULL,
  sync_vault_id TEXT,
  recorded_ms INTEGER NOT NULL
)
table|view_state|view_state|CREATE TABLE view_state (
  path TEXT NOT NULL,
  block_key TEXT NOT NULL,
  PRIMARY KEY (path, block_key)
)
)";

// Gives one line per row with the columns joined by a bar. A null column reads NULL, so the text
// 'NULL' would look the same.
std::string rows(Connection& conn, const std::string& sql) { return test::sql_rows(conn, sql); }

// For opens that must succeed. A test that expects a failure calls open_at itself and looks at the
// error.
Connection open_ok(const std::filesystem::path& path,
                   const sqlstore::StoreSpec& spec = store_spec()) {
  auto conn = open_at(path, spec);
  EXPECT_TRUE(conn.has_value()) << conn.error().message();
  return std::move(*conn);
}

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  // The mask drops the file type and keeps the permission bits: a regular file with st_mode
  // 0100600 gives 0600.
  return st.st_mode & 07777;
}

TEST(CacheSchema, MigrationChecksumsArePinned) {
  // A changed text changes its checksum and makes every existing store
  // look foreign: ship a new version instead.
  ASSERT_EQ(migrations().size(), 14u);
  const std::pair<const char*, std::uint64_t> pinned[] = {
      {"V1__cache", 12031160701115842611ULL},
      {"V2__audio_position", 13784938636319902579ULL},
      {"V3__transcript_job", 12332346897462635985ULL},
      {"V4__transcript_job_reason_spec", 7822883128361966073ULL},
      {"V5__link_and_task_indexes", 7226502976127752623ULL},
      {"V6__outline_index", 4007383228445868556ULL},
      {"V7__link_page", 7376873791147774070ULL},
      {"V8__outline_levels", 12529026875740065079ULL},
      {"V9__link_graph_index", 10964074822243017991ULL},
      {"V10__outline_types", 3857835290817996684ULL},
      {"V11__block_terms", 3477245974273457326ULL},
      {"V12__task_rows_index", 10216997168101395660ULL},
      {"V13__outline_headings", 5421582300187015189ULL},
      {"V14__term_runs", 17626905205439000872ULL},
  };
  for (std::size_t i = 0; i < 14; ++i) {
    EXPECT_EQ(migrations()[i].full_name(), pinned[i].first);
    EXPECT_EQ(migrations()[i].checksum(), pinned[i].second) << pinned[i].first;
  }
}

TEST(CacheStore, AFreshPathGetsExactlyTheSchemaAndReopeningWritesNothing) {
  TempDir dir;
  // Neither data nor v1 exists yet, so the open has to create both folders as well as the file.
  const auto path = dir / "data/v1/cache.db";
  {
    Connection conn = open_ok(path);
    // Sorting by type and name makes the text independent of the order of creation. SQLite stores
    // no statement for the indexes it makes itself, and ifnull turns that into the empty last
    // column. The odd ", page_id INTEGER)" in links is how SQLite records a column added to an
    // existing table.
    EXPECT_EQ(rows(conn,
                   "SELECT type, name, tbl_name, ifnull(sql, '') FROM sqlite_master "
                   "ORDER BY type, name"),
              kPinnedSchema);
    auto st = *conn.prepare(
        "SELECT version, name, applied_on, checksum FROM refinery_schema_history ORDER BY version");
    const char* names[] = {"cache",
                           "audio_position",
                           "transcript_job",
                           "transcript_job_reason_spec",
                           "link_and_task_indexes",
                           "outline_index",
                           "link_page",
                           "outline_levels",
                           "link_graph_index",
                           "outline_types",
                           "block_terms",
                           "task_rows_index",
                           "outline_headings",
                           "term_runs"};
    for (int v = 1; v <= 14; ++v) {
      ASSERT_TRUE(*st.step());
      EXPECT_EQ(st.column_int64(0), v);
      EXPECT_EQ(st.column_text(1), names[v - 1]);
      EXPECT_TRUE(sqlstore::is_rfc3339(*st.column_text(2))) << *st.column_text(2);
      // The checksum is compared as decimal text. It is an unsigned 64-bit number, and one such as
      // 17626905205439000872 is beyond SQLite's largest integer, 9223372036854775807.
      EXPECT_EQ(st.column_text(3), std::to_string(migrations()[v - 1].checksum()));
    }
    // No fifteenth row: the history holds the shipped versions and nothing else.
    EXPECT_FALSE(*st.step());
    // SQLite keeps this setting per connection and not in the file, so the open has to switch it
    // on again each time.
    EXPECT_EQ(*conn.query_text("PRAGMA foreign_keys"), "1");
    // The store holds nothing the vault's files don't: a log, and commits
    // that don't wait for the device.
    EXPECT_EQ(*conn.query_text("PRAGMA journal_mode"), "wal");
    // 1 is NORMAL. In WAL mode a commit then appends to the log without a sync, so a power cut may
    // lose the latest commits but does not damage the file.
    EXPECT_EQ(*conn.query_text("PRAGMA synchronous"), "1");
    // Looked at while conn is open, because SQLite normally deletes both files when the last
    // connection closes.
    EXPECT_EQ(mode_of(dir / "data/v1/cache.db-wal"), 0600u);
    EXPECT_EQ(mode_of(dir / "data/v1/cache.db-shm"), 0600u);
  }
  EXPECT_EQ(mode_of(dir / "data/v1"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);

  // The first connection is closed by now, so its log has been merged and these bytes are the
  // complete store.
  const std::string before = read_file(path);
  Connection again = open_ok(path);
  // Counts the rows this connection inserted, updated or deleted. Zero means that the reopening
  // did not run a migration again or rewrite its history row.
  EXPECT_EQ(again.total_changes(), 0);
  EXPECT_EQ(read_file(path), before);
}

TEST(CacheStore, LinksWrittenBeforeTheirPageWasKeptTakeItOnUpgrade) {
  TempDir dir;
  const auto path = dir / "v1/cache.db";
  // SQLite creates a missing file but not a missing folder, and this test bypasses open_at, which
  // would make it.
  std::filesystem::create_directories(path.parent_path());
  {
    auto conn = Connection::open(path, sqlstore::OpenMode::Create);
    ASSERT_TRUE(conn.has_value());
    // Stops at V6, just before V7__link_page, so links still has no page_id column when the rows
    // go in.
    std::vector<sqlstore::Migration> first_six(migrations().begin(), migrations().begin() + 6);
    ASSERT_TRUE(sqlstore::migrate(*conn, first_six, [] {
                  return std::chrono::system_clock::now();
                }).has_value());
    // Block 12 does not exist, so its link breaks the reference to blocks. The insert passes
    // because enforcement of foreign keys is off on this plain connection, unlike on one from
    // open_at.
    ASSERT_TRUE(conn->exec("INSERT INTO pages VALUES (3, 'a.md', 'A', 'h'), (9, 'b.md', 'B', 'h');"
                           "INSERT INTO blocks (id, page_id, seq, depth, block_type, content) "
                           "VALUES (10, 3, 0, 0, 'bullet', 'x'), (11, 9, 0, 0, 'bullet', 'y');"
                           "INSERT INTO links (source_block_id, target, kind) VALUES "
                           "(10, 'b', 'wikilink'), (11, 'a', 'wikilink'), (11, 't', 'tag'),"
                           "(12, 'gone', 'wikilink')")
                    .has_value());
  }
  // A link whose block is gone (never written so by the indexer) keeps no
  // page, and the graph leaves it out as it did.
  Connection conn = open_ok(path);
  // Each link takes the page of its source block: block 10 lies on page 3 and block 11 on page 9,
  // so both links of block 11 get 9.
  EXPECT_EQ(rows(conn, "SELECT source_block_id, target, page_id FROM links ORDER BY rowid"),
            "10|b|3\n11|a|9\n11|t|9\n12|gone|NULL\n");
}

// A store written before the term tables, or before their runs, gets
// them filled from its full-text index: each block's distinct tokens with
// their counts and the block's token count, and each token's blocks. The
// mark that asks for the fill is gone with it.
TEST(CacheStore, TermTablesOfAStoreWrittenBeforeAreFilledOnUpgrade) {
  // Ten migrations stop before V11__block_terms, so the store has no term tables at all. Thirteen
  // stop before V14__term_runs, so it has the earlier form without the runs. Both must end with
  // the same rows.
  for (const std::size_t from : {10u, 13u}) {
    SCOPED_TRACE(from);
    TempDir dir;
    const auto path = dir / "v1/cache.db";
    std::filesystem::create_directories(path.parent_path());
    {
      auto conn = Connection::open(path, sqlstore::OpenMode::Create);
      ASSERT_TRUE(conn.has_value());
      std::vector<sqlstore::Migration> before(migrations().begin(),
                                              migrations().begin() + static_cast<long>(from));
      ASSERT_TRUE(sqlstore::migrate(*conn, before, [] {
                    return std::chrono::system_clock::now();
                  }).has_value());
      // blocks_fts takes its text from blocks but is not updated by inserts there, so the last
      // statement indexes the rows by hand. Without it the upgrade would find an empty index to
      // fill from.
      ASSERT_TRUE(
          conn->exec("INSERT INTO pages VALUES (3, 'a.md', 'A', 'h');"
                     "INSERT INTO blocks (id, page_id, seq, depth, block_type, content) "
                     "VALUES (10, 3, 0, 0, 'bullet', 'alpha beta Alpha'), "
                     "(11, 3, 1, 0, 'bullet', 'Crème, x'), (12, 3, 2, 0, 'bullet', '--');"
                     "INSERT INTO blocks_fts (rowid, content) SELECT id, content FROM blocks")
              .has_value());
    }
    Connection conn = open_ok(path);
    auto stored = read_term_rows(conn);
    ASSERT_TRUE(stored.has_value()) << stored.error().message();
    // The numbers are count in the block, tokens in the block, block id. Block 10 has three
    // tokens, and alpha counts twice because case is folded; in block 11 the accent is dropped and
    // the comma is no token. Block 12 holds punctuation alone and gives no row.
    EXPECT_EQ(*stored,
              (std::vector<TermRow>{
                  {"alpha", 2, 3, 10}, {"beta", 1, 3, 10}, {"creme", 1, 2, 11}, {"x", 1, 2, 11}}));
    // docs counts blocks and not occurrences, so alpha stands at 1 although it appears twice in
    // block 10.
    EXPECT_EQ(rows(conn, "SELECT * FROM term_docs ORDER BY term"),
              "alpha|1\nbeta|1\ncreme|1\nx|1\n");
    EXPECT_EQ(rows(conn, "SELECT count(*) FROM term_runs_unfilled"), "0\n");
  }
}

TEST(CacheStore, VersionThreeReachesFourWithOldReasonsCleared) {
  TempDir dir;
  const auto path = dir / "v1/cache.db";
  std::filesystem::create_directories(path.parent_path());
  {
    auto conn = Connection::open(path, sqlstore::OpenMode::Create);
    ASSERT_TRUE(conn.has_value());
    std::vector<sqlstore::Migration> first_three(migrations().begin(), migrations().begin() + 3);
    ASSERT_TRUE(sqlstore::migrate(*conn, first_three, [] {
                  return std::chrono::system_clock::now();
                }).has_value());
    // The values follow the column order path, phase, reason, progress, guard_off, captured_here.
    // The five phases show which rows the fourth migration touches and which it must pass over.
    ASSERT_TRUE(conn->exec("INSERT INTO transcript_job VALUES "
                           "('a.ogg', 'failed', 'The engine failed', NULL, 1, 1),"
                           "('b.ogg', 'unavailable', 'No model', 7, 0, 0),"
                           "('c.ogg', 'pending', 'waiting', 5, 0, 1),"
                           "('d.ogg', 'running', 'busy', 50, 1, 0),"
                           "('e.ogg', 'no_speech', NULL, NULL, 0, 1)")
                    .has_value());
  }
  Connection conn = open_ok(path);
  // The reason is cleared for failed and unavailable and kept for pending and running. The other
  // columns survive either way: b.ogg loses 'No model' but keeps its progress of 7.
  EXPECT_EQ(rows(conn, "SELECT * FROM transcript_job ORDER BY path"),
            "a.ogg|failed|NULL|NULL|1|1\n"
            "b.ogg|unavailable|NULL|7|0|0\n"
            "c.ogg|pending|waiting|5|0|1\n"
            "d.ogg|running|busy|50|1|0\n"
            "e.ogg|no_speech|NULL|NULL|0|1\n");
  EXPECT_EQ(rows(conn, "SELECT max(version) FROM refinery_schema_history"), "14\n");
}

TEST(CacheStore, ConstraintsHold) {
  TempDir dir;
  Connection conn = open_ok(dir / "v1/cache.db");
  // The rows the cases collide with: page 1, its block at seq 0 and the witness row. The second
  // block at seq 0 and the deletion of page 1 would both succeed without them.
  ASSERT_TRUE(conn.exec("INSERT INTO pages (id, rel_path, title, content_hash) "
                        "VALUES (1, 'a.md', 'a', '0000000000000000');"
                        "INSERT INTO blocks (id, page_id, seq, depth, block_type, content) "
                        "VALUES (1, 1, 0, 0, 'paragraph', 'x');"
                        "INSERT INTO vault_witness VALUES (1, '00', '00', NULL, 0);")
                  .has_value());
  struct Case {
    const char* what;
    const char* sql;
    // An extended SQLite code. The primary code is 19 for each of these refusals; the higher bits
    // name the kind of constraint, so 275 is a CHECK and 2067 a UNIQUE.
    int code;
  };
  const Case cases[] = {
      {"a second witness row", "INSERT INTO vault_witness VALUES (2, '00', '00', NULL, 0)",
       SQLITE_CONSTRAINT_CHECK},
      {"a phase outside the six",
       "INSERT INTO transcript_job (path, phase, captured_here) VALUES ('x', 'done', 1)",
       SQLITE_CONSTRAINT_CHECK},
      {"two blocks at one position",
       "INSERT INTO blocks (page_id, seq, depth, block_type, content) "
       "VALUES (1, 0, 0, 'paragraph', 'y')",
       SQLITE_CONSTRAINT_UNIQUE},
      {"a page with blocks deleted", "DELETE FROM pages WHERE id = 1",
       SQLITE_CONSTRAINT_FOREIGNKEY},
      {"a block of no page",
       "INSERT INTO blocks (page_id, seq, depth, block_type, content) "
       "VALUES (9, 0, 0, 'paragraph', 'y')",
       SQLITE_CONSTRAINT_FOREIGNKEY},
  };
  // A refused statement changes nothing, so the cases can share one connection and do not depend
  // on their order.
  for (const auto& c : cases) {
    auto r = conn.exec(c.sql);
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().sqlite_code(), c.code) << c.what << ": " << r.error().text();
  }
}

TEST(CacheStore, DiacriticsMatchTheirPlainForms) {
  TempDir dir;
  Connection conn = open_ok(dir / "v1/cache.db");
  ASSERT_TRUE(conn.exec("INSERT INTO pages VALUES (1, 'a.md', 'a', '0');"
                        "INSERT INTO blocks (id, page_id, seq, depth, block_type, content) VALUES "
                        "(1, 1, 0, 0, 'paragraph', 'un café noir'),"
                        "(2, 1, 1, 0, 'paragraph', 'a cafe au lait');"
                        "INSERT INTO blocks_fts (rowid, content) SELECT id, content FROM blocks;")
                  .has_value());
  // The tokenizer drops accents from the stored text and from the search word alike, so both
  // spellings find both blocks. The rows are put into the index by hand above, as inserting into
  // blocks does not do it.
  EXPECT_EQ(rows(conn, "SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH 'cafe' ORDER BY rowid"),
            "1\n2\n");
  EXPECT_EQ(rows(conn, "SELECT rowid FROM blocks_fts WHERE blocks_fts MATCH 'café' ORDER BY rowid"),
            "1\n2\n");
}

// A store at the last version with one row in it, to tell it from a fresh
// one.
void make_marked_store(const std::filesystem::path& path) {
  // The connection closes on return, which merges the log into the main file. Callers rely on that
  // when they damage the file or keep its bytes for comparison.
  Connection conn = open_ok(path);
  ASSERT_TRUE(conn.exec("INSERT INTO audio_position VALUES ('marker.ogg', 1)").has_value());
}

void edit_store(const std::filesystem::path& path, const char* sql) {
  // Opens the file directly, without migrating or checking it, so a test can write a history that
  // open_at would reject. A failed ASSERT here leaves this helper but not the test that called it.
  auto conn = Connection::open(path, sqlstore::OpenMode::Existing);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(conn->exec(sql).has_value()) << sql;
}

TEST(CacheStoreFaults, RebuildableDamageGivesAFreshStore) {
  struct Case {
    const char* what;
    // Turns the marked store at the path into the damaged one.
    std::function<void(const std::filesystem::path&)> damage;
  };
  auto sql = [](const char* s) {
    // Copies the pointer and not the text, so s must outlive the returned function; the string
    // literals passed below do.
    return [s](const std::filesystem::path& p) { edit_store(p, s); };
  };
  auto random_bytes = [](const std::filesystem::path& p) {
    std::string junk;
    // A fixed pattern, so a failure can be repeated. The first byte is 13, since (0 * 7919 + 13) %
    // 251 is 13, while a SQLite file starts with the letter S; the file is therefore not taken for
    // a database.
    for (int i = 0; i < 4096; ++i) junk.push_back(static_cast<char>((i * 7919 + 13) % 251));
    write_file(p, junk);
  };
  const Case cases[] = {
      {"random bytes", random_bytes},
      {"checksum with letters",
       sql("UPDATE refinery_schema_history SET checksum = '12ab' WHERE version = 2")},
      {"applied_on not a time",
       sql("UPDATE refinery_schema_history SET applied_on = 'yesterday' WHERE version = 3")},
      {"a NULL name", sql("UPDATE refinery_schema_history SET name = NULL WHERE version = 1")},
      {"version 1 with another checksum",
       sql("UPDATE refinery_schema_history SET checksum = '1' WHERE version = 1")},
      {"a version this program does not ship", sql("INSERT INTO refinery_schema_history VALUES "
                                                   "(15, 'future', '2030-01-01T00:00:00Z', '15')")},
      {"random bytes with a leftover journal and log",
       [&](const std::filesystem::path& p) {
         random_bytes(p);
         for (const auto& companion : sqlstore::companion_paths(p)) {
           // Leftovers with a known content, so the checks below can tell an old file that stayed
           // from a new one under the same name.
           write_file(companion, std::string(512, '\x5a'));
         }
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "v1/cache.db";
    make_marked_store(path);
    c.damage(path);
    // Starts after the store is made and damaged, so the count of one below belongs to this open.
    log::CaptureLog capture;
    Connection conn = open_ok(path);
    auto lines = capture.with_message(kRecreating);
    // Exactly one line: the store was rebuilt, and the rebuilt one was accepted without a second
    // round.
    ASSERT_EQ(lines.size(), 1u) << c.what;
    EXPECT_EQ(lines[0].level, log::Level::Warn);
    // The log names the store by a value that starts with path# in place of the plain path.
    EXPECT_TRUE(lines[0].field("path")->starts_with("path#")) << c.what;
    // The marker row is gone, which proves a new file and not a repaired old one.
    EXPECT_EQ(rows(conn, "SELECT count(*) FROM audio_position"), "0\n") << c.what;
    EXPECT_EQ(rows(conn, "SELECT group_concat(version) FROM refinery_schema_history"),
              "1,2,3,4,5,6,7,8,9,10,11,12,13,14\n")
        << c.what;
    EXPECT_FALSE(std::filesystem::exists(dir / "v1/cache.db-journal")) << c.what;
    // The fresh store keeps a log of its own, never the old one.
    EXPECT_NE(read_file(dir / "v1/cache.db-wal"), std::string(512, '\x5a')) << c.what;
    EXPECT_NE(read_file(dir / "v1/cache.db-shm"), std::string(512, '\x5a')) << c.what;
    // The replacement has to be private to its owner too, like a store made at a fresh path.
    EXPECT_EQ(mode_of(path), 0600u) << c.what;
  }
}

TEST(CacheStoreFaults, ALockHeldPastTheTimeoutLeavesTheStoreInPlace) {
  TempDir dir;
  const auto path = dir / "v1/cache.db";
  make_marked_store(path);
  const std::string before = read_file(path);
  auto holder = Connection::open(path, sqlstore::OpenMode::Existing);
  ASSERT_TRUE(holder.has_value());
  // A writer beside a WAL store holds up nobody's open; one that keeps the
  // whole file to itself does.
  ASSERT_TRUE(holder->exec("PRAGMA locking_mode=EXCLUSIVE").has_value());
  ASSERT_TRUE(holder->exec("BEGIN EXCLUSIVE").has_value());

  log::CaptureLog capture;
  // The short timeout keeps the test quick: the holder does not let go, so the open waits it out
  // and then fails.
  auto r = open_at(path, store_spec(std::chrono::milliseconds(100)));
  ASSERT_FALSE(r.has_value());
  // The SQLite cause travels inside the io error. The cast gives null if something else is in
  // there, and the check after it stops the test before the code is read.
  const auto* failure = dynamic_cast<const SqliteFailure*>(r.error().io_error()->inner());
  ASSERT_NE(failure, nullptr) << r.error().debug();
  EXPECT_EQ(failure->primary_code(), SQLITE_BUSY);
  ASSERT_EQ(capture.with_message(kUnusable).size(), 1u);
  EXPECT_TRUE(capture.with_message(kRecreating).empty());
  ASSERT_TRUE(holder->exec("ROLLBACK").has_value());
  EXPECT_EQ(read_file(path), before);
}

// Migrations that fail for a passing reason: the store must survive them.
TEST(CacheStoreFaults, TransientMigrationFailuresNeverDeleteTheStore) {
  struct Case {
    const char* what;
    const char* sql;
    int primary;
  };
  // Both scripts bring about their own failure. query_only makes the CREATE fail as read-only.
  // max_page_count cannot go below the present size, so it freezes the file at that size, and a
  // million random bytes, some 244 pages of 4096, cannot fit.
  const Case cases[] = {
      {"read-only", "PRAGMA query_only = 1; CREATE TABLE extra (a);", SQLITE_READONLY},
      {"disk full",
       "PRAGMA max_page_count = 1; CREATE TABLE extra (a); "
       "INSERT INTO extra VALUES (randomblob(1000000));",
       SQLITE_FULL},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const auto path = dir / "v1/cache.db";
    make_marked_store(path);
    const std::string before = read_file(path);
    sqlstore::StoreSpec spec = store_spec();
    // Version 15 follows the fourteen already applied, so it is the one migration this open has to
    // run, and the failure comes from it.
    spec.migrations.push_back(*sqlstore::Migration::parse("V15__extra", c.sql));

    log::CaptureLog capture;
    auto r = open_at(path, spec);
    ASSERT_FALSE(r.has_value()) << c.what;
    const auto* failure = dynamic_cast<const SqliteFailure*>(r.error().io_error()->inner());
    ASSERT_NE(failure, nullptr) << c.what;
    EXPECT_EQ(failure->primary_code(), c.primary) << c.what << ": " << failure->message();
    EXPECT_EQ(capture.with_message(kUnusable).size(), 1u) << c.what;
    // Equal bytes show that the failed migration left no trace in the main file and that the store
    // was not replaced.
    EXPECT_EQ(read_file(path), before) << c.what;
  }
}

TEST(CacheStoreFaults, AFullDiskIsNeverRebuilt) {
  TempDir dir;
  const auto path = dir / "v1/cache.db";
  make_marked_store(path);
  const std::string before = read_file(path);
  log::CaptureLog capture;
  // The fault is handed over directly, so no disk has to fill up. The next test passes the same
  // true with a corruption error and gets a new store, so the kind of error decides here.
  auto r = settle_fault(path, sqlstore::StoreFault{true, StoreError::sqlite(SQLITE_FULL, "full")});
  ASSERT_FALSE(r.has_value());
  // The cause must still be recognisable after the conversion, so that callers can react to a full
  // disk.
  EXPECT_TRUE(exhaustion::is_disk_full(r.error()));
  auto lines = capture.with_message(kOutOfSpace);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, log::Level::Error);
  EXPECT_EQ(read_file(path), before);
}

TEST(CacheStoreFaults, TheDeletedStoresJournalAndLogGoWithIt) {
  TempDir dir;
  const auto path = dir / "v1/cache.db";
  make_marked_store(path);
  // The marked store is closed and has no companions left, so these are planted as the remains of
  // an old file.
  for (const auto& companion : sqlstore::companion_paths(path)) {
    write_file(companion, "left by the old file");
  }
  auto r = settle_fault(path, sqlstore::StoreFault{true, sqlstore::corrupt_store_error("bad")});
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Success alone does not promise a store: the result holds an optional, which is checked before
  // it is used below.
  ASSERT_TRUE(r->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "v1/cache.db-journal"));
  // The new store is open and has a log under the same name, so the content is compared and not
  // the existence.
  EXPECT_NE(read_file(dir / "v1/cache.db-wal"), "left by the old file");
  EXPECT_NE(read_file(dir / "v1/cache.db-shm"), "left by the old file");
  EXPECT_EQ(rows(**r, "SELECT count(*) FROM audio_position"), "0\n");
}

// Set aside with uncheckpointed commits in its log, a store keeps them: the
// log moves with it, and the store at the old name starts empty.
TEST(CacheStoreFaults, AStoreSetAsideTakesItsLog) {
  TempDir dir;
  const auto path = dir / "v1/cache.db";
  Connection writer = open_ok(path);
  // Switches off the automatic merge, so the row stays in the log. writer also stays open to the
  // end, because closing it would merge the log as well.
  ASSERT_TRUE(writer.exec("PRAGMA wal_autocheckpoint=0").has_value());
  ASSERT_TRUE(writer.exec("INSERT INTO audio_position VALUES ('logged.ogg', 7)").has_value());
  ASSERT_GT(std::filesystem::file_size(dir / "v1/cache.db-wal"), 0u);
  // A copy of the store as it stands, the log unmerged, as a crash leaves it.
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::filesystem::copy_file(path.string() + suffix, dir / (std::string("copy.db") + suffix));
  }
  auto moved = quarantine_file("cache.db", dir / "copy.db", "corrupt");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  for (const char* suffix : {"", "-wal", "-shm"}) {
    EXPECT_FALSE(std::filesystem::exists(dir / (std::string("copy.db") + suffix))) << suffix;
  }
  auto aside = Connection::open(*moved, sqlstore::OpenMode::Existing);
  ASSERT_TRUE(aside.has_value());
  // SQLite finds a log by the name of its database plus -wal, so the row appears only if the log
  // was moved under the matching new name.
  EXPECT_EQ(rows(*aside, "SELECT path, position_ms FROM audio_position"), "logged.ogg|7\n");
}

TEST(CacheStoreOpen, ExistingOnlyCreatesNothing) {
  TempDir dir;
  auto r = open_existing_store(dir / "v1/cache.db");
  ASSERT_TRUE(r.has_value());
  // A missing store is a success with nothing in it and not an error, so callers must look at both
  // layers.
  EXPECT_FALSE(r->has_value());
  auto in_dir = open_store_in_existing_dir(dir / "v1/cache.db");
  ASSERT_TRUE(in_dir.has_value());
  EXPECT_FALSE(in_dir->has_value());
  // Not even the folder v1 was made, by either of the two calls.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(CacheQuarantine, TheFileAndItsJournalMoveAsideUnderTheCurrentSecond) {
  TempDir dir;
  write_file(dir / "history.db", "old store");
  write_file(dir / "history.db-journal", "old journal");
  write_file(dir / "history.db-wal", "old log");
  auto secs = [] {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  };
  // The stamp has whole seconds and the clock may tick during the move, so it is checked against a
  // range and not for equality.
  const auto before = secs();
  log::CaptureLog capture;
  auto moved = quarantine_file("history.db", dir / "history.db", "corrupt");
  const auto after = secs();
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  const std::string name = moved->filename().string();
  ASSERT_TRUE(name.starts_with("history.db.corrupt-")) << name;
  // Reads what follows the prefix as a number: history.db.corrupt-1700000000 gives 1700000000. The
  // ASSERT above makes sure the prefix is there to be cut off.
  const auto stamp = std::stoll(name.substr(std::string("history.db.corrupt-").size()));
  EXPECT_GE(stamp, before);
  EXPECT_LE(stamp, after);
  EXPECT_EQ(read_file(*moved), "old store");
  EXPECT_EQ(read_file(dir / (name + "-journal")), "old journal");
  EXPECT_EQ(read_file(dir / (name + "-wal")), "old log");
  // There was no -shm file to move. Its absence does not fail the call, and none is made up under
  // the new name.
  EXPECT_FALSE(std::filesystem::exists(dir / (name + "-shm")));
  EXPECT_FALSE(std::filesystem::exists(dir / "history.db"));
  EXPECT_FALSE(std::filesystem::exists(dir / "history.db-journal"));
  EXPECT_FALSE(std::filesystem::exists(dir / "history.db-wal"));
  auto lines = capture.with_message("store file quarantined");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].field("from")->starts_with("path#"));
  EXPECT_TRUE(lines[0].field("to")->starts_with("path#"));

  // A store that is not there fails with the file system's error.
  auto missing = quarantine_file("history.db", dir / "history.db", "corrupt");
  ASSERT_FALSE(missing.has_value());
  // The system's error number survives the wrapping, so a caller can tell a missing file from
  // other failures.
  EXPECT_EQ(missing.error().io_error()->raw_os_error(), ENOENT);
}

CommandError from_sqlite(int code) { return to_command_error(StoreError::sqlite(code, "m")); }

TEST(CacheErrors, ClassifiersLookThroughTheIoError) {
  struct Case {
    const char* what;
    CommandError error;
    bool corruption;
    bool disk_full;
  };
  // Codes 11 and 26 count as corruption; SQLITE_FULL, ENOSPC and EDQUOT count as a full disk; no
  // case is both. The extended code 267 is 11 plus 256, so it is judged by its low byte. Busy,
  // locked and can't-open are neither, as they say nothing about damage.
  const Case cases[] = {
      {"corrupt 11", from_sqlite(SQLITE_CORRUPT), true, false},
      {"corrupt, extended", from_sqlite(SQLITE_CORRUPT_VTAB), true, false},
      {"not a database 26", from_sqlite(SQLITE_NOTADB), true, false},
      {"full 13", from_sqlite(SQLITE_FULL), false, true},
      {"busy 5", from_sqlite(SQLITE_BUSY), false, false},
      {"locked 6", from_sqlite(SQLITE_LOCKED), false, false},
      {"can't open 14", from_sqlite(SQLITE_CANTOPEN), false, false},
      {"error 1", from_sqlite(SQLITE_ERROR), false, false},
      {"migration on corruption",
       to_command_error(StoreError::migration("migration failed", SQLITE_CORRUPT)), true, false},
      {"ENOSPC", to_command_error(StoreError::os(ENOSPC, "x")), false, true},
      {"EDQUOT", to_command_error(StoreError::os(EDQUOT, "x")), false, true},
      {"no SQLite cause", CommandError::io(IoError(IoErrorKind::Other, "plain")), false, false},
      {"marked damage", StoreDamage::mark(from_sqlite(SQLITE_CORRUPT)), true, false},
      {"not the io case", CommandError::vault("x"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_corruption(c.error), c.corruption) << c.what;
    EXPECT_EQ(exhaustion::is_disk_full(c.error), c.disk_full) << c.what;
  }
  CommandError unreadable = to_command_error(StoreError::unreadable_history("cache.db"));
  EXPECT_TRUE(is_ledger_unreadable(unreadable));
  // Two wrappers lie around the cause here, the damage mark and the trace, and the classifier has
  // to look through both.
  EXPECT_TRUE(is_ledger_unreadable(CommandError::traced("t", StoreDamage::mark(unreadable))));
  // An unreadable history is a class of its own; plain corruption does not count as one.
  EXPECT_FALSE(is_ledger_unreadable(from_sqlite(SQLITE_CORRUPT)));
  EXPECT_EQ(unreadable.message(), "io error: cache.db's recorded migration history cannot be read");
  EXPECT_EQ(from_sqlite(SQLITE_BUSY).message(), "io error: m");
}

TEST(VaultStoreDir, TheIdIsOneSafeFolderName) {
  struct Case {
    std::string id;
    bool ok;
  };
  // The name is judged by the rules of Windows as well: con is a device there, and a trailing dot
  // or space is dropped. The explicit length 3 keeps the zero byte in the string; without it the
  // id would be just "a". inbox is refused in either case, but inbox2 is another name and passes.
  const Case cases[] = {
      {"v1", true},     {"My Vault", true}, {"", false},      {".", false},
      {"..", false},    {"a/b", false},     {"a\\b", false},  {std::string("a\0b", 3), false},
      {"con", false},   {"x.", false},      {"x ", false},    {"a:b", false},
      {"inbox", false}, {"Inbox", false},   {"inbox2", true},
  };
  for (const auto& c : cases) {
    auto dir = vault_store_dir("/data", c.id);
    EXPECT_EQ(dir.has_value(), c.ok) << c.id;
    if (dir) {
      EXPECT_EQ(*dir, std::filesystem::path("/data") / c.id);
      EXPECT_EQ(*cache_db_path("/data", c.id), std::filesystem::path("/data") / c.id / "cache.db");
    } else {
      EXPECT_EQ(dir.error(), CommandError::vault("unknown vault: " + c.id));
      // The path of the database depends on the same check and hands its error on unchanged.
      EXPECT_EQ(cache_db_path("/data", c.id).error(), dir.error());
    }
  }
}

TEST(RequireKnownVault, TheFolderOrTheConfigurationVouches) {
  TempDir dir;
  std::filesystem::create_directories(dir / "present");
  write_file(dir / "a-file", "x");
  std::vector<std::string> asked;
  auto configured = [&](std::string_view id) -> Result<bool> {
    asked.emplace_back(id);
    // Stands for a configuration that cannot be read, which is different from one that answers no.
    if (id == "broken") return std::unexpected(CommandError::config("config lock poisoned"));
    return id == "listed";
  };
  EXPECT_TRUE(require_known_vault(dir / "present", "present", configured).has_value());
  // The existing folder was enough: the configuration was not asked. This must be checked before
  // the next call, which adds an id to the list.
  EXPECT_TRUE(asked.empty());
  EXPECT_TRUE(require_known_vault(dir / "listed", "listed", configured).has_value());
  EXPECT_EQ(require_known_vault(dir / "other", "other", configured).error(),
            CommandError::vault("unknown vault: other"));
  // The path exists but is a file, so it does not vouch for the vault, and the configuration does
  // not list it either.
  EXPECT_EQ(require_known_vault(dir / "a-file", "a-file", configured).error(),
            CommandError::vault("unknown vault: a-file"));
  // The configuration's own error comes through and is not turned into an unknown vault, since
  // nobody could say whether the vault is known.
  EXPECT_EQ(require_known_vault(dir / "broken", "broken", configured).error(),
            CommandError::config("config lock poisoned"));
}

}  // namespace
}  // namespace nolvi::kernel::cache_db
