// The identity row over real store files, setting a replaced store aside
// and exporting a copy of a store.

#include <sqlite3.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>
#include <regex>

#include <gtest/gtest.h>

#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

// Repeats one byte, so an id is easy to spot in the hex output: vault(7) reads as 07 sixteen
// times.
VaultId vault(std::uint8_t b) {
  VaultId id{};
  id.fill(b);
  return id;
}

// Everything but the two wraps derives from b: for 1 the root is filled with 0x11, the generation
// with 0x01 and the epoch is 1. The generation is what the installed rows show as vault_id.
// Records with different b share none of these values, so a half-applied install would be visible.
kernel::account::StoredVaultRoot root_record(std::uint8_t b, Bytes kit_wrap, Bytes wrapped_root) {
  kernel::account::StoredVaultRoot r;
  r.root.fill(static_cast<std::uint8_t>(b + 0x10));
  r.wrapped_root = std::move(wrapped_root);
  r.kit_wrap = std::move(kit_wrap);
  r.generation = vault(b);
  r.epoch = b;
  return r;
}

// Upper case, to match what SQLite's hex() prints in stored_row.
std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789ABCDEF";
  std::string out;
  for (std::uint8_t b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// Folds the outcomes into one string so that a table can hold them. "none" means no identity came
// back at all, unlike an identity whose fields are unset, which prints as vault=none dek=none.
std::string describe(const Result<std::optional<SyncIdentity>>& r) {
  if (!r) return "error: " + r.error().message();
  if (!*r) return "none";
  const SyncIdentity& id = **r;
  return "vault=" + (id.vault_id ? hex(*id.vault_id) : "none") +
         " dek=" + (id.wrapped_dek ? hex(*id.wrapped_dek) : "none") +
         " enabled=" + (id.enabled ? "1" : "0");
}

// The row as stored, read on a private connection; "<no file>" without a
// store.
std::string stored_row(const Fixture& f) {
  // Keeps a missing file apart from a store without an identity row, for which the query returns
  // an empty string.
  if (!std::filesystem::exists(f.store())) return "<no file>";
  // A separate connection sees only committed data, so nothing pending on the vault's own
  // connection can pass for a stored row.
  Connection c = raw(f.store());
  return query(c,
               "SELECT hex(vault_id), typeof(vault_id), hex(wrapped_dek), enabled, hex(root), "
               "typeof(wrapped_root), length(wrapped_root), key_source, typeof(kit_wrap), "
               "hex(kit_wrap), epoch FROM sync_identity");
}

// Ends only itself on failure; the steps after it still run, and the test is reported as failed.
void ok(const Result<void>& r) { ASSERT_TRUE(r) << r.error().message(); }

// A failure injected into the vault's connection: the upsert itself, or
// the commit after it.
void fail_identity_upserts(SyncDb& db) {
  // An upsert may insert or update, so both ways are blocked. ABORT undoes the statement, and its
  // text is what the test looks for in the error.
  ok(exec(db,
          "CREATE TEMP TRIGGER refuse_insert BEFORE INSERT ON main.sync_identity "
          "BEGIN SELECT RAISE(ABORT, 'injected'); END;"
          "CREATE TEMP TRIGGER refuse_update BEFORE UPDATE ON main.sync_identity "
          "BEGIN SELECT RAISE(ABORT, 'injected'); END;"));
}

void fail_identity_commits(SyncDb& db) {
  // The trigger adds a child whose parent 1 does not exist. As the constraint is deferred, the
  // upsert itself passes and the violation surfaces at commit. Foreign keys must be switched on
  // for that, and a row must already exist, because the trigger fires on updates only.
  ok(exec(db,
          "PRAGMA foreign_keys = ON;"
          "CREATE TEMP TABLE parent (id INTEGER PRIMARY KEY);"
          "CREATE TEMP TABLE child (x REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED);"
          "CREATE TEMP TRIGGER break_commit AFTER UPDATE ON main.sync_identity "
          "BEGIN INSERT INTO child VALUES (1); END;"));
}

// After steps has run, loaded is compared with what describe makes of load_identity, and row with
// stored_row. The two can differ: an identity may be unreadable although its row is there.
struct IdentityCase {
  std::string name;
  std::function<void(SyncDb&)> steps;
  std::string loaded;
  std::string row;
};

TEST(SyncIdentityRow, OneTableOverRealFiles) {
  // The row root_record(1, {0x0B}, {5, 6}) leaves with key 0xAA: root bytes 0x11, a wrapped root
  // of length 2 and epoch 1.
  const std::string installed_a =
      "01010101010101010101010101010101|blob|AA|1|11111111111111111111111111111111|blob|2|"
      "derived|blob|0B|1\n";
  const std::vector<IdentityCase> cases = {
      {"no store: nothing read, nothing made", [](SyncDb&) {}, "none", "<no file>"},
      {"is_enabled creates the store and answers false",
       [](SyncDb& db) {
         auto r = db.is_enabled("v1");
         ASSERT_TRUE(r);
         EXPECT_FALSE(*r);
       },
       "vault=none dek=none enabled=0", ""},
      {"a wrapped key alone: enabled, no vault id, unreadable identity",
       [](SyncDb& db) {
         // The key alone creates a row with enabled set and vault_id NULL. Storing it succeeds,
         // but loading the identity fails on the missing id.
         ok(db.store_wrapped_dek("v1", Bytes{1, 2, 3}));
       },
       "error: io error: Invalid column type Null at index: 0, name: vault_id",
       "|null|010203|1||null|NULL|derived|null||NULL\n"},
      {"a vault id, then a key of any length",
       [](SyncDb& db) {
         ok(db.store_vault_id("v1", vault(7)));
         // The empty key is replaced by the 70-byte one after it, so the last store wins.
         ok(db.store_wrapped_dek("v1", Bytes{}));
         ok(db.store_wrapped_dek("v1", Bytes(70, 9)));
         auto dek = db.wrapped_dek("v1");
         ASSERT_TRUE(dek);
         // A missing key would count as size 0 and fail here.
         EXPECT_EQ(dek->value_or(Bytes()).size(), 70u);
       },
       "vault=07070707070707070707070707070707 dek=" + hex(Bytes(70, 9)) + " enabled=1",
       "07070707070707070707070707070707|blob|" + hex(Bytes(70, 9)) +
           "|1||null|NULL|derived|null||NULL\n"},
      {"disabled, then installed: enabled again",
       [](SyncDb& db) {
         ok(db.store_vault_id("v1", vault(7)));
         // Needs the row the line before created; without one set_enabled changes nothing, as a
         // later case shows.
         ok(db.set_enabled("v1", false));
         auto off = db.is_enabled("v1");
         ASSERT_TRUE(off);
         EXPECT_FALSE(*off);
         ok(db.install_identity("v1", root_record(1, {0x0B}, {5, 6}), Bytes{0xAA}));
       },
       "vault=01010101010101010101010101010101 dek=AA enabled=1", installed_a},
      {"an empty kit wrap is NULL, an empty wrapped root a zero-length blob",
       [](SyncDb& db) { ok(db.install_identity("v1", root_record(2, {}, {}), Bytes{0xBB})); },
       "vault=02020202020202020202020202020202 dek=BB enabled=1",
       "02020202020202020202020202020202|blob|BB|1|12121212121212121212121212121212|blob|0|"
       "derived|null||2\n"},
      {"set_enabled without a row changes nothing",
       [](SyncDb& db) {
         ok(db.set_enabled("v1", false));
         auto dek = db.wrapped_dek("v1");
         ASSERT_TRUE(dek);
         EXPECT_FALSE(*dek);
       },
       "vault=none dek=none enabled=0", ""},
      {"any non-zero enabled reads as true",
       [](SyncDb& db) {
         ok(db.store_vault_id("v1", vault(3)));
         // The 7 stays in the row while the loaded identity says 1, so reading does not rewrite
         // the column.
         ok(exec(db, "UPDATE sync_identity SET enabled = 7"));
       },
       "vault=03030303030303030303030303030303 dek=none enabled=1",
       "03030303030303030303030303030303|blob||7||null|NULL|derived|null||NULL\n"},
      {"a failing upsert keeps the row",
       [](SyncDb& db) {
         ok(db.install_identity("v1", root_record(1, {0x0B}, {5, 6}), Bytes{0xAA}));
         // Has to follow the first install, which the triggers would otherwise refuse as well.
         fail_identity_upserts(db);
         auto r = db.install_identity("v1", root_record(4, {}, {}), Bytes{0xCC});
         ASSERT_FALSE(r);
         EXPECT_NE(r.error().message().find("injected"), std::string::npos);
         // Closing drops the connection and its TEMP triggers, so the checks after the steps read
         // what the file holds.
         ok(db.close_vault("v1"));
       },
       "vault=01010101010101010101010101010101 dek=AA enabled=1", installed_a},
      {"a failing commit keeps the row",
       [](SyncDb& db) {
         ok(db.install_identity("v1", root_record(1, {0x0B}, {5, 6}), Bytes{0xAA}));
         // Makes a leaked install visible, since installing sets enabled back to 1. It must come
         // before the commit trap, which fires on every update of this table.
         ok(db.set_enabled("v1", false));
         fail_identity_commits(db);
         EXPECT_FALSE(db.install_identity("v1", root_record(4, {}, {}), Bytes{0xCC}));
         ok(db.close_vault("v1"));
       },
       "vault=01010101010101010101010101010101 dek=AA enabled=0",
       "01010101010101010101010101010101|blob|AA|0|11111111111111111111111111111111|blob|2|"
       "derived|blob|0B|1\n"},
  };
  for (const IdentityCase& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    c.steps(*f.db);
    // Loading comes before the look at the file. In the first case this shows that load_identity
    // does not create a store.
    EXPECT_EQ(describe(f.db->load_identity("v1")), c.loaded);
    EXPECT_EQ(stored_row(f), c.row);
  }
}

TEST(SyncIdentityRow, ReadersRefuseAColumnOfAnotherType) {
  Fixture f;
  ok(f.db->store_vault_id("v1", vault(1)));
  // Damages two columns at once, yet each reader below names only its own.
  ok(exec(*f.db, "UPDATE sync_identity SET wrapped_dek = 'text', enabled = 'yes'"));
  auto dek = f.db->wrapped_dek("v1");
  ASSERT_FALSE(dek);
  EXPECT_EQ(dek.error().message(),
            "io error: Invalid column type Text at index: 0, name: wrapped_dek");
  auto enabled = f.db->is_enabled("v1");
  ASSERT_FALSE(enabled);
  EXPECT_EQ(enabled.error().message(),
            "io error: Invalid column type Text at index: 0, name: enabled");
  // The other two columns still hold text, so the message also shows that the id's length is
  // reported ahead of them.
  ok(exec(*f.db, "UPDATE sync_identity SET vault_id = x'0102'"));
  auto loaded = f.db->load_identity("v1");
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().message(), "io error: sync_identity.vault_id is not 16 bytes");
}

// ---- Setting a replaced store aside ----

std::regex replaced_name(std::string suffix = "") {
  // The digits vary from run to run, so names are matched by pattern. The suffix becomes part of
  // the expression.
  return std::regex(R"(sync\.db\.replaced-[0-9]+)" + suffix);
}

std::vector<std::string> folder_names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    out.push_back(e.path().filename().string());
  }
  // Directory iteration has no fixed order; sorting lets the tests address entries by index.
  std::sort(out.begin(), out.end());
  return out;
}

TEST(SyncStoreSetAside, MovesTheStoreAndItsJournalAside) {
  Fixture f;
  ok(f.db->store_vault_id("v1", vault(5)));
  ASSERT_TRUE(f.db->is_cached("v1"));
  // Closed before the file is read and a journal written beside it, so that no open connection is
  // using either.
  ok(f.db->close_vault("v1"));
  const std::string store_bytes = read_file(f.store());
  write_file(sqlstore::journal_path(f.store()), "journal bytes");

  auto moved = f.db->set_aside_store("v1");
  ASSERT_TRUE(moved) << moved.error().message();
  ASSERT_TRUE(*moved);
  EXPECT_FALSE(f.db->is_cached("v1"));
  const auto names = folder_names(f.store().parent_path());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  // A name sorts before the same name with a suffix, so the store comes first and its journal
  // second.
  EXPECT_TRUE(std::regex_match(names[0], replaced_name())) << names[0];
  EXPECT_TRUE(std::regex_match(names[1], replaced_name("-journal"))) << names[1];
  // The path handed back is the moved store's, not the journal's.
  EXPECT_EQ((*moved)->filename().string(), names[0]);
  EXPECT_EQ(read_file(**moved), store_bytes);
  EXPECT_EQ(read_file(sqlstore::journal_path(**moved)), "journal bytes");
}

TEST(SyncStoreSetAside, NoStoreIsNothingToSetAside) {
  Fixture f;
  // No store has been opened here, so the folder for the stray journal is made by hand.
  std::filesystem::create_directories(f.store().parent_path());
  write_file(sqlstore::journal_path(f.store()), "stray");
  auto moved = f.db->set_aside_store("v1");
  ASSERT_TRUE(moved) << moved.error().message();
  // Success with no path: the lone journal is removed, but no store was moved.
  EXPECT_FALSE(*moved);
  // A journal without its store would be rolled into the next one.
  EXPECT_TRUE(folder_names(f.store().parent_path()).empty());
}

// ---- Export ----

void fill_some(SyncDb& db) {
  // Puts rows into each of the tables kRows reads, so a table lost in an export changes the
  // comparison.
  ok(db.install_identity("v1", root_record(1, {0x0B}, {5, 6}), Bytes{0xAA}));
  ok(exec(
      db,
      "INSERT INTO page_registry (path, page_id) VALUES ('a.md', zeroblob(16));"
      "INSERT INTO sync_frames (page, actor, seq, frame) VALUES (zeroblob(16), 1, 1, x'01'), "
      "(zeroblob(16), 1, 2, x'02');"
      "INSERT INTO sync_transition_intents (path, kind, dest) VALUES ('a.md', 'move', 'b.md')"));
}

// UNION ALL needs the same number of columns on each side, so each table contributes two. It also
// keeps duplicates, so a row copied twice would show.
constexpr std::string_view kRows =
    "SELECT hex(vault_id), hex(root) FROM sync_identity UNION ALL "
    "SELECT path, hex(page_id) FROM page_registry UNION ALL "
    "SELECT seq, hex(frame) FROM sync_frames UNION ALL "
    "SELECT path, dest FROM sync_transition_intents";

TEST(SyncStoreExport, TheCopyIsWholePrivateAndChecked) {
  Fixture f;
  fill_some(*f.db);
  const auto dest = f.dir.path() / "copy.db";
  auto r = f.db->export_store_copy("v1", dest);
  ASSERT_TRUE(r) << r.error().message();
  // Readable and writable by the owner alone.
  EXPECT_EQ(mode_of(dest), 0600u);
  Connection copy = raw(dest);
  EXPECT_EQ(query(copy, "PRAGMA integrity_check"), "ok\n");
  EXPECT_EQ(query(copy, kRows), query(*f.db, "v1", kRows));
  // Two empty results would be equal too, so the comparison above counts only if there are rows.
  EXPECT_NE(query(copy, kRows), "");
}

TEST(SyncStoreExport, AnEmptyDestinationIsFilled) {
  Fixture f;
  fill_some(*f.db);
  const auto dest = f.dir.path() / "empty.db";
  // The file exists but has zero length, which export accepts, unlike the files with content in
  // the next test.
  write_file(dest, "");
  ASSERT_TRUE(f.db->export_store_copy("v1", dest));
  Connection copy = raw(dest);
  EXPECT_EQ(query(copy, kRows), query(*f.db, "v1", kRows));
}

TEST(SyncStoreExport, ADestinationHoldingDataIsLeftAsItWas) {
  Fixture f;
  fill_some(*f.db);
  const auto other_store = f.dir.path() / "other.db";
  {
    // The inner scope closes this connection before the file's bytes are read for comparison.
    Connection c = raw(other_store);
    ASSERT_TRUE(c.exec("CREATE TABLE t (x); INSERT INTO t VALUES (1)"));
  }
  const auto text = f.dir.path() / "notes.txt";
  write_file(text, "someone's data");
  // Two kinds of occupied file: a database with a table of its own, and plain text that SQLite
  // cannot open. Each has its own message, and both must stay byte for byte the same.
  for (auto [dest, expected] : std::vector<std::pair<std::filesystem::path, std::string>>{
           {other_store, "io error: output file already exists"},
           {text, "io error: file is not a database"}}) {
    SCOPED_TRACE(dest.filename().string());
    const std::string before = read_file(dest);
    auto r = f.db->export_store_copy("v1", dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), expected);
    // The refusal is the destination's, not damage of the vault's store.
    EXPECT_EQ(StoreDamage::find(r.error()), nullptr);
    EXPECT_EQ(read_file(dest), before);
  }
  // The vault's own store still opens and reads after both refusals.
  EXPECT_TRUE(f.db->load_identity("v1").has_value());
}

TEST(SyncStoreExport, NoStoreExportsNothing) {
  Fixture f;
  const auto dest = f.dir.path() / "copy.db";
  // Nothing has opened the vault yet, so there is no store file. The export must fail instead of
  // creating an empty one to copy, which the last check confirms.
  auto r = f.db->export_store_copy("v1", dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "sync error: Nolvi found this vault's sync history but couldn't open it, and an "
            "export with an empty one would look complete when it isn't. Nothing was exported; "
            "fix that and try again");
  EXPECT_FALSE(std::filesystem::exists(dest));
  EXPECT_FALSE(std::filesystem::exists(f.store()));
}

TEST(SyncStoreExport, ANameThatIsNotUtf8IsRefused) {
  Fixture f;
  fill_some(*f.db);
  // The byte 0xff never occurs in valid UTF-8, so this name cannot be converted without loss.
  const auto dest = f.dir.path() / "copy-\xff.db";
  auto r = f.db->export_store_copy("v1", dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), CommandError::Kind::InvalidPath);
  // Neither the name asked for nor a character-replaced one was written.
  for (const auto& e : std::filesystem::directory_iterator(f.dir.path())) {
    // The vault's data folder must be the only entry left; a file under any other name fails the
    // test.
    EXPECT_EQ(e.path().filename(), "data");
  }
}

}  // namespace
}  // namespace nolvi::features::sync::db
