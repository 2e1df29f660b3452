/*
 * Checks which vault items are passed to the desktop and which are refused, using an opener that
 * records calls in place of starting anything. A vault id and a relative path go through the
 * feature call and end as either an error text or a recorded Open or Reveal with the full path.
 * Opening depends on the file's type, kind, mode and first bytes, while revealing depends on the
 * path alone. Recorded calls pile up within a test, so later expectations include the earlier
 * ones.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/features/explorer/explorer.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/scoped_env.hpp"

namespace nolvi::features::explorer {
namespace {

namespace fs = std::filesystem;
using platform::opener::RecordingOpener;
using Op = RecordingOpener::Op;
using Calls = std::vector<RecordingOpener::Call>;

// The vault "v1" with a few files, and an opener that only records.
class Explorer : public nolvi::test::CommandFixture {
 public:
  // The configuration has to list the vault under the id v1, because the calls find its folder by
  // that id; another id such as "nope" is an unknown vault.
  Explorer() {
    fs::create_directories(vault() / "notes");
    use_config("version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"Notes\"\npath = \"" +
               vault().string() + "\"\n");
    put("notes/a.md", "# A\n");
    put("Docs/plan.pdf", "%PDF-1.7\n");
  }
  fs::path vault() const { return tmp() / "vault"; }
  // Sets the mode after writing, so the process umask has no say in which execute bits the file
  // ends up with.
  void put(std::string_view rel, std::string_view bytes, fs::perms mode = fs::perms(0644)) {
    fs::create_directories((vault() / rel).parent_path());
    std::ofstream(vault() / rel, std::ios::binary) << bytes;
    fs::permissions(vault() / rel, mode);
  }
  // The error text of a refused open, or none when it was opened.
  std::optional<std::string> open(std::string_view rel, std::string_view vault_id = "v1") {
    auto opened = open_in_default_app(state(), opener, vault_id, rel);
    if (opened) return std::nullopt;
    return opened.error().message();
  }

  RecordingOpener opener;
};

std::string not_handed_over(std::string_view rel) {
  return "invalid path: " + std::string(rel) + " is not a kind of file Nolvi opens in another app";
}
std::string not_a_file(std::string_view rel) {
  return "invalid path: " + std::string(rel) + " is not a file on this device";
}

TEST_F(Explorer, OpensOnlyRegularFilesOfKindsHandedToOtherApps) {
  // The link's target is a file that opens under its own name, so the refusal can come from the
  // link alone.
  fs::create_symlink(vault() / "Docs/plan.pdf", vault() / "Docs/link.pdf");
  // Opening a named pipe for reading normally blocks until a writer appears, so code that opened
  // the file before checking its type would hang here.
  ASSERT_EQ(::mkfifo((vault() / "Docs/pipe.pdf").c_str(), 0600), 0);
  const struct {
    std::string_view rel;
    std::string error;
  } cases[] = {
      {"notes/a.md", not_handed_over("notes/a.md")},
      {"notes", not_a_file("notes")},
      {"Docs/missing.pdf", not_a_file("Docs/missing.pdf")},
      {"Docs/pipe.pdf", not_a_file("Docs/pipe.pdf")},
      {"Docs/link.pdf", "invalid path: symlink in path not allowed: Docs/link.pdf"},
      {"../outside.pdf", "io error: this device can't store the name ../outside.pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(open(c.rel), c.error) << c.rel;
  EXPECT_EQ(open("Docs/plan.pdf", "nope"), "vault error: unknown vault: nope");
  // Checked before the one successful open, so a refused item that still reached the opener would
  // show up.
  EXPECT_TRUE(opener.calls().empty());

  EXPECT_EQ(open("Docs/plan.pdf"), std::nullopt);
  EXPECT_EQ(opener.calls(), (Calls{{Op::Open, vault() / "Docs/plan.pdf"}}));
}

// Whatever its name says, a file the desktop would run instead of showing
// is never handed over; a file that only begins like one is.
TEST_F(Explorer, NeverHandsOverAProgramScriptOrLauncher) {
  // The refused cases carry a harmless extension but start with a program, script or launcher
  // marker, or have an execute bit: 0744 gives it to the owner, 0654 to the group alone. The
  // accepted ones probe the edges of the marker check: no bytes at all, a first "#" without "!", a
  // marker cut short by the end of the file, and a marker that starts one byte late.
  const struct {
    std::string_view rel;
    std::string_view bytes;
    fs::perms mode;
    bool refused;
  } cases[] = {
      {"Docs/elf.pdf", "\177ELF\2\1\1", fs::perms(0644), true},
      {"Docs/script.pdf", "#!/bin/sh\nrm -rf ~\n", fs::perms(0644), true},
      {"Docs/launcher.pdf", "[Desktop Entry]\nExec=sh -c x\n", fs::perms(0644), true},
      {"Docs/exec.pdf", "%PDF-1.7\n", fs::perms(0744), true},
      {"Docs/group-exec.png", "\x89PNG", fs::perms(0654), true},
      {"Docs/empty.pdf", "", fs::perms(0644), false},
      {"Docs/hash.txt", "# a heading\n", fs::perms(0644), false},
      {"Docs/short.txt", "#", fs::perms(0644), false},
      {"Docs/almost.txt", "[Desktop Entr", fs::perms(0644), false},
      {"Docs/elf-later.pdf", " \177ELF", fs::perms(0644), false},
  };
  for (const auto& c : cases) {
    put(c.rel, c.bytes, c.mode);
    // The opener keeps the calls of earlier cases, so each case is measured against the count just
    // before it: a refusal adds none, an accepted file adds one.
    const std::size_t before = opener.calls().size();
    EXPECT_EQ(open(c.rel), c.refused ? std::optional(not_handed_over(c.rel)) : std::nullopt)
        << c.rel;
    EXPECT_EQ(opener.calls().size(), before + (c.refused ? 0 : 1)) << c.rel;
  }
}

TEST_F(Explorer, RevealShowsTheItemWithoutLookingAtIt) {
  ASSERT_TRUE(reveal_in_file_manager(state(), opener, "v1", "Docs/plan.pdf"));
  // Nothing creates this file, yet revealing it succeeds and is recorded. A path that climbs out
  // with ".." is still refused below.
  ASSERT_TRUE(reveal_in_file_manager(state(), opener, "v1", "gone/never.pdf"));
  EXPECT_EQ(opener.calls(), (Calls{{Op::Reveal, vault() / "Docs/plan.pdf"},
                                   {Op::Reveal, vault() / "gone/never.pdf"}}));
  auto refused = reveal_in_file_manager(state(), opener, "v1", "../x.pdf");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "io error: this device can't store the name ../x.pdf");
  EXPECT_EQ(opener.calls().size(), 2u);
}

TEST_F(Explorer, OpenerFailuresAreIoErrorsInTheOpenersWords) {
  // Set once, the failure applies to all three calls below, and each has to carry the opener's
  // text behind the "io error: " prefix.
  opener.fail_with("xdg-open exited with status 4");
  const Result<void> results[] = {
      open_in_default_app(state(), opener, "v1", "Docs/plan.pdf"),
      reveal_in_file_manager(state(), opener, "v1", "Docs/plan.pdf"),
      reveal_app_location(opener, AppLocation::ClipperDataRoot),
  };
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), CommandError::Kind::Io);
    EXPECT_TRUE(result.error().is_io(IoErrorKind::Other));
    EXPECT_EQ(result.error().message(), "io error: xdg-open exited with status 4");
  }
}

TEST_F(Explorer, AppLocationsComeFromTheEnvironment) {
  const fs::path home = tmp() / "home";
  // The HOME entry is a pointer into the string of `home`, which is declared first and so outlives
  // `env`.
  nolvi::test::ScopedEnv env{{"HOME", home.c_str()},
                             {"NOLVI_DATA", "/srv/nolvi-data"},
                             {"NOLVI_MODELS", "/srv/nolvi-models"}};
  for (AppLocation location :
       {AppLocation::ClipperManifest, AppLocation::ClipperDataRoot, AppLocation::VoiceModels}) {
    ASSERT_TRUE(reveal_app_location(opener, location));
  }
  // The manifest is a single file, so it is revealed; the data root and the models folder are
  // opened themselves.
  EXPECT_EQ(opener.calls(),
            (Calls{{Op::Reveal, home / ".mozilla/native-messaging-hosts/app.nolvi.clipper.json"},
                   {Op::Open, "/srv/nolvi-data"},
                   {Op::Open, "/srv/nolvi-models"}}));

  // The manifest path is derived from HOME, so without it the call fails before reaching the
  // opener, and the count stays at three.
  nolvi::test::ScopedEnv homeless{{"HOME", nullptr}};
  auto refused = reveal_app_location(opener, AppLocation::ClipperManifest);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "clipper error: Firefox has no native-messaging directory on this platform");
  EXPECT_EQ(opener.calls().size(), 3u);
}

}  // namespace
}  // namespace nolvi::features::explorer
