#include <gtest/gtest.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "client/features/activity/activity.hpp"
#include "client/features/clipboard/clipboard.hpp"
#include "client/features/files/paste/paste.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/pictures.hpp"
#include "client/support/scoped_env.hpp"
#include "client/support/steady_clock.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::files::paste {
namespace {

namespace stdfs = std::filesystem;
namespace pics = test::pictures;
using platform::clipboard::BoardError;
using platform::clipboard::ErrorKind;
using platform::clipboard::MemoryBoard;
using platform::clipboard::RgbaImage;
using platform::shell::Json;
using namespace std::chrono_literals;

using FakeClock = test::FakeSteadyClock;

PreparedImage picture(std::uint8_t tag) { return {{tag, tag}, {}, "png"}; }

TEST(NewToken, ThirtyTwoLowercaseHexDigitsEachTimeNew) {
  const std::regex hex("[0-9a-f]{32}");
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    const std::string token = new_token();
    EXPECT_TRUE(std::regex_match(token, hex)) << token;
    seen.insert(token);
  }
  EXPECT_EQ(seen.size(), 50u);
}

TEST(PasteHold, OnlyTheLatestFreshPictureOfItsVaultCanBeTaken) {
  FakeClock time;
  PasteHold holds(time.clock());

  // Exactly 300 seconds is still held; a second more is not.
  std::string a = holds.hold("v1", picture(1));
  time.advance(300s);
  auto taken = holds.take(a, "v1");
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->bytes, Bytes({1, 1}));
  EXPECT_FALSE(holds.take(a, "v1"));  // taken once only

  a = holds.hold("v1", picture(2));
  time.advance(301s);
  EXPECT_FALSE(holds.take(a, "v1"));
  EXPECT_EQ(holds.held_token(), std::nullopt);

  // A second hold replaces the first.
  a = holds.hold("v1", picture(3));
  const std::string b = holds.hold("v1", picture(4));
  EXPECT_NE(a, b);
  EXPECT_FALSE(holds.take(a, "v1"));
  // Another vault's id leaves it held for its own.
  EXPECT_FALSE(holds.take(b, "v2"));
  EXPECT_EQ(holds.held_token(), b);
  // A release compares the token only.
  holds.release(a);
  EXPECT_EQ(holds.held_token(), b);
  holds.release(b);
  EXPECT_EQ(holds.held_token(), std::nullopt);

  const std::string c = holds.hold("v2", picture(5));
  auto other = holds.take(c, "v2");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->bytes, Bytes({5, 5}));
}

// The paste-hold commands over a memory clipboard, a vault "v1" and a
// second vault "v2", with the hold's clock in the test's hand.
struct HoldCommands : test::CommandFixture {
  test::TempDir vault, other;
  std::shared_ptr<MemoryBoard> board = std::make_shared<MemoryBoard>();
  FakeClock time;
  std::shared_ptr<PasteHold> holds = std::make_shared<PasteHold>(time.clock());

  HoldCommands() {
    app().states().manage(std::make_shared<kernel::exhaustion::ExhaustionState>());
    app().states().manage(holds);
    app().states().manage(std::make_shared<clipboard::SecretClipboard>(board, 1h));
    use_config(
        fmt::format("version = 1\n[[vaults]]\nid = \"v1\"\nname = \"V\"\npath = \"{}\"\n"
                    "[[vaults]]\nid = \"v2\"\nname = \"W\"\npath = \"{}\"\n",
                    vault.path().string(), other.path().string()));
  }
  Reply hold(std::string vault_id = "v1") {
    return call(commands(), "hold_clipboard_image",
                {{"vaultId", vault_id}, {"invertOptimize", false}});
  }
  Reply commit(const std::string& token, std::string vault_id = "v1", Json base = nullptr) {
    return call(commands(), "commit_paste_hold",
                {{"vaultId", vault_id}, {"token", token}, {"base", base}});
  }
  std::string held_token() {
    Reply r = hold();
    EXPECT_TRUE(r.ok) << r.value.dump();
    EXPECT_EQ(r.value.value("kind", ""), "image");
    return r.value.value("token", "");
  }
};

RgbaImage rgba(std::uint32_t w, std::uint32_t h, std::size_t bytes) {
  RgbaImage image{w, h, std::vector<std::uint8_t>(bytes, 0x80)};
  for (std::size_t i = 3; i < image.rgba.size(); i += 4) image.rgba[i] = 0xff;
  return image;
}

TEST_F(HoldCommands, ACommittedHoldIsStoredAsAPastedPicture) {
  board->put_image(rgba(3, 2, 24));
  const std::string token = held_token();
  EXPECT_FALSE(stdfs::exists(vault / "assets"));  // nothing written while held

  time.advance(300s);
  Reply r = commit(token, "v1", "shot");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), R"({"rel":"assets/shot.png","reused":false})");
  std::ifstream in(vault / "assets/shot.png", std::ios::binary);
  const Bytes stored{std::istreambuf_iterator<char>(in), {}};
  auto decoded = platform::image::decode(stored, 100);
  ASSERT_TRUE(decoded);
  EXPECT_EQ(platform::image::to_rgba(*decoded), rgba(3, 2, 24).rgba);

  Reply twice = commit(token);
  EXPECT_FALSE(twice.ok);
  EXPECT_EQ(twice.message(), "invalid path: That pasted image is no longer held. Paste it again.");
}

TEST_F(HoldCommands, CommitsThatFindNothingHeld) {
  const std::string not_held = "invalid path: That pasted image is no longer held. Paste it again.";
  board->put_image(rgba(1, 1, 4));

  // Stale after 301 seconds, and the slot is empty afterwards.
  std::string token = held_token();
  time.advance(301s);
  EXPECT_EQ(commit(token).message(), not_held);
  EXPECT_EQ(holds->held_token(), std::nullopt);

  // Hold A, hold B: A is gone, B commits.
  const std::string a = held_token();
  const std::string b = held_token();
  EXPECT_EQ(commit(a).message(), not_held);
  // Another vault's id: not held there, still held for its own.
  EXPECT_EQ(commit(b, "v2").message(), not_held);
  // A release with a wrong token is no error and keeps it.
  Reply released = call(commands(), "release_paste_hold", {{"token", a}});
  EXPECT_TRUE(released.ok);
  EXPECT_TRUE(released.value.is_null());
  Reply ok = commit(b);
  ASSERT_TRUE(ok.ok) << ok.value.dump();
  EXPECT_EQ(ok.value.value("reused", true), false);

  // Released with its token: gone.
  token = held_token();
  EXPECT_TRUE(call(commands(), "release_paste_hold", {{"token", token}}).ok);
  EXPECT_EQ(commit(token).message(), not_held);

  // A vault that does not resolve is its own error, and the hold stays.
  token = held_token();
  EXPECT_EQ(commit(token, "nope").message(), "vault error: unknown vault: nope");
  EXPECT_EQ(holds->held_token(), token);
}

TEST_F(HoldCommands, ClipboardPicturesThatCannotBeHeld) {
  struct Case {
    const char* name;
    std::function<void(MemoryBoard&)> put;
    std::string vault_id;
    std::string reply;  // a JSON reply, or empty for an error
    std::string message;
  };
  const Case cases[] = {
      {"text only, whatever the vault", [](MemoryBoard& b) { (void)b.write_text("x"); }, "nope",
       R"({"kind":"unavailable"})", ""},
      {"nothing", [](MemoryBoard& b) { (void)b.clear(); }, "v1", R"({"kind":"unavailable"})", ""},
      {"busy",
       [](MemoryBoard& b) {
         b.put_image(rgba(1, 1, 4));
         b.fail_with(BoardError::of(ErrorKind::Occupied));
       },
       "v1", "",
       "clipboard error: The native clipboard is not accessible due to being held by another "
       "party."},
      {"unknown vault", [](MemoryBoard& b) { b.put_image(rgba(1, 1, 4)); }, "nope", "",
       "vault error: unknown vault: nope"},
      {"no width", [](MemoryBoard& b) { b.put_image(rgba(0, 5, 0)); }, "v1", "",
       "not an image Nolvi can read"},
      {"too wide", [](MemoryBoard& b) { b.put_image(rgba(20'000, 10, 800'000)); }, "v1", "",
       "the image has more pixels than Nolvi takes"},
      {"too many in all, never decoded",
       [](MemoryBoard& b) {
         b.put_image(RgbaImage{10'001, 10'000, {}});
       },
       "v1", "", "the image has more pixels than Nolvi takes"},
      {"short of bytes", [](MemoryBoard& b) { b.put_image(rgba(1, 2, 7)); }, "v1", "",
       "invalid path: clipboard image has 7 RGBA bytes, expected 8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    board->fail_with(std::nullopt);
    c.put(*board);
    Reply r = hold(c.vault_id);
    if (!c.reply.empty()) {
      ASSERT_TRUE(r.ok) << r.value.dump();
      EXPECT_EQ(r.value.dump(), c.reply);
    } else {
      EXPECT_FALSE(r.ok);
      EXPECT_EQ(r.message(), c.message);
    }
    EXPECT_EQ(holds->held_token(), std::nullopt);
  }
}

TEST_F(HoldCommands, NoticesArePostedWhenTheHoldIsCommitted) {
  int changed = 0;
  app().events().listen("activity://changed", [&](const Json&) { ++changed; });
  const Bytes png = pics::png(pics::gradient(2, 2));
  const std::string token = holds->hold("v1", {png, {MetadataRemoved{}}, "png"});
  EXPECT_EQ(changed, 0);
  Reply r = commit(token, "v1", "noted");
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(changed, 1);
  const auto entries = activity::log_entries();
  ASSERT_FALSE(entries.empty());
  EXPECT_EQ(activity::label_json(entries.back().label).dump(),
            R"({"kind":"paste","notice":{"kind":"metadata_removed"}})");
}

TEST_F(HoldCommands, TheDefaultNameFollowsTheUtcClock) {
  auto utc_stem = [](std::time_t shift) {
    const std::time_t now = std::time(nullptr) + shift;
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof text, "pasted-%Y%m%d-%H%M%S", &utc);
    return std::string(text);
  };
  std::string before, name, after;
  {
    test::ScopedEnv zone({{"TZ", "Pacific/Kiritimati"}});  // fourteen hours ahead of UTC
    ::tzset();
    // An hour either side: the machine's clock may be stepped during
    // the call, and a name in the local zone would be fourteen hours off.
    before = utc_stem(-3600);
    Reply r = call(commands(), "pasted_asset_name", Json::object());
    after = utc_stem(3600);
    ASSERT_TRUE(r.ok);
    name = r.value.get<std::string>();
  }
  ::tzset();
  // Under load the call may span more than one second, so the name only has
  // to fall between the two readings (the fixed-width stems order as times).
  EXPECT_LE(before, name);
  EXPECT_LE(name, after);
}

}  // namespace
}  // namespace nolvi::features::files::paste
