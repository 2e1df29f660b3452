#include "sqlstore/store.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "support.hpp"

namespace nolvi::sqlstore {
namespace {

using test::read_file;
using test::RecordingEnv;
using test::TempDir;
using test::write_file;

// The text is the same for all codes, so a difference between two rows of the table below can come
// only from the code.
StoreError sqlite(int code) { return StoreError::sqlite(code, "sqlite says"); }

TEST(Classifiers, OverConstructedErrors) {
  // The last two columns are separate because the same error can be judged differently by stage.
  // SQLITE_ERROR while opening is no ground to rebuild the file, but the same code from a failed
  // migration is.
  struct Case {
    const char* what;
    StoreError error;
    bool corruption;
    bool disk_full;
    bool open_rebuildable;
    bool migration_rebuildable;
  };
  // Extended codes stand beside their primary ones to show that both are classified alike. A full
  // disk shows up in two forms: SQLITE_FULL and ENOSPC both count as disk full, yet after a failed
  // migration only the ENOSPC row is rebuildable.
  const Case cases[] = {
      {"corrupt 11", sqlite(SQLITE_CORRUPT), true, false, true, true},
      {"corrupt, extended", sqlite(SQLITE_CORRUPT_INDEX), true, false, true, true},
      {"not a database 26", sqlite(SQLITE_NOTADB), true, false, true, true},
      {"full 13", sqlite(SQLITE_FULL), false, true, false, false},
      {"busy 5", sqlite(SQLITE_BUSY), false, false, false, false},
      {"busy, extended", sqlite(SQLITE_BUSY_SNAPSHOT), false, false, false, false},
      {"locked 6", sqlite(SQLITE_LOCKED), false, false, false, false},
      {"can't open 14", sqlite(SQLITE_CANTOPEN), false, false, false, false},
      {"error 1", sqlite(SQLITE_ERROR), false, false, false, true},
      {"i/o error", sqlite(SQLITE_IOERR), false, false, false, false},
      {"i/o error, extended", sqlite(SQLITE_IOERR_WRITE), false, false, false, false},
      {"read-only", sqlite(SQLITE_READONLY), false, false, false, false},
      {"permission", sqlite(SQLITE_PERM), false, false, false, false},
      {"out of memory", sqlite(SQLITE_NOMEM), false, false, false, false},
      {"constraint", sqlite(SQLITE_CONSTRAINT), false, false, false, true},
      {"ENOSPC", StoreError::os(ENOSPC, "writing"), false, true, false, true},
      {"EDQUOT", StoreError::os(EDQUOT, "writing"), false, true, false, true},
      {"EIO without SQLite", StoreError::os(EIO, "writing"), false, false, false, true},
      {"divergent version, no SQLite cause", StoreError::migration("diverges"), false, false, false,
       true},
      {"migration failed on corruption", StoreError::migration("failed", SQLITE_CORRUPT), true,
       false, true, true},
      {"migration failed on a full disk", StoreError::migration("failed", SQLITE_FULL), false, true,
       false, false},
      {"unreadable history", StoreError::unreadable_history("cache.db"), false, false, false, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_corruption(c.error), c.corruption) << c.what;
    EXPECT_EQ(is_disk_full(c.error), c.disk_full) << c.what;
    EXPECT_EQ(classify_open_error(c.error).rebuildable, c.open_rebuildable) << c.what;
    EXPECT_EQ(classify_migration_failure(c.error).rebuildable, c.migration_rebuildable) << c.what;
    // The verdict must carry the error it was given unchanged, so that a caller can still report
    // the cause.
    EXPECT_EQ(classify_open_error(c.error).error, c.error) << c.what;
  }
}

TEST(JournalMode, OnlyDeleteInAnyCasePasses) {
  EXPECT_TRUE(check_journal_mode("delete").has_value());
  EXPECT_TRUE(check_journal_mode("DELETE").has_value());
  auto wal = check_journal_mode("wal");
  ASSERT_FALSE(wal.has_value());
  EXPECT_EQ(wal.error().primary_code(), SQLITE_ERROR);
  EXPECT_EQ(wal.error().text(), "journal_mode is wal, not the DELETE this store requires");
  EXPECT_FALSE(check_journal_mode("deleted").has_value());

  // An in-memory database answers "memory" whatever is asked of it.
  auto conn = Connection::open_in_memory();
  // This gives a real connection whose journal mode cannot become DELETE, so the refusal comes
  // from the mode SQLite answers with and not from a string made up by the test.
  auto memory = apply_store_pragmas(*conn);
  ASSERT_FALSE(memory.has_value());
  EXPECT_EQ(memory.error().text(), "journal_mode is memory, not the DELETE this store requires");
  // A wrong journal mode says nothing about the data, so it must not lead to the file being
  // rebuilt.
  EXPECT_FALSE(classify_open_error(memory.error()).rebuildable);
}

TEST(Pragmas, AFileConnectionGetsTheStoreSettings) {
  TempDir dir;
  auto conn = Connection::open(dir / "s.db", OpenMode::Create);
  ASSERT_TRUE(conn.has_value());
  ASSERT_TRUE(apply_store_pragmas(*conn, {"PRAGMA user_version=7"}).has_value());
  EXPECT_EQ(*conn->query_text("PRAGMA journal_mode"), "delete");
  // SQLite answers with numbers here: 2 is FULL, and 1 in the next two checks means on.
  EXPECT_EQ(*conn->query_text("PRAGMA synchronous"), "2");
  EXPECT_EQ(*conn->query_text("PRAGMA secure_delete"), "1");
  EXPECT_EQ(*conn->query_text("PRAGMA foreign_keys"), "1");
  EXPECT_EQ(*conn->query_text("PRAGMA user_version"), "7");
}

TEST(OwnerOnly, RefusalsOfTheModeAreToleratedOthersReturned) {
  struct Case {
    int err;
    bool tolerated;
  };
  for (const Case& c : {Case{EPERM, true}, Case{EACCES, true}, Case{EROFS, true},
                        Case{ENOTSUP, true}, Case{EIO, false}, Case{ENOENT, false}}) {
    RecordingEnv rec;
    // The outcome of the mode change is handed in as a ready-made error, so each errno can be
    // tried without a filesystem that really refuses. The path serves only for the log line, where
    // its last part, v1, is expected.
    auto r = set_owner_only_mode("/data/v1", "dir", std::unexpected(StoreError::os(c.err, "chmod")),
                                 rec.env);
    EXPECT_EQ(r.has_value(), c.tolerated) << c.err;
    auto lines = rec.with("the filesystem refuses the store's owner-only mode; continuing anyway");
    // A tolerated refusal leaves exactly one warning; an error that is returned leaves none, since
    // the caller receives it. The assertion also guards lines[0] below.
    ASSERT_EQ(lines.size(), c.tolerated ? 1u : 0u) << c.err;
    if (c.tolerated) {
      EXPECT_EQ(lines[0].level, LogLevel::Warn);
      EXPECT_EQ(lines[0].field("step"), "dir");
      EXPECT_EQ(lines[0].field("filesystem"), "unclassified");
      EXPECT_EQ(lines[0].field("path"), "v1");
    }
  }
}

TEST(OwnerOnly, FoldersAre0700AndNewFiles0600) {
  TempDir dir;
  RecordingEnv rec;
  ASSERT_TRUE(prepare_store_dir(dir / "a/b", "dir", rec.env).has_value());
  struct stat st {};
  // Looks at the parent, which the call had to create on its way to a/b: folders made in passing
  // must be closed to others too. The mask 0777 drops the file type bits that st_mode also holds.
  ASSERT_EQ(::stat((dir / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // An existing folder is made owner-only too.
  std::filesystem::permissions(dir / "a/b", std::filesystem::perms(0755));
  ASSERT_TRUE(prepare_store_dir(dir / "a/b", "dir", rec.env).has_value());
  ASSERT_EQ(::stat((dir / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  write_file(dir / "a/b/s.db", "");
  // Sets a wider mode explicitly, so that the 0600 found below must come from after_create,
  // whatever the umask of the test run.
  std::filesystem::permissions(dir / "a/b/s.db", std::filesystem::perms(0644));
  ASSERT_TRUE(after_create(dir / "a/b/s.db", rec.env).has_value());
  ASSERT_EQ(::stat((dir / "a/b/s.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file that is not a folder in the way fails the folder step.
  write_file(dir / "plain", "x");
  EXPECT_FALSE(prepare_store_dir(dir / "plain", "dir", rec.env).has_value());
  EXPECT_TRUE(rec.lines.empty());
}

// A clock standing at one second, for quarantine names.
Env at_second(Env env, std::int64_t s) {
  // The second is captured by value because the clock is called long after this function has
  // returned.
  env.now = [s] { return std::chrono::system_clock::time_point(std::chrono::seconds(s)); };
  return env;
}

// The journal has to move along with its database. SQLite finds a rollback journal by name, so one
// left behind could be played back into the next store created at the same path.
TEST(Quarantine, NamesCountUpFromTheSecondAndTheJournalFollows) {
  TempDir dir;
  RecordingEnv rec;
  Env env = at_second(rec.env, 1'700'000'000);
  const auto store = dir / "history.db";

  write_file(store, "first");
  write_file(dir / "history.db-journal", "first journal");
  auto first = quarantine_file("history.db", store, "corrupt", env);
  ASSERT_TRUE(first.has_value()) << first.error().text();
  EXPECT_EQ(*first, dir / "history.db.corrupt-1700000000");
  EXPECT_EQ(read_file(*first), "first");
  EXPECT_EQ(read_file(dir / "history.db.corrupt-1700000000-journal"), "first journal");
  EXPECT_FALSE(std::filesystem::exists(store));
  EXPECT_FALSE(std::filesystem::exists(dir / "history.db-journal"));

  write_file(store, "second");
  // The clock has not moved, so the plain name for 1700000000 is taken and the suffix -2 comes
  // next. There is no journal this time, which must not fail the move.
  auto second = quarantine_file("history.db", store, "corrupt", env);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, dir / "history.db.corrupt-1700000000-2");
  EXPECT_EQ(read_file(*second), "second");
  EXPECT_EQ(read_file(*first), "first");

  auto lines = rec.with("store file quarantined");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].field("store"), "history.db");
  EXPECT_EQ(lines[1].field("why"), "corrupt");
  EXPECT_EQ(lines[1].field("from"), "history.db");
  EXPECT_EQ(lines[1].field("to"), "history.db.corrupt-1700000000-2");
}

TEST(Quarantine, AllNamesTakenLeavesTheFile) {
  TempDir dir;
  RecordingEnv rec;
  Env env = at_second(rec.env, 5);
  env.log_path = [](const std::filesystem::path&) { return std::string("path#0123"); };
  const auto store = dir / "sync.db";
  write_file(store, "keep");
  write_file(dir / "sync.db.corrupt-5", "");
  // The plain name and the suffixes 2 to 1000 make a thousand taken names; no suffix -1 is needed,
  // as the plain name counts as the first. The search must then give up and not overwrite an
  // earlier quarantined file.
  for (int i = 2; i <= 1000; ++i) write_file(dir / ("sync.db.corrupt-5-" + std::to_string(i)), "");
  auto r = quarantine_file("sync.db", store, "corrupt", env);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "no free quarantine name near path#0123");
  EXPECT_EQ(read_file(store), "keep");
  EXPECT_TRUE(rec.with("store file quarantined").empty());
}

TEST(Quarantine, AFailedMoveLeavesTheFileInPlace) {
  TempDir dir;
  RecordingEnv rec;
  int calls = 0;
  // The replaced move reports failure by returning an errno value and touches nothing on disk. The
  // count must stay at one: an I/O error is not a taken name, so trying the next name would be
  // wrong.
  rec.env.move_no_replace = [&](const std::filesystem::path&, const std::filesystem::path&) {
    ++calls;
    return EIO;
  };
  write_file(dir / "a.db", "keep");
  auto r = quarantine_file("a.db", dir / "a.db", "corrupt", rec.env);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().os_errno(), EIO);
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(read_file(dir / "a.db"), "keep");
}

// The three messages differ so that a test can tell from the log which branch ran. The single
// migration gives a new store exactly one row in its history table, and the short busy timeout
// keeps a locked file from stalling a test.
StoreSpec sample_spec(FaultPolicy::Action action) {
  StoreSpec spec;
  spec.file_name = "s.db";
  spec.migrations = {*Migration::parse("V1__t", "CREATE TABLE t (x INTEGER NOT NULL);")};
  spec.busy_timeout = std::chrono::milliseconds(50);
  spec.policy.action = action;
  spec.policy.unusable_message = "unusable";
  spec.policy.out_of_space_message = "out of space";
  spec.policy.recreating_message = "recreating";
  return spec;
}

TEST(SettleFault, QuarantinePolicySetsTheFileAsideAndStartsAfresh) {
  TempDir dir;
  RecordingEnv rec;
  Env env = at_second(rec.env, 77);
  write_file(dir / "s.db", "garbage garbage garbage");
  auto conn = open_or_create(dir / "s.db", sample_spec(FaultPolicy::Action::Quarantine), env);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_EQ(read_file(dir / "s.db.corrupt-77"), "garbage garbage garbage");
  // One history row shows that the connection belongs to a newly migrated store and not to the
  // garbage, which now lies under the name for second 77.
  EXPECT_EQ(*conn->query_text("SELECT count(*) FROM refinery_schema_history"), "1");
  EXPECT_EQ(rec.with("recreating").size(), 1u);
}

TEST(SettleFault, AFileAlreadyGoneIsReportedAndItsJournalRemoved) {
  for (auto action : {FaultPolicy::Action::Delete, FaultPolicy::Action::Quarantine}) {
    TempDir dir;
    RecordingEnv rec;
    // Only the journal exists here, as if the database had vanished between the fault and its
    // settling. The journal must still go, or it would meet the next file of that name.
    write_file(dir / "s.db-journal", "stale");
    auto r = settle_fault(dir / "s.db", StoreFault{true, sqlite(SQLITE_CORRUPT)},
                          sample_spec(action), rec.env);
    ASSERT_TRUE(r.has_value()) << r.error().text();
    // The result has two layers: the outer one says that settling succeeded, and the inner one is
    // empty as there was no file to act on. Both policies must agree on this.
    EXPECT_FALSE(r->has_value());
    EXPECT_FALSE(std::filesystem::exists(dir / "s.db"));
    EXPECT_FALSE(std::filesystem::exists(dir / "s.db-journal"));
  }
}

TEST(SettleFault, RefusePolicyLeavesEveryDamagedFileAsItIs) {
  // Garbage, a file whose ledger names a migration this program does not
  // ship, and one whose migration differs: each is given back untouched.
  TempDir dir;
  RecordingEnv rec;
  auto spec = sample_spec(FaultPolicy::Action::Refuse);
  write_file(dir / "garbage.db", "garbage garbage garbage");
  auto garbage = open_or_create(dir / "garbage.db", spec, rec.env);
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(read_file(dir / "garbage.db"), "garbage garbage garbage");

  {
    // The inner scope closes this connection before the file's bytes are read for comparison. The
    // Delete policy has no effect on the file here, because nothing is wrong with it yet.
    auto made = open_or_create(dir / "newer.db", sample_spec(FaultPolicy::Action::Delete), rec.env);
    ASSERT_TRUE(made.has_value());
    ASSERT_TRUE(made->exec("INSERT INTO refinery_schema_history VALUES "
                           "(9, 'later', '2024-01-01T00:00:00Z', '1')")
                    .has_value());
  }
  const std::string before = read_file(dir / "newer.db");
  auto newer = open_or_create(dir / "newer.db", spec, rec.env);
  ASSERT_FALSE(newer.has_value());
  // The history now lists version 9 while the spec holds only version 1, so the issue is a missing
  // version and not damage to the file.
  EXPECT_EQ(newer.error().migration_issue(), StoreError::MigrationIssue::MissingVersion);
  EXPECT_EQ(read_file(dir / "newer.db"), before);
  // One line comes from garbage.db and one from newer.db; no recreating line may appear, since
  // this policy never starts a new file.
  EXPECT_EQ(rec.with("unusable").size(), 2u);
  EXPECT_TRUE(rec.with("recreating").empty());
}

TEST(JournalMode, AStoreMayAskForWriteAheadLogging) {
  TempDir dir;
  RecordingEnv rec;
  auto spec = sample_spec(FaultPolicy::Action::Refuse);
  spec.journal_mode = "WAL";
  auto conn = open_or_create(dir / "s.db", spec, rec.env);
  ASSERT_TRUE(conn.has_value()) << conn.error().text();
  EXPECT_EQ(*conn->query_text("PRAGMA journal_mode"), "wal");
  // The answer "wal" is in lower case and the required mode in capitals, so the comparison has to
  // ignore case with a required mode other than the default too.
  EXPECT_TRUE(check_journal_mode("wal", "WAL").has_value());
  EXPECT_EQ(check_journal_mode("delete", "WAL").error().text(),
            "journal_mode is delete, not the WAL this store requires");
}

TEST(OpenExisting, NoFileGivesAbsentAndCreatesNothing) {
  TempDir dir;
  RecordingEnv rec;
  auto spec = sample_spec(FaultPolicy::Action::Delete);
  auto r = open_existing_store(dir / "s.db", spec, rec.env);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  // Here the folder itself is missing. That must read as an absent store and not as an error, and
  // the emptiness check below shows that the folder was not made either.
  auto in_missing_dir = open_in_existing_dir(dir / "nope/s.db", spec, rec.env);
  ASSERT_TRUE(in_missing_dir.has_value());
  EXPECT_FALSE(in_missing_dir->has_value());
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

  // The same function as above now finds its folder and so creates the store, which
  // open_existing_store can then open.
  auto created = open_in_existing_dir(dir / "s.db", spec, rec.env);
  ASSERT_TRUE(created.has_value());
  EXPECT_TRUE(created->has_value());
  auto existing = open_existing_store(dir / "s.db", spec, rec.env);
  ASSERT_TRUE(existing.has_value());
  EXPECT_TRUE(existing->has_value());
}

}  // namespace
}  // namespace nolvi::sqlstore
