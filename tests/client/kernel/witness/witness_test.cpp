/*
 * Checks how a vault folder's identity, a pair of device and inode numbers, is recorded in a cache
 * database, read back and compared with the folder found at the path now. Some tests run on
 * FakeStore, an in-memory store whose row and failure flag they set directly; others build real
 * SQLite files in a TempDir, so that opening, locking and side files count too. The rest turn a
 * verdict into the error a user reads, or go the whole way from a recorded folder to the verdict.
 */
#include "client/kernel/witness/witness.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "client/kernel/temp_dir.hpp"

namespace nolvi::kernel::witness {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;

// A cache database reduced to what the witness asks of it.
class FakeStore : public WitnessStore {
 public:
  // Answers the query on sqlite_master; false makes the database look as if the witness table was
  // never created.
  bool has_table = true;
  // What a query other than the table check gives; execute fills it, and tests set it by hand to
  // plant odd values.
  std::optional<Row> row;
  bool fail = false;
  std::vector<std::string> queries;
  std::vector<Param> written;

  Result<std::optional<Row>> query_row(std::string_view sql) override {
    queries.emplace_back(sql);
    // Checked before the SQL is looked at, so even the search for the table fails.
    if (fail)
      return std::unexpected(CommandError::io(IoError(IoErrorKind::Other, "disk I/O error")));
    // The two questions are told apart by their text: one that names sqlite_master asks whether
    // the table exists, and any other gets the row. A change to the witness queries has to keep
    // that name in the table check.
    if (sql.find("sqlite_master") != std::string_view::npos) {
      return has_table ? std::optional<Row>(Row{"1"}) : std::nullopt;
    }
    return row;
  }
  Result<void> execute(std::string_view, const std::vector<Param>& params) override {
    written = params;
    // Keeps the first two parameters as the row, so a later read through the same store sees what
    // was written. Both must be strings, or std::get throws.
    row = Row{std::get<std::string>(params[0]), std::get<std::string>(params[1])};
    return {};
  }
};

TEST(ReadRecordedIdentity, DistinguishesAbsentUnparseableAndRecorded) {
  FakeStore store;
  store.has_table = false;
  EXPECT_EQ(read_recorded_identity(store), RecordedIdentity(NotRecorded{}));
  // Without the table the row is not asked for, as that query would fail on a real database.
  EXPECT_EQ(store.queries.size(), 1u);

  store.has_table = true;
  // A table without a row counts as nothing recorded too.
  EXPECT_EQ(read_recorded_identity(store), RecordedIdentity(NotRecorded{}));

  // Digits may be upper or lower case, and leading zeros are optional: 2a is read as 0x2A, or 42.
  store.row = WitnessStore::Row{"00000000ABCDEF01", "2a"};
  EXPECT_EQ(read_recorded_identity(store), RecordedIdentity(Recorded{{0xABCDEF01u, 0x2Au}}));

  // A 0x prefix is not part of the stored form, and neither is a null column. Both differ from
  // NotRecorded, since a row does exist.
  store.row = WitnessStore::Row{"0x1F", "2a"};
  EXPECT_EQ(read_recorded_identity(store), RecordedIdentity(Unparseable{}));
  store.row = WitnessStore::Row{std::nullopt, "2a"};
  EXPECT_EQ(read_recorded_identity(store), RecordedIdentity(Unparseable{}));

  // A failed query comes back as an error, not as one of the identities, so a caller can't take it
  // for an empty record.
  store.fail = true;
  EXPECT_FALSE(read_recorded_identity(store).has_value());
}

TEST(RecordIdentity, StoresFixedWidthHexThatReadsBack) {
  FakeStore store;
  ASSERT_TRUE(
      record_identity(store, {0x803, 0xABCDEF0123}, std::nullopt, 1700000000000).has_value());
  ASSERT_EQ(store.written.size(), 4u);
  // Each number is padded to 16 hex digits: 0x803 gets 13 zeros in front, 0xABCDEF0123 gets six.
  EXPECT_EQ(std::get<std::string>(store.written[0]), "0000000000000803");
  EXPECT_EQ(std::get<std::string>(store.written[1]), "000000abcdef0123");
  // No sync vault id was given, so a null is bound in its place.
  EXPECT_TRUE(std::holds_alternative<std::nullptr_t>(store.written[2]));
  EXPECT_EQ(std::get<std::int64_t>(store.written[3]), 1700000000000);
  EXPECT_EQ(read_recorded_identity(store), RecordedIdentity(Recorded{{0x803, 0xABCDEF0123}}));
}

TEST(RecordedIdentityFor, FailuresBecomeUnknown) {
  TempDir root;
  std::vector<stdfs::path> opened;
  // Notes each path it is asked to open and hands out a store with a row in place, so a Recorded
  // result shows that this opener was used.
  auto fake = [&](const stdfs::path& p) -> Result<std::unique_ptr<WitnessStore>> {
    opened.push_back(p);
    auto store = std::make_unique<FakeStore>();
    store->row = WitnessStore::Row{"1", "2"};
    return std::unique_ptr<WitnessStore>(std::move(store));
  };
  EXPECT_EQ(recorded_identity_for(root.path(), "vault1", fake), RecordedIdentity(Recorded{{1, 2}}));
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0], root / "vault1/cache.db");
  // A vault id that is no single storable name never reaches the opener.
  for (std::string_view bad : {"", "..", "a/b", "aux"}) {
    EXPECT_EQ(recorded_identity_for(root.path(), bad, fake), RecordedIdentity(Unknown{})) << bad;
  }
  EXPECT_EQ(opened.size(), 1u);
  // The real opener: no cache database at all.
  EXPECT_EQ(recorded_identity_for(root.path(), "vault1"), RecordedIdentity(Unknown{}));
}

TEST(RecordedIdentityFor, ReadsARealCacheDatabase) {
  TempDir root;
  stdfs::create_directories(root / "v");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((root / "v/cache.db").c_str(), &db), SQLITE_OK);
  // An unrelated table makes the file a real database that has no witness table. That is
  // NotRecorded, while having no file at all is Unknown.
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE other (x)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(recorded_identity_for(root.path(), "v"), RecordedIdentity(NotRecorded{}));

  ASSERT_EQ(sqlite3_open((root / "v/cache.db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(
          db,
          "CREATE TABLE vault_witness (id INTEGER PRIMARY KEY, dev TEXT, ino TEXT, "
          "sync_vault_id TEXT, recorded_ms INTEGER);"
          "INSERT INTO vault_witness VALUES (1, '00000000ABCDEF01', '0000000000000010', NULL, 5)",
          nullptr, nullptr, nullptr),
      SQLITE_OK);
  sqlite3_close(db);
  EXPECT_EQ(recorded_identity_for(root.path(), "v"),
            RecordedIdentity(Recorded{{0xABCDEF01u, 0x10u}}));
}

std::vector<std::string> names_in(const stdfs::path& folder) {
  std::vector<std::string> out;
  for (const auto& e : stdfs::directory_iterator(folder)) out.push_back(e.path().filename());
  // directory_iterator gives names in no fixed order, so they are sorted for comparing.
  std::sort(out.begin(), out.end());
  return out;
}

// Opens and closes its own connection for each call, so that none is open when the test reads the
// identity or lists the folder.
void exec_on(const stdfs::path& path, const char* sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
}

// Walks one path through its states: no file, text that is no database, a database without the
// table, a table without a row, a good row and a row that does not parse. Absent covers the states
// where nothing was recorded; Unreadable means that something is there but gives no identity.
TEST(ReadIdentityAt, ThreeFormsAndNothingCreated) {
  TempDir dir;
  const stdfs::path db = dir / "cache.db";

  // No file: absent, and no database, journal, -wal or -shm appears.
  EXPECT_EQ(read_identity_at(db), IdentityProbe(Absent{}));
  EXPECT_TRUE(names_in(dir.path()).empty());
  EXPECT_EQ(read_identity_at(dir / "no" / "cache.db"), IdentityProbe(Absent{}));

  test_support::write_file(db, "this is not a database, only some text\n");
  EXPECT_EQ(read_identity_at(db), IdentityProbe(Unreadable{}));
  stdfs::remove(db);

  exec_on(db, "CREATE TABLE other (x)");
  EXPECT_EQ(read_identity_at(db), IdentityProbe(Absent{}));
  exec_on(db,
          "CREATE TABLE vault_witness (id INTEGER PRIMARY KEY, dev TEXT, ino TEXT, "
          "sync_vault_id TEXT, recorded_ms INTEGER)");
  EXPECT_EQ(read_identity_at(db), IdentityProbe(Absent{}));
  exec_on(db,
          "INSERT INTO vault_witness VALUES (1, '0000000000000002', '00000000000000ff', NULL, 5)");
  EXPECT_EQ(read_identity_at(db), IdentityProbe(Recorded{{2, 0xff}}));
  exec_on(db, "UPDATE vault_witness SET dev = 'not hex'");
  EXPECT_EQ(read_identity_at(db), IdentityProbe(Unreadable{}));
  // After all these reads the folder still holds the database alone, so reading leaves no journal,
  // -wal or -shm file behind.
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"cache.db"});

  // A link where the file should be is not followed.
  stdfs::create_symlink(db, dir / "link.db");
  EXPECT_EQ(read_identity_at(dir / "link.db"), IdentityProbe(Unreadable{}));
}

// The opener ignores the path, so the file need not exist: opening succeeds and the first query
// fails.
TEST(ReadIdentityAt, AFailedReadIsUnreadable) {
  auto open = [&](const stdfs::path&) -> Result<std::unique_ptr<WitnessStore>> {
    auto s = std::make_unique<FakeStore>();
    s->fail = true;
    return std::unique_ptr<WitnessStore>(std::move(s));
  };
  EXPECT_EQ(read_identity_at("/anywhere/cache.db", open), IdentityProbe(Unreadable{}));
}

TEST(RecordedIdentityFor, WaitsOutAWriteInProgress) {
  TempDir root;
  stdfs::create_directories(root / "v");
  sqlite3* writer = nullptr;
  ASSERT_EQ(sqlite3_open((root / "v/cache.db").c_str(), &writer), SQLITE_OK);
  ASSERT_EQ(
      sqlite3_exec(
          writer,
          "CREATE TABLE vault_witness (id INTEGER PRIMARY KEY, dev TEXT, ino TEXT, "
          "sync_vault_id TEXT, recorded_ms INTEGER);"
          "INSERT INTO vault_witness VALUES (1, '0000000000000001', '0000000000000002', NULL, 5)",
          nullptr, nullptr, nullptr),
      SQLITE_OK);
  // A write in progress holds the file exclusively for a moment.
  ASSERT_EQ(sqlite3_exec(writer, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The writer connection is this thread's alone until the join, and is closed only after it. The
  // 300 ms give the read below time to meet the lock.
  std::thread commit([writer] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(writer, "COMMIT", nullptr, nullptr, nullptr);
  });
  // Has to wait for the commit: a reader that gave up at the first busy answer would not get the
  // row.
  RecordedIdentity read = recorded_identity_for(root.path(), "v");
  commit.join();
  sqlite3_close(writer);
  EXPECT_EQ(read, RecordedIdentity(Recorded{{1, 2}}));
}

TEST(VerdictIntoResult, SentencesNameTheFolder) {
  const stdfs::path folder = "/media/usb/Notes";
  EXPECT_TRUE(verdict_into_result(PresenceVerdict::Present, folder).has_value());

  // Unavailable and Mismatch share the Vault kind and differ in their sentence; Unreadable has a
  // kind of its own and carries the folder as a text field.
  auto gone = verdict_into_result(PresenceVerdict::Unavailable, folder);
  EXPECT_EQ(gone.error().kind(), CommandError::Kind::Vault);
  EXPECT_EQ(
      gone.error().message(),
      "vault error: this vault's folder isn't available, so nothing was written: /media/usb/Notes");

  auto other = verdict_into_result(PresenceVerdict::Mismatch, folder);
  EXPECT_EQ(other.error().kind(), CommandError::Kind::Vault);
  EXPECT_EQ(
      other.error().message(),
      "vault error: this folder isn't the vault Nolvi recorded, so nothing was written. Reconnect "
      "the drive, then confirm the vault again: /media/usb/Notes");

  auto unreadable = verdict_into_result(PresenceVerdict::Unreadable, folder);
  EXPECT_EQ(unreadable.error().kind(), CommandError::Kind::VaultPresenceUnreadable);
  EXPECT_EQ(*unreadable.error().text("folder"), "/media/usb/Notes");

  // A folder name that is not UTF-8 still gives a text sentence.
  auto odd = verdict_into_result(PresenceVerdict::Unavailable, "/media/usb/N\xf6tes");
  // The single byte 0xF6 is not valid UTF-8 here, so it is replaced by U+FFFD, whose UTF-8 bytes
  // are EF BF BD.
  EXPECT_EQ(odd.error().message(),
            "vault error: this vault's folder isn't available, so nothing was written: "
            "/media/usb/N\xef\xbf\xbdtes");
  auto odd_unreadable = verdict_into_result(PresenceVerdict::Unreadable, "/media/usb/N\xf6tes");
  EXPECT_EQ(*odd_unreadable.error().text("folder"), "/media/usb/N\xef\xbf\xbdtes");
}

// Both folders exist at the same time, so the file system can't give the second one the inode
// number of the first.
TEST(FolderIdentity, SameFolderSameIdentity) {
  TempDir a;
  TempDir b;
  auto ia = folder_identity(a.path());
  ASSERT_TRUE(ia.has_value());
  EXPECT_EQ(folder_identity(a.path()), ia);
  EXPECT_NE(*folder_identity(b.path()), *ia);
  EXPECT_FALSE(folder_identity(a / "missing").has_value());
}

}  // namespace
}  // namespace nolvi::kernel::witness

namespace nolvi::kernel::witness {
namespace {

TEST(StoreVerdict, TheFolderNowAgainstTheOneRecorded) {
  // The vault's folder, recorded; then the same path as the cases leave it.
  enum class At { Recorded, Another, Gone, AFile };
  struct Case {
    const char* name;
    bool record;
    At at;
    std::optional<PresenceVerdict> verdict;  // none: written
  } const cases[] = {
      {"the recorded folder", true, At::Recorded, std::nullopt},
      {"another folder at the path", true, At::Another, PresenceVerdict::Mismatch},
      {"nothing at the path", true, At::Gone, PresenceVerdict::Unavailable},
      {"a file at the path", true, At::AFile, PresenceVerdict::Unavailable},
      // Nothing recorded proves nothing: a rebuilt store refuses nothing.
      {"nothing recorded, another folder", false, At::Another, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const stdfs::path vault = root / "Notes";
    stdfs::create_directory(vault);
    FakeStore store;
    if (c.record) {
      // Goes through execute, which plants the row that store_verdict reads back; without this
      // step the store has no row.
      ASSERT_TRUE(record_folder(store, vault, "ab", 1));
    }
    switch (c.at) {
      case At::Recorded: break;
      case At::Another:
        // The old folder is moved away, not deleted, so its inode stays in use and the new folder
        // can't be given the same number.
        stdfs::rename(vault, root / "away");
        stdfs::create_directory(vault);
        break;
      case At::Gone: stdfs::remove(vault); break;
      case At::AFile:
        stdfs::remove(vault);
        std::ofstream(vault) << "x";
        break;
    }
    auto verdict = store_verdict(store, vault);
    if (!c.verdict) {
      EXPECT_TRUE(verdict) << verdict.error().message();
      continue;
    }
    // Ends the test here if there is no error, since error() must not be called on a result that
    // holds a value.
    ASSERT_FALSE(verdict);
    // Compared with the error built from the verdict, so the wording itself is pinned in one
    // place, the VerdictIntoResult test.
    EXPECT_EQ(verdict.error(), verdict_into_result(*c.verdict, vault).error());
  }
  // A record that does not parse can't be compared: unreadable.
  FakeStore odd;
  odd.row = WitnessStore::Row{"0x1F", "12"};
  // This folder exists, so the record is the only reason left for the refusal.
  TempDir any;
  EXPECT_EQ(store_verdict(odd, any.path()).error(),
            verdict_into_result(PresenceVerdict::Unreadable, any.path()).error());
}

}  // namespace
}  // namespace nolvi::kernel::witness
