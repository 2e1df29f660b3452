/*
 * Moves files and folders inside a temporary vault with move_in_vault and checks both the answer
 * and what is left on disk. The first and last tests use the default rename; the two between pass
 * refuses_flag in its place, so the path for file systems without the flag runs on any machine.
 * Every refusal is followed by a check that the source is still there or that nothing appeared at
 * the target.
 */
#include "client/kernel/fs/rename.hpp"

#include <cerrno>
#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "client/kernel/temp_dir.hpp"
#include "client/support/unprivileged.hpp"

namespace nolvi::kernel::fs {
namespace {

namespace stdfs = std::filesystem;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;

// A rename that answers as a file system without RENAME_NOREPLACE does.
int refuses_flag(int, const char*, int, const char*) { return EINVAL; }

class MoveInVault : public ::testing::Test {
 protected:
  // Declared before root, whose initializer reads it; members are initialized in declaration
  // order.
  TempDir tmp;
  stdfs::path root = tmp.path();
};

TEST_F(MoveInVault, MovesFilesAndFoldersWithoutReplacing) {
  struct Case {
    const char* name;
    MoveKind kind;
    const char* from;
    const char* to;
    const char* taker;  // puts something at `from` again
  };
  // The folder case retakes its old name by writing a/other.md, which makes folder a anew and not
  // empty.
  for (const Case& c : {Case{"file", MoveKind::File, "a/Plan.md", "b/Plan.md", "a/Plan.md"},
                        Case{"folder", MoveKind::Folder, "a", "b/a", "a/other.md"}}) {
    SCOPED_TRACE(c.name);
    // Both cases share one root, and the file case ends with a/Plan.md and b/Plan.md in place.
    stdfs::remove_all(root / "a");
    stdfs::remove_all(root / "b");
    write_file(root / "a/Plan.md", "plan");
    stdfs::create_directories(root / "b");

    ASSERT_TRUE(move_in_vault(root, c.from, c.to, c.kind));
    EXPECT_FALSE(stdfs::exists(root / c.from));
    EXPECT_TRUE(stdfs::exists(root / c.to));

    // Back again onto a name that is now taken: refused, both stay.
    write_file(root / c.taker, "other");
    // For the file case this is b/Plan.md onto the new a/Plan.md, which a plain rename would
    // silently replace.
    auto taken = move_in_vault(root, c.to, c.from, c.kind);
    ASSERT_FALSE(taken);
    EXPECT_TRUE(taken.error().is_io(IoErrorKind::AlreadyExists)) << taken.error().debug();
    EXPECT_TRUE(stdfs::exists(root / c.to));
  }
}

TEST_F(MoveInVault, WithoutTheFlagAFolderStaysAndAFileStillMoves) {
  write_file(root / "Work/a.md", "a");
  stdfs::create_directories(root / "Archive");
  // A folder can't be hard-linked, so it has no fallback once the flag is refused with EINVAL.
  auto refused = move_in_vault(root, "Work", "Archive/Work", MoveKind::Folder, refuses_flag);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().is_io(IoErrorKind::Unsupported));
  EXPECT_EQ(refused.error().message(),
            "io error: this filesystem can't move a folder atomically; nothing was moved: " +
                (root / "Archive/Work").string());
  EXPECT_EQ(read_file(root / "Work/a.md"), "a");
  EXPECT_FALSE(stdfs::exists(root / "Archive/Work"));

  // A single file links and unlinks instead, which refuses a taken name too.
  ASSERT_TRUE(move_in_vault(root, "Work/a.md", "Archive/a.md", MoveKind::File, refuses_flag));
  EXPECT_EQ(read_file(root / "Archive/a.md"), "a");
  EXPECT_FALSE(stdfs::exists(root / "Work/a.md"));
}

TEST_F(MoveInVault, WithoutTheFlagAFileThatCannotLeaveItsFolderStaysSingle) {
  write_file(root / "Locked/a.md", "a");
  stdfs::create_directories(root / "Archive");
  // The link into Archive works; taking the old name out of Locked doesn't
  // (for an ordinary user: root unlinks in any folder).
  ASSERT_TRUE(nolvi::test::hand_to_unprivileged(root));
  stdfs::permissions(root / "Locked", stdfs::perms::owner_write, stdfs::perm_options::remove);
  // The callback tells its outcome by its return value and stderr, read below as child.status and
  // child.err.
  auto child = nolvi::test::run_unprivileged([&] {
    auto moved = move_in_vault(root, "Locked/a.md", "Archive/a.md", MoveKind::File, refuses_flag);
    if (moved) {
      std::fputs("the move went through", stderr);
      return 1;
    }
    return 0;
  });
  // Given back before the checks, so that an ordinary user can remove the tree afterwards.
  stdfs::permissions(root / "Locked", stdfs::perms::owner_write, stdfs::perm_options::add);
  EXPECT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(read_file(root / "Locked/a.md"), "a");
  // The link made in Archive has to be taken back, or the file would stand under two names.
  EXPECT_FALSE(stdfs::exists(root / "Archive/a.md"));
}

TEST_F(MoveInVault, RefusesLinksAndMissingParents) {
  write_file(root / "a.md", "a");
  write_file(root / "elsewhere/keep.md", "k");
  stdfs::create_directory_symlink(root / "elsewhere", root / "link");

  // The link leads to a folder inside the vault and is refused all the same.
  auto through_link = move_in_vault(root, "a.md", "link/a.md", MoveKind::File);
  ASSERT_FALSE(through_link);
  EXPECT_EQ(through_link.error().kind(), CommandError::Kind::InvalidPath);
  EXPECT_FALSE(stdfs::exists(root / "elsewhere/a.md"));

  // A missing target folder is an error, not made on the way.
  auto gone = move_in_vault(root, "a.md", "missing/a.md", MoveKind::File);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is_io(IoErrorKind::NotFound));
  EXPECT_EQ(read_file(root / "a.md"), "a");
}

}  // namespace
}  // namespace nolvi::kernel::fs
