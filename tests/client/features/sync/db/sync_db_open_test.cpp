// The sync store's schema, its open checks and the rebuild demand.

#include <sqlite3.h>

#include <functional>

#include <gtest/gtest.h>

#include "client/features/sync/account/account.hpp"
#include "client/kernel/sqlite_failure.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

// The words a ReseedRequired error puts before the message of the error it wraps. Tests append
// that inner message whole, its own "io error: " included, so both the prefix and the cause are
// checked to the letter.
constexpr std::string_view kRebuild =
    "io error: this vault's sync data can't be used. Rebuild sync state: ";

TEST(SyncDbSchema, MigrationChecksumsArePinned) {
  // A shipped text must never change: every store that recorded it would
  // refuse to open.
  const auto& list = migrations();
  // This has to stop the test on a mismatch: the loop below runs to list.size() and indexes pinned
  // with it, so an eighth migration without an eighth row here would read past the array. A new
  // migration also moves the 7s that other tests expect from the ledger.
  ASSERT_EQ(list.size(), 7u);
  struct Pinned {
    std::int32_t version;
    std::string_view full_name;
    std::uint64_t checksum;
  };
  const Pinned pinned[] = {
      {1, "V1__sync", 12838658709450543097ULL},
      {2, "V2__asset_held", 5318244029823158062ULL},
      {3, "V3__asset_kept", 3596876334731666754ULL},
      {4, "V4__owed_snapshots", 10446429853088845464ULL},
      {5, "V5__baseline_marks", 6453132500596091611ULL},
      {6, "V6__on_disk", 3447752719399913280ULL},
      {7, "V7__folder_born", 15702573541675270499ULL},
  };
  // Rows are matched by position, not looked up by version, so the migrations must also stay in
  // this order.
  for (std::size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ(list[i].version, pinned[i].version);
    EXPECT_EQ(list[i].full_name(), pinned[i].full_name);
    EXPECT_EQ(list[i].checksum(), pinned[i].checksum) << list[i].full_name();
  }
}

TEST(SyncDbSchema, ANewStoreHasTheWholeSchemaOwnerOnly) {
  Fixture f;
  // The fixture has made no file yet. This first query makes the store and runs all the
  // migrations, and the checks after it look at the result.
  EXPECT_EQ(
      query(*f.db, "v1", "SELECT version, name FROM refinery_schema_history ORDER BY version"),
      "1|sync\n2|asset_held\n3|asset_kept\n4|owed_snapshots\n5|baseline_marks\n6|on_disk\n"
      "7|folder_born\n");
  // The clock starts with a seeded row of zeros, while the asset cursor starts with no row at all.
  EXPECT_EQ(query(*f.db, "v1", "SELECT id, physical, logical FROM sync_register_clock"), "0|0|0\n");
  EXPECT_EQ(query(*f.db, "v1", "SELECT COUNT(*) FROM sync_asset_cursor"), "0\n");
  EXPECT_EQ(query(*f.db, "v1",
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name != "
                  "'refinery_schema_history'"),
            "28\n");
  // The pattern leaves out the indexes SQLite makes itself for keys and UNIQUE columns, which are
  // named sqlite_autoindex_ and so on.
  EXPECT_EQ(query(*f.db, "v1",
                  "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND "
                  "name LIKE 'idx_%'"),
            "2\n");
  // Foreign keys, synchronous and trusted_schema are settings of a connection and are not stored
  // in the file, so these values show what the store's opener sets each time. For synchronous, 2
  // is FULL.
  EXPECT_EQ(query(*f.db, "v1", "PRAGMA foreign_keys"), "1\n");
  EXPECT_EQ(query(*f.db, "v1", "PRAGMA journal_mode"), "delete\n");
  EXPECT_EQ(query(*f.db, "v1", "PRAGMA synchronous"), "2\n");
  EXPECT_EQ(query(*f.db, "v1", "PRAGMA trusted_schema"), "0\n");
  EXPECT_EQ(mode_of(f.root() / "v1"), 0700u);
  EXPECT_EQ(mode_of(f.store()), 0600u);

  // The journal of a write in progress is owner-only too.
  unsigned journal_mode = 0;
  // In delete mode the journal exists only from the first change of a transaction to its end.
  // BEGIN IMMEDIATE alone does not create it, hence the insert, and the mode has to be read before
  // the ROLLBACK removes the file.
  auto wrote = f.db->with_conn_write("v1", [&](Connection& c) -> Result<void> {
    EXPECT_TRUE(c.exec("BEGIN IMMEDIATE; INSERT INTO sync_declined (page) VALUES (x'01')"));
    journal_mode = mode_of(sqlstore::journal_path(f.store()));
    EXPECT_TRUE(c.exec("ROLLBACK"));
    return {};
  });
  ASSERT_TRUE(wrote);
  // The variable starts at 0, so a callback that never ran would fail here too.
  EXPECT_EQ(journal_mode, 0600u);

  // Reopening applies nothing.
  auto again = f.reopen();
  // A migration applied a second time would show up as a count other than 7, or as a failed open.
  EXPECT_EQ(query(*again, "v1", "SELECT COUNT(*) FROM refinery_schema_history"), "7\n");
}

// A store left at `version` by an older build.
void make_store_at(const std::filesystem::path& path, std::size_t version,
                   std::string_view extra_sql) {
  // A fixture starts without a vault folder, and SQLite does not create folders. The store is then
  // written over a plain connection, so that SyncDb first meets it as an existing file.
  std::filesystem::create_directories(path.parent_path());
  Connection conn = raw(path);
  // Takes the first `version` entries by count, which is the same as "up to that version" only
  // because versions run from 1 without gaps: 2 gives V1 and V2.
  std::vector<sqlstore::Migration> first(migrations().begin(), migrations().begin() + version);
  // A failed ASSERT returns from this helper only, not from the test that called it; the test goes
  // on and fails at its own checks.
  ASSERT_TRUE(sqlstore::migrate(conn, first, [] { return std::chrono::system_clock::now(); }));
  // Runs after the chosen migrations, so the rows must fit the schema as it was at that version.
  // The later migrations meet them at the first SyncDb call.
  ASSERT_TRUE(conn.exec(extra_sql)) << extra_sql;
}

// A store left at version 2 by an older build.
void make_version_two_store(const std::filesystem::path& path, std::string_view extra_sql) {
  make_store_at(path, 2, extra_sql);
}

TEST(SyncDbSchema, VersionTwoMovesToTheLatestAndRewindsTheAssetCursor) {
  Fixture f;
  // Must come before any call on f.db, since such a call would open the vault and create a store
  // at the latest version in this place.
  make_version_two_store(f.store(),
                         "INSERT INTO sync_asset_cursor (id, through) VALUES (0, 57);"
                         "INSERT INTO sync_assets (asset, path) VALUES (x'aa', 'assets/a.png')");
  // The planted 57 becomes 0 in a row that stays: the move rewinds the cursor, so that assets
  // passed earlier are gone through again.
  EXPECT_EQ(query(*f.db, "v1", "SELECT through FROM sync_asset_cursor"), "0\n");
  EXPECT_EQ(query(*f.db, "v1",
                  "SELECT kept_counter, kept_actor, kept_seal, kept_total_len, kept_nonce, "
                  "held_hash FROM sync_assets"),
            "NULL|NULL|NULL|NULL|NULL|NULL\n");
  EXPECT_EQ(query(*f.db, "v1", "SELECT MAX(version) FROM refinery_schema_history"), "7\n");
}

TEST(SyncDbSchema, AnOlderStoresBaselinesAreMarkedWhenItMovesToTheLatest) {
  Fixture f;
  // Both baselines hold the same byte on purpose. Marks derived from the content would come out
  // equal, and the DISTINCT count below would be 1 instead of 2.
  make_version_two_store(f.store(),
                         "INSERT INTO sync_baselines (page, blob) VALUES (x'01', x'aa'), "
                         "(x'02', x'aa')");
  EXPECT_EQ(query(*f.db, "v1", "SELECT hex(page) FROM sync_baseline_marks ORDER BY page"),
            "01\n02\n");
  // Equal bytes, yet marks of their own: a mark names a write, not its bytes.
  EXPECT_EQ(query(*f.db, "v1", "SELECT count(DISTINCT mark) FROM sync_baseline_marks"), "2\n");
  // Writes after the move keep their marks, whoever writes.
  EXPECT_TRUE(exec(*f.db,
                   "INSERT INTO sync_baselines VALUES (x'03', x'bb');"
                   "DELETE FROM sync_baselines WHERE page = x'01'"));
  EXPECT_EQ(query(*f.db, "v1", "SELECT hex(page) FROM sync_baseline_marks ORDER BY page"),
            "02\n03\n");
}

TEST(SyncDbSchema, AVersionFiveStoreKeepsItsRowsAndKnowsNothingOnDiskYet) {
  // A build before the on-disk notes left pages and registers: they stay,
  // and no page is taken as known on disk until a round notes it.
  Fixture f;
  // The page_registry insert names no columns, so it relies on their order at version 5: path
  // first, then page id.
  make_store_at(f.store(), 5,
                "INSERT INTO page_registry VALUES ('a.md', x'01');"
                "INSERT INTO sync_baselines (page, blob) VALUES (x'01', x'aa')");
  EXPECT_EQ(query(*f.db, "v1", "SELECT MAX(version) FROM refinery_schema_history"), "7\n");
  EXPECT_EQ(query(*f.db, "v1", "SELECT path, hex(page_id) FROM page_registry"), "a.md|01\n");
  EXPECT_EQ(query(*f.db, "v1", "SELECT hex(page) FROM sync_baselines"), "01\n");
  EXPECT_EQ(query(*f.db, "v1", "SELECT COUNT(*) FROM sync_on_disk"), "0\n");
  // This local hides the page() helper for the rest of the test. The id is a first byte of 1
  // followed by zeros.
  PageId page{};
  page[0] = 1;
  auto note = f.db->on_disk_note("v1", page);
  ASSERT_TRUE(note) << note.error().message();
  // The result holds an empty optional: a page without a note is an ordinary answer, not an error.
  EXPECT_FALSE(*note);
  // A note stored after the move reads back, its folder with it.
  const OnDiskNote noted{.page = page, .path = "a.md", .state = {7}, .folder = {{3, 9}}};
  ASSERT_TRUE(f.db->note_on_disk("v1", std::span(&noted, 1)));
  // Read through a newly opened handle, so the note has to come from the file and not from
  // anything the first handle might hold.
  auto again = f.reopen()->on_disk_note("v1", page);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, noted);
}

TEST(SyncDbSchema, AVersionSixStoresNotesKeepTheirFolderWithoutABirthTime) {
  // A build before folder birth times left notes, one of them sighted
  // gone: each keeps its path, state, folder and sighting, with no birth
  // time, and a note stored after the move keeps the one it tells.
  Fixture f;
  // The ids are sixteen bytes long so that page(1) and page(2) below find these rows. The first
  // row has a folder and a sighting, the second has neither, which covers both shapes the
  // migration has to carry over.
  make_store_at(
      f.store(), 6,
      "INSERT INTO sync_on_disk (page, path, state, folder_device, folder_inode, "
      "missing_since_ms) VALUES (x'01010101010101010101010101010101', 'a.md', zeroblob(32), 3, 9, "
      "1700000000000);"
      "INSERT INTO sync_on_disk (page, path, state) VALUES "
      "(x'02020202020202020202020202020202', 'b.md', zeroblob(32))");
  EXPECT_EQ(query(*f.db, "v1", "SELECT MAX(version) FROM refinery_schema_history"), "7\n");
  EXPECT_EQ(query(*f.db, "v1",
                  "SELECT path, folder_device, folder_inode, folder_born_ns, missing_since_ms "
                  "FROM sync_on_disk ORDER BY page"),
            "a.md|3|9|NULL|1700000000000\nb.md|NULL|NULL|NULL|NULL\n");
  const PageId first = page(1);
  auto kept = f.db->on_disk_note("v1", first);
  ASSERT_TRUE(kept) << kept.error().message();
  ASSERT_TRUE(*kept);
  // The state is left out here because its default equals the 32 zero bytes planted above. The
  // folder is given without its third value, the birth time, so the comparison also fails if the
  // move invents one.
  EXPECT_EQ(**kept, (OnDiskNote{.page = first,
                                .path = "a.md",
                                .folder = {{3, 9}},
                                .missing_since_ms = 1'700'000'000'000u}));
  const PageId second = page(2);
  // The birth time is in nanoseconds and uses the full width of a 64-bit integer. It lies far
  // above 2^53, so a detour through a double would not give the same number back.
  const OnDiskNote noted{
      .page = second, .path = "b.md", .state = {8}, .folder = {{3, 9, 1'650'000'000'123'456'789u}}};
  ASSERT_TRUE(f.db->note_on_disk("v1", std::span(&noted, 1)));
  auto again = f.reopen()->on_disk_note("v1", second);
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, noted);
}

TEST(SyncDbSchema, ConstraintsRefuseWhatTheyShould) {
  struct Case {
    const char* what;
    const char* sql;
    bool accepted;
  };
  // Many cases come in pairs that differ in one column, which ties a refusal to one rule. A parked
  // republish is refused until refused_against is given, and a folder device is refused until its
  // inode stands beside it. When a rule changes, change both halves of its pair.
  const Case cases[] = {
      {"identity row 0", "INSERT INTO sync_identity (id, key_source) VALUES (0, 'derived')", true},
      {"a second identity row", "INSERT INTO sync_identity (id, key_source) VALUES (1, 'derived')",
       false},
      {"a root without an epoch",
       "INSERT INTO sync_identity (id, root, key_source) VALUES (0, x'01', 'derived')", false},
      {"a root with its epoch",
       "INSERT INTO sync_identity (id, root, key_source, epoch) VALUES (0, x'01', 'derived', 3)",
       true},
      {"another key source", "INSERT INTO sync_identity (id, key_source) VALUES (0, 'typed')",
       false},
      {"no key source", "INSERT INTO sync_identity (id) VALUES (0)", false},
      {"an intent without its asset",
       "INSERT INTO sync_asset_intents (path, asset) VALUES ('a.png', x'bb')", false},
      {"an intent with its asset",
       "INSERT INTO sync_assets (asset, path) VALUES (x'aa', 'a.png');"
       "INSERT INTO sync_asset_intents (path, asset) VALUES ('a.png', x'aa')",
       true},
      {"two paths for one page",
       "INSERT INTO page_registry VALUES ('a.md', x'01'); "
       "INSERT INTO page_registry VALUES ('b.md', x'01')",
       false},
      {"two pages for one path",
       "INSERT INTO page_registry VALUES ('a.md', x'01'); "
       "INSERT INTO page_registry VALUES ('a.md', x'02')",
       false},
      {"a parked republish without its cut",
       "INSERT INTO sync_republish (page, parked) VALUES (x'01', 1)", false},
      {"a parked republish with its cut",
       "INSERT INTO sync_republish (page, parked, refused_against) VALUES (x'01', 1, x'00')", true},
      {"a second cursor row", "INSERT INTO sync_cursor (id, through) VALUES (1, 0)", false},
      {"a second clock row",
       "INSERT INTO sync_register_clock (id, physical, logical) VALUES (1, 0, 0)", false},
      {"an on-disk note",
       "INSERT INTO sync_on_disk (page, path, state) VALUES (x'01', 'a.md', x'00')", true},
      {"an on-disk note without its path",
       "INSERT INTO sync_on_disk (page, state) VALUES (x'01', x'00')", false},
      {"an on-disk note sighted gone before 1970",
       "INSERT INTO sync_on_disk (page, path, state, missing_since_ms) VALUES (x'01', 'a.md', "
       "x'00', "
       "-1)",
       false},
      {"an on-disk note with its folder",
       "INSERT INTO sync_on_disk (page, path, state, folder_device, folder_inode) VALUES (x'01', "
       "'a.md', x'00', 3, 9)",
       true},
      {"an on-disk note with its folder's birth time",
       "INSERT INTO sync_on_disk (page, path, state, folder_device, folder_inode, folder_born_ns) "
       "VALUES (x'01', 'a.md', x'00', 3, 9, 12)",
       true},
      {"an on-disk note with half a folder",
       "INSERT INTO sync_on_disk (page, path, state, folder_device) VALUES (x'01', 'a.md', x'00', "
       "3)",
       false},
  };
  for (const auto& c : cases) {
    // A new store for each case: several cases insert the same row 0 or page x'01' and would
    // otherwise collide with one another instead of testing their own rule.
    Fixture f;
    auto r = f.db->with_conn_write("v1", [&](Connection& conn) -> Result<bool> {
      // Nothing here commits, so a refusal has to come from the statement itself. A foreign key
      // deferred to the commit would let "an intent without its asset" pass and fail the test.
      auto tx = sqlstore::Transaction::begin(conn);
      // With two statements, a failure of either counts as a refusal. The first one must therefore
      // be acceptable alone, or the case would pass for the wrong reason.
      bool ok = conn.exec(c.sql).has_value();
      return ok;
    });
    // A refused statement comes back as the value false, so an error here means the store did not
    // open, not that a constraint held.
    ASSERT_TRUE(r) << c.what;
    EXPECT_EQ(*r, c.accepted) << c.what;
  }

  // Deleting an asset takes its intents with it.
  Fixture f;
  // The intent is inserted while its asset exists, and only the asset is deleted. The intent can
  // be gone afterwards only if the foreign key cascades, which needs foreign_keys to be on.
  ASSERT_TRUE(f.db->with_conn_write("v1", [](Connection& conn) -> Result<void> {
    EXPECT_TRUE(
        conn.exec("INSERT INTO sync_assets (asset, path) VALUES (x'aa', 'a.png');"
                  "INSERT INTO sync_asset_intents (path, asset) VALUES ('a.png', x'aa');"
                  "DELETE FROM sync_assets WHERE asset = x'aa'"));
    return {};
  }));
  EXPECT_EQ(query(*f.db, "v1", "SELECT COUNT(*) FROM sync_asset_intents"), "0\n");
}

// The chain of causes of a rebuild demand holds the migration step's own
// refusal, with the version it is about.
const MigrationMismatch* mismatch_in(const CommandError& error) {
  const ReseedRequired* demand = ReseedRequired::find(error);
  if (demand == nullptr) return nullptr;
  const IoError* io = demand->error().io_error();
  return io != nullptr ? dynamic_cast<const MigrationMismatch*>(io->inner()) : nullptr;
}

// The files a damaged store was set aside as.
std::vector<std::string> set_aside(const std::filesystem::path& store) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(store.parent_path())) {
    const std::string name = entry.path().filename().string();
    // A journal moved along with its store carries the same prefix. Leaving it out keeps the count
    // at one for each store set aside.
    if (name.starts_with("sync.db.corrupt-") && !name.ends_with("-journal")) names.push_back(name);
  }
  // The names come in directory order, which is not defined, so callers check that there is
  // exactly one before they take the first.
  return names;
}

// Ends with a semicolon so that more SQL can be put straight after it. A store with this row names
// an identity, and the tests use it to show that such a store is kept where one without the row is
// set aside.
constexpr std::string_view kIdentity =
    "INSERT INTO sync_identity (id, vault_id, key_source) VALUES (0, zeroblob(16), 'derived');";

TEST(SyncDbOpen, FaultsOverRealFiles) {
  struct Case {
    const char* what;
    std::string vault;
    std::function<void(const std::filesystem::path& store)> plant;
    // Empty: the open succeeds with the full schema.
    std::string message;
    bool rebuild = false;
    // The file is byte for byte as planted (a failing migration keeps the
    // versions before it, so that one case changes the file).
    bool untouched = true;
    // Damaged without naming an identity: moved aside, and the open goes
    // on with a fresh store.
    bool aside = false;
    // A journal beside it, which must not stay beside the fresh store.
    bool journal = false;
  };
  // The SQL is taken and captured by value, because the returned function runs later, when the
  // argument is gone.
  const auto version_two = [](std::string sql) {
    return [sql](const std::filesystem::path& p) { make_version_two_store(p, sql); };
  };
  // Version 8 has to stay one that no known migration has. Once an eighth migration exists, this
  // number and the expected messages must move up.
  const std::string newer =
      "INSERT INTO refinery_schema_history VALUES (8, 'later', '2030-01-01T00:00:00Z', '1')";
  // With foreign_keys off, the connection accepts an intent for asset x'bb' although no such asset
  // exists. The later open then finds exactly one dangling row.
  const std::string dangling =
      "PRAGMA foreign_keys=OFF;INSERT INTO sync_asset_intents (path, asset) VALUES ('a', x'bb')";
  // There is no WHERE, so both recorded versions get a checksum that is not a number. A readable
  // but wrong number is a different fault, tested further down as a divergent text.
  const std::string unreadable = "UPDATE refinery_schema_history SET checksum = 'abc'";
  // The fields after the message are positional: rebuild, untouched, aside, journal. So "", false,
  // false, true, true means that the open succeeds, the file's bytes change, it is set aside, and
  // a journal lay beside it. Dangling rows depend on the identity: without one the store is
  // replaced, with one it is kept and a rebuild demanded. Ledger faults keep the store in both
  // cases.
  const Case cases[] = {
      {"zero bytes", "v1", [](const auto& p) { write_file(p, ""); }, ""},
      // Unreadable, so not known to name no identity: kept (the vault's sync
      // record decides, below).
      {"text", "v1", [](const auto& p) { write_file(p, "these are my notes, not a database\n"); },
       std::string(kRebuild) + "io error: file is not a database", true},
      {"a dangling intent and a journal", "v1", version_two(dangling), "", false, false, true,
       true},
      {"a ledger recording a later version", "v1", version_two(newer),
       std::string(kRebuild) + "io error: applied migration V8__later is missing from this system",
       true},
      {"a ledger recording a later version, with an identity", "v1",
       version_two(std::string(kIdentity) + newer),
       std::string(kRebuild) + "io error: applied migration V8__later is missing from this system",
       true},
      {"a dangling intent", "v1", version_two(dangling), "", false, false, true},
      {"a dangling intent, with an identity", "v1", version_two(std::string(kIdentity) + dangling),
       std::string(kRebuild) + "io error: sync store migration left 1 dangling foreign-key rows",
       true, false},
      // A ledger that can't be read is read as another migration history:
      // kept, as a store written by a newer build is.
      {"an unreadable ledger", "v1", version_two(unreadable),
       std::string(kRebuild) + "io error: sync.db's recorded migration history cannot be read",
       true},
      {"an unreadable ledger, with an identity", "v1",
       version_two(std::string(kIdentity) + unreadable),
       std::string(kRebuild) + "io error: sync.db's recorded migration history cannot be read",
       true},
      {"..", "..", nullptr, "vault error: unknown vault: .."},
  };
  for (const auto& c : cases) {
    Fixture f;
    const std::filesystem::path store = f.root() / c.vault / "sync.db";
    if (c.plant) c.plant(store);
    // Taken after planting and before the open, so every later comparison is against the file as
    // SyncDb found it.
    const std::string before = read_file(store);
    // SQLite finds a journal by the name of its database. One left here would be taken as
    // belonging to the fresh store that gets the same name.
    if (c.journal) write_file(sqlstore::journal_path(store), "a journal of the damaged store");
    auto r = f.db->with_conn(c.vault, [](Connection& conn) -> Result<std::string> {
      return query(conn, "SELECT COUNT(*) FROM refinery_schema_history");
    });
    if (c.message.empty()) {
      ASSERT_TRUE(r) << c.what << ": " << r.error().message();
      // Seven rows come out by either route: the zero-byte file is a valid empty database and is
      // migrated in place, while a damaged store is replaced by a new one.
      EXPECT_EQ(*r, "7\n") << c.what;
      const std::vector<std::string> aside = set_aside(store);
      ASSERT_EQ(aside.size(), c.aside ? 1u : 0u) << c.what;
      if (c.aside) {
        const std::filesystem::path moved = store.parent_path() / aside[0];
        // In the dangling cases the migrations have already written to the file before the fault
        // is found, so the moved file differs from what was planted.
        if (c.untouched) {
          EXPECT_EQ(read_file(moved), before) << c.what;
        }
        // Its journal never rolls into the fresh store.
        EXPECT_FALSE(std::filesystem::exists(sqlstore::journal_path(store))) << c.what;
      }
      continue;
    }
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message(), c.message) << c.what;
    EXPECT_EQ(ReseedRequired::find(r.error()) != nullptr, c.rebuild) << c.what;
    // A failed open must leave no handle behind, or the next call would use it instead of trying
    // again.
    EXPECT_FALSE(f.db->is_cached(c.vault)) << c.what;
    if (c.plant) {
      // Compares a bool with a bool, so a case can also expect a change, and a failure does not
      // print whole database files.
      EXPECT_EQ(read_file(store) == before, c.untouched) << c.what;
      EXPECT_TRUE(set_aside(store).empty()) << c.what;
    } else {
      // The name ".." is turned down before anything is created, so not even the root folder
      // exists. Listing set-aside files would throw here.
      EXPECT_FALSE(std::filesystem::exists(f.root())) << c.what;
    }
  }
}

// The machine's account store beside the vault stores, with `sql` run in
// it (its rows: what this device records of the vaults it synced).
void account_store(const std::filesystem::path& data_root, const char* sql) {
  std::filesystem::create_directories(data_root);
  // The real opener creates the file and its schema, so a null `sql` leaves a readable account
  // store without rows. That is not the same as having no account store.
  auto store = account::open_or_degrade(data_root, kernel::exhaustion::ExhaustionState());
  ASSERT_FALSE(store->degraded());
  if (sql == nullptr) return;
  // Declared after the store and so destroyed before it: the lock is given up first, and both are
  // gone when the helper returns.
  auto conn = store->lock();
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->exec(sql));
}

// A store that cannot be read far enough to tell whether it names an
// identity is set aside only in a vault the machine's account store
// records no sync for.
TEST(SyncDbOpen, AnUnreadableStoreIsSetAsideOnlyInAVaultThatNeverSyncedHere) {
  struct Case {
    const char* what;
    std::function<void(const std::filesystem::path& data_root)> account;
    bool aside;
  };
  const auto with = [](const char* sql) {
    return [sql](const std::filesystem::path& root) { account_store(root, sql); };
  };
  // Setting aside needs proof that v1 never synced here: the account store must be readable and
  // hold neither a root row nor an open transition for v1. If it is absent or unreadable, nothing
  // is proved and the damaged file stays. A row for v2 says nothing about v1.
  const Case cases[] = {
      {"no account store", nullptr, false},
      {"an account store that does not read",
       [](const auto& root) { write_file(root / "account.db", "not a database either"); }, false},
      {"a root row",
       with("INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, "
            "epoch) VALUES ('v1', zeroblob(16), x'00', zeroblob(16), 'derived', 0)"),
       false},
      {"an open transition",
       with("INSERT INTO pending_transition (local_vault_id, kind, payload) "
            "VALUES ('v1', 'enable', x'00')"),
       false},
      {"another vault's root row",
       with("INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, "
            "epoch) VALUES ('v2', zeroblob(16), x'00', zeroblob(16), 'derived', 0)"),
       true},
      {"nothing recorded", with(nullptr), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Fixture f;
    // Has to be in place before the call on f.db below, because opening the damaged vault is what
    // consults it.
    if (c.account) c.account(f.root());
    write_file(f.store(), "these are my notes, not a database\n");
    write_file(sqlstore::journal_path(f.store()), "a journal of the damaged store");
    auto r = f.db->vault_id("v1");
    // Stops on a mismatch, since the branches below use r as a value or as an error according to
    // c.aside.
    ASSERT_EQ(r.has_value(), c.aside) << (r ? "" : r.error().message());
    const std::vector<std::string> aside = set_aside(f.store());
    ASSERT_EQ(aside.size(), c.aside ? 1u : 0u);
    if (c.aside) {
      // The call was answered by the fresh store, which names no identity yet.
      EXPECT_FALSE(r->has_value());
      const std::filesystem::path moved = f.store().parent_path() / aside[0];
      EXPECT_EQ(read_file(moved), "these are my notes, not a database\n");
      // Its journal never rolls into the fresh store.
      EXPECT_FALSE(std::filesystem::exists(sqlstore::journal_path(f.store())));
    } else {
      EXPECT_NE(ReseedRequired::find(r.error()), nullptr) << r.error().debug();
      EXPECT_EQ(read_file(f.store()), "these are my notes, not a database\n");
    }
  }
}

// The walks of the store base ask each store's identity and read a
// damaged one as it is; the vault's own calls then set it aside.
TEST(SyncDbOpen, TheIdentityProbeLeavesADamagedStoreAsItIs) {
  Fixture f;
  // An account store without rows is what allows the later vault_id call to replace the file.
  // Without it, that call would end in a rebuild demand.
  account_store(f.root(), nullptr);
  write_file(f.store(), "not a database");
  // The probe must come first: once vault_id has run, the damaged file is gone from this path and
  // there is nothing left to leave alone.
  EXPECT_FALSE(f.db->open_vault_store("v1"));
  EXPECT_EQ(read_file(f.store()), "not a database");
  auto none = f.db->vault_id("v1");
  ASSERT_TRUE(none) << none.error().message();
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ(set_aside(f.store()).size(), 1u);
  // The same probe now succeeds and finds no identity, so its earlier failure came from the
  // damaged file.
  auto fresh = f.db->open_vault_store("v1");
  ASSERT_TRUE(fresh) << fresh.error().message();
  EXPECT_FALSE(fresh->has_value());
}

TEST(SyncDbOpen, ANewerBuildsVersionStaysReadableInTheChain) {
  Fixture f;
  make_version_two_store(f.store(),
                         "INSERT INTO refinery_schema_history VALUES "
                         "(8, 'later', '2030-01-01T00:00:00Z', '1')");
  auto r = f.db->cursor("v1");
  ASSERT_FALSE(r);
  const MigrationMismatch* mismatch = mismatch_in(r.error());
  ASSERT_NE(mismatch, nullptr) << r.error().debug();
  EXPECT_EQ(mismatch->issue(), MigrationMismatch::Issue::MissingVersion);
  EXPECT_EQ(mismatch->version(), 8);

  // A divergent text reads as such.
  Fixture g;
  // '7' reads as a number but is not the checksum pinned for V1. The ledger is therefore readable
  // and the mismatch is Divergent, not a history that can't be read.
  make_version_two_store(g.store(),
                         "UPDATE refinery_schema_history SET checksum = '7' "
                         "WHERE version = 1");
  auto d = g.db->cursor("v1");
  ASSERT_FALSE(d);
  ASSERT_NE(mismatch_in(d.error()), nullptr);
  EXPECT_EQ(mismatch_in(d.error())->issue(), MigrationMismatch::Issue::Divergent);
}

TEST(SyncDbOpen, AFailedMigrationKeepsTheVersionsBeforeIt) {
  Fixture f;
  // Naming an identity, so that the store is kept as it is.
  make_version_two_store(f.store(), std::string(kIdentity) +
                                        "PRAGMA foreign_keys=OFF;"
                                        "INSERT INTO sync_asset_intents (path, asset) VALUES "
                                        "('a', x'bb')");
  ASSERT_FALSE(f.db->cursor("v1"));
  // A plain connection, because going through SyncDb would run the failing open again.
  Connection conn = raw(f.store());
  // The answer is 7, not 2: V3 to V7 were already committed when the dangling row made the open
  // fail. A failed open does not take the store back to where it began.
  EXPECT_EQ(query(conn, "SELECT MAX(version) FROM refinery_schema_history"), "7\n");
}

TEST(SyncDbOpen, ReadOnlyHandlesNeitherCreateNorCheck) {
  Fixture ro(true);
  auto r = ro.db->cursor("v1");
  ASSERT_FALSE(r);
  // A store that is not there is a plain error for a read-only handle. A rebuild demand would be
  // wrong, as no data was found unusable.
  EXPECT_EQ(ReseedRequired::find(r.error()), nullptr);
  EXPECT_FALSE(std::filesystem::exists(ro.root()));

  // A store whose integrity check fails still opens read-only.
  Fixture f;
  ASSERT_TRUE(f.db->cursor("v1"));
  // Closes the cached handle so that the row below is written while SyncDb has no connection to
  // the file.
  ASSERT_TRUE(f.db->close_vault("v1"));
  {
    // The braces close this connection before the reader opens the store.
    Connection conn = raw(f.store());
    ASSERT_TRUE(conn.exec("INSERT INTO sync_cursor (id, through) VALUES (0, 9)"));
  }
  Fixture same_root(true);
  // A second SyncDb on the same root, with the last argument making it read-only. It sees the 9
  // written above.
  auto reader = std::make_unique<SyncDb>(f.root(), f.exhaustion, true);
  auto cursor = reader->cursor("v1");
  ASSERT_TRUE(cursor) << cursor.error().message();
  EXPECT_EQ(*cursor, 9u);
  auto write = reader->add_pending_purge("v1", page(1));
  ASSERT_FALSE(write);
  // The text searched for is SQLite's own, from "attempt to write a readonly database", so the
  // refusal comes from the connection.
  EXPECT_NE(write.error().message().find("readonly"), std::string::npos) << write.error().message();
}

TEST(SyncDbOpen, TheExistingFormCreatesNothing) {
  Fixture f;
  // A store that does not exist is a success holding an empty optional, and the callback is not
  // run. Callers must check both layers.
  auto none = f.db->with_existing_conn("v1", [](Connection&) -> Result<int> { return 1; });
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(std::filesystem::exists(f.root()));
  EXPECT_FALSE(f.db->is_cached("v1"));
  // An ordinary call creates the store, after which the same existing-only call runs its callback
  // and returns 1.
  ASSERT_TRUE(f.db->cursor("v1"));
  auto some = f.db->with_existing_conn("v1", [](Connection&) -> Result<int> { return 1; });
  ASSERT_TRUE(some);
  EXPECT_EQ(*some, std::optional<int>(1));
}

TEST(SyncDbErrors, DamageIsMarkedOnceAndDemandsAreLeftAlone) {
  auto corrupt =
      connection::store_error(sqlstore::corrupt_store_error("database disk image is malformed"));
  const CommandError marked = connection::into_sync_db_error(corrupt);
  // Marking adds StoreDamage and keeps the message as its text. A second pass must return an equal
  // error, so a path that marks an error twice does no harm.
  ASSERT_NE(StoreDamage::find(marked), nullptr);
  EXPECT_EQ(StoreDamage::find(marked)->text(), corrupt.message());
  EXPECT_EQ(connection::into_sync_db_error(marked), marked);

  struct Case {
    const char* what;
    CommandError error;
  };
  // Errors that must come back equal. A busy store is not damaged, and a rebuild demand stays a
  // demand even though corruption lies inside it; marking it would change what the caller is asked
  // to do.
  const Case unmarked[] = {
      {"busy", connection::store_error(sqlstore::StoreError::sqlite(SQLITE_BUSY, "locked"))},
      {"a rebuild demand around corruption", ReseedRequired::wrap(corrupt)},
      {"not an io error", CommandError::sync("x")},
  };
  for (const auto& c : unmarked) {
    EXPECT_EQ(connection::into_sync_db_error(c.error), c.error) << c.what;
  }
  EXPECT_EQ(ReseedRequired::wrap(corrupt).message(),
            std::string(kRebuild) + "io error: database disk image is malformed");
  // The debug form shows the nesting: the demand sits as a custom error inside an io error, around
  // the cause it was given, even when that cause is not an io error.
  EXPECT_EQ(ReseedRequired::wrap(CommandError::sync("x")).debug(),
            "Io(Custom { kind: Other, error: ReseedRequired(Sync(\"x\")) })");
}

TEST(SyncDbErrors, CorruptionMetByAnOperationIsStoreDamage) {
  Fixture f;
  // The callback makes up the corruption without touching the store. The mark found below must
  // therefore come from with_conn, which passes its callback's errors through the marking as well
  // as those of the open.
  auto r = f.db->with_conn("v1", [](Connection&) -> Result<void> {
    return std::unexpected(connection::store_error(sqlstore::corrupt_store_error("malformed")));
  });
  ASSERT_FALSE(r);
  ASSERT_NE(StoreDamage::find(r.error()), nullptr);
  EXPECT_EQ(StoreDamage::find(r.error())->text(), "io error: malformed");
}

}  // namespace
}  // namespace nolvi::features::sync::db
