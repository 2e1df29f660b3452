/*
 * Moves real files with move_to_trash and checks what lands on disk: the moved file under files/,
 * its record under info/, their permissions, and the name chosen when one is taken. HomeTrash
 * points XDG_DATA_HOME into a temporary folder and sets the zone to UTC, so paths and record text
 * can be compared exactly against the fixed time kDeleted. The last test leaves that folder for
 * /dev/shm and therefore cleans up by hand.
 */
#include "client/platform/trash/trash.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "client/support/scoped_env.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::platform::trash {
namespace {

namespace stdfs = std::filesystem;

std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const stdfs::path& p, std::string_view text) {
  // Parents are made on demand, so a test can place a file at a new depth in one call; folders
  // that exist already are left as they are.
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

mode_t mode_of(const stdfs::path& p) {
  // lstat looks at the entry itself, so a symbolic link would report its own mode. If the call
  // fails, the zeroed struct gives mode 0 besides the failed expectation.
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  // The mask drops the file type bits: a regular file's 0100600 becomes 0600.
  return st.st_mode & 07777;
}

// 2023-11-14 22:13:20 UTC.
const auto kDeleted = std::chrono::system_clock::from_time_t(1700000000);

// A data home and a notes folder in one temporary folder, local time UTC.
struct HomeTrash : ::testing::Test {
  test::TempDir dir;
  // Links are resolved first because the tests compare this path as text with what the record
  // holds. The members below are built from it, so it must stay declared ahead of them.
  stdfs::path base = stdfs::canonical(dir.path());
  test::ScopedEnv env{{"XDG_DATA_HOME", (base / "data").c_str()}, {"TZ", "UTC0"}};
  stdfs::path trash = base / "data" / "Trash";
  stdfs::path notes = base / "notes";
  // The C library keeps its own copy of the zone; tzset makes it read TZ again after the fixture
  // has set it.
  void SetUp() override { ::tzset(); }
  void TearDown() override { ::tzset(); }
};

TEST_F(HomeTrash, MovesTheFileAndRecordsWhereItWas) {
  write(notes / "Plan for ü 100%.md", "plan");
  auto trashed = move_to_trash(notes / "Plan for ü 100%.md", kDeleted);
  ASSERT_TRUE(trashed.has_value()) << trashed.error().message();
  EXPECT_EQ(trashed->trash_dir, trash);
  EXPECT_EQ(trashed->name, "Plan for ü 100%.md");
  EXPECT_FALSE(stdfs::exists(notes / "Plan for ü 100%.md"));
  EXPECT_EQ(read(trash / "files" / "Plan for ü 100%.md"), "plan");
  // The record holds the path percent-encoded byte by byte: the space becomes %20, ü is two UTF-8
  // bytes and becomes %C3%BC, and the percent sign itself becomes %25, while slashes stay. The
  // name under files/ is kept unencoded.
  EXPECT_EQ(read(trashed->info()),
            fmt::format("[Trash Info]\nPath={}/notes/Plan%20for%20%C3%BC%20100%25.md\n"
                        "DeletionDate=2023-11-14T22:13:20\n",
                        base.string()));
  // The test made none of these three folders itself, so their modes are the ones the move gave
  // them.
  for (const auto& folder : {trash, trash / "files", trash / "info"}) {
    EXPECT_EQ(mode_of(folder), 0700u) << folder;
  }
  EXPECT_EQ(mode_of(trashed->info()), 0600u);
}

TEST_F(HomeTrash, ATakenNameGivesTheNextNumberedOne) {
  write(notes / "a.md", "first");
  write(notes / "sub" / "a.md", "second");
  write(notes / "x" / "a.md", "third");
  ASSERT_TRUE(move_to_trash(notes / "a.md", kDeleted).has_value());
  auto second = move_to_trash(notes / "sub" / "a.md", kDeleted);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->name, "a.2.md");
  EXPECT_EQ(read(trash / "files" / "a.2.md"), "second");
  EXPECT_EQ(read(trash / "files" / "a.md"), "first");
  // A file left in files/ without its record still holds its name.
  write(trash / "files" / "a.3.md", "orphan");
  // Three names are taken by now: a.md, a.2.md and the orphan a.3.md, so the fourth attempt wins.
  auto third = move_to_trash(notes / "x" / "a.md", kDeleted);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(third->name, "a.4.md");
  // Passing over number 3 must leave no record behind, or the orphan would seem to have come from
  // the wrong place.
  EXPECT_FALSE(stdfs::exists(trash / "info" / "a.3.md.trashinfo"));
  EXPECT_EQ(read(trash / "files" / "a.3.md"), "orphan");
}

TEST_F(HomeTrash, FailuresLeaveTheFileWhereItIs) {
  write(notes / "keep.md", "keep");
  // A trash that is a file, or a link to a folder elsewhere, is refused.
  write(trash, "not a folder");
  auto blocked = move_to_trash(notes / "keep.md", kDeleted);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind_name(), "Trash");
  stdfs::remove(trash);
  stdfs::create_directories(base / "elsewhere");
  stdfs::create_directory_symlink(base / "elsewhere", trash);
  EXPECT_FALSE(move_to_trash(notes / "keep.md", kDeleted).has_value());
  EXPECT_EQ(read(notes / "keep.md"), "keep");
  // An empty folder proves that nothing was created through the link, not even files/ or info/.
  EXPECT_TRUE(stdfs::is_empty(base / "elsewhere"));

  auto missing = move_to_trash(notes / "gone.md", kDeleted);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind_name(), "Trash");
}

TEST(TrashNames, NumbersBeforeTheExtension) {
  struct Case {
    const char* name;
    unsigned attempt;
    const char* expected;
  };
  // Attempt 1 is the plain name. Later numbers go before the last dot, so a.tar.gz at attempt 3
  // gives a.tar.3.gz; a name without a dot, or with just a leading one, gets the number at its
  // end.
  const Case cases[] = {
      {"a.md", 1, "a.md"},
      {"a.md", 2, "a.2.md"},
      {"a.tar.gz", 3, "a.tar.3.gz"},
      {"README", 2, "README.2"},
      {".nolvi-voice-x", 2, ".nolvi-voice-x.2"},
  };
  for (const Case& c : cases) EXPECT_EQ(candidate_name(c.name, c.attempt), c.expected) << c.name;
}

// A file on another file system goes to the trash at that file system's
// top, here the tmpfs of /dev/shm.
TEST_F(HomeTrash, AFileOnAnotherFileSystemGoesToItsTopTrash) {
  struct stat shm {
  }, home{};
  if (::stat("/dev/shm", &shm) != 0 || ::access("/dev/shm", W_OK) != 0) {
    GTEST_SKIP() << "no writable /dev/shm";
  }
  ASSERT_EQ(::stat(base.c_str(), &home), 0);
  if (shm.st_dev == home.st_dev) GTEST_SKIP() << "/dev/shm is on the data folder's file system";

  // mkdtemp writes the chosen letters over the X's, so this has to be a writable array.
  char made[] = "/dev/shm/nolvi-trash-XXXXXX";
  ASSERT_NE(::mkdtemp(made), nullptr);
  const stdfs::path folder = made;
  const stdfs::path top_trash = fmt::format("/dev/shm/.Trash-{}", ::getuid());
  // Asked before the move, which may create the folder; a trash that was there earlier must
  // survive the clean-up.
  const bool had_trash = stdfs::exists(top_trash);
  write(folder / "rec.ogg", "audio");
  auto trashed = move_to_trash(folder / "rec.ogg", kDeleted);
  // Contents are read and files removed ahead of the assertions, because a failing ASSERT returns
  // at once and would leave them in /dev/shm.
  const std::string info = trashed ? read(trashed->info()) : "";
  const std::string moved = trashed ? read(trashed->file()) : "";
  if (trashed) {
    stdfs::remove(trashed->file());
    stdfs::remove(trashed->info());
  }
  stdfs::remove_all(folder);
  if (!had_trash) stdfs::remove_all(top_trash);

  ASSERT_TRUE(trashed.has_value()) << trashed.error().message();
  EXPECT_EQ(trashed->trash_dir, top_trash);
  EXPECT_EQ(moved, "audio");
  // In a top trash the path is relative to the top of the file system:
  // /dev/shm/nolvi-trash-ab12cd/rec.ogg is recorded as nolvi-trash-ab12cd/rec.ogg.
  EXPECT_EQ(info, fmt::format("[Trash Info]\nPath={}/rec.ogg\nDeletionDate=2023-11-14T22:13:20\n",
                              folder.filename().string()));
  EXPECT_FALSE(stdfs::exists(base / "data" / "Trash" / "files" / "rec.ogg"));
}

}  // namespace
}  // namespace nolvi::platform::trash
