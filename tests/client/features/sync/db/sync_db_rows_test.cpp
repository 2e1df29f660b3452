// The identity row, forgetting pages, purge marks, the cursor, the register
// lookup, and the operations on a vault's store file.

#include <sqlite3.h>

#include <functional>

#include <gtest/gtest.h>

#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

// Absence is a successful answer here. The outer Result says that the read worked and the optional
// inside it says that nothing was stored, so a caller has to test both layers before it
// dereferences either value.
TEST(SyncDbIdentity, AFreshStoreHasNoIdentity) {
  Fixture f;
  auto id = f.db->vault_id("v1");
  ASSERT_TRUE(id);
  EXPECT_FALSE(id->has_value());
  auto root = f.db->identity_root("v1");
  ASSERT_TRUE(root);
  EXPECT_FALSE(root->has_value());
}

// The same call serves as insert and as update. On an empty store it creates the row with a NULL
// vault id and enabled at 1. On an existing row it replaces the kit wrap and epoch and leaves the
// vault id and enabled as they were.
TEST(SyncDbIdentity, StoringARootKeepsTheRestOfTheRow) {
  Fixture f;
  RootId root{};
  root.fill(7);
  const Bytes wrap = {1, 2, 3};
  // The fourth argument is the kit wrap, absent here, and the last is the epoch. No key source is
  // passed, yet the row reads back as Derived.
  ASSERT_TRUE(f.db->store_identity_root("v1", root, wrap, std::nullopt, 4));
  auto cached = f.db->identity_root("v1");
  ASSERT_TRUE(cached && *cached);
  EXPECT_EQ((*cached)->root, root);
  EXPECT_EQ((*cached)->wrapped_root, wrap);
  EXPECT_EQ((*cached)->key_source, KeySource::Derived);
  EXPECT_EQ((*cached)->kit_wrap, std::nullopt);
  EXPECT_EQ((*cached)->epoch, 4);
  // typeof tells an SQL NULL from an empty blob, which hex() would not, as it prints both as empty
  // text. The helper joins columns with a bar and ends each row with a newline.
  EXPECT_EQ(query(*f.db, "v1", "SELECT typeof(kit_wrap), enabled FROM sync_identity"), "null|1\n");
  // The row exists with a NULL vault id: a column-type error, not "none".
  auto id = f.db->vault_id("v1");
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "io error: Invalid column type Null at index: 0, name: vault_id");

  // Both values differ from what the first store left (NULL and 1), so a second store that reset
  // either column would show in the query below.
  ASSERT_TRUE(exec(*f.db, "UPDATE sync_identity SET vault_id = zeroblob(16), enabled = 0"));
  const Bytes kit = {9};
  ASSERT_TRUE(f.db->store_identity_root("v1", root, wrap, kit, 5));
  EXPECT_EQ(
      query(*f.db, "v1", "SELECT hex(vault_id), enabled, hex(kit_wrap), epoch FROM sync_identity"),
      "00000000000000000000000000000000|0|09|5\n");
  // The same read that failed on the NULL now succeeds. Whether an id is present is told by the
  // optional and not by its bytes.
  auto id16 = f.db->vault_id("v1");
  ASSERT_TRUE(id16 && *id16);
  EXPECT_EQ(**id16, VaultId{});
}

// Each case puts one row in a store and runs both reads over it. A read judges the columns it
// uses: a malformed root leaves vault_id working, and a malformed vault id leaves identity_root
// answering "none" instead of an error.
TEST(SyncDbIdentity, RowsThatDoNotRead) {
  struct Case {
    const char* what;
    const char* row;
    // Empty: no cached root.
    std::string root_error;
    // Empty: the vault id read has to succeed. Its value is not compared.
    std::string vault_error;
  };
  // The values follow the column list of the INSERT below: id, vault_id, wrapped_dek, root,
  // wrapped_root, key_source, kit_wrap, epoch. The second row breaks two rules, a 15-byte root and
  // a NULL epoch, and reports the epoch alone, which pins the order of the tests. The third has a
  // full 16-byte root with no wrap, and that counts as no cached root, without an error.
  const Case cases[] = {
      {"a root of 15 bytes with its epoch",
       "(0, zeroblob(16), x'00', zeroblob(15), x'01', 'derived', NULL, 1)",
       "io error: sync_identity.root is not 16 bytes", ""},
      {"a root of 15 bytes without its epoch (the epoch is tested first)",
       "(0, zeroblob(16), x'00', zeroblob(15), x'01', 'derived', NULL, NULL)",
       "io error: sync_identity holds a root with no epoch", ""},
      {"a root without its wrap", "(0, zeroblob(16), NULL, zeroblob(16), NULL, 'derived', NULL, 1)",
       "", ""},
      {"a vault id of 15 bytes", "(0, zeroblob(15), NULL, NULL, NULL, 'derived', NULL, NULL)", "",
       "io error: sync_identity.vault_id is not 16 bytes"},
      {"a vault id that is text", "(0, 'abc', NULL, NULL, NULL, 'derived', NULL, NULL)", "",
       "io error: Invalid column type Text at index: 0, name: vault_id"},
      {"a root that is text", "(0, zeroblob(16), NULL, 'r', x'01', 'derived', NULL, 1)",
       "io error: Invalid column type Text at index: 0, name: root", ""},
  };
  for (const auto& c : cases) {
    // A new store for each case, since the rows all use id 0 and a case must not see the row of
    // the one before.
    Fixture f;
    // The checks hold the stored values to what a writer may store; rows
    // like these come from elsewhere.
    ASSERT_TRUE(
        exec(*f.db, std::string("PRAGMA ignore_check_constraints=ON; INSERT INTO sync_identity "
                                "(id, vault_id, wrapped_dek, root, wrapped_root, key_source, "
                                "kit_wrap, epoch) VALUES ") +
                        c.row + "; PRAGMA ignore_check_constraints=OFF"))
        << c.what;
    auto root = f.db->identity_root("v1");
    if (c.root_error.empty()) {
      // The streamed message is evaluated when the assertion fails, so error() is not called on a
      // Result that holds a value.
      ASSERT_TRUE(root) << c.what << ": " << root.error().message();
      EXPECT_FALSE(root->has_value()) << c.what;
    } else {
      ASSERT_FALSE(root) << c.what;
      EXPECT_EQ(root.error().message(), c.root_error) << c.what;
    }
    auto id = f.db->vault_id("v1");
    if (c.vault_error.empty()) {
      EXPECT_TRUE(id) << c.what;
    } else {
      ASSERT_FALSE(id) << c.what;
      EXPECT_EQ(id.error().message(), c.vault_error) << c.what;
    }
  }
}

// The length has to match exactly: a blob is neither padded nor cut to fit. The error text names
// page_registry.page_id whichever table the blob came from, as the purge marks test below shows
// for sync_pending_purges.
TEST(SyncDbPages, PageIdsAreSixteenBytes) {
  EXPECT_TRUE(connection::page_id_from_blob(Bytes(16, 1)));
  for (std::size_t n : {0u, 15u, 17u}) {
    auto r = connection::page_id_from_blob(Bytes(n, 1));
    ASSERT_FALSE(r) << n;
    EXPECT_EQ(r.error().message(), "io error: page_registry.page_id is not 16 bytes");
  }
}

// Page 1 is added twice. The second add succeeds and keeps the first mark in its place, so the
// list reads 1, 2, 3. If the repeat moved the mark to the end it would read 2, 3, 1.
TEST(SyncDbPages, PurgeMarksComeBackInTheOrderAdded) {
  Fixture f;
  for (std::uint8_t p : {1, 2, 3, 1}) ASSERT_TRUE(f.db->add_pending_purge("v1", page(p)));
  struct Case {
    std::int64_t limit;
    std::vector<PageId> pages;
  };
  // The limit is an upper bound taken from the oldest mark on: 2 leaves out page 3, 0 gives an
  // empty list and not an error, and the largest 64-bit value is accepted, so it can stand for
  // "all of them".
  const Case cases[] = {
      {257, {page(1), page(2), page(3)}},
      {2, {page(1), page(2)}},
      {0, {}},
      {std::numeric_limits<std::int64_t>::max(), {page(1), page(2), page(3)}},
  };
  for (const auto& c : cases) {
    auto r = f.db->pending_purges("v1", c.limit);
    ASSERT_TRUE(r) << c.limit;
    EXPECT_EQ(*r, c.pages) << c.limit;
  }
  // One clear is enough even though page 1 was added twice, because the repeat left a single mark.
  ASSERT_TRUE(f.db->clear_pending_purge("v1", page(1)));
  EXPECT_EQ(*f.db->pending_purges("v1", 10), (std::vector<PageId>{page(2), page(3)}));

  // A two-byte page fails the whole read. The good marks for pages 2 and 3 are not returned
  // without it.
  ASSERT_TRUE(exec(*f.db, "INSERT INTO sync_pending_purges (page) VALUES (x'0102')"));
  auto bad = f.db->pending_purges("v1", 10);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io error: page_registry.page_id is not 16 bytes");
}

// Two pages get the same rows in every sync table listed here and one of them is forgotten. The
// test then checks three things: which tables lose the page's rows, which keep them, and that the
// other page is untouched.
TEST(SyncDbPages, ForgettingAPageClearsItsOwnStateOnly) {
  Fixture f;
  // Thirty-two hex digits make a 16-byte blob of 0x11, the same bytes that forgotten.fill(0x11)
  // builds below. The two have to agree, or forget_page would be asked about a page with no rows.
  const std::string p = "x'" + std::string(32, '1') + "'";
  const std::string other = "x'" + std::string(32, '2') + "'";
  std::string sql;
  // Each page gets two frames, so forgetting has to remove more than one row from sync_frames.
  // Most of these inserts name no columns, so SQLite refuses the script when one of those tables
  // gains or loses a column.
  for (const std::string& pg : {p, other}) {
    sql += "INSERT INTO sync_frames VALUES (" + pg +
           ", 1, 1, x'00');"
           "INSERT INTO sync_frames VALUES (" +
           pg +
           ", 2, 1, x'00');"
           "INSERT INTO sync_frontier VALUES (" +
           pg +
           ", x'00');"
           "INSERT INTO sync_baselines VALUES (" +
           pg +
           ", x'00');"
           "INSERT INTO sync_reports VALUES (" +
           pg +
           ", x'00');"
           "INSERT INTO sync_failures (page) VALUES (" +
           pg +
           ");"
           "INSERT INTO sync_declined VALUES (" +
           pg +
           ");"
           "INSERT INTO sync_part_sessions (page, kind, token, sha256, nonce, ciphertext) "
           "VALUES (" +
           pg +
           ", 'snapshot', 't', x'00', x'00', x'00');"
           "INSERT INTO sync_adoptions VALUES (" +
           pg +
           ", 5);"
           "INSERT INTO sync_owed_snapshots VALUES (" +
           pg +
           ");"
           "INSERT INTO sync_gc VALUES (" +
           pg +
           ", x'00', x'00', x'00');"
           "INSERT INTO sync_confirmed VALUES (" +
           pg +
           ", 1, 1, x'00', NULL);"
           "INSERT INTO sync_pending_purges VALUES (" +
           pg + ");";
  }
  // The registry gets the forgotten page alone, so the count of 1 at the end can only be its
  // entry.
  sql += "INSERT INTO page_registry VALUES ('a.md', " + p + ");";
  ASSERT_TRUE(exec(*f.db, sql));
  PageId forgotten{};
  forgotten.fill(0x11);
  ASSERT_TRUE(f.db->forget_page("v1", forgotten));
  // These tables lose the page's rows. A per-page table that is in neither this list nor the
  // shorter one below is not covered by the test.
  const char* gone[] = {"sync_frames",        "sync_frontier",  "sync_baselines",
                        "sync_reports",       "sync_failures",  "sync_declined",
                        "sync_part_sessions", "sync_adoptions", "sync_owed_snapshots"};
  for (const char* table : gone) {
    EXPECT_EQ(
        query(*f.db, "v1", std::string("SELECT COUNT(*) FROM ") + table + " WHERE page = " + p),
        "0\n")
        << table;
    // The other page's rows must survive, which a delete without its page condition would break.
    // The check is "not zero" because sync_frames holds two rows for a page and the other tables
    // one.
    EXPECT_NE(
        query(*f.db, "v1", std::string("SELECT COUNT(*) FROM ") + table + " WHERE page = " + other),
        "0\n")
        << table;
  }
  // These rows outlive the page's other state. A pending purge mark in particular stays, so
  // forgetting a page does not cancel a purge that is still owed.
  for (const char* table : {"sync_gc", "sync_confirmed", "sync_pending_purges"}) {
    EXPECT_EQ(
        query(*f.db, "v1", std::string("SELECT COUNT(*) FROM ") + table + " WHERE page = " + p),
        "1\n")
        << table;
  }
  // The path keeps its page id: forgetting drops sync state, not the registry's mapping.
  EXPECT_EQ(query(*f.db, "v1", "SELECT COUNT(*) FROM page_registry"), "1\n");
}

// A store with no cursor row reads as 0. SQLite integers are signed and the cursor is unsigned, so
// the 64 bits are reinterpreted: a stored -1 comes back as 18446744073709551615 and is not refused
// as negative.
TEST(SyncDbPages, CursorAndRegisterLookup) {
  Fixture f;
  EXPECT_EQ(f.db->cursor("v1"), 0u);
  ASSERT_TRUE(exec(*f.db, "INSERT INTO sync_cursor (id, through) VALUES (0, -1)"));
  EXPECT_EQ(f.db->cursor("v1"), std::numeric_limits<std::uint64_t>::max());

  // The caller supplies the statement, with the path bound as ?1. No matching row is a success
  // that holds nullopt, kept apart from a read that failed.
  constexpr std::string_view kLookup = "SELECT blob FROM sync_page_registers WHERE path = ?1";
  auto none = f.db->load_page_register_blob("v1", kLookup, "a.md");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  ASSERT_TRUE(exec(*f.db, "INSERT INTO sync_page_registers VALUES ('a.md', x'0a0b')"));
  auto found = f.db->load_page_register_blob("v1", kLookup, "a.md");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::optional<Bytes>(Bytes{0x0a, 0x0b}));
}

// The bool in the answer says whether there was a store to delete, so discarding twice gives true
// and then false.
TEST(SyncDbFiles, DiscardingDeletesTheStoreAndItsJournal) {
  Fixture f;
  ASSERT_TRUE(f.db->add_pending_purge("v1", page(1)));
  const auto journal = sqlstore::journal_path(f.store());
  // Written by hand so that there is a journal to remove. A journal belongs to one database file,
  // and one left beside a new store could be taken for that store's unfinished transaction.
  write_file(journal, "a stale journal");
  auto removed = f.db->discard_store("v1");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_FALSE(std::filesystem::exists(f.store()));
  EXPECT_FALSE(std::filesystem::exists(journal));
  // The connection opened by the purge mark above has to go with the file, or later calls could
  // keep working on the deleted store.
  EXPECT_FALSE(f.db->is_cached("v1"));
  // Comparing the Result with false also fails on an error, so this checks that a vault without a
  // store is an ordinary answer.
  EXPECT_EQ(f.db->discard_store("v1"), false);
  // The next call starts a new, empty store.
  EXPECT_EQ(*f.db->pending_purges("v1", 10), std::vector<PageId>{});
  // The count is of schema history rows and shows that the new store went through the migrations.
  // A new migration changes the number.
  EXPECT_EQ(query(*f.db, "v1", "SELECT COUNT(*) FROM refinery_schema_history"), "7\n");

  // A store path that runs through a file holds no store.
  write_file(f.root() / "v2", "a file where the folder would be");
  EXPECT_EQ(f.db->discard_store("v2"), false);
  // As a path component this name means the parent folder. It is refused as an unknown vault,
  // where v2 above merely had no store.
  auto unknown = f.db->discard_store("..");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "vault error: unknown vault: ..");
}

// Installing moves the staged file into place: the source is gone afterwards, and the old store's
// rows, its journal and its open connection go too. An install that fails leaves the current store
// on disk.
TEST(SyncDbFiles, InstallingReplacesTheStoreAndDropsItsJournal) {
  Fixture f;
  ASSERT_TRUE(f.db->add_pending_purge("v1", page(1)));
  // A staged store with other rows, as a transfer leaves one.
  const auto staged = f.dir.path() / "staged.db";
  {
    // The other store is closed before the copy, so the file is copied with no connection open on
    // it. The copy is made inside this block, while the fixture that owns the source still exists.
    Fixture other;
    ASSERT_TRUE(other.db->add_pending_purge("v1", page(9)));
    ASSERT_TRUE(other.db->close_vault("v1"));
    std::filesystem::copy_file(other.store(), staged);
  }
  const auto journal = sqlstore::journal_path(f.store());
  write_file(journal, "a stale journal");
  ASSERT_TRUE(f.db->install_staged_store("v1", staged));
  EXPECT_FALSE(std::filesystem::exists(staged));
  EXPECT_FALSE(std::filesystem::exists(journal));
  // Page 9 and not page 1: the read goes to the installed file and not through a connection still
  // open on the replaced one.
  EXPECT_EQ(*f.db->pending_purges("v1", 10), std::vector<PageId>{page(9)});
  // Read and write for the owner alone, whatever mode the copied file had.
  EXPECT_EQ(mode_of(f.store()), 0600u);

  auto missing = f.db->install_staged_store("v1", f.dir.path() / "nothing.db");
  ASSERT_FALSE(missing);
  // A staged path that does not exist must not cost the vault the store it has.
  EXPECT_TRUE(std::filesystem::exists(f.store()));
}

// The call opens a store, answers with its vault id and leaves nothing in the connection cache.
// For a vault with no store it answers "none" and creates nothing, not even the root folder.
TEST(SyncDbFiles, OpenVaultStoreReadsOnAPrivateConnection) {
  Fixture f;
  auto none = f.db->open_vault_store("v1");
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(f.root()));

  ASSERT_TRUE(exec(*f.db,
                   "INSERT INTO sync_identity (id, vault_id, key_source) "
                   "VALUES (0, zeroblob(16), 'derived')"));
  // The insert above went through the cached connection. It is closed first so that is_cached
  // below reports on open_vault_store alone.
  ASSERT_TRUE(f.db->close_vault("v1"));
  for (bool read_only : {false, true}) {
    auto id = f.db->open_vault_store("v1", read_only);
    ASSERT_TRUE(id) << read_only;
    EXPECT_EQ(*id, std::optional<VaultId>(VaultId{})) << read_only;
    EXPECT_FALSE(f.db->is_cached("v1")) << read_only;
  }

  // The same damaged file gives two kinds of error. The default open attaches ReseedRequired,
  // while the read-only open fails without it, so a caller that only probes a store is not told to
  // reseed it. find() gives null when the error is of another kind.
  write_file(f.store("v2"), "text, not a store");
  auto damaged = f.db->open_vault_store("v2");
  ASSERT_FALSE(damaged);
  EXPECT_NE(ReseedRequired::find(damaged.error()), nullptr);
  auto probed = f.db->open_vault_store("v2", true);
  ASSERT_FALSE(probed);
  EXPECT_EQ(ReseedRequired::find(probed.error()), nullptr);
}

// A page owes its snapshot once however often it is marked, alone or
// among others, and a mark made inside a write batch is the batch's: it
// goes with a batch that does not commit and stays with one that does.
TEST(SyncDbPages, OwedSnapshotMarksAreKeptOnceAndGoWithTheirBatch) {
  const auto id = [](std::uint8_t n) {
    PageId page{};
    page.fill(n);
    return page;
  };
  struct Case {
    std::string name;
    // Each inner list is one owe_snapshots call. The owed pages come back ordered by id and not by
    // when they were marked: 2, 1, 2 reads as 1, 2. Purge marks, by contrast, keep the order they
    // were added in.
    std::vector<std::vector<PageId>> calls;
    std::vector<PageId> owed;
  };
  const std::vector<Case> cases = {
      {"one page", {{id(1)}}, {id(1)}},
      {"one page twice", {{id(1)}, {id(1)}}, {id(1)}},
      {"several with a repeat", {{id(2), id(1), id(2)}}, {id(1), id(2)}},
      {"one, then it among others", {{id(3)}, {id(1), id(3)}}, {id(1), id(3)}},
      {"nothing", {{}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    for (const std::vector<PageId>& call : c.calls) ASSERT_TRUE(f.db->owe_snapshots("v1", call));
    EXPECT_EQ(f.db->owed_snapshots("v1").value(), c.owed);
  }

  for (const bool commits : {false, true}) {
    SCOPED_TRACE(commits ? "a batch that commits" : "a batch that does not commit");
    Fixture f;
    {
      auto batch = f.db->batch_writes("v1");
      // The batch is not passed in. The mark joins it because both are on v1 and the batch is open
      // at this point.
      ASSERT_TRUE(f.db->owe_snapshots("v1", std::vector<PageId>{id(4)}));
      if (!commits) {
        // Adding the guard succeeds even though its function returns an error. The refusal shows
        // at commit(), which then fails.
        ASSERT_TRUE(batch.guard(
            []() -> Result<void> { return std::unexpected(CommandError::sync("refused")); }));
      }
      EXPECT_EQ(batch.commit().has_value(), commits);
    }
    // Read after the batch has gone out of scope, so the answer is what the store kept and not
    // what an open batch still held.
    EXPECT_EQ(f.db->owed_snapshots("v1").value(),
              commits ? std::vector<PageId>{id(4)} : std::vector<PageId>{});
  }
}

}  // namespace
}  // namespace nolvi::features::sync::db
