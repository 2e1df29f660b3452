/*
 * Runs discard_unopened_staging twice on the same path, first with a usable trash and then with a
 * blocked one, to show that the file is either moved there silently or kept in place with one
 * warning that carries the error.
 */
#include "client/features/voice/recorder/recorder.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "client/base/log_capture.hpp"
#include "client/support/scoped_env.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::voice::recorder {
namespace {

namespace stdfs = std::filesystem;

std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write(const stdfs::path& p, std::string_view text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

struct RecorderStaging : ::testing::Test {
  test::TempDir dir;
  stdfs::path base = stdfs::canonical(dir.path());
  test::ScopedEnv env{{"XDG_DATA_HOME", (base / "data").c_str()}};
  stdfs::path trash = base / "data" / "Trash";
  stdfs::path notes = base / "notes";
};

TEST_F(RecorderStaging, AnUnopenedStagingFileIsTrashedOrStaysWithOneWarning) {
  constexpr std::string_view kStays = "an unopened recording's staging file stays for recovery";
  log::CaptureLog capture;
  const stdfs::path staging = notes / ".nolvi-voice-2024-01-02-0304.ogg";
  write(staging, "ogg");
  discard_unopened_staging(staging);
  EXPECT_FALSE(stdfs::exists(staging));
  EXPECT_EQ(read(trash / "files" / staging.filename()), "ogg");
  EXPECT_TRUE(capture.with_message(kStays).empty());

  stdfs::remove_all(trash);
  // A regular file at this path keeps the files folder from being created below it, so trashing
  // fails. The folder left by the first half has to be removed before, or the write could not take
  // its name.
  write(trash, "a file where the trash should be");
  write(staging, "ogg again");
  discard_unopened_staging(staging);
  EXPECT_EQ(read(staging), "ogg again");
  auto warned = capture.with_message(kStays);
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_TRUE(warned[0].field("error").has_value());
}

}  // namespace
}  // namespace nolvi::features::voice::recorder
