/*
 * Checks when a burst of vault reads is reported, and how the user's dismissal of a read-storm or
 * network warning is stored in the config file. The dismissal tests write a config, load it into
 * an AppState, dismiss a root through that state, then compare both the file's exact text and what
 * the state now answers. Exact text matters because the file also holds the user's own comments
 * and layout.
 */
#include "client/kernel/config/warnings.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/kernel/config/file_text.hpp"
#include "client/kernel/network_fs/network_fs.hpp"
#include "client/kernel/read_storm/read_storm.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::kernel {
namespace {

using config::AppState;
using config::testing::read_text;
using config::testing::write_text;

TEST(ReadStorm, ReportsOnlyReadsPastTheAllowance) {
  // The cases fit a limit that is the larger of 200 and three times expected, with a report only
  // above it. 50 expected gives 150, so 199 reads stay quiet under the 200; 100 expected gives
  // 300, so 301 reads are reported. In the last case the product would wrap round to 2, and a
  // plain comparison would then report.
  struct Case {
    std::uint64_t expected;
    std::uint64_t reads;
    bool reported;
  } cases[] = {
      {0, 200, false},
      {0, 201, true},
      {100, 300, false},
      {100, 301, true},
      {50, 199, false},
      // 3 × expected does not fit in 64 bits: no report, however many reads.
      {std::numeric_limits<std::uint64_t>::max() / 3 + 1, std::numeric_limits<std::uint64_t>::max(),
       false},
  };
  int n = 0;
  for (const auto& c : cases) {
    log::CaptureLog capture;
    read_storm::ReadStormReport report;
    report.seam = "index rebuild";
    // A root of its own for each case lets latest_root() tell this report from an earlier one.
    report.root = "/vaults/case-" + std::to_string(n++);
    report.expected = c.expected;
    report.reads->store(c.reads);
    // The latest root outlives a single report, so a quiet case is compared with the value before
    // the call, not with an empty one.
    auto before = read_storm::latest_root();
    read_storm::report_if_excessive(report);
    auto events = capture.with_message("vault reads past what this operation's work accounts for");
    ASSERT_EQ(events.size(), c.reported ? 1u : 0u) << c.expected << " " << c.reads;
    if (c.reported) {
      EXPECT_EQ(events[0].level, log::Level::Warn);
      EXPECT_EQ(events[0].target, "nolvi_client_lib::kernel::read_storm");
      EXPECT_EQ(events[0].field("seam"), "index rebuild");
      EXPECT_EQ(events[0].field("reads"), std::to_string(c.reads));
      EXPECT_EQ(events[0].field("expected"), std::to_string(c.expected));
      EXPECT_EQ(read_storm::latest_root(), report.root);
    } else {
      EXPECT_EQ(read_storm::latest_root(), before);
    }
  }
}

// Gives each test its own folder and config path. Members are initialised in the order they are
// declared, so dir must stay above path, which is built from it.
class Dismissal : public ::testing::Test {
 protected:
  test::TempDir dir;
  std::filesystem::path path = dir.path() / "config.toml";

  // Without a state there is nothing to return, and gtest's ASSERT macros can't be used in a
  // function that returns a value, so a failed load is recorded and the process aborted.
  AppState load() {
    auto state = AppState::load_from(path);
    if (!state) {
      ADD_FAILURE() << state.error().message();
      std::abort();
    }
    return std::move(*state);
  }
  // A save that moves a new file into place changes the inode even when the bytes are equal, so
  // this shows a rewrite that comparing text would miss.
  ino_t inode() const {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return st.st_ino;
  }
};

TEST_F(Dismissal, AFileWithoutWarningsGainsATableWithTheOneList) {
  const std::string text = "version = 1\n\n# mine\n[appearance]\ncolor_scheme = \"dark\"\n";
  write_text(path, text);
  AppState state = load();
  ASSERT_TRUE(read_storm::dismiss_read_storm_warning(state, "/home/me/Notes"));
  // The old text stays byte for byte, comment included. The new table follows after a blank line
  // and holds just the list that was needed.
  EXPECT_EQ(read_text(path),
            text + "\n[warnings]\ndismissed_read_storm_roots = [\"/home/me/Notes\"]\n");
  EXPECT_TRUE(config::root_dismissed(state, config::kDismissedReadStormRoots, "/home/me/Notes"));
  // The two warnings keep separate lists, and roots are compared with case: Notes is not notes.
  EXPECT_FALSE(config::root_dismissed(state, config::kDismissedNetworkRoots, "/home/me/Notes"));
  EXPECT_FALSE(config::root_dismissed(state, config::kDismissedReadStormRoots, "/home/me/notes"));

  auto section = config::read_section<config::Warnings>(state);
  ASSERT_TRUE(section);
  EXPECT_EQ(section->warnings.dismissed_read_storm_roots,
            std::vector<std::string>{"/home/me/Notes"});
  EXPECT_TRUE(section->warnings.dismissed_network_roots.empty());
}

TEST_F(Dismissal, TheSameRootTwiceIsWrittenOnce) {
  write_text(path, "[warnings]\ndismissed_read_storm_roots = [\n  \"/a\", # first\n]\n");
  AppState state = load();
  ASSERT_TRUE(read_storm::dismiss_read_storm_warning(state, "/b"));
  // The saved file has gained a version line. The new entry gets its own line at the list's
  // indent, and the comment beside the first entry survives.
  const std::string once =
      "version = 1\n\n[warnings]\ndismissed_read_storm_roots = [\n  \"/a\", # first\n  "
      "\"/b\",\n]\n";
  EXPECT_EQ(read_text(path), once);
  auto written = inode();
  ASSERT_TRUE(read_storm::dismiss_read_storm_warning(state, "/b"));
  EXPECT_EQ(read_text(path), once);
  EXPECT_EQ(inode(), written);
}

TEST_F(Dismissal, OnlyAFoldersAbsolutePathIsDismissed) {
  const std::string text = "[warnings]\ndismissed_read_storm_roots = [\"/a\"]\n";
  write_text(path, text);
  AppState state = load();
  // One slash and PATH_MAX - 2 letters make PATH_MAX - 1 bytes, the longest root accepted. The
  // refused case adds one byte to it.
  const std::string longest = "/" + std::string(PATH_MAX - 2, 'x');
  struct Case {
    const char* name;
    std::string root;
  };
  // The NUL case passes its length, 11, because building the string from the literal alone would
  // stop at the NUL and leave the acceptable path /notes.
  const Case refused[] = {
      {"empty", ""},
      {"relative", "notes/big"},
      {"a NUL inside", std::string("/notes\0/big", 11)},
      {"PATH_MAX bytes", longest + "x"},
      {"a megabyte", "/" + std::string(1 << 20, 'r')},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    auto r = read_storm::dismiss_read_storm_warning(state, c.root);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), CommandError::Kind::InvalidPath);
    EXPECT_EQ(r.error().message(),
              fmt::format("invalid path: a read-storm root is a folder's absolute path of at "
                          "most {} bytes",
                          PATH_MAX - 1));
    EXPECT_EQ(read_text(path), text);
  }
  // The refusals leave the state usable: the same one still takes a valid root.
  ASSERT_TRUE(read_storm::dismiss_read_storm_warning(state, longest));
  EXPECT_TRUE(config::root_dismissed(state, config::kDismissedReadStormRoots, longest));
}

TEST_F(Dismissal, AListKeyHoldingTextIsRefusedAndTheFileLeftAlone) {
  const std::string text = "[warnings]\ndismissed_network_roots = \"/mnt/share\"\n";
  write_text(path, text);
  AppState state = load();
  auto r = network_fs::dismiss_network_warning(state, std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "config error: [warnings].dismissed_network_roots is not a list");
  EXPECT_EQ(read_text(path), text);
  // Text in place of the list dismisses nothing, even when it equals the root asked about.
  EXPECT_FALSE(config::root_dismissed(state, config::kDismissedNetworkRoots, "/mnt/share"));
}

TEST_F(Dismissal, NetworkDismissalNamesTheVaultFolderOrTheDataRoot) {
  write_text(path, "[[vaults]]\nid = \"v1\"\nname = \"Work\"\npath = \"//server/share/Work\"\n");
  AppState state = load();
  ASSERT_TRUE(network_fs::dismiss_network_warning(state, std::string("v1")));
  EXPECT_TRUE(config::root_dismissed(state, config::kDismissedNetworkRoots, "//server/share/Work"));

  auto unknown = network_fs::dismiss_network_warning(state, std::string("nope"));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "vault error: unknown vault: nope");

  // The variable sets the data root for this one call. It is unset before the result is asserted,
  // since a failing ASSERT leaves the test at once and would leak it into later tests.
  auto data_root = dir.path() / "data";
  ::setenv("NOLVI_DATA", data_root.c_str(), 1);
  auto r = network_fs::dismiss_network_warning(state, std::nullopt);
  ::unsetenv("NOLVI_DATA");
  ASSERT_TRUE(r) << r.error().message();
  // Roots stand in the order they were dismissed, and the unknown vault id has added none.
  auto section = config::read_section<config::Warnings>(state);
  ASSERT_TRUE(section);
  EXPECT_EQ(section->warnings.dismissed_network_roots,
            (std::vector<std::string>{"//server/share/Work", data_root.string()}));
}

}  // namespace
}  // namespace nolvi::kernel
