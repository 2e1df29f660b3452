/*
 * Checks how attachment names are found in the text of notes, from the byte matcher up to scans of
 * a folder tree. A note becomes a haystack and a file name a needle, and is_mentioned compares the
 * two; scan_asset_mentions does this for the files under `assets`, asset_mentioned_in_notes for
 * one name. The folder tests build their tree with put and then scan it. Names that can't be
 * judged count as mentioned, so they never show up as unused.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/log_capture.hpp"
#include "client/features/asset_files/asset_files.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::asset_files {
namespace {

namespace fs = std::filesystem;

// "é" precomposed (NFC) and as "e" with a combining acute accent (NFD).
const std::string kCafeNfc = "Caf\xC3\xA9.png";
// The two spellings look alike but are 9 and 10 bytes long, so comparing bytes without normalizing
// would never match them.
const std::string kCafeNfd = "Cafe\xCC\x81.png";

TEST(MentionPrimitives, EscapedMatches) {
  struct Case {
    std::string_view text;
    std::size_t at;
    std::string_view pattern;
    // Offset in the whole text just past the match, not a length: `xa.png` from 1 ends at 6.
    // Escapes make it run ahead of the pattern, as `a%20b.png` uses 9 bytes for the 7 of `a
    // b.png`.
    std::optional<std::size_t> end;
  };
  // In `%2541` the escape `%25` stands for `%`, and the result isn't decoded again, so it never
  // becomes `A`.
  const Case cases[] = {
      {"a%20b.png", 0, "a b.png", 9},
      {"%41", 0, "A", 3},    // an escape stands for its byte
      {"%41", 0, "%41", 3},  // the literal comparison comes first
      {"%2541", 0, "A", std::nullopt},
      {"xa.png", 1, "a.png", 6},
      {"a.pn", 0, "a.png", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(match_escaped_at(c.text, c.at, c.pattern), c.end) << c.text;
}

TEST(MentionTest, NamesInTheirAcceptedForms) {
  struct Case {
    std::string note;
    std::string name;
    bool mentioned;
  };
  // A transcript also counts as mentioned when a note names an audio file with the same stem,
  // whatever the case of the extension. The stem needs an audio extension: `voice-1.txt` and a
  // bare `voice-1.` don't count. Invalid UTF-8 in a note must not hide a name that follows it.
  const Case cases[] = {
      {"![](assets/My%20Photo.png)", "My Photo.png", true},
      {"![](assets/My%2520Photo.png)", "My Photo.png", false},  // decoded once only
      {"see " + kCafeNfd, kCafeNfc, true},
      {"see " + kCafeNfc, kCafeNfd, true},
      {"![[voice-1.ogg]]", "voice-1.vtt", true},
      {"played voice-1.FLAC twice", "voice-1.vtt", true},
      {"voice%2D1.m4a", "voice-1.vtt", true},
      {"voice-1.txt", "voice-1.vtt", false},
      {"the end: voice-1.", "voice-1.vtt", false},
      {"voice-1.vtt", "voice-1.vtt", true},
      {"banana.png", "a.png", true},  // no word boundaries
      {"A.PNG", "a.png", false},      // names are case-sensitive
      {"bytes \xFF\xFE then photo.png", "photo.png", true},
      {"", "a.png", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_mentioned(note_haystack(c.note), mention_needle(c.name)), c.mentioned)
        << c.note << " / " << c.name;
  }
}

TEST(MentionTest, OnlyTranscriptsHaveASidecarStem) {
  EXPECT_EQ(mention_needle("voice-1.VTT").sidecar_stem->raw, "voice-1");
  EXPECT_FALSE(mention_needle("voice-1.ogg").sidecar_stem);
  // With an empty stem the search would shrink to a bare audio extension and match nearly any
  // recording, so there is none.
  EXPECT_FALSE(mention_needle(".vtt").sidecar_stem);
  EXPECT_TRUE(mentions_audio_sibling("x voice-1.Opus", "voice-1"));
  // The extension has to end where the audio name ends, although names in general match without
  // word boundaries.
  EXPECT_FALSE(mentions_audio_sibling("voice-1.oggx", "voice-1"));
}

class Vault : public ::testing::Test {
 public:
  fs::path root() const { return dir_.path(); }
  // Creates missing folders and overwrites an existing file. The temporary stream closes at the
  // end of the statement, so a scan that follows sees all the bytes.
  void put(const std::string& rel, std::string_view bytes = "x") {
    fs::create_directories((root() / rel).parent_path());
    std::ofstream(root() / rel, std::ios::binary) << bytes;
  }
  // Returns the paths on one side of the verdict, in scan order. A failed scan records a test
  // failure and gives an empty list.
  std::vector<std::string> scan_paths(bool mentioned) {
    auto scan = scan_asset_mentions(root());
    EXPECT_TRUE(scan) << scan.error().message();
    std::vector<std::string> out;
    if (scan) {
      for (const auto& m : *scan) {
        if (m.mentioned == mentioned) out.push_back(m.rel_path);
      }
    }
    return out;
  }

 private:
  test::TempDir dir_;
};

// A missing `assets` folder is no error and gives the same result as an empty one.
TEST_F(Vault, WithoutAttachmentsTheScanIsEmpty) {
  put("a.md", "nothing");
  EXPECT_EQ(scan_asset_mentions(root())->size(), 0u);
  fs::create_directories(root() / "assets");
  EXPECT_EQ(scan_asset_mentions(root())->size(), 0u);
}

TEST_F(Vault, ScanJudgesNamesAndSortsByPathBytes) {
  put("assets/b.png");
  put("assets/a/b.png", "xyz");
  put("assets/a.png");
  put("assets/one/photo.png");
  put("assets/two/photo.png");
  put("assets/.DS_Store");
  put("assets/.trash/gone.png");
  put("assets/.nolvi-write-abc123");
  put("assets/voice-1.vtt");
  put("assets/" + kCafeNfc);
  // Only the file name is judged, not its folder: `assets/other/photo.png` marks both photo.png
  // files, and `b.png` marks both files of that name.
  put("notes/a.md", "![[b.png]] and assets/other/photo.png");
  put("notes/b.md", "voice-1.FLAC " + kCafeNfd);

  auto scan = scan_asset_mentions(root());
  ASSERT_TRUE(scan) << scan.error().message();
  std::vector<std::string> order;
  for (const auto& m : *scan) order.push_back(m.rel_path);
  // Plain byte order: `C` comes before `a`, and `a.png` before `a/b.png` because `.` (0x2E) is
  // less than `/` (0x2F). The dot files and the content of `.trash` are left out.
  EXPECT_EQ(order, (std::vector<std::string>{"assets/" + kCafeNfc, "assets/a.png", "assets/a/b.png",
                                             "assets/b.png", "assets/one/photo.png",
                                             "assets/two/photo.png", "assets/voice-1.vtt"}));
  // The 3 is the size in bytes of `xyz`.
  EXPECT_EQ((*scan)[2], (AssetMention{"assets/a/b.png", "b.png", 3, true}));
  // Only a.png is left: its name occurs nowhere.
  EXPECT_EQ(scan_paths(false), std::vector<std::string>{"assets/a.png"});
}

TEST_F(Vault, NamesTheScanCannotJudgeAreKeptAndLogged) {
  put("assets/50%.png");
  put("assets/\xFF.png");
  put("assets/plain.png");
  put("a.md", "nothing");
  log::CaptureLog capture;
  // The note names none of the three, yet only plain.png is reported as unmentioned.
  EXPECT_EQ(scan_paths(false), std::vector<std::string>{"assets/plain.png"});
  auto percent = capture.with_message("asset name contains '%'; treating it as referenced");
  ASSERT_EQ(percent.size(), 1u);
  EXPECT_EQ(percent[0].field("path"), "assets/50%.png");
  EXPECT_EQ(capture.with_message("asset name is not valid UTF-8; treating it as referenced").size(),
            1u);
}

// "z?.md" is listed but its name can't be stored here, so reading it fails:
// the scan reaches it only while some name is still unmatched.
TEST_F(Vault, AFirstNoteNamingEveryAttachmentEndsTheScan) {
  put("assets/a.png");
  put("assets/b.png");
  put("z?.md", "a.png");
  put("a.md", "b.png only");
  auto failed = scan_asset_mentions(root());
  ASSERT_FALSE(failed);
  auto single = asset_mentioned_in_notes(root(), "a.png");
  ASSERT_FALSE(single);

  // Overwrites the note, which now names both attachments and leaves no name unmatched.
  put("a.md", "a.png and b.png");
  EXPECT_EQ(scan_paths(true), (std::vector<std::string>{"assets/a.png", "assets/b.png"}));
  EXPECT_EQ(asset_mentioned_in_notes(root(), "a.png"), true);
}

// No attachment is created here: the lookup needs just the name and the notes.
TEST_F(Vault, SingleNameTest) {
  put("a.md", "![[voice-1.ogg]]");
  put("b.md", "My%20Photo.png");
  EXPECT_EQ(asset_mentioned_in_notes(root(), "voice-1.vtt"), true);
  EXPECT_EQ(asset_mentioned_in_notes(root(), "My Photo.png"), true);
  EXPECT_EQ(asset_mentioned_in_notes(root(), "other.png"), false);
}

}  // namespace
}  // namespace nolvi::features::asset_files
