/*
 * Checks how recordings left behind by a dead process are repaired and filed. The tests make
 * staging files with the real writer, damage or lock them, and work at two levels: finish_ogg_file
 * mends one file in place, and run() takes the whole vault through recovery, which renames,
 * trashes or skips. Some tests call both in that order on the same file, so the second step sees
 * what the first one left.
 */
#include <fcntl.h>
#include <ogg/ogg.h>
#include <sys/file.h>

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/files/page_fixture.hpp"
#include "client/features/voice/player/ogg_fixture.hpp"
#include "client/features/voice/recorder/recorder.hpp"
#include "client/support/fake_capture.hpp"
#include "client/support/scoped_env.hpp"

namespace nolvi::features::voice::recorder::recovery {
namespace {

namespace stdfs = std::filesystem;
using voice::test::read_bytes;
using voice::test::write_bytes;

// The pages of an Ogg file as libogg sees them: (offset, length, eos,
// whether its checksum is the one libogg computes).
struct Page {
  std::size_t offset = 0, length = 0;
  bool eos = false, crc_ok = false;
};

// Offsets are the running sum of page lengths, so they hold only for bytes that start with a page
// and have no gaps. The loop stops at the first result other than 1, be it a torn page at the end
// or lost sync.
std::vector<Page> pages_of(const std::string& bytes) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::memcpy(buffer, bytes.data(), bytes.size());
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  std::vector<Page> out;
  std::size_t at = 0;
  ogg_page page;
  while (ogg_sync_pageout(&sync, &page) == 1) {
    Page p;
    p.offset = at;
    p.length = static_cast<std::size_t>(page.header_len + page.body_len);
    p.eos = ogg_page_eos(&page) != 0;
    std::vector<unsigned char> header(page.header, page.header + page.header_len);
    std::vector<unsigned char> body(page.body, page.body + page.body_len);
    // Setting the checksum writes into the header, so it is done on a copy; page points into the
    // buffer of sync and keeps the stored value. Bytes 22 to 25 of the header hold the checksum.
    ogg_page copy{header.data(), page.header_len, body.data(), page.body_len};
    ogg_page_checksum_set(&copy);
    p.crc_ok = std::memcmp(header.data() + 22, page.header + 22, 4) == 0;
    at += p.length;
    out.push_back(p);
  }
  ogg_sync_clear(&sync);
  return out;
}

// A staging file as the writer leaves it when the process dies: headers
// and three pages of audio, no end of stream.
std::string interrupted_recording(const stdfs::path& path) {
  stdfs::create_directories(path.parent_path());
  kernel::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  auto writer = OggOpusWriter::create(std::move(fd), kSizeLimitBytes);
  EXPECT_TRUE(writer);
  // 148,800 samples are three seconds plus five frames of 960. The surplus is in no page when the
  // writer is dropped: the first test counts two headers and three audio pages.
  std::vector<std::int16_t> samples(48'000 * 3 + 960 * 5);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    samples[i] = static_cast<std::int16_t>(8'000 * std::sin(static_cast<double>(i) * 0.05));
  }
  EXPECT_TRUE(writer->take(samples));
  { OggOpusWriter dropped = std::move(*writer); }  // closed without finishing
  return read_bytes(path);
}

// The trash is found through XDG_DATA_HOME, so pointing that at the temporary folder keeps
// discarded files out of the user's own trash.
struct Recovery : files::test::PageFixture {
  nolvi::test::ScopedEnv env{{"XDG_DATA_HOME", (tmp() / "xdg").c_str()}};
  stdfs::path assets = vault() / "assets";
  stdfs::path trash = tmp() / "xdg" / "Trash" / "files";
  nolvi::log::CaptureLog log;

  std::vector<RecoveryOutcome> run() { return recover_vault_recordings(app(), "v1"); }
  std::vector<std::string> listed() {
    std::vector<std::string> names;
    for (const auto& e : stdfs::directory_iterator(assets)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(Recovery, ATornLastPageIsCutAndThePageBeforeEndsTheStream) {
  const stdfs::path staging = assets / ".nolvi-voice-20250101-120000.ogg";
  const std::string before = interrupted_recording(staging);
  std::vector<Page> pages = pages_of(before);
  ASSERT_EQ(pages.size(), 5u);  // two headers, three seconds
  // Index 3 is the second audio page. The cut below falls in the middle of page 4, so this one
  // must become the last.
  const Page second = pages[3];
  write_bytes(staging, before.substr(0, pages[4].offset + pages[4].length / 2));

  auto finished = finish_ogg_file(vault(), "assets/.nolvi-voice-20250101-120000.ogg");
  ASSERT_TRUE(finished) << finished.error().message();
  EXPECT_TRUE(*finished);
  const std::string after = read_bytes(staging);
  ASSERT_EQ(after.size(), second.offset + second.length);
  pages = pages_of(after);
  ASSERT_EQ(pages.size(), 4u);
  EXPECT_TRUE(pages[3].eos);
  EXPECT_TRUE(pages[3].crc_ok);
  // Only the flag and the checksum changed.
  EXPECT_EQ(after.substr(0, second.offset + 5), before.substr(0, second.offset + 5));
  // The flag is byte 5 and the checksum bytes 22 to 25 of the 27 fixed header bytes. This
  // comparison starts behind them, at the segment table, and covers the audio data.
  EXPECT_EQ(after.substr(second.offset + 27),
            before.substr(second.offset + 27, second.length - 27));

  // Placed as a recording, with an embed in today's journal note.
  auto outcomes = run();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].path, "assets/voice-20250101-120000.ogg");
  ASSERT_TRUE(outcomes[0].filed_in);
  EXPECT_NE(on_disk(*outcomes[0].filed_in).find("![[assets/voice-20250101-120000.ogg]]"),
            std::string::npos);
  EXPECT_EQ(listed(), std::vector<std::string>{"voice-20250101-120000.ogg"});
  // Two one-second pages survive: 96,000 samples, less the kPreSkip samples dropped at the start
  // of decoding.
  EXPECT_EQ(voice::test::reference_decode(assets / "voice-20250101-120000.ogg").size(),
            2u * 48'000 - kPreSkip);
  EXPECT_EQ(log.with_message("recovered an interrupted recording").size(), 1u);
}

TEST_F(Recovery, AFinishedLastPageIsOnlyTrimmed) {
  const stdfs::path staging = assets / ".nolvi-voice-x.ogg";
  voice::test::make_ogg(staging, voice::test::tone(48'000, 1));
  const std::string whole = read_bytes(staging);
  // The tail begins like a page, but nine bytes are too few for a header. The page before it
  // already ends the stream, so cutting the tail must give back the original byte for byte.
  write_bytes(staging, whole + "OggS-torn");
  auto finished = finish_ogg_file(vault(), "assets/.nolvi-voice-x.ogg");
  ASSERT_TRUE(finished && *finished);
  EXPECT_EQ(read_bytes(staging), whole);
}

TEST_F(Recovery, WithoutAPageTheFileIsUnchangedAndGoesToTheTrash) {
  write_bytes(assets / ".nolvi-voice-20250101-120000.ogg", "not an ogg file");
  auto finished = finish_ogg_file(vault(), "assets/.nolvi-voice-20250101-120000.ogg");
  ASSERT_TRUE(finished);
  // False inside a successful result is not an error: no page was found, and the file stays for
  // the caller to deal with. run() then trashes it under its staging name.
  EXPECT_FALSE(*finished);
  EXPECT_EQ(read_bytes(assets / ".nolvi-voice-20250101-120000.ogg"), "not an ogg file");
  auto outcomes = run();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].kind, RecoveryOutcome::Kind::Discarded);
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(read_bytes(trash / ".nolvi-voice-20250101-120000.ogg"), "not an ogg file");
}

TEST_F(Recovery, HeadersAloneCountAsAudio) {
  const std::string bytes = interrupted_recording(assets / ".nolvi-voice-h.ogg");
  // 96 bytes hold just the headers. The result is still true, so true does not promise that there
  // is sound.
  write_bytes(assets / ".nolvi-voice-h.ogg", bytes.substr(0, 96));
  auto finished = finish_ogg_file(vault(), "assets/.nolvi-voice-h.ogg");
  ASSERT_TRUE(finished && *finished);
}

TEST_F(Recovery, ATakenNameGetsTheNextNumberAndAMentionedOneNoSecondEmbed) {
  interrupted_recording(assets / ".nolvi-voice-20250101-120000.ogg");
  write_bytes(assets / "voice-20250101-120000.ogg", "an older recording");
  interrupted_recording(assets / ".nolvi-voice-20250202-090000.ogg");
  put("notes/a.md", "listen: ![[assets/voice-20250202-090000.ogg]]\n");
  // Inbox staging files and the drain's own names are left alone; raw
  // capture leftovers are removed.
  write_bytes(assets / ".nolvi-voice-ab12.ogg", "inbox");
  write_bytes(assets / ".nolvi-voice-20250303-000000.pcm", "raw");

  auto outcomes = run();
  // Four staging files give three outcomes, as the inbox file has none. The raw leftover comes
  // first although its name sorts last; the recordings follow in name order.
  ASSERT_EQ(outcomes.size(), 3u);
  EXPECT_EQ(outcomes[0].kind, RecoveryOutcome::Kind::RawCaptureRemoved);
  EXPECT_EQ(outcomes[1].path, "assets/voice-20250101-120000-1.ogg");
  EXPECT_TRUE(outcomes[1].filed_in);
  EXPECT_EQ(outcomes[2].path, "assets/voice-20250202-090000.ogg");
  // filed_in is empty because notes/a.md already embeds the final name, and that note must keep
  // its text.
  EXPECT_FALSE(outcomes[2].filed_in);
  EXPECT_EQ(on_disk("notes/a.md"), "listen: ![[assets/voice-20250202-090000.ogg]]\n");
  EXPECT_EQ(listed(),
            (std::vector<std::string>{".nolvi-voice-ab12.ogg", "voice-20250101-120000-1.ogg",
                                      "voice-20250101-120000.ogg", "voice-20250202-090000.ogg"}));
}

TEST_F(Recovery, TheRecordingInProgressIsNeverTouched) {
  // Locked by its writer (another open of the file): left alone.
  const stdfs::path locked = assets / ".nolvi-voice-20250101-120000.ogg";
  const std::string bytes = interrupted_recording(locked);
  // flock belongs to the open file description, so this second open conflicts with the one
  // recovery makes, even within one process.
  kernel::fs::UniqueFd holder(::open(locked.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_EQ(::flock(holder.get(), LOCK_EX), 0);
  auto finished = finish_ogg_file(vault(), "assets/.nolvi-voice-20250101-120000.ogg");
  ASSERT_FALSE(finished);
  EXPECT_TRUE(finished.error().is_io(IoErrorKind::WouldBlock));
  EXPECT_TRUE(run().empty());
  EXPECT_EQ(read_bytes(locked), bytes);
  EXPECT_TRUE(log.with_message("a recording was not recovered").empty());
  // Releases the lock, so that the later run() can recover this file; its single outcome is this
  // one.
  holder = {};

  // The recorder's own open recording: left alone, even unlocked.
  auto fake = std::make_shared<nolvi::test::FakeCapture>();
  auto recorder =
      std::make_shared<VoiceRecorder>(std::make_unique<MicrophoneAccess>(), Microphone(fake));
  app().states().manage(recorder);
  auto opened = open_recording(
      *recorder, writes(), "v1", vault(), {Placement::Kind::Caret, "a.md"},
      [](const RecorderSnapshot&, const std::optional<RecordingOutcome>&) {},
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'740'816'900)); });
  ASSERT_TRUE(opened) << opened.error().message();
  // Drops the seven characters of "assets/" and adds the staging prefix: assets/voice-N.ogg
  // becomes .nolvi-voice-N.ogg.
  const std::string staging = ".nolvi-" + opened->asset_path.substr(7);
  auto outcomes = run();
  ASSERT_EQ(outcomes.size(), 1u);
  EXPECT_EQ(outcomes[0].path, "assets/voice-20250101-120000.ogg");
  EXPECT_TRUE(stdfs::exists(assets / staging));
  // Its writer holds the lock too.
  EXPECT_TRUE(finish_ogg_file(vault(), "assets/" + staging).error().is_io(IoErrorKind::WouldBlock));
}

}  // namespace
}  // namespace nolvi::features::voice::recorder::recovery
