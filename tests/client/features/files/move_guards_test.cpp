/*
 * Exercises the checks behind note moves by calling them directly, with no application or command
 * layer in between. The first test gives the slot check a fake store holding vault and path pairs.
 * The other two build small folder trees on disk and ask check_undo_move whether a note may go
 * back to its old place. Each test makes its own store or temporary folder, so none depends on
 * another's leftovers.
 */
#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "client/features/files/moves.hpp"
#include "client/kernel/temp_dir.hpp"
#include "client/support/fake_recovery_store.hpp"
#include "client/support/unprivileged.hpp"

namespace nolvi::features::files {
namespace {

using test_support::TempDir;

TEST(NoteMoveGuards, ARecoverySlotUnderEitherPath) {
  nolvi::test::FakeRecoveryStore slots;
  // A null store is a valid argument and answers false, just like a store without slots.
  EXPECT_FALSE(recovery_slot_at_either_path(nullptr, "v1", "a.md", "b.md"));
  EXPECT_FALSE(recovery_slot_at_either_path(&slots, "v1", "a.md", "b.md"));
  // Each assignment replaces the whole set, so only one of the two paths is occupied at a time. A
  // check that looked at one side only would fail here or at the next assignment.
  slots.slots = {{"v1", "b.md"}};
  EXPECT_TRUE(recovery_slot_at_either_path(&slots, "v1", "a.md", "b.md"));
  slots.slots = {{"v1", "a.md"}};
  EXPECT_TRUE(recovery_slot_at_either_path(&slots, "v1", "a.md", "b.md"));
  EXPECT_FALSE(recovery_slot_at_either_path(&slots, "v2", "a.md", "b.md"));
  // A failing store holds no slot.
  slots.failure = CommandError::io(IoError(IoErrorKind::Other, "unreadable"));
  // The slot for a.md in v1 is still set, so the false comes from the failure and not from an
  // empty store.
  EXPECT_FALSE(recovery_slot_at_either_path(&slots, "v1", "a.md", "b.md"));
}

TEST(NoteMoveGuards, CheckingAnUndo) {
  using Kind = std::optional<CommandError::Kind>;
  const std::string same = "0123456789abcdef0123456789abcdef";
  const std::string other = "fedcba9876543210fedcba9876543210";
  struct Case {
    std::string name;
    std::string moved_to_is;  // "file", "none", "folder", "link"
    std::string came_from_is;
    std::optional<std::string> recorded;
    std::optional<std::string> current;
    // Empty when the undo is allowed, otherwise the kind of the expected error.
    Kind want;
  };
  const std::vector<Case> cases = {
      {"the note where it was put, its old place free", "file", "none", same, same, std::nullopt},
      {"no identity recorded", "file", "none", std::nullopt, std::nullopt, std::nullopt},
      {"the moved note was deleted", "none", "none", same, same, CommandError::Kind::MoveUndoStale},
      {"replaced by another page", "file", "none", same, other, CommandError::Kind::MoveUndoStale},
      {"its identity can no longer be read", "file", "none", same, std::nullopt,
       CommandError::Kind::MoveUndoStale},
      {"a folder where the note was put", "folder", "none", same, same,
       CommandError::Kind::MoveUndoStale},
      {"a link where the note was put", "link", "none", same, same,
       CommandError::Kind::MoveUndoStale},
      {"a new note at the old path", "file", "file", same, same,
       CommandError::Kind::MoveUndoBlocked},
      {"a folder at the old path", "file", "folder", same, same,
       CommandError::Kind::MoveUndoBlocked},
      {"stale comes before blocked", "none", "file", same, same, CommandError::Kind::MoveUndoStale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Present in every case so that a link has a real file behind it: a check that followed links
    // would take new.md for an ordinary note.
    std::ofstream(dir.path() / "target.md") << "target";
    // "none" matches no branch and leaves the path absent.
    auto make = [&](const std::string& what, const std::filesystem::path& p) {
      if (what == "file") std::ofstream(p) << "note";
      if (what == "folder") std::filesystem::create_directory(p);
      if (what == "link") std::filesystem::create_symlink(dir.path() / "target.md", p);
    };
    make(c.moved_to_is, dir.path() / "new.md");
    make(c.came_from_is, dir.path() / "old.md");
    auto r = check_undo_move(c.recorded, c.current, dir.path() / "new.md", dir.path() / "old.md");
    // Success becomes an empty Kind, so it compares equal to a want of std::nullopt.
    EXPECT_EQ(r ? Kind() : Kind(r.error().kind()), c.want);
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "target.md"));
  }
}

TEST(NoteMoveGuards, AnUnreadableOldPlaceCountsAsFree) {
  TempDir dir;
  std::filesystem::create_directory(dir.path() / "closed");
  std::ofstream(dir.path() / "new.md") << "note";
  ASSERT_TRUE(nolvi::test::hand_to_unprivileged(dir.path()));
  std::filesystem::permissions(dir.path() / "closed", std::filesystem::perms::none);
  // Checked as an ordinary user: root reads every folder.
  auto child = nolvi::test::run_unprivileged([&] {
    // Neither identity is given, so the answer depends on the two paths alone.
    auto r = check_undo_move(std::nullopt, std::nullopt, dir.path() / "new.md",
                             dir.path() / "closed" / "old.md");
    if (!r) {
      std::fprintf(stderr, "refused: %s", r.error().message().c_str());
      return 1;
    }
    return 0;
  });
  // Opened again before dir goes out of scope, because an ordinary user can't list a closed folder
  // in order to remove its contents.
  std::filesystem::permissions(dir.path() / "closed", std::filesystem::perms::owner_all);
  EXPECT_EQ(child.status, 0) << child.err;
}

}  // namespace
}  // namespace nolvi::features::files
