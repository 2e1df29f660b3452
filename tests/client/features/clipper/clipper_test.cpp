/*
 * Checks the clipper's file side on real temporary folders: a marker file names the data root, the
 * inbox lies under that root, and a captured record is staged there as a file named by its id.
 * Marker reading is strict and gives no value for content or file kinds it won't accept, while a
 * bad capture date falls back to the current UTC day.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>

#include "client/features/clipper/clipper.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::clipper {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view bytes) {
  // The temporary stream closes at the end of the statement, so the bytes are written out before a
  // reader opens the file.
  std::ofstream(p, std::ios::binary) << bytes;
}

TEST(DataRootMarker, FirstLineTrimmedElseNone) {
  nolvi::test::TempDir dir;
  const fs::path marker = dir / "m.data-root";
  const struct {
    std::string bytes;
    std::optional<fs::path> root;
  } cases[] = {
      {"/data/root\n", "/data/root"},
      {"  /data/root  \nsecond line\n", "/data/root"},
      {"/data/root\r\n", "/data/root"},
      {"\xE2\x80\x83/data/ro ot\t", "/data/ro ot"},
      {"/dätä", "/dätä"},
      {"", std::nullopt},
      {" \t\n/second/line\n", std::nullopt},
      {"/bad\xFF", std::nullopt},
      {std::string(kMaxMarkerBytes + 1, 'a'), std::nullopt},
  };
  // Only the first line counts, so a blank one gives none even with a path below it. One byte past
  // kMaxMarkerBytes refuses the file instead of cutting it short.
  for (const auto& c : cases) {
    write_file(marker, c.bytes);
    EXPECT_EQ(read_data_root_marker(marker), c.root) << c.bytes;
  }
  EXPECT_FALSE(read_data_root_marker(dir / "absent"));
}

TEST(DataRootMarker, OnlyRegularFilesAreRead) {
  nolvi::test::TempDir dir;
  write_file(dir / "real", "/data/root\n");
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // A FIFO with no writer would block a plain open; it is refused at once.
  EXPECT_FALSE(read_data_root_marker(fifo));
  EXPECT_FALSE(read_data_root_marker("/dev/zero"));
  EXPECT_FALSE(read_data_root_marker(dir.path()));
  fs::create_symlink(dir / "real", dir / "link");
  // The link is refused although its target, read directly below, is accepted.
  EXPECT_FALSE(read_data_root_marker(dir / "link"));
  EXPECT_EQ(read_data_root_marker(dir / "real"), fs::path("/data/root"));
}

TEST(DataRootMarker, TheInboxLiesUnderTheMarkersRoot) {
  nolvi::test::TempDir dir;
  EXPECT_EQ(marker_path(dir / "m.json"), dir / "app.nolvi.clipper.data-root");
  // A bare file name has no folder to put the marker beside.
  EXPECT_FALSE(marker_path("m.json"));
  write_file(dir / "app.nolvi.clipper.data-root", "/some/root \n");
  EXPECT_EQ(inbox_folder(dir / "m.json"), fs::path("/some/root/inbox"));
}

TEST(CaptureDay, RealDatesElseTodayInUtc) {
  using namespace std::chrono;
  // 23:30 UTC on the 31st of December: a later local day in the east.
  const system_clock::time_point now = sys_days{2025y / 12 / 31} + 23h + 30min;
  EXPECT_EQ(capture_day("2024-02-29T10:00:00Z", now), "2024-02-29");
  EXPECT_EQ(capture_day("2025-06-01", now), "2025-06-01");
  EXPECT_EQ(capture_day(std::nullopt, now), "2025-12-31");
  // Checking the length or the digits alone isn't enough: "2025-1-01x" has ten characters, and
  // "2025-02-30" is well formed but no real date.
  for (std::string bad : {"2025-02-30T10:00", "2023-02-29", "2025-13-01", "2025/01/01",
                          "2025-1-01x", "short", "+025-01-01", "2025-00-10", "２０２５-01-01"}) {
    EXPECT_EQ(capture_day(bad, now), "2025-12-31") << bad;
  }
}

TEST(Staging, TheInboxIsPrivateAndTheRecordTakesItsIdAsName) {
  nolvi::test::TempDir dir;
  const fs::path inbox = dir / "root" / "inbox";
  // Neither root nor inbox exists yet; the call has to make both.
  ASSERT_TRUE(stage_record(inbox, "abc", "{\"id\":\"abc\"}"));
  struct stat st {};
  ASSERT_EQ(::stat(inbox.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((inbox / "abc.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::ifstream in(inbox / "abc.json");
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "{\"id\":\"abc\"}");

  write_file(dir / "taken", "a plain file");
  auto failed = stage_record(dir / "taken", "abc", "{}");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().spec().name(), "Io");
}

}  // namespace
}  // namespace nolvi::features::clipper
