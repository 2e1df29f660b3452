// The lifecycle register as other programs change a synced vault: which
// watched changes become tombstones and moved registers, and which are
// held back.

#include "client/features/sync/lifecycle/lifecycle.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::lifecycle {
namespace {

namespace fs = std::filesystem;
namespace wire = sync_mappings_wire;
using db::PageRegister;
using db::test::page;
using features::lifecycle::Presence;
using features::lifecycle::Rename;

// Feeds batches of watched changes to observe_watcher_change and reads the registers back from the
// store. A batch passes the folder's presence first, then the vault's phase, then a look at the
// disk for the old path, and what remains is written as a tombstone or a moved register. Recorder
// is the outer layer, working out presence and phase from a recorded folder identity and a seeding
// flag. The actor differs from the 4 that live() uses, so a register shows who wrote it last.
constexpr std::uint64_t kActor = 77;
constexpr std::uint64_t kNow = 5'000;

struct LifecycleVault : ::testing::Test {
  db::test::Fixture store;
  fs::path root = store.dir.path() / "vault";
  Clock clock = [] { return kNow; };

  // The vault folder has to exist, since the recorder test takes its identity from the disk.
  LifecycleVault() { fs::create_directories(root / "notes"); }

  // Puts a file at the path, which makes a removal or a rename away from it look outdated.
  void page_file(const std::string& rel) {
    fs::create_directories((root / rel).parent_path());
    std::ofstream(root / rel) << "# page\n";
  }
  // A live register of `id` at `path`, stamped (100, 0) by actor 4.
  void live(const std::string& path, std::uint8_t id, bool removed = false) {
    ASSERT_TRUE(store.db->write_registry_entry(
        "v1", db::RegisterChange{path, {100, 0}, 100, 4, page(id), removed}, std::nullopt,
        std::nullopt));
  }
  // Empty means there is no row at all; a tombstone still comes back, with `removed` set.
  std::optional<PageRegister> reg(const std::string& path) {
    auto blob = store.db->load_page_register_blob(
        "v1", "SELECT blob FROM sync_page_registers WHERE path = ?1", path);
    EXPECT_TRUE(blob);
    if (!blob || !*blob) return std::nullopt;
    auto r = wire::codec::decode_register(**blob);
    EXPECT_TRUE(r);
    return r ? std::optional<PageRegister>(*r) : std::nullopt;
  }
  // The defaults describe a vault in normal use, live and with its folder confirmed, so a test
  // names a phase or presence only where that is its subject. The result says whether any register
  // changed.
  Result<bool> observe(std::vector<PathChange> changes, VaultPhase phase = VaultPhase::Live,
                       VaultPresence presence = VaultPresence::Confirmed) {
    return observe_watcher_change(*store.db, "v1", kActor, root, changes, phase, presence, clock);
  }
};

TEST_F(LifecycleVault, ARemovedPageBecomesATombstoneStampedAboveItsRegister) {
  live("notes/a.md", 1);
  auto r = observe({Presence{"notes/a.md", false}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  auto a = reg("notes/a.md");
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->removed);
  // A tombstone keeps the page id, so it still says which page was removed.
  EXPECT_EQ(a->page, page(1));
  EXPECT_EQ(a->actor, kActor);
  // The new stamp has to be above the old (100, 0), or the removal would lose to the register it
  // replaces.
  EXPECT_GT(a->stamp, (db::Hlc{100, 0}));

  // Already removed, or never registered: nothing changes.
  const auto before = reg("notes/a.md");
  auto again = observe({Presence{"notes/a.md", false}, Presence{"notes/none.md", false}});
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  // The whole register is compared, stamp included: a repeated removal must not restamp the
  // tombstone.
  EXPECT_EQ(reg("notes/a.md"), before);
  EXPECT_FALSE(reg("notes/none.md"));
}

TEST_F(LifecycleVault, APathStillOnDiskIsSkipped) {
  // A removal followed by a re-creation within the batch, and a rename
  // whose old path is back.
  live("notes/a.md", 1);
  live("notes/b.md", 2);
  page_file("notes/a.md");
  page_file("notes/b.md");
  // Neither change is applied because both old paths exist on disk; for the rename this also means
  // that no register appears at notes/c.md.
  auto r = observe({Presence{"notes/a.md", false}, Rename{"notes/b.md", "notes/c.md", false}});
  ASSERT_TRUE(r);
  EXPECT_FALSE(*r);
  EXPECT_FALSE(reg("notes/a.md")->removed);
  EXPECT_TRUE(reg("notes/b.md"));
  EXPECT_FALSE(reg("notes/c.md"));
}

TEST_F(LifecycleVault, WhileSeedingOnlyAFoldersChangesCount) {
  live("notes/a.md", 1);
  live("old/x.md", 2);
  live("old/y.md", 3);
  log::CaptureLog capture;
  for (VaultPhase phase : {VaultPhase::Seeding, VaultPhase::Recovering}) {
    // The flag on Presence marks a change that came from a folder. Of the two removals in this
    // batch, old/x.md has it set and counts, while notes/a.md is held back.
    auto r = observe({Presence{"notes/a.md", false}, Presence{"old/x.md", true}}, phase);
    ASSERT_TRUE(r);
  }
  EXPECT_FALSE(reg("notes/a.md")->removed);
  EXPECT_TRUE(reg("old/x.md")->removed);
  auto held = capture.with_message("watcher lifecycle suppressed during seed");
  // One line per batch that held something back, in the order of the phases.
  ASSERT_EQ(held.size(), 2u);
  EXPECT_EQ(held[0].field("phase"), "Seeding");
  EXPECT_EQ(held[1].field("phase"), "Recovering");
  // Live again: the single removal counts.
  ASSERT_TRUE(observe({Presence{"notes/a.md", false}}));
  EXPECT_TRUE(reg("notes/a.md")->removed);
}

TEST_F(LifecycleVault, AnUnconfirmedFolderWritesNothingAndWarnsOnce) {
  live("notes/a.md", 1);
  for (VaultPresence presence :
       {VaultPresence::Absent, VaultPresence::Mismatched, VaultPresence::Unreadable}) {
    SCOPED_TRACE(std::string(presence_name(presence)));
    log::CaptureLog capture;
    auto r = observe({Presence{"notes/a.md", false}, Rename{"notes/b.md", "notes/c.md", false}},
                     VaultPhase::Live, presence);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    auto warned =
        capture.with_message("vault presence unconfirmable; no lifecycle tombstone or rename");
    // One warning covers the batch and gives the number of changes dropped, here 2, without one
    // line for each path.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("events"), "2");
    EXPECT_EQ(warned[0].field("presence"), presence_name(presence));
    EXPECT_EQ(warned[0].field("local_id"), "v1");
  }
  EXPECT_FALSE(reg("notes/a.md")->removed);
}

TEST_F(LifecycleVault, ARenameMovesTheRegisterWithItsPage) {
  live("notes/a.md", 1);
  // Just the new path is on disk, as after a real move; with the old file still there the rename
  // would be skipped.
  page_file("archive/a.md");
  auto r = observe({Rename{"notes/a.md", "archive/a.md", false}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_TRUE(*r);
  // The old row is gone and not tombstoned, so the page lives at one path and does not look
  // deleted.
  EXPECT_FALSE(reg("notes/a.md"));
  auto moved = reg("archive/a.md");
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->page, page(1));
  EXPECT_FALSE(moved->removed);
  EXPECT_EQ(moved->path, "archive/a.md");
  EXPECT_EQ(store.db->page_id_for_path("v1", "archive/a.md").value(), page(1));
  // The lookup from path to page follows the move as well, so the old path no longer leads to the
  // page.
  EXPECT_EQ(store.db->page_id_for_path("v1", "notes/a.md").value(), std::nullopt);
}

TEST_F(LifecycleVault, ARenameOntoAnotherPageDependsOnWhetherItWasSeeded) {
  // The new path holds a newer register of another page: without a
  // baseline that page is displaced, and the moved register is stamped
  // above both.
  live("notes/a.md", 1);
  ASSERT_TRUE(store.db->write_registry_entry(
      "v1", db::RegisterChange{"notes/b.md", {900, 3}, 100, 4, page(2), false}, std::nullopt,
      std::nullopt));
  // The time passed in is 10, below both existing stamps, (100, 0) and (900, 3). A stamp taken
  // from the clock alone would lose to them, so the new one has to be raised above the registers
  // it replaces.
  ASSERT_TRUE(record_registry_change(*store.db, "v1", kActor, "notes/a.md", "notes/b.md", 10));
  EXPECT_EQ(reg("notes/b.md")->page, page(1));
  EXPECT_GT(reg("notes/b.md")->stamp, (db::Hlc{900, 3}));

  // With a baseline it stays where it is.
  live("notes/c.md", 3);
  // The baseline belongs to page 1, which the step above moved to notes/b.md, so the target of the
  // next rename now counts as seeded.
  ASSERT_TRUE(store.db->with_conn_write("v1", [](db::test::Connection& c) {
    return db::baselines::upsert(c, page(1), db::Bytes{2, 0, 0});
  }));
  auto kept = record_registry_change(*store.db, "v1", kActor, "notes/c.md", "notes/b.md", 10);
  ASSERT_TRUE(kept);
  // A refused move is a success with the value false, not an error; both registers keep their
  // pages.
  EXPECT_FALSE(*kept);
  EXPECT_EQ(reg("notes/b.md")->page, page(1));
  EXPECT_EQ(reg("notes/c.md")->page, page(3));

  // A tombstone is not carried along.
  live("notes/d.md", 4, /*removed=*/true);
  // There is no live page at the old path to move, so the call reports no change and writes
  // nothing at notes/e.md.
  EXPECT_FALSE(
      record_registry_change(*store.db, "v1", kActor, "notes/d.md", "notes/e.md", 10).value());
  EXPECT_FALSE(reg("notes/e.md"));
}

TEST_F(LifecycleVault, AStoreFailureEndsTheBatchAndKeepsWhatWasWritten) {
  live("notes/a.md", 1);
  // A single byte that does not decode as a register, placed second in the batch so that one good
  // change comes before it.
  db::test::register_blob(*store.db, "notes/bad.md", db::Bytes{0xff});
  auto r = observe({Presence{"notes/a.md", false}, Presence{"notes/bad.md", false},
                    Presence{"notes/none.md", false}});
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("corrupt local register for notes/bad.md"), std::string::npos)
      << r.error().message();
  // The first tombstone survives the error, so changes are written one by one and not rolled back
  // together. A caller that gets an error cannot assume that nothing changed.
  EXPECT_TRUE(reg("notes/a.md")->removed);
}

TEST_F(LifecycleVault, TheRecorderJudgesTheFolderAndHoldsBackWhileSeeding) {
  live("notes/a.md", 1);
  live("notes/b.md", 2);
  // The fixture keeps the store; the recorder borrows it.
  Recorder recorder(std::shared_ptr<db::SyncDb>(store.db.get(), [](db::SyncDb*) {}), clock);
  auto identity = kernel::witness::folder_identity(root);
  ASSERT_TRUE(identity);
  const std::vector<PathChange> a = {Presence{"notes/a.md", false}};
  const std::vector<PathChange> b = {Presence{"notes/b.md", false}};

  // Another folder at the path: nothing.
  kernel::witness::RecordedIdentity other =
      kernel::witness::Recorded{{identity->dev, identity->ino + 1}};
  // A held-back batch is still a success, so this check does not show whether anything was
  // written; the registers are read below for that. The inode differs by one, which is enough to
  // make it another folder.
  ASSERT_TRUE(recorder.observe_watcher_change("v1", root, kActor, a, false, other));
  // Seeding: a single page is held back.
  ASSERT_TRUE(recorder.observe_watcher_change("v1", root, kActor, b, true, std::nullopt));
  // Reads the register without checking that there is one, so it is just for paths that live() has
  // set up.
  auto removed = [&](const char* path) { return reg(path)->removed; };
  EXPECT_FALSE(removed("notes/a.md"));
  EXPECT_FALSE(removed("notes/b.md"));
  // The recorded folder itself: recorded.
  kernel::witness::RecordedIdentity same = kernel::witness::Recorded{*identity};
  // The same batch as in the first call, now with the folder's own identity, so the identity alone
  // makes the difference.
  ASSERT_TRUE(recorder.observe_watcher_change("v1", root, kActor, a, false, same));
  EXPECT_TRUE(removed("notes/a.md"));
}

TEST(Presence, TheWitnessJudgesTheFolder) {
  test_support::TempDir dir;
  const fs::path root = dir.path();
  auto now = kernel::witness::folder_identity(root);
  ASSERT_TRUE(now);
  using namespace kernel::witness;
  struct Case {
    std::string name;
    fs::path folder;
    std::optional<RecordedIdentity> recorded;
    VaultPresence want;
  };
  // A missing folder is Absent whether or not an identity was recorded. An existing folder with
  // nothing to compare is Confirmed, so vaults without a record keep working, while a record that
  // exists but cannot be read is Unreadable and holds writes back.
  const std::vector<Case> cases = {
      {"recorded and the same", root, Recorded{*now}, VaultPresence::Confirmed},
      {"recorded and another", root, Recorded{{now->dev, now->ino + 1}}, VaultPresence::Mismatched},
      {"recorded and gone", root / "gone", Recorded{*now}, VaultPresence::Absent},
      {"nothing recorded", root, NotRecorded{}, VaultPresence::Confirmed},
      {"nothing known", root, std::nullopt, VaultPresence::Confirmed},
      {"nothing recorded and gone", root / "gone", NotRecorded{}, VaultPresence::Absent},
      {"a record that does not parse", root, Unparseable{}, VaultPresence::Unreadable},
      {"a store that did not open", root, Unknown{}, VaultPresence::Unreadable},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(presence_of(c.folder, c.recorded), c.want) << c.name;
  }
}

}  // namespace
}  // namespace nolvi::features::sync::lifecycle
