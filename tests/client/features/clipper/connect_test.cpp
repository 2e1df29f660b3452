/*
 * Checks how the browser clipper is connected: connect_firefox writes a manifest and a data-root
 * marker into the browser's folder under the home directory, and the status functions read both
 * back and compare them with the current program and data root. The status tests pass these values
 * in by hand, while the Connect fixture sets them through environment variables, so changing a
 * variable after connecting makes the files out of date. The last test covers the latest filing
 * time, read from a vault's cache database.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <fmt/format.h>

#include "client/features/clipper/clipper.hpp"
#include "client/features/derived/derived.hpp"
#include "client/support/scoped_env.hpp"
#include "client/support/temp_dir.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::clipper {
namespace {

namespace fs = std::filesystem;

void write_file(const fs::path& p, std::string_view bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A manifest that is ours for the executable "/opt/nolvi", with `extra`
// spliced in after the name and the type and extension given.
std::string manifest(std::string_view type = "stdio",
                     std::string_view extensions = R"(["clipper@nolvi.app"])",
                     std::string_view extra = "", std::string_view path = "/opt/nolvi") {
  // Doubled braces are literal ones to fmt. The extra text lands between two members, so it must
  // be empty or end in a comma.
  return fmt::format(
      R"({{"name":"app.nolvi.clipper",{}"description":"x","path":"{}","type":"{}","allowed_extensions":{}}})",
      extra, path, type, extensions);
}

TEST(ClipperStatus, ReadsTheManifestAndMarkerBesideIt) {
  nolvi::test::TempDir dir;
  const fs::path manifest_file = dir / "app.nolvi.clipper.json";
  const fs::path marker_file = dir / "app.nolvi.clipper.data-root";
  // Anything short of a complete manifest of ours counts as not set up: a missing description, an
  // empty path, a duplicate "type" key or an extension list that isn't an array. Extra members and
  // further extensions are accepted. Only past that do the path and the marker tell connected from
  // moved.
  const struct {
    std::optional<std::string> manifest;
    std::optional<std::string> marker;
    ClipperState state;
    bool present;
  } cases[] = {
      {std::nullopt, "/data\n", ClipperState::NotSetUp, false},
      {"not json", "/data\n", ClipperState::NotSetUp, true},
      {manifest() + " x", "/data\n", ClipperState::NotSetUp, true},
      {manifest("native"), "/data\n", ClipperState::NotSetUp, true},
      {manifest("stdio", R"(["other@x"])"), "/data\n", ClipperState::NotSetUp, true},
      {manifest("stdio", R"("clipper@nolvi.app")"), "/data\n", ClipperState::NotSetUp, true},
      {manifest("stdio", R"(["clipper@nolvi.app"])", R"("type":"stdio",)"), "/data\n",
       ClipperState::NotSetUp, true},
      {R"({"name":"app.nolvi.clipper","path":"/opt/nolvi","type":"stdio","allowed_extensions":["clipper@nolvi.app"]})",
       "/data\n", ClipperState::NotSetUp, true},
      {manifest("stdio", R"(["clipper@nolvi.app"])", "", ""), "/data\n", ClipperState::NotSetUp,
       true},
      {manifest("stdio", R"(["other@x","clipper@nolvi.app"])", R"("extra":[1,{}],)"), "/data\n",
       ClipperState::Connected, true},
      {manifest("stdio", R"(["clipper@nolvi.app"])", "", "/opt/elsewhere"), "/data\n",
       ClipperState::NolviMoved, true},
      {manifest(), std::nullopt, ClipperState::DataFolderMoved, true},
      {manifest(), " \n", ClipperState::DataFolderMoved, true},
      {manifest(), "/other\n", ClipperState::DataFolderMoved, true},
      {manifest(), "/data  \nsecond line\n", ClipperState::Connected, true},
  };
  for (const auto& c : cases) {
    // Both files go first, so a case without one doesn't see the file of the case before.
    fs::remove(manifest_file);
    fs::remove(marker_file);
    if (c.manifest) write_file(manifest_file, *c.manifest);
    if (c.marker) write_file(marker_file, *c.marker);
    const ClipperStatus status = firefox_status(dir.path(), "/opt/nolvi", "/data");
    EXPECT_EQ(clipper_state_text(status.state), clipper_state_text(c.state))
        << c.manifest.value_or("(none)");
    // Presence is about the file alone: a manifest that isn't ours still counts as present.
    EXPECT_EQ(status.manifest_present, c.present) << c.manifest.value_or("(none)");
    EXPECT_EQ(status.manifest_path, manifest_file.string());
    // This is the data root passed in, not the marker's: the "/other" case reports "/data" as
    // well.
    EXPECT_EQ(status.data_root, "/data");
  }

  EXPECT_EQ(to_json(firefox_status(std::nullopt, "/opt/nolvi", "/data")).dump(),
            R"({"state":"notSetUp","manifestPath":"","manifestPresent":false,"dataRoot":"/data"})");
}

TEST(ClipperStatus, AFolderOrFifoInPlaceOfTheManifestIsNotSetUp) {
  nolvi::test::TempDir dir;
  fs::create_directory(dir / "app.nolvi.clipper.json");
  EXPECT_EQ(firefox_status(dir.path(), "/opt/nolvi", "/data").state, ClipperState::NotSetUp);
  // A second folder, since the manifest's name is already taken by a directory in the first.
  nolvi::test::TempDir other;
  ASSERT_EQ(::mkfifo((other / "app.nolvi.clipper.json").c_str(), 0600), 0);
  const ClipperStatus status = firefox_status(other.path(), "/opt/nolvi", "/data");
  EXPECT_EQ(status.state, ClipperState::NotSetUp);
  EXPECT_FALSE(status.manifest_present);
}

TEST(HostExecutable, IsAppImageElseThisProgramMadeCanonical) {
  nolvi::test::TempDir dir;
  write_file(dir / "Nolvi.AppImage", "");
  fs::create_symlink(dir / "Nolvi.AppImage", dir / "link");
  {
    nolvi::test::ScopedEnv env{{"APPIMAGE", (dir / "link").c_str()}};
    EXPECT_EQ(host_executable_path(), fs::canonical(dir / "Nolvi.AppImage").string());
  }
  {
    // A path that can't be made canonical is used as it is.
    nolvi::test::ScopedEnv env{{"APPIMAGE", "/no/such/Nolvi.AppImage"}};
    EXPECT_EQ(host_executable_path(), "/no/such/Nolvi.AppImage");
  }
  nolvi::test::ScopedEnv env{{"APPIMAGE", nullptr}};
  EXPECT_EQ(host_executable_path(), fs::canonical("/proc/self/exe").string());
}

// A home folder, a data root and an AppImage of the test's own.
class Connect : public ::testing::Test {
 public:
  // Must stay above env, whose initializer builds its paths from it. Members are destroyed in
  // reverse, so the environment goes back before the folder is removed.
  nolvi::test::TempDir dir;
  nolvi::test::ScopedEnv env{{"HOME", (dir / "home").c_str()},
                             {"NOLVI_DATA", (dir / "data").c_str()},
                             {"APPIMAGE", (dir / "Nolvi.AppImage").c_str()}};
  fs::path hosts() const { return dir / "home" / ".mozilla" / "native-messaging-hosts"; }

  // The AppImage has to exist, as the golden text below takes its canonical path, which throws for
  // a missing file. The home folder is left for connect_firefox to create.
  Connect() { write_file(dir / "Nolvi.AppImage", ""); }
};

TEST_F(Connect, TwiceGivesTheSameTwoFilesAndConnected) {
  const std::string exe = fs::canonical(dir / "Nolvi.AppImage").string();
  const std::string golden =
      "{\n"
      "  \"name\": \"app.nolvi.clipper\",\n"
      "  \"description\": \"Nolvi browser clipper host\",\n"
      "  \"path\": \"" +
      exe +
      "\",\n"
      "  \"type\": \"stdio\",\n"
      "  \"allowed_extensions\": [\n"
      "    \"clipper@nolvi.app\"\n"
      "  ]\n"
      "}";
  // The second round runs over the files of the first and must leave the same bytes.
  for (int round = 0; round < 2; ++round) {
    auto status = connect_firefox();
    ASSERT_TRUE(status) << status.error().message();
    EXPECT_EQ(*status,
              (ClipperStatus{ClipperState::Connected, (hosts() / "app.nolvi.clipper.json").string(),
                             true, (dir / "data").string()}));
    EXPECT_EQ(read_file(hosts() / "app.nolvi.clipper.json"), golden);
    EXPECT_EQ(read_file(hosts() / "app.nolvi.clipper.data-root"), (dir / "data").string() + "\n");
  }
  // Exactly two entries: no temporary file may stay behind in the browser's folder.
  EXPECT_EQ(std::distance(fs::directory_iterator(hosts()), fs::directory_iterator()), 2);
}

TEST_F(Connect, AMovedProgramOrDataRootIsSeenUntilConnectedAgain) {
  ASSERT_TRUE(connect_firefox());
  write_file(dir / "Other.AppImage", "");
  {
    nolvi::test::ScopedEnv moved{{"APPIMAGE", (dir / "Other.AppImage").c_str()}};
    EXPECT_EQ(current_status()->state, ClipperState::NolviMoved);
  }
  {
    nolvi::test::ScopedEnv moved{{"NOLVI_DATA", (dir / "data2").c_str()}};
    EXPECT_EQ(current_status()->state, ClipperState::DataFolderMoved);
    // This rewrites the marker for data2. Once the scope ends NOLVI_DATA is data again, so the
    // connection made here reads as moved.
    EXPECT_EQ(connect_firefox()->state, ClipperState::Connected);
  }
  EXPECT_EQ(current_status()->state, ClipperState::DataFolderMoved);
  fs::remove(hosts() / "app.nolvi.clipper.data-root");
  EXPECT_EQ(current_status()->state, ClipperState::DataFolderMoved);
}

TEST_F(Connect, FailsWithoutAHomeFolderOrAWritableOne) {
  {
    nolvi::test::ScopedEnv no_home{{"HOME", ""}};
    auto status = connect_firefox();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(),
              "clipper error: Firefox has no native-messaging directory on this platform");
    // Only connecting fails here; asking for the status still works and leaves the path empty.
    EXPECT_EQ(current_status()->manifest_path, "");
  }
  // The browser's folder is a file: the manifest write fails.
  fs::create_directories(dir / "home" / ".mozilla");
  write_file(hosts(), "");
  auto status = connect_firefox();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().spec().name(), "Io");
}

TEST(LastClip, TheLatestFilingOfAKnownVault) {
  nolvi::test::TempDir dir;
  kernel::exhaustion::ExhaustionState latches;
  kernel::cache_db::CacheDb cache(dir.path(), latches, derived::index_writer());
  const kernel::cache_db::ConfiguredVaultLookup configured =
      [](std::string_view id) -> Result<bool> { return id == "v1"; };
  // Folds the three results into one string: the error's message, the time, or "none" for a known
  // vault without a filing. The outer result is checked before the optional inside it.
  auto latest = [&](const kernel::cache_db::ConfiguredVaultLookup& lookup) -> std::string {
    auto r = last_clip_ms(cache, lookup, "v1");
    if (!r) return r.error().message();
    return *r ? std::to_string(**r) : "none";
  };

  EXPECT_EQ(latest(configured), "none");
  for (std::string_view bad : {"nope", "..", "inbox", "a/b"}) {
    auto r = last_clip_ms(cache, configured, bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "vault error: unknown vault: " + std::string(bad));
  }

  // The store is opened as existing and the test never creates it by hand, so the use of the cache
  // above has to come first.
  auto conn = sqlstore::Connection::open(dir / "v1" / "cache.db", sqlstore::OpenMode::Existing);
  ASSERT_TRUE(conn);
  // The later time is inserted first, so a lookup that took the last row would give 1600000000000.
  ASSERT_TRUE(
      conn->exec("INSERT INTO capture_witness (id, filed_ms, day) VALUES "
                 "('a', 1700000000500, '2023-11-14'), ('b', 1600000000000, '2020-09-13')"));
  EXPECT_EQ(latest(configured), "1700000000500");

  // A store folder of its own is known even when no longer configured.
  ASSERT_TRUE(
      conn->exec("DELETE FROM capture_witness; INSERT INTO capture_witness VALUES "
                 "('c', -5, '1969-12-31')"));
  // The lookup says no, yet the answer is "none" and not an unknown-vault error, because the v1
  // folder is there. The one row left, filed at -5, is before the epoch and isn't reported as a
  // time.
  EXPECT_EQ(latest([](std::string_view) -> Result<bool> { return false; }), "none");
}

}  // namespace
}  // namespace nolvi::features::clipper
