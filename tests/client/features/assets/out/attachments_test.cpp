/*
 * Runs deletion, sharing, clipboard copying and export of vault attachments against real files in
 * a temporary folder, and compares exact messages as well as what is left on disk. The fixture
 * writes a config naming one vault and points XDG_DATA_HOME into the same temporary tree, so
 * deletions land in a Trash that can be inspected. Tests lay files down with put(), call the
 * operation, then look at the vault, the Trash, the memory clipboard or the captured log. Refusals
 * matter as much as successes: several cases check that the source or the old destination is
 * untouched.
 */
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/log_capture.hpp"
#include "client/features/asset_files/asset_files.hpp"
#include "client/features/assets/assets.hpp"
#include "client/platform/clipboard/board.hpp"
#include "client/support/child_process.hpp"
#include "client/support/command_fixture.hpp"
#include "client/support/pictures.hpp"
#include "client/support/scoped_env.hpp"

namespace nolvi::features::assets {
namespace {

namespace fs = std::filesystem;
namespace pics = test::pictures;

TEST(TranscriptSidecar, ReplacesAnAudioExtension) {
  // The extension is matched whatever its case, and only the last one is replaced, so the dot in
  // the folder "a.b" survives. A name that is nothing but an extension has no stem and gets no
  // sidecar.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"assets/voice-1.ogg", "assets/voice-1.vtt"},
      {"assets/voice-1.FLAC", "assets/voice-1.vtt"},
      {"assets/a.b/voice.m4a", "assets/a.b/voice.vtt"},
      {"assets/voice-1.vtt", std::nullopt},
      {"assets/photo.png", std::nullopt},
      {"assets/.ogg", std::nullopt},
      {"assets/ogg", std::nullopt},
  };
  for (const auto& [rel, sidecar] : cases)
    EXPECT_EQ(asset_files::transcript_sidecar_path(rel), sidecar) << rel;
}

// The vault "v1" in a temporary folder, its Trash in the same folder.
class Assets : public test::CommandFixture {
 public:
  // The base class is built first, so tmp() is usable in the initialiser. The variable is set
  // before the constructor's body runs and stays for the life of the fixture.
  Assets() : env_({{"XDG_DATA_HOME", (tmp() / "xdg").c_str()}}) {
    fs::create_directories(vault());
    use_config("version = 1\n\n[[vaults]]\nid = \"v1\"\nname = \"Notes\"\npath = \"" +
               vault().string() + "\"\n");
  }
  fs::path vault() const { return tmp() / "vault"; }
  fs::path trash() const { return tmp() / "xdg/Trash"; }
  // Creates missing folders and truncates an existing file, so a second put() to the same path
  // replaces it. The stream is a temporary and closes at the end of the statement, which puts the
  // bytes on disk before the next call reads them.
  void put(const std::string& rel, std::string_view bytes = "x") {
    fs::create_directories((vault() / rel).parent_path());
    std::ofstream(vault() / rel, std::ios::binary) << bytes;
  }
  // The length is passed along, so zero bytes inside a picture do not end the content early.
  void put(const std::string& rel, const pics::Bytes& bytes) {
    put(rel, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  // A trashed item has two halves, the file itself and its .trashinfo record; one without the
  // other does not count.
  bool trashed(const std::string& name) const {
    return fs::exists(trash() / "files" / name) &&
           fs::exists(trash() / "info" / (name + ".trashinfo"));
  }
  // Folds the outcomes into one string: the error message on refusal, the path of the transcript
  // that went along, or "" when the deletion succeeded without one. An empty answer therefore
  // means success.
  std::string deleted(std::string_view rel) {
    auto done = asset_files::delete_asset_at(vault(), rel, &asset_files::asset_mentioned_in_notes);
    if (!done) return done.error().message();
    return done->value_or("");
  }

 private:
  test::ScopedEnv env_;
};

TEST_F(Assets, DeletionIsRefusedOutsideAssetsAndWhileMentioned) {
  // "assetsx/a.png" shares the leading letters but not the folder, and "assets" with or without
  // its slash is the folder itself. None of these paths exists, yet the answer is the path error
  // and not one about a missing file.
  for (std::string_view rel : {"assets/", "assetsx/a.png", "notes/a.png", "assets"}) {
    EXPECT_EQ(deleted(rel), "invalid path: not an asset path: " + std::string(rel) +
                                " (only files under assets/ can be deleted here)");
  }
  put("assets/voice-1.ogg");
  put("notes/a.md", "![[voice-1.ogg]]");
  EXPECT_EQ(deleted("assets/voice-1.ogg"), "voice-1.ogg is used by a note; nothing was deleted");
  EXPECT_TRUE(fs::exists(vault() / "assets/voice-1.ogg"));

  // Names count, not folders.
  put("assets/sub/photo.png");
  // The note points into assets/other, where nothing was put, yet the equal file name is enough to
  // hold back the picture in assets/sub.
  put("notes/b.md", "![](assets/other/photo.png)");
  EXPECT_EQ(deleted("assets/sub/photo.png"), "photo.png is used by a note; nothing was deleted");
  EXPECT_TRUE(fs::exists(vault() / "assets/sub/photo.png"));
}

TEST_F(Assets, AnUnmentionedRecordingGoesToTheTrashWithItsTranscript) {
  put("assets/voice-1.ogg");
  put("assets/voice-1.vtt");
  put("notes/a.md", "nothing here");
  EXPECT_EQ(deleted("assets/voice-1.ogg"), "assets/voice-1.vtt");
  EXPECT_TRUE(trashed("voice-1.ogg"));
  EXPECT_TRUE(trashed("voice-1.vtt"));
  EXPECT_FALSE(fs::exists(vault() / "assets/voice-1.ogg"));

  // A transcript a note still names stays.
  put("assets/voice-2.ogg");
  put("assets/voice-2.vtt");
  // Plain text without link brackets also counts as a mention.
  put("notes/b.md", "see voice-2.vtt");
  // The recording still goes; the empty answer says that no transcript went with it.
  EXPECT_EQ(deleted("assets/voice-2.ogg"), "");
  EXPECT_FALSE(fs::exists(vault() / "assets/voice-2.ogg"));
  EXPECT_TRUE(fs::exists(vault() / "assets/voice-2.vtt"));
}

// A folder of attachments used to go to the Trash whenever no note named
// the folder itself, taking attachments that notes still show with it.
TEST_F(Assets, AFolderGoesOnlyWhenNothingBelowItIsInUse) {
  put("assets/trip/day1/photo.png");
  put("assets/trip/map.png");
  put("notes/a.md", "![[photo.png]]");
  // The message names the file in use, found two levels down, and not the folder that was asked
  // for.
  EXPECT_EQ(deleted("assets/trip"), "photo.png is used by a note; nothing was deleted");
  EXPECT_TRUE(fs::exists(vault() / "assets/trip/day1/photo.png"));

  put("assets/kept/50%.png");
  EXPECT_EQ(deleted("assets/kept"), "50%.png is used by a note; nothing was deleted");

  // This overwrites the note that held the mention of photo.png, which frees the folder.
  put("notes/a.md", "nothing");
  EXPECT_EQ(deleted("assets/trip"), "");
  // The folder arrives in the Trash as one entry under its own name, not file by file.
  EXPECT_TRUE(trashed("trip"));
}

TEST_F(Assets, FilesHandedOutMustBeOrdinaryFiles) {
  put("assets/a.png");
  fs::create_directories(vault() / "assets/dir");
  fs::create_symlink(vault() / "assets/a.png", vault() / "assets/link.png");
  // A missing file, a folder and a symbolic link. The link leads to an ordinary file in the same
  // vault, so it is refused for being a link and not for its target.
  for (std::string_view rel : {"assets/x.png", "assets/dir", "assets/link.png"}) {
    auto shared = share_asset(state(), "v1", rel);
    ASSERT_FALSE(shared);
    if (rel != "assets/link.png") {
      EXPECT_EQ(shared.error().message(),
                "invalid path: " + std::string(rel) + " is not a file on this device");
    }
  }
  // An ordinary file gets past the file check and meets the platform's refusal instead; the
  // different message shows how far the call came.
  auto shared = share_asset(state(), "v1", "assets/a.png");
  ASSERT_FALSE(shared);
  EXPECT_EQ(shared.error().message(),
            "share sheet error: the share sheet is an iPhone's; this platform has none");
}

// A PNG of `w` x `h` padded with zeros to exactly `size` bytes: decoders
// stop at its end, so only the size checks tell it from the plain picture.
pics::Bytes padded_png(std::uint32_t w, std::uint32_t h, std::size_t size) {
  pics::Bytes bytes = pics::png(pics::gradient(w, h, 4));
  // The size must be at least that of the encoded picture, or resize() would cut the picture
  // instead of padding it.
  bytes.resize(size, 0);
  return bytes;
}

// Only the signature and a header announcing `w` x `h`: nothing to decode.
pics::Bytes png_header_only(std::uint32_t w, std::uint32_t h) {
  pics::Bytes ihdr;
  pics::put_be32(ihdr, w);
  pics::put_be32(ihdr, h);
  // Two 4-byte numbers and these five bytes make the 13 bytes a PNG header chunk must have.
  ihdr.insert(ihdr.end(), {8, 6, 0, 0, 0});
  pics::Bytes out = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  const pics::Bytes chunk = pics::png_chunk("IHDR", ihdr);
  out.insert(out.end(), chunk.begin(), chunk.end());
  return out;
}

TEST_F(Assets, CopyImageChecksSizeAndPixelsBeforeDecoding) {
  platform::clipboard::MemoryBoard board;
  log::CaptureLog capture;
  // A file of exactly the limit is accepted; the same picture one byte longer is refused below.
  put("assets/limit.png", padded_png(3, 2, kClipboardImageLimit));
  ASSERT_TRUE(copy_asset_image(state(), board, "v1", "assets/limit.png"));
  ASSERT_TRUE(board.image());
  EXPECT_EQ(board.image()->width, 3u);
  EXPECT_EQ(board.image()->rgba.size(), 3u * 2 * 4);
  auto lines = capture.with_message("clipboard write");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].field("route"), "image");
  // The log counts decoded pixels, 3 x 2 x 4 = 24 bytes, and not the size of the padded file.
  EXPECT_EQ(lines[0].field("bytes"), "24");
  EXPECT_EQ(lines[0].field("outcome"), "written");

  put("assets/over.png", padded_png(3, 2, kClipboardImageLimit + 1));
  put("assets/doc.pdf", "%PDF-1.7\n");
  // 12,000 x 9,000 is 108 million pixels announced by a tiny file. It has no picture data, so the
  // message about pixels can only come from reading the header.
  put("assets/bomb.png", png_header_only(12'000, 9'000));
  const std::pair<std::string_view, std::string_view> refusals[] = {
      {"assets/over.png", "the image is over the 26214400-byte limit"},
      {"assets/doc.pdf", "not an image Nolvi can read"},
      {"assets/bomb.png", "the image has more pixels than Nolvi takes"},
      {"assets/none.png", "io error: No such file or directory (os error 2)"},
  };
  for (const auto& [rel, message] : refusals) {
    auto copied = copy_asset_image(state(), board, "v1", rel);
    ASSERT_FALSE(copied) << rel;
    EXPECT_EQ(copied.error().message(), message) << rel;
  }
  // Still the one line from the successful copy: an image refused before it reaches the clipboard
  // logs no write.
  EXPECT_EQ(capture.with_message("clipboard write").size(), 1u);

  // Now the image is good and the board itself fails, so a write is logged, with the outcome
  // "refused".
  board.fail_with(platform::clipboard::BoardError::of(platform::clipboard::ErrorKind::Occupied));
  auto refused = copy_asset_image(state(), board, "v1", "assets/limit.png");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind_name(), "Clipboard");
  EXPECT_EQ(capture.with_message("clipboard write").back().field("outcome"), "refused");
}

TEST_F(Assets, DestinationsAreDecodedThenChecked) {
  const std::string source = "pixels";
  put("assets/a.png", source);
  test::ScopedEnv env(
      {{"NOLVI_STATE", (tmp() / "state").c_str()}, {"NOLVI_DATA", (tmp() / "data").c_str()}});
  // Both folders exist, so the refusals below cannot come from a missing parent.
  fs::create_directories(tmp() / "state");
  fs::create_directories(tmp() / "data");
  // The file URL into the data folder must be refused just like the plain path; checking before
  // decoding would let it through.
  const std::pair<std::string, std::string> refusals[] = {
      {"copy.png", "the destination is refused: a relative path"},
      {(tmp() / "state/x.png").string(), "the destination is refused: Nolvi's state directory"},
      {(tmp() / "data/x.png").string(), "the destination is refused: Nolvi's data root"},
      {"file://" + (tmp() / "data/x.png").string(),
       "the destination is refused: Nolvi's data root"},
      {"https://example.com/x.png", "io error: cannot use a URL to load files on desktop and iOS"},
      {(tmp() / "missing/x.png").string(), "io error: No such file or directory (os error 2)"},
  };
  for (const auto& [dest, message] : refusals) {
    auto saved = save_asset_as(state(), "v1", "assets/a.png", dest);
    ASSERT_FALSE(saved) << dest;
    EXPECT_EQ(saved.error().message(), message) << dest;
  }
  EXPECT_FALSE(fs::exists(tmp() / "state/x.png"));

  // Onto itself: nothing is written, also through a link or a file URL.
  fs::create_symlink(vault() / "assets/a.png", tmp() / "link.png");
  // Opening the source as its own destination would truncate it before it is read, so reading the
  // bytes back is the real check.
  for (const std::string& dest :
       {(vault() / "assets/a.png").string(), (tmp() / "link.png").string(),
        "file://" + (vault() / "assets/a.png").string()}) {
    ASSERT_TRUE(save_asset_as(state(), "v1", "assets/a.png", dest)) << dest;
    EXPECT_EQ(test::read_file(vault() / "assets/a.png"), source);
  }
  const fs::path out = tmp() / "out/My Copy.png";
  fs::create_directories(out.parent_path());
  // "%20" must become a space, or the file would land under a name other than "My Copy.png".
  ASSERT_TRUE(save_asset_as(state(), "v1", "assets/a.png",
                            "file://" + (tmp() / "out/My%20Copy.png").string()));
  EXPECT_EQ(test::read_file(out), source);
}

// A copy cut short (here by the file size limit) used to leave the old
// destination truncated and half overwritten.
TEST_F(Assets, ACopyCutShortLeavesTheOldDestinationWhole) {
  put("assets/big.bin", std::string(64 * 1024, 'n'));
  const fs::path dest = tmp() / "dest.bin";
  const std::string old(8 * 1024, 'o');
  std::ofstream(dest, std::ios::binary) << old;
  // The size limit and the ignored signal apply to a whole process, so they are set in a child to
  // leave the other tests alone.
  auto child = test::run_child(tmp().path(), [&] {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
    // process. The 16 KiB limit lies between the 8 KiB old file and the 64 KiB source, so writing
    // straight over the destination would destroy the old content before failing.
    struct rlimit limit {
      16 * 1024, 16 * 1024
    };
    ::setrlimit(RLIMIT_FSIZE, &limit);
    auto saved = save_asset_as(state(), "v1", "assets/big.bin", dest.string());
    // A save that succeeds here means the limit did not bite; status 1 makes the parent's
    // assertion fail.
    if (saved) return 1;
    std::printf("%s", saved.error().message().c_str());
    return 0;
  });
  ASSERT_EQ(child.status, 0) << child.err;
  EXPECT_EQ(child.out, "io error: File too large (os error 27)");
  EXPECT_EQ(test::read_file(dest), old);
  // The destination lies directly in this folder, so a temporary file left beside it would show up
  // here.
  for (const auto& e : fs::directory_iterator(tmp().path())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".nolvi-write-")) << e.path();
  }
}

}  // namespace
}  // namespace nolvi::features::assets
