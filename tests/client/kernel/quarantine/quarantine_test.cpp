#include "client/kernel/quarantine/quarantine.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/kernel/temp_dir.hpp"

namespace nolvi::kernel::quarantine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
namespace stdfs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// Sets the entry's own modification time (not a link's target's).
void set_mtime(const stdfs::path& p, Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
  times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST(QuarantineSweep, RemovesOnlyQuarantinedEntriesPastThirtyDays) {
  TempDir dir;
  // A whole-second `now` keeps the boundary exact on every file system.
  const Clock::time_point now = Clock::time_point(std::chrono::seconds(1'800'000'000));
  struct Case {
    const char* name;
    Clock::duration age;
    bool removed;
  };
  const Case cases[] = {
      {"a.json.unreadable", 24h * 31, true},
      {"b.json.unreadable", 24h * 29, false},
      {"exact.unreadable", 24h * 30, false},
      {"just-over.unreadable", 24h * 30 + 500ms, true},
      {"future.unreadable", -24h * 400, false},
      {".unreadable", 24h * 40, true},
      {"a.json", 24h * 400, false},
      {"notes.UNREADABLE", 24h * 400, false},
  };
  for (const auto& c : cases) {
    write_file(dir / c.name, "x");
    set_mtime(dir / c.name, now - c.age);
  }

  expire_quarantined(dir.path(), now);

  for (const auto& c : cases) {
    EXPECT_EQ(!stdfs::exists(stdfs::symlink_status(dir / c.name)), c.removed) << c.name;
  }
}

TEST(QuarantineSweep, RemovesADirectoryWithItsContentsAndALinkWithoutItsTarget) {
  TempDir dir;
  TempDir outside;
  const Clock::time_point now = Clock::now();
  write_file(dir / "rec.unreadable/inner/part.bin", "data");
  set_mtime(dir / "rec.unreadable", now - 24h * 60);
  // A link to a folder full of the user's files: only the link may go.
  write_file(outside / "keep/precious.md", "keep me");
  stdfs::create_directory_symlink(outside / "keep", dir / "link.unreadable");
  set_mtime(dir / "link.unreadable", now - 24h * 60);

  expire_quarantined(dir.path(), now);

  EXPECT_FALSE(stdfs::exists(dir / "rec.unreadable"));
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(dir / "link.unreadable")));
  EXPECT_EQ(test_support::read_file(outside / "keep/precious.md"), "keep me");
}

TEST(QuarantineSweep, MissingFolderIsQuiet) {
  TempDir dir;
  ::testing::internal::CaptureStderr();
  expire_quarantined(dir / "no-such-inbox", Clock::now());
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

}  // namespace
}  // namespace nolvi::kernel::quarantine
