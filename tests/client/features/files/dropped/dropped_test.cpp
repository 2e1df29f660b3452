#include "client/features/files/dropped/dropped.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <regex>

#include <fmt/format.h>

#include "client/base/log_capture.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/pictures.hpp"
#include "client/support/steady_clock.hpp"
#include "client/support/temp_dir.hpp"
#include "client/support/unprivileged.hpp"

namespace nolvi::features::files::dropped {
namespace {

namespace stdfs = std::filesystem;
namespace pics = test::pictures;
using paste::Bytes;
using platform::shell::Json;
using namespace std::chrono_literals;

using FakeClock = test::FakeSteadyClock;

void write(const stdfs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}

TEST(EscapeLink, SpacesControlsAndNineMarksArePercentEncoded) {
  struct Case {
    std::string in;
    std::string out;
  };
  const Case cases[] = {
      {"a b\tc%", "a%20b%09c%"},
      {"x\"<>\\^`{|}y", "x%22%3C%3E%5C%5E%60%7B%7C%7Dy"},
      {"é#?~/Q", "é#?~/Q"},
      {"\r\n\x7f\x01", "%0D%0A%7F%01"},
      {"\u0085\u00a0\u3000", "%C2%85%C2%A0%E3%80%80"},  // C1 NEL, no-break space, ideographic
      {"\u009f\u2028", "%C2%9F%E2%80%A8"},
      {"bad\xff", "bad\uFFFD"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_link(c.in), c.out) << c.in;
}

TEST(Describe, OnlyRegularFilesWithAPictureSignatureAreImages) {
  test::TempDir dir;
  const Bytes png = pics::png(pics::gradient(2, 2));
  const Bytes jpeg = pics::jpeg(pics::gradient(2, 2));
  write(dir / "shot.png", png);
  write(dir / "disguised.png", jpeg);
  write(dir / "text.jpg", pics::text("just some words"));
  write(dir / "empty.png", {});
  stdfs::create_directory(dir / "folder");
  stdfs::create_symlink(dir / "shot.png", dir / "link.png");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);
  stdfs::create_symlink(dir / "loop", dir / "loop");

  struct Case {
    stdfs::path path;
    std::string json;
  };
  const Case cases[] = {
      {dir / "shot.png",
       fmt::format(R"({{"kind":"image","mime":"image/png","size":{}}})", png.size())},
      {dir / "disguised.png",
       fmt::format(R"({{"kind":"image","mime":"image/jpeg","size":{}}})", jpeg.size())},
      {dir / "link.png",
       fmt::format(R"({{"kind":"image","mime":"image/png","size":{}}})", png.size())},
      {dir / "text.jpg", R"({"kind":"other"})"},
      {dir / "empty.png", R"({"kind":"other"})"},
      {dir / "folder", R"({"kind":"other"})"},
      {dir / "pipe", R"({"kind":"other"})"},  // never waited on
      {dir / "missing.png", R"({"kind":"other"})"},
      {dir / "loop", R"({"kind":"other"})"},
      {"notes/a b.png", R"({"kind":"link","url":"notes/a%20b.png"})"},
      {"https://example.org/x y", R"({"kind":"link","url":"https://example.org/x%20y"})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(dropped_file_json(describe(c.path)).dump(), c.json) << c.path;
}

TEST(Drops, KeptForFiveMinutesAndEightAtMost) {
  FakeClock time;
  Drops drops(time.clock());
  drops.remember("old", {"/a", "/b"});
  time.advance(300s);
  EXPECT_EQ(drops.path_at("old", 1), stdfs::path("/b"));
  EXPECT_EQ(drops.path_at("old", 2), std::nullopt);  // the index equal to the count
  EXPECT_EQ(drops.path_at("OLD", 0), std::nullopt);
  time.advance(1s);
  EXPECT_EQ(drops.path_at("old", 0), std::nullopt);

  for (int i = 1; i <= 9; ++i) drops.remember(std::to_string(i), {fmt::format("/{}", i)});
  EXPECT_EQ(drops.path_at("1", 0), std::nullopt);  // pushed out by the ninth
  EXPECT_EQ(drops.path_at("2", 0), stdfs::path("/2"));
  EXPECT_EQ(drops.path_at("9", 0), stdfs::path("/9"));
}

// Drops delivered to an application whose page listens, and held through
// the command, with a vault "v1" and the clock in the test's hand.
struct DropCommands : test::CommandFixture {
  test::TempDir vault, desk;
  FakeClock time;
  std::shared_ptr<Drops> drops = std::make_shared<Drops>(time.clock());
  std::shared_ptr<paste::PasteHold> holds = std::make_shared<paste::PasteHold>();
  std::vector<Json> events;

  DropCommands() {
    app().states().manage(drops);
    app().states().manage(holds);
    app().events().listen("editor-file-drop", [this](const Json& p) { events.push_back(p); });
    use_config(fmt::format("version = 1\n[[vaults]]\nid = \"v1\"\nname = \"V\"\npath = \"{}\"\n",
                           vault.path().string()));
  }
  std::string drop(std::vector<stdfs::path> paths, double x = 1.5, double y = 2) {
    return deliver_drop(app(), *drops, {"main", std::move(paths), x, y});
  }
  Reply hold(const std::string& token, std::uint64_t index, Json extra = Json::object()) {
    Json args = {{"vaultId", "v1"}, {"token", token}, {"index", index}};
    args.update(extra);
    return call(commands(), "hold_dropped_image", std::move(args));
  }
};

TEST_F(DropCommands, EveryDropIsAnnouncedUnderAFreshToken) {
  log::CaptureLog capture;
  const Bytes png = pics::png(pics::gradient(2, 2));
  write(desk / "a.png", png);
  const std::string empty = drop({});
  const std::string full = drop({desk / "a.png", desk.path(), "rel"}, NAN, -0.25);
  EXPECT_NE(empty, full);
  EXPECT_TRUE(std::regex_match(full, std::regex("[0-9a-f]{32}")));
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].dump(), fmt::format(R"({{"token":"{}","x":1.5,"y":2.0,"files":[]}})", empty));
  EXPECT_EQ(events[1].dump(), fmt::format(R"({{"token":"{}","x":null,"y":-0.25,"files":[)"
                                          R"({{"kind":"image","mime":"image/png","size":{}}},)"
                                          R"({{"kind":"other"}},{{"kind":"link","url":"rel"}}]}})",
                                          full, png.size()));
  auto lines = capture.with_message("the OS dropped files on the window");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1].field("files"), "3");
  EXPECT_EQ(lines[1].field("images"), "1");
  // Nothing of a path reaches the log.
  for (const auto& e : capture.events())
    for (const auto& [name, value] : e.fields)
      EXPECT_EQ(value.find(desk.path().string()), std::string::npos);
}

TEST_F(DropCommands, AHeldDropIsCommittedLikeAPaste) {
  const Bytes png = pics::png(pics::gradient(3, 3));
  write(desk / "a.png", png);
  const std::string token = drop({desk / "a.png"});
  // Held twice from the same drop: each hold has its own token, and only
  // the second stays usable.
  Reply first = hold(token, 0, {{"invertOptimize", false}});
  Reply second = hold(token, 0);
  ASSERT_TRUE(first.ok) << first.value.dump();
  ASSERT_TRUE(second.ok) << second.value.dump();
  EXPECT_NE(first.value, second.value);
  EXPECT_EQ(holds->held_token(), second.value.get<std::string>());
  EXPECT_FALSE(stdfs::exists(vault / "assets"));

  Reply stored = call(paste::commands(), "commit_paste_hold",
                      {{"vaultId", "v1"}, {"token", second.value}, {"base", "dropped"}});
  ASSERT_TRUE(stored.ok) << stored.value.dump();
  EXPECT_EQ(stored.value.dump(), R"({"rel":"assets/dropped.png","reused":false})");
  EXPECT_EQ(stdfs::file_size(vault / "assets/dropped.png"), png.size());
}

TEST_F(DropCommands, FailedHoldsChangeNothing) {
  write(desk / "a.png", pics::png(pics::gradient(2, 2)));
  write(desk / "gone.png", pics::png(pics::gradient(2, 2)));
  write(desk / "words.jpg", pics::text("not a picture at all"));
  write(desk / "locked.png", pics::png(pics::gradient(2, 2)));
  stdfs::create_directory(desk / "folder");
  ASSERT_EQ(::mkfifo((desk / "pipe").c_str(), 0600), 0);
  stdfs::create_symlink(desk / "loop", desk / "loop");
  const std::string token =
      drop({desk / "a.png", desk / "gone.png", desk / "words.jpg", desk / "folder", desk / "pipe",
            desk / "loop", desk / "locked.png"});
  stdfs::remove(desk / "gone.png");
  stdfs::permissions(desk / "locked.png", stdfs::perms::none);
  Reply kept = hold(token, 0);
  ASSERT_TRUE(kept.ok) << kept.value.dump();

  struct Case {
    const char* name;
    std::string token;
    std::uint64_t index;
    std::string vault_id;
    std::string message;
  };
  const std::string gone = "the dropped file is no longer available";
  std::vector<Case> cases = {
      {"no such drop, checked before the vault", "0123", 0, "nope", gone},
      {"the index equal to the count", token, 7, "v1", gone},
      {"no such vault", token, 0, "nope", "vault error: unknown vault: nope"},
      {"deleted since", token, 1, "v1", gone},
      {"not a picture", token, 2, "v1", "not an image Nolvi can read"},
      {"a folder", token, 3, "v1", gone},
      {"a FIFO is never read", token, 4, "v1", "not an image Nolvi can read"},
      {"a link that never ends", token, 5, "v1", "io error: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = hold(c.token, c.index, {{"vaultId", c.vault_id}});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message().substr(0, c.message.size()), c.message) << r.message();
    EXPECT_EQ(holds->held_token(), kept.value.get<std::string>());
  }
  // An unreadable file, held by an ordinary user (permissions do not stop
  // the superuser).
  ASSERT_TRUE(test::hand_to_unprivileged(desk.path()));
  ASSERT_TRUE(test::hand_to_unprivileged(vault.path()));
  auto unreadable = test::run_unprivileged([&] {
    auto r = hold_dropped_image(state(), *drops, *holds, "v1", token, 6, false);
    if (r) {
      std::fputs("the unreadable file was held", stderr);
      return 1;
    }
    if (!r.error().is_io(IoErrorKind::PermissionDenied) ||
        holds->held_token() != kept.value.get<std::string>()) {
      std::fprintf(stderr, "refused as: %s", r.error().message().c_str());
      return 2;
    }
    return 0;
  });
  EXPECT_EQ(unreadable.status, 0) << unreadable.err;
  // The drop is still there.
  EXPECT_TRUE(hold(token, 0).ok);

  time.advance(301s);
  EXPECT_EQ(hold(token, 0).message(), gone);
}

}  // namespace
}  // namespace nolvi::features::files::dropped
