// What this device knows to be on disk for each page: the note a round
// stores, its sighting of the file gone, and what clears that sighting.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/client/features/sync/db/support.hpp"

namespace nolvi::features::sync::db {
namespace {

using namespace test;

// A note of the file in the folder `folder` (inode on device 1) born at
// `born`, or in one not told when 0.
OnDiskNote note_of(std::uint8_t p, std::string path, std::uint8_t state, std::uint64_t folder = 40,
                   std::uint64_t born = 500) {
  OnDiskNote note{.page = page(p), .path = std::move(path)};
  note.state.fill(state);
  if (folder != 0) note.folder = kernel::fs::FolderIdentity{1, folder, born};
  return note;
}

std::optional<OnDiskNote> stored(SyncDb& db, std::uint8_t p) {
  auto note = db.on_disk_note("v1", page(p));
  EXPECT_TRUE(note) << note.error().message();
  return note ? *note : std::nullopt;
}

TEST(SyncDbOnDisk, ASightingStandsOnlyUnderTheNoteItWasMadeUnder) {
  struct Case {
    const char* what;
    // The note stored again after the sighting.
    OnDiskNote again;
    bool still_missing;
  };
  const Case cases[] = {
      {"the same note again (the file written back)", note_of(1, "a.md", 5), false},
      {"another state (a peer's edit written here)", note_of(1, "a.md", 6), false},
      {"another path (a move)", note_of(1, "b.md", 5), false},
      {"another folder (written into one made anew)", note_of(1, "a.md", 5, 41), false},
      {"a folder made anew on its old inode", note_of(1, "a.md", 5, 40, 501), false},
      {"the folder not told", note_of(1, "a.md", 5, 0), false},
  };
  for (const Case& c : cases) {
    Fixture f;
    const OnDiskNote first = note_of(1, "a.md", 5);
    const OnDiskNote other = note_of(2, "c.md", 5);
    const OnDiskNote both[] = {first, other};
    ASSERT_TRUE(f.db->note_on_disk("v1", both)) << c.what;
    auto marked = f.db->mark_on_disk_missing("v1", first.page, first.path, first.state, 7);
    ASSERT_TRUE(marked && *marked) << c.what;
    EXPECT_EQ(stored(*f.db, 1)->missing_since_ms, 7u) << c.what;
    EXPECT_EQ(*f.db->pages_missing_on_disk("v1"), std::vector<PageId>{page(1)}) << c.what;

    ASSERT_TRUE(f.db->note_on_disk("v1", std::span(&c.again, 1))) << c.what;
    auto now = stored(*f.db, 1);
    ASSERT_TRUE(now) << c.what;
    EXPECT_EQ(now->path, c.again.path) << c.what;
    EXPECT_EQ(now->state, c.again.state) << c.what;
    EXPECT_EQ(now->folder, c.again.folder) << c.what;
    EXPECT_EQ(now->missing_since_ms.has_value(), c.still_missing) << c.what;
    // The other page's note is its own.
    EXPECT_FALSE(stored(*f.db, 2)->missing_since_ms) << c.what;
  }
}

TEST(SyncDbOnDisk, ASightingIsMadeOnlyUnderTheCurrentNoteAndClearedWhenTheFileIsBack) {
  Fixture f;
  const OnDiskNote first = note_of(1, "a.md", 5);
  // No note: nothing to sight.
  auto none = f.db->mark_on_disk_missing("v1", first.page, first.path, first.state, 5);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(stored(*f.db, 1));
  ASSERT_TRUE(f.db->note_on_disk("v1", std::span(&first, 1)));
  // A sighting under another path or state than the note's is not made.
  const OnDiskNote stale[] = {note_of(1, "b.md", 5), note_of(1, "a.md", 4)};
  for (const OnDiskNote& s : stale) {
    auto marked = f.db->mark_on_disk_missing("v1", s.page, s.path, s.state, 5);
    ASSERT_TRUE(marked);
    EXPECT_FALSE(*marked) << s.path;
  }
  EXPECT_FALSE(stored(*f.db, 1)->missing_since_ms);
  auto marked = f.db->mark_on_disk_missing("v1", first.page, first.path, first.state, 5);
  ASSERT_TRUE(marked && *marked);
  // A later sighting keeps the first one's time.
  auto later = f.db->mark_on_disk_missing("v1", first.page, first.path, first.state, 90'000);
  ASSERT_TRUE(later);
  EXPECT_FALSE(*later);
  // The sighting survives a restart.
  auto reopened = f.reopen();
  EXPECT_EQ(stored(*reopened, 1)->missing_since_ms, 5u);
  // Found there again: cleared, the note kept.
  ASSERT_TRUE(reopened->clear_on_disk_missing("v1", page(1)));
  EXPECT_EQ(stored(*reopened, 1), first);
  EXPECT_TRUE(reopened->pages_missing_on_disk("v1")->empty());
  ASSERT_TRUE(reopened->clear_on_disk_missing("v1", page(9)));
}

TEST(SyncDbOnDisk, AForgottenPageTakesItsNoteWithIt) {
  Fixture f;
  const OnDiskNote notes[] = {note_of(1, "a.md", 5), note_of(2, "b.md", 5)};
  ASSERT_TRUE(f.db->note_on_disk("v1", notes));
  ASSERT_TRUE(f.db->forget_page("v1", page(1)));
  EXPECT_FALSE(stored(*f.db, 1));
  EXPECT_EQ(stored(*f.db, 2), notes[1]);
}

// The notes below a folder that tell another device than the one standing
// there now: only pages registered below it whose note is below it too,
// one whose file was right in the folder, in a folder of the inode asked
// about, first.
TEST(SyncDbOnDisk, TheNotesBelowAFolderTellWhetherItWasAnotherFileSystem) {
  Fixture f;
  struct Row {
    std::uint8_t page;
    const char* registered;
    const char* noted;
    std::uint64_t folder;
  };
  const Row rows[] = {
      {1, "drive/sub/b.md", "drive/sub/b.md", 41}, {2, "drive/a.md", "drive/a.md", 40},
      {3, "drive-old/x.md", "drive-old/x.md", 40}, {4, "drive0/y.md", "drive0/y.md", 40},
      {5, "elsewhere.md", "drive/left.md", 40},    {6, "drive/c.md", "drive/c.md", 0},
  };
  const auto hex_of = [](const PageId& id) {
    std::string hex;
    for (std::uint8_t b : id) hex += fmt::format("{:02x}", b);
    return hex;
  };
  for (const Row& r : rows) {
    const OnDiskNote note = note_of(r.page, r.noted, 5, r.folder);
    ASSERT_TRUE(f.db->note_on_disk("v1", std::span(&note, 1)));
    ASSERT_TRUE(exec(*f.db, "INSERT INTO page_registry (path, page_id) VALUES ('" +
                                std::string(r.registered) + "', x'" + hex_of(page(r.page)) + "')"));
  }
  struct Case {
    const char* folder;
    std::uint64_t device;
    std::uint64_t inode;
    std::optional<std::uint8_t> found;  // 0: any of pages 1 and 2
  };
  const Case cases[] = {
      {"drive", 2, 40, 2},     {"drive", 2, 41, 0},           {"drive", 1, 40, std::nullopt},
      {"drive/sub", 2, 41, 1}, {"driv", 2, 40, std::nullopt}, {"elsewhere", 2, 40, std::nullopt},
  };
  for (const Case& c : cases) {
    auto seen = f.db->on_disk_note_off_device("v1", c.folder, c.device, c.inode);
    ASSERT_TRUE(seen) << c.folder << ": " << seen.error().message();
    ASSERT_EQ(seen->has_value(), c.found.has_value()) << c.folder << " " << c.inode;
    if (!c.found) continue;
    if (*c.found != 0) {
      EXPECT_EQ(**seen, note_of(*c.found, rows[*c.found - 1].noted, 5, rows[*c.found - 1].folder))
          << c.folder << " " << c.inode;
    } else {
      EXPECT_TRUE((*seen)->page == page(1) || (*seen)->page == page(2))
          << c.folder << " " << c.inode;
    }
  }
}

// The note right in the folder is the one that tells whether the folder is
// that very one come back under another device number, even where a note
// deeper down, of a folder with the same inode, comes first by path.
TEST(SyncDbOnDisk, TheNoteRightInTheFolderComesBeforeOneDeeperDown) {
  Fixture f;
  const std::pair<std::uint8_t, const char*> rows[] = {{1, "notes/0/x.md"}, {2, "notes/y.md"}};
  for (const auto& [n, path] : rows) {
    const OnDiskNote note = note_of(n, path, 5, 40);
    ASSERT_TRUE(f.db->note_on_disk("v1", std::span(&note, 1)));
    std::string hex;
    for (std::uint8_t b : page(n)) hex += fmt::format("{:02x}", b);
    ASSERT_TRUE(exec(*f.db, "INSERT INTO page_registry (path, page_id) VALUES ('" +
                                std::string(path) + "', x'" + hex + "')"));
  }
  auto seen = f.db->on_disk_note_off_device("v1", "notes", 2, 40);
  ASSERT_TRUE(seen) << seen.error().message();
  ASSERT_TRUE(seen->has_value());
  EXPECT_EQ(**seen, note_of(2, "notes/y.md", 5, 40));
}

TEST(SyncDbOnDisk, AMoveOwedByARegistryMergeIsPendingForItsPageOnly) {
  Fixture f;
  ASSERT_TRUE(exec(*f.db, "INSERT INTO sync_pending_moves (page, from_path) VALUES (x'" +
                              std::string(32, '1') + "', 'old.md')"));
  EXPECT_TRUE(*f.db->page_move_pending("v1", page(0x11)));
  EXPECT_FALSE(*f.db->page_move_pending("v1", page(0x12)));
}

}  // namespace
}  // namespace nolvi::features::sync::db
