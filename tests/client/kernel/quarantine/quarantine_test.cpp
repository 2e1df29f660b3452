#include "client/kernel/quarantine/quarantine.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/kernel/temp_dir.hpp"

namespace nolvi::kernel::quarantine {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;
namespace stdfs = std::filesystem;
using test_support::TempDir;
using test_support::write_file;

// Sets the entry's own modification time (not a link's target's), in
// seconds and nanoseconds since 1970.
void set_mtime_raw(const stdfs::path& p, time_t seconds, long nanoseconds) {
  struct timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = seconds;
  times[1].tv_nsec = nanoseconds;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

void set_mtime(const stdfs::path& p, Clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  set_mtime_raw(p, static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000));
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

  log::CaptureLog capture;
  expire_quarantined(dir.path(), now);

  std::set<std::string> logged;
  for (const auto& e : capture.with_message("a quarantined capture expired")) {
    EXPECT_EQ(e.level, log::Level::Info);
    logged.insert(e.field("path").value_or(""));
  }
  std::set<std::string> removed;
  for (const auto& c : cases) {
    EXPECT_EQ(!stdfs::exists(stdfs::symlink_status(dir / c.name)), c.removed) << c.name;
    if (c.removed) removed.insert((dir / c.name).string());
  }
  EXPECT_EQ(logged, removed);  // each removal logged with the entry's full path
  EXPECT_TRUE(capture.with_message("a quarantined capture stays past its time").empty());
}

TEST(QuarantineSweep, TimeStampsBeyondTheClocksRangeAreJudgedByTheirSide) {
  TempDir dir;
  // 2400-01-01 lies beyond what the clock's nanoseconds in 64 bits can
  // hold, yet file systems store it; 1600-01-01 (or the earliest time the
  // file system keeps) is long past.
  write_file(dir / "far-future.unreadable", "x");
  set_mtime_raw(dir / "far-future.unreadable", 13'569'465'600, 0);
  write_file(dir / "far-past.unreadable", "x");
  set_mtime_raw(dir / "far-past.unreadable", -11'676'096'000, 0);

  expire_quarantined(dir.path(), Clock::now());

  EXPECT_TRUE(stdfs::exists(dir / "far-future.unreadable"));
  EXPECT_FALSE(stdfs::exists(dir / "far-past.unreadable"));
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
  log::CaptureLog capture;
  expire_quarantined(dir / "no-such-inbox", Clock::now());
  EXPECT_TRUE(capture.events().empty());
}

}  // namespace
}  // namespace nolvi::kernel::quarantine
