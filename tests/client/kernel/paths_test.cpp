/*
 * Checks where the program keeps its files and which destinations it refuses to write to.
 * Locations come from environment variables in a fixed order: a NOLVI_ override, then the
 * platform's data folder, then for most of them the temporary folder. Each test therefore sets or
 * clears the variables it depends on through ScopedEnv before asking for a path, with nullptr for
 * an unset one. The destination tests build real folders and links, because the answer depends on
 * what exists on disk.
 */
#include "client/kernel/paths.hpp"

#include <stdlib.h>

#include <map>
#include <string>

#include <gtest/gtest.h>

#include "client/kernel/config/location.hpp"
#include "client/kernel/temp_dir.hpp"
#include "client/support/scoped_env.hpp"

namespace nolvi::kernel::paths {
namespace {

namespace stdfs = std::filesystem;
using test_support::TempDir;

using nolvi::test::ScopedEnv;

TEST(Paths, DefaultsLieUnderLocalAppData) {
  // The overrides are cleared explicitly, or values set on the machine running the test would win
  // over the defaults.
  ScopedEnv env{{"XDG_DATA_HOME", "/xdg"}, {"HOME", "/home/u"},     {"NOLVI_CONFIG", nullptr},
                {"NOLVI_STATE", nullptr},  {"NOLVI_DATA", nullptr}, {"NOLVI_MODELS", nullptr}};
  EXPECT_EQ(config::resolve_config_file(config::config_file_sources()),
            stdfs::path("/xdg/nolvi/config.toml"));
  EXPECT_EQ(data_dir(), "/xdg/nolvi/vaults");
  // By default the logs lie one level below the state folder, while the session file and the
  // update marker lie in the state folder itself.
  EXPECT_EQ(resolve_state_dir(), "/xdg/nolvi/logs");
  EXPECT_EQ(state_dir(), "/xdg/nolvi");
  EXPECT_EQ(session_file(), "/xdg/nolvi/session.json");
  EXPECT_EQ(update_marker_file(), "/xdg/nolvi/update-check-day");
  EXPECT_EQ(models_dir(), "/xdg/nolvi/models");
  EXPECT_EQ(updates_dir(), "/xdg/nolvi/updates");
  EXPECT_EQ(data_dir_sources().source(), PathSource::Platform);
}

TEST(Paths, LocalAppDataFromHomeWhenXdgUnsetOrRelative) {
  // A relative XDG_DATA_HOME is ignored as if unset, so the path is built from HOME and
  // ".local/share".
  ScopedEnv env{{"XDG_DATA_HOME", "relative/dir"}, {"HOME", "/home/u"}, {"NOLVI_DATA", nullptr}};
  EXPECT_EQ(data_dir(), "/home/u/.local/share/nolvi/vaults");
}

TEST(Paths, OverridesAreUsedVerbatimEvenWhenEmpty) {
  // An override is not checked or tidied: the relative path stays relative, the trailing space in
  // "/m/ " is kept, and an empty NOLVI_DATA still counts as set instead of giving way to the
  // default.
  ScopedEnv env{{"XDG_DATA_HOME", "/xdg"},
                {"NOLVI_CONFIG", "rel/c.toml"},
                {"NOLVI_STATE", "/st"},
                {"NOLVI_DATA", ""},
                {"NOLVI_MODELS", "/m/ "}};
  EXPECT_EQ(config::resolve_config_file(config::config_file_sources()), stdfs::path("rel/c.toml"));
  EXPECT_EQ(data_dir(), "");
  EXPECT_EQ(data_dir_sources().source(), PathSource::Override);
  // With the override the log files lie in the state directory itself.
  EXPECT_EQ(resolve_state_dir(), "/st");
  EXPECT_EQ(session_file(), "/st/session.json");
  EXPECT_EQ(update_marker_file(), "/st/update-check-day");
  EXPECT_EQ(models_dir(), "/m/ ");
}

TEST(Paths, WithoutLocalAppDataEverythingButTheConfigFallsBackToTemp) {
  ScopedEnv env{{"XDG_DATA_HOME", nullptr}, {"HOME", nullptr},        {"TMPDIR", "/tmpx"},
                {"NOLVI_CONFIG", nullptr},  {"NOLVI_STATE", nullptr}, {"NOLVI_DATA", nullptr},
                {"NOLVI_MODELS", nullptr}};
  auto config_file = config::resolve_config_file(config::config_file_sources());
  // The configuration has no temporary fallback, so a missing home folder is an error here, while
  // the other locations move below TMPDIR.
  ASSERT_FALSE(config_file.has_value());
  EXPECT_EQ(config_file.error().kind(), CommandError::Kind::Config);
  EXPECT_EQ(config_file.error().message(), "config error: no config directory");
  EXPECT_EQ(data_dir(), "/tmpx/nolvi/vaults");
  EXPECT_EQ(resolve_state_dir(), "/tmpx/nolvi/logs");
  EXPECT_EQ(updates_dir(), "/tmpx/nolvi/updates");
  EXPECT_EQ(data_dir_sources().source(), PathSource::Fallback);

  // The startup report can't fail: it turns the missing configuration path into a Fallback source
  // with a file that doesn't exist.
  StartupPaths sp = startup_paths();
  EXPECT_EQ(sp.config_source, PathSource::Fallback);
  EXPECT_FALSE(sp.config_exists);
}

TEST(Paths, StartupPathsReportsSourcesAndExistence) {
  TempDir dir;
  test_support::write_file(dir / "c.toml", "");
  stdfs::create_directories(dir / "xdg/nolvi/logs");
  // The c_str pointers belong to temporaries that end with this declaration, so ScopedEnv must
  // take over the values while it is being constructed.
  ScopedEnv env{{"XDG_DATA_HOME", (dir / "xdg").c_str()},
                {"NOLVI_CONFIG", (dir / "c.toml").c_str()},
                {"NOLVI_STATE", nullptr},
                {"NOLVI_DATA", (dir / "missing").c_str()}};
  StartupPaths sp = startup_paths();
  // The pairs are source and existence for configuration, data and logs. The data folder "missing"
  // is never created, hence false, and the logs come from XDG_DATA_HOME because NOLVI_STATE is
  // unset.
  EXPECT_EQ(sp, (StartupPaths{PathSource::Override, true, PathSource::Override, false,
                              PathSource::Platform, true}));
  EXPECT_EQ(sp.debug(),
            "StartupPaths { config_source: Override, config_exists: true, data_source: Override, "
            "data_exists: false, log_source: Platform, log_exists: true }");
}

TEST(Paths, InboxLiesInTheDataRootAndTheFirefoxFolderInTheProfile) {
  {
    ScopedEnv env{{"NOLVI_DATA", "/data/root"}, {"HOME", "/home/u"}};
    EXPECT_EQ(default_inbox_dir(), "/data/root/inbox");
    EXPECT_EQ(firefox_native_messaging_dir(), "/home/u/.mozilla/native-messaging-hosts");
  }
  {
    // Without HOME the Firefox folder has no answer at all, neither from XDG_DATA_HOME nor from
    // the temporary folder, while the inbox still resolves.
    ScopedEnv env{{"NOLVI_DATA", nullptr}, {"XDG_DATA_HOME", "/xdg"}, {"HOME", nullptr}};
    EXPECT_EQ(default_inbox_dir(), "/xdg/nolvi/vaults/inbox");
    EXPECT_EQ(firefox_native_messaging_dir(), std::nullopt);
  }
}

TEST(ResolvesInside, RefusesDestinationsInsideTheProtectedFolder) {
  TempDir dir;
  stdfs::create_directories(dir / "logs/sub");
  // "logsx" begins with the same letters as "logs", so a plain comparison of text would refuse it;
  // whole path components have to match.
  stdfs::create_directories(dir / "logsx");
  stdfs::create_directory_symlink(dir / "logs", dir / "alias");
  const stdfs::path logs = dir / "logs";
  struct Case {
    stdfs::path destination;
    bool refused;
  };
  // A destination that doesn't exist yet is judged by its parent: "alias/new.zip" is missing, but
  // "alias" resolves to "logs", so it is refused. In "missing/deeper/x.zip" the parent is missing
  // too, so there is nothing to resolve.
  const Case cases[] = {
      {dir / "logs", true},
      {dir / "logs/sub", true},
      {dir / "logs/new-file.zip", true},  // missing file, existing folder
      {dir / "logs/new-folder/", true},   // missing folder, written with a final slash
      {dir / "logsx/new-folder/", false},
      {dir / "alias/new.zip", true},  // a link into the folder
      {dir / "logs/../logs/x.zip", true},
      {dir / "logsx/x.zip", false},  // a name that only starts alike
      {dir / "elsewhere.zip", false},
      {dir / "missing/deeper/x.zip", false},  // unresolvable: allowed
  };
  for (const auto& c : cases) {
    auto r = resolves_inside(logs, c.destination);
    // Despite the function's name, a value means the destination is allowed and an error means it
    // lies inside.
    EXPECT_EQ(!r.has_value(), c.refused) << c.destination;
    if (!r) {
      EXPECT_EQ(r.error().message(), "the destination is inside Nolvi's log directory");
    }
  }
  // A protected folder that doesn't exist can't contain anything, so the destination passes.
  EXPECT_TRUE(resolves_inside(dir / "no-logs-yet", dir / "no-logs-yet/x").has_value());
}

TEST(CheckDestination, RefusesRelativePathsAndNolvisOwnFolders) {
  TempDir dir;
  stdfs::create_directories(dir / "state/logs");
  stdfs::create_directories(dir / "data/v1");
  stdfs::create_directories(dir / "out");
  // The link leads from an allowed folder into the data root, so a check on the written path alone
  // would miss it.
  stdfs::create_directory_symlink(dir / "data", dir / "out/alias");
  ScopedEnv env{{"NOLVI_STATE", (dir / "state").c_str()}, {"NOLVI_DATA", (dir / "data").c_str()}};
  struct Case {
    stdfs::path destination;
    const char* refusal;  // null: allowed
  };
  // Relative paths are refused whatever they point to. For absolute ones the message names the
  // folder that was hit, so a path below "state/logs" is reported as the state directory.
  const Case cases[] = {
      {"copy.png", "the destination is refused: a relative path"},
      {"out/../copy.png", "the destination is refused: a relative path"},
      {dir / "state/x.png", "the destination is refused: Nolvi's state directory"},
      {dir / "state/logs/new/", "the destination is refused: Nolvi's state directory"},
      {dir / "data/x.png", "the destination is refused: Nolvi's data root"},
      // Folders still missing are resolved through the deepest one there:
      // a transfer would make them.
      {dir / "data/v1/renditions/x.png", "the destination is refused: Nolvi's data root"},
      {dir / "state/new/deeper/", "the destination is refused: Nolvi's state directory"},
      {dir / "out/new/../../data/x", nullptr},  // a missing ".." does not resolve
      {dir / "out/alias/x.png", "the destination is refused: Nolvi's data root"},
      {dir / "out/x.png", nullptr},
      {dir / "statex.png", nullptr},
  };
  for (const auto& c : cases) {
    auto r = check_destination(c.destination);
    EXPECT_EQ(r.has_value(), c.refusal == nullptr) << c.destination;
    // Both conditions are needed: error() requires a failed result, and a null refusal has no text
    // to compare. A wrong verdict has already been reported above.
    if (!r && c.refusal) {
      EXPECT_EQ(r.error().message(), c.refusal) << c.destination;
      EXPECT_EQ(r.error().variant_name(), "DestinationRefused");
    }
  }
  // Texts no system call would take as they are.
  const std::string nul = (dir / "out/x.txt").native() + std::string(1, '\0') + "y";
  EXPECT_EQ(check_destination(stdfs::path(nul)).error().message(),
            "invalid path: a path can't contain a NUL character");
  // The length comes from many one-letter components, so it is the whole path that is too long and
  // not a single name in it.
  std::string long_text = (dir / "out").native();
  while (long_text.size() < 8192) long_text += "/a";
  EXPECT_TRUE(check_destination(stdfs::path(long_text))
                  .error()
                  .message()
                  .starts_with("invalid path: path too long: "));
}

}  // namespace
}  // namespace nolvi::kernel::paths
