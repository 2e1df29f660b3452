/*
 * Runs pasted pictures from a requested name to a file in a vault's assets folder, in three
 * layers. The first tests call the helpers that turn a name into a stem and check a MIME type
 * against the bytes. The Store tests then call store_asset and place_asset_file on a temporary
 * vault, looking at reuse, numbering, refusals and parallel pastes. The PasteCommand tests send
 * JSON to paste_image and read back the reply, the files and the activity feed. That feed sits
 * outside the fixture, so it is compared with values taken just before.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "client/features/activity/activity.hpp"
#include "client/features/files/paste/paste.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/pictures.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::files::paste {
namespace {

namespace stdfs = std::filesystem;
namespace pics = test::pictures;
using platform::shell::Json;

// A missing file reads as an empty string, so comparing with the expected bytes also shows that
// the file exists.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}
// The parent folder has to exist already, since ofstream doesn't create it.
void write(const stdfs::path& p, const Bytes& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), b.size());
}
// Dot files are listed too, which lets a test notice a leftover temporary file.
std::set<std::string> names_in(const stdfs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : stdfs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}
// The picture starts without notices, so a test sees just those it adds and those the store adds.
PreparedImage prepared(Bytes bytes, std::string ext = "png") {
  return {std::move(bytes), {}, std::move(ext)};
}

TEST(AssetStem, RequestedNamesBecomeStorableStems) {
  // Only the shape of the default stem is matched, so the test doesn't depend on its digits.
  const std::regex default_stem(R"(pasted-\d{8}-\d{6})");
  const std::string letters(200, 'a');
  const std::string accents = std::string(95, 'x') + "é";  // é would straddle byte 96
  struct Case {
    std::optional<std::string> name;
    std::string stem;  // empty: the default stem
  };
  // Unwanted characters turn into one hyphen each, while spaces and dots are trimmed at the ends.
  // Trimming happens on both sides of the 96-byte cut. With 95 spaces before "ab", cutting first
  // would leave just "a". With 94 x's before " .zz", the cut keeps " ." at the end, and a second
  // trim has to remove it. A name with nothing left after trimming falls back to the default stem.
  const Case cases[] = {
      {std::nullopt, ""},
      {"a/b:c", "a-b-c"},
      {"q\"#*<>?[\\]^|", "q-----------"},
      {"tab\there\x7f", "tab-here-"},
      {"...", ""},
      {" . . ", ""},
      {"   ", ""},
      {"shot...", "shot"},
      {" \u3000..name.. ", "name"},
      {"photo.png", "photo.png"},
      {"two words", "two words"},
      {letters, std::string(96, 'a')},
      {accents, std::string(95, 'x')},
      {std::string(95, ' ') + "ab", "ab"},
      {std::string(94, 'x') + " .zz", std::string(94, 'x')},
  };
  for (const Case& c : cases) {
    const std::string stem = asset_stem(c.name);
    if (c.stem.empty()) {
      EXPECT_TRUE(std::regex_match(stem, default_stem))
          << (c.name ? *c.name : "(none)") << " -> " << stem;
    } else {
      EXPECT_EQ(stem, c.stem) << (c.name ? *c.name : "(none)");
    }
  }
}

TEST(MimeTypes, OnlyTheFourExactNamesWithTheirSignatures) {
  EXPECT_EQ(extension_for_mime("image/png"), "png");
  EXPECT_EQ(extension_for_mime("image/jpeg"), "jpg");
  EXPECT_EQ(extension_for_mime("image/gif"), "gif");
  EXPECT_EQ(extension_for_mime("image/webp"), "webp");
  // An alias, capitals, a parameter and an empty name all miss, because the lookup is exact.
  for (auto m : {"image/jpg", "IMAGE/PNG", "image/png; q=1", "", "image/bmp"}) {
    EXPECT_EQ(extension_for_mime(m), std::nullopt) << m;
  }
  const Bytes png = pics::png(pics::gradient(2, 2));
  EXPECT_TRUE(bytes_match_mime("image/png", png));
  EXPECT_FALSE(bytes_match_mime("image/jpeg", png));
  // A WebP signature takes 12 bytes: RIFF, four bytes of size, then WEBP. These 11 bytes stop one
  // short, so the check must mind the length.
  EXPECT_FALSE(bytes_match_mime("image/webp", pics::text("RIFF0000WEB")));
}

// Every test gets its own empty vault. The assets folder isn't made here, so a test that puts
// files in it directly has to create it first.
struct Store : ::testing::Test {
  test::TempDir vault;
  stdfs::path assets() const { return vault / "assets"; }
};

TEST_F(Store, TheSamePictureTwiceIsReusedAndNamesAreNumbered) {
  // Different widths give three pictures with different bytes, so none can be taken for another.
  const Bytes a = pics::png(pics::gradient(5, 5));
  const Bytes b = pics::png(pics::gradient(6, 5));
  const Bytes c = pics::png(pics::gradient(7, 5));

  auto first = store_asset(vault.path(), prepared(a), "shot");
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(first->asset.rel, "assets/shot.png");
  EXPECT_FALSE(first->asset.reused);
  EXPECT_EQ(read(assets() / "shot.png"), std::string(a.begin(), a.end()));
  // The mask drops bits such as setuid and leaves the nine access bits, which must equal 0600.
  EXPECT_EQ(stdfs::status(assets() / "shot.png").permissions() & stdfs::perms::all,
            stdfs::perms::owner_read | stdfs::perms::owner_write);

  // The notice the picture arrives with must come first in the result, with the reuse notice added
  // after it.
  PreparedImage again = prepared(a, "png");
  again.notices.push_back(MetadataRemoved{});
  auto second = store_asset(vault.path(), std::move(again), "other name");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->asset.rel, "assets/shot.png");
  EXPECT_TRUE(second->asset.reused);
  EXPECT_EQ(second->notices,
            (std::vector<PasteNotice>{MetadataRemoved{}, Reused{"assets/shot.png"}}));

  // shot.png is taken by other bytes, so b gets number 1. For c both shot.png and shot-1.png are
  // taken, which gives 2.
  EXPECT_EQ(store_asset(vault.path(), prepared(b), "shot")->asset.rel, "assets/shot-1.png");
  EXPECT_EQ(store_asset(vault.path(), prepared(c), "shot")->asset.rel, "assets/shot-2.png");
  EXPECT_EQ(store_asset(vault.path(), prepared(c, "jpg"), "photo.png")->asset.rel,
            "assets/shot-2.png");  // same bytes: reused whatever the name
  // Five calls leave three files, as the two reuses wrote nothing.
  EXPECT_EQ(names_in(assets()), (std::set<std::string>{"shot.png", "shot-1.png", "shot-2.png"}));
}

// Fills the folder with near matches for one picture. If any of them were accepted, the result
// would be marked as reused instead of landing in new.png.
TEST_F(Store, OnlyRegularFilesAreReused) {
  const Bytes pic = pics::png(pics::gradient(4, 4));
  stdfs::create_directories(assets() / "folder.png");
  write(vault / "outside.png", pic);
  // Following the link would find the very same bytes, but the file lies outside the assets
  // folder.
  stdfs::create_symlink(vault / "outside.png", assets() / "link.png");
  // This is a regular file with the right bytes, passed over for its name: it is the form a
  // paste's temporary file takes, and such a file doesn't stay.
  write(assets() / ".nolvi-paste-AbC123", pic);
  write(assets() / "larger.png", Bytes(pic.size() + 1, 0));
  Bytes same_size = pic;
  // Flipping one bit of the last byte keeps the size equal, so only a comparison that reaches the
  // end tells the two apart.
  same_size.back() ^= 1;
  write(assets() / "same-size.png", same_size);

  auto stored = store_asset(vault.path(), prepared(pic), "new");
  ASSERT_TRUE(stored);
  EXPECT_FALSE(stored->asset.reused);
  EXPECT_EQ(stored->asset.rel, "assets/new.png");
  EXPECT_TRUE(stored->notices.empty());
}

TEST_F(Store, AMissingAssetsFolderIsMadeAndALinkedOneRefused) {
  auto made = store_asset(vault.path(), prepared(pics::text("GIF89a"), "gif"), "anim");
  ASSERT_TRUE(made);
  EXPECT_EQ(made->asset.rel, "assets/anim.gif");

  test::TempDir other;
  test::TempDir linked;
  stdfs::create_symlink(other.path(), linked / "assets");
  auto refused = store_asset(linked.path(), prepared(pics::text("GIF89a"), "gif"), "anim");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), CommandError::Kind::InvalidPath);
  // The folder behind the link stays empty, so the refusal comes before anything is written
  // through it.
  EXPECT_TRUE(stdfs::is_empty(other.path()));
  // Nothing is left behind when the stem can't be stored.
  auto bad = store_asset(vault.path(), prepared(pics::text("GIF89a!"), "gif"), "a|b");
  // The stem is used as given here; asset_stem would have made it a-b. The added "!" keeps the
  // bytes different from anim.gif, so a reuse can't answer before the name is tried.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "io error: this device can't store the name assets/a|b.gif");
  EXPECT_EQ(names_in(assets()), std::set<std::string>{"anim.gif"});
}

TEST_F(Store, ConcurrentPastesOfOneStemEndInSeparateFiles) {
  constexpr int kPastes = 8;
  std::vector<std::thread> threads;
  // The slots exist before the threads start, and each thread writes only its own, so no lock is
  // needed. A slot left unwritten would still hold the error and fail below.
  std::vector<Result<StoredAsset>> results(kPastes,
                                           std::unexpected(CommandError::image_unsupported()));
  for (int i = 0; i < kPastes; ++i) {
    // The index is copied because the loop goes on changing it. The references stay valid since
    // all threads are joined before the test ends.
    threads.emplace_back([&, i] {
      // Widths run from 3 to 10, so the bytes differ and reuse can't merge two pastes.
      results[i] = store_asset(vault.path(), prepared(pics::png(pics::gradient(3 + i, 3))), "shot");
    });
  }
  for (auto& t : threads) t.join();
  std::set<std::string> rels;
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().message();
    rels.insert(r->asset.rel);
  }
  EXPECT_EQ(rels.size(), std::size_t{kPastes});
  EXPECT_EQ(names_in(assets()).size(), std::size_t{kPastes});  // no temporary file left
}

TEST_F(Store, PlacementStopsAfterNumber9999) {
  stdfs::create_directories(assets());
  write(assets() / "full-9999.png", {1});
  write(assets() / ".nolvi-paste-XXXXXX", {2});
  // The last argument is the first number to try. 9999 is taken and 10000 is past the limit, so
  // nothing is placed.
  auto placed =
      drain::place_asset_file(vault.path(), assets() / ".nolvi-paste-XXXXXX", "full", "png", 9'999);
  ASSERT_FALSE(placed);
  EXPECT_EQ(placed.error().message(), "invalid path: too many name collisions for full.png");
  EXPECT_TRUE(stdfs::exists(assets() / ".nolvi-paste-XXXXXX"));  // the caller removes it
  // The failed call left the temporary file where it was, so it can be placed now. Counting starts
  // at 3 even though lower numbers are free.
  auto voice =
      drain::place_asset_file(vault.path(), assets() / ".nolvi-paste-XXXXXX", "voice", "ogg", 3);
  ASSERT_TRUE(voice);
  EXPECT_EQ(*voice, "assets/voice-3.ogg");
}

// ------------------------------------------------------------- the command

struct PasteCommand : test::CommandFixture {
  test::TempDir vault;
  std::shared_ptr<kernel::exhaustion::ExhaustionState> exhaustion =
      std::make_shared<kernel::exhaustion::ExhaustionState>();

  PasteCommand() {
    app().states().manage(exhaustion);
    // The id matches the one paste sends. Tests append to this text, and what they add must open
    // with its own table header, or its keys would belong to the vault entry.
    use_config(fmt::format("version = 1\n[[vaults]]\nid = \"v1\"\nname = \"V\"\npath = \"{}\"\n",
                           vault.path().string()));
  }
  Reply paste(const Bytes& bytes, std::string mime, Json extra = Json::object()) {
    Json args = {{"vaultId", "v1"}, {"bytes", bytes}, {"mime", mime}, {"invertOptimize", false}};
    // Extra keys replace the defaults, so a test can swap in another vaultId as well as add a
    // base.
    args.update(extra);
    return call(commands(), "paste_image", std::move(args));
  }
};

TEST_F(PasteCommand, StoresTheBytesAndPostsNoticesToTheActivityFeed) {
  const Bytes png = pics::png(pics::gradient(8, 8));
  int changed = 0;
  app().events().listen("activity://changed", [&](const Json& payload) {
    EXPECT_TRUE(payload.is_null());
    ++changed;
  });
  const std::uint64_t generation = activity::generation();

  Reply r = paste(png, "image/png", {{"base", "shot"}});
  ASSERT_TRUE(r.ok) << r.value.dump();
  EXPECT_EQ(r.value.dump(), R"({"rel":"assets/shot.png","reused":false})");
  EXPECT_EQ(read(vault / "assets/shot.png"), std::string(png.begin(), png.end()));
  EXPECT_EQ(changed, 0);  // nothing was done to the picture

  // Stored again with strip on: nothing to remove, and a reuse.
  use_config(read_config() + "[images]\nstrip_metadata = true\n");
  // Earlier tests may have left entries in the log, so the new one is judged against this copy and
  // not by a count.
  const auto before = activity::log_entries();
  // A null base asks for the default name, yet the reply keeps shot.png because the bytes are
  // already stored.
  Reply again = paste(png, "image/png", {{"base", nullptr}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(again.value.dump(), R"({"rel":"assets/shot.png","reused":true})");
  const auto after = activity::log_entries();
  ASSERT_FALSE(after.empty());
  EXPECT_EQ(activity::label_json(after.back().label).dump(),
            R"({"kind":"paste","notice":{"kind":"reused","path":"assets/shot.png"}})");
  EXPECT_EQ(after.back().source, activity::ActivitySource::Paste);
  EXPECT_GT(after.back().seq, before.empty() ? 0u : before.back().seq);
  EXPECT_EQ(changed, 1);
  EXPECT_GT(activity::generation(), generation);
}

TEST_F(PasteCommand, RefusalsCarryTheirSentences) {
  const Bytes png = pics::png(pics::gradient(4, 4));
  struct Case {
    Bytes bytes;
    std::string mime;
    Json extra;
    std::string message;
  };
  // The first two fail on the name. The third has a known name, but PNG bytes behind it, and gets
  // the same sentence.
  const Case cases[] = {
      {png, "image/jpg", {}, "not an image Nolvi can read"},
      {png, "IMAGE/PNG", {}, "not an image Nolvi can read"},
      {png, "image/jpeg", {}, "not an image Nolvi can read"},
      {png, "image/png", {{"vaultId", "nope"}}, "vault error: unknown vault: nope"},
  };
  for (const Case& c : cases) {
    // An empty initializer makes a null Json, and merging needs an object.
    Reply r = paste(c.bytes, c.mime, c.extra.is_null() ? Json::object() : c.extra);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.message(), c.message) << c.mime;
  }
  // Called directly because 256 doesn't fit in a byte, so the paste helper couldn't carry it. The
  // error is a plain string, unlike the object with a kind that a Config failure gives.
  Reply bad = call(
      commands(), "paste_image",
      {{"vaultId", "v1"}, {"bytes", {1, 256}}, {"mime", "image/png"}, {"invertOptimize", false}});
  EXPECT_FALSE(bad.ok);
  EXPECT_TRUE(bad.value.is_string());
  // None of the five refusals got as far as creating the folder.
  EXPECT_FALSE(stdfs::exists(vault / "assets"));
}

// The picture and arguments are good, so only the negative ceiling can make this fail.
TEST_F(PasteCommand, AnUnreadableSettingsSectionFailsThePaste) {
  use_config(read_config() + "[images]\npaste_byte_ceiling = -1\n");
  Reply r = paste(pics::png(pics::gradient(4, 4)), "image/png");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.value.value("kind", ""), "Config");
}

}  // namespace
}  // namespace nolvi::features::files::paste
