/*
 * Checks reading recordings back for playback, first on the decoder and then through the app's
 * commands. The Playback tests write a file with make_ogg, sometimes break its bytes, open it with
 * open_reader and pull mono samples by time with window. A reader keeps its position between
 * windows, so several tests compare a used reader with a fresh one. The PlaybackCommands tests go
 * through open, window and close by handle, where the handles live in the VoicePlayers the fixture
 * registers.
 */
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "client/features/files/page_fixture.hpp"
#include "client/features/voice/player/ogg_fixture.hpp"
#include "client/features/voice/player/player.hpp"

namespace nolvi::features::voice::player {
namespace {

namespace stdfs = std::filesystem;
using platform::shell::Json;
using test::make_ogg;
using test::OggSpec;
using test::tone;

// Passes through two layers of result: an error means the file could not be read, while an empty
// value without an error means it is not Ogg Opus. Tests that expect either outcome call
// open_decoder themselves.
OggOpusReader open_reader(const stdfs::path& file) {
  auto fd = open_recording_file(file.parent_path(), file.filename().string(), O_RDONLY);
  EXPECT_TRUE(fd) << fd.error().message();
  auto reader = open_decoder(std::move(*fd));
  EXPECT_TRUE(reader) << reader.error().message();
  EXPECT_TRUE(*reader);
  return std::move(**reader);
}

// `from` and `length` are milliseconds, so a full window of 1,000 holds 48,000 mono samples; fewer
// come back when the recording ends inside it.
std::vector<std::int16_t> window(OggOpusReader& r, std::uint64_t from, std::uint32_t length) {
  auto samples = decode_ogg_opus(r, from, length);
  EXPECT_TRUE(samples) << samples.error().message();
  return samples ? *samples : std::vector<std::int16_t>{};
}

// `dir` has to stay declared before `file`, whose initializer uses it.
struct Playback : ::testing::Test {
  nolvi::test::TempDir dir;
  stdfs::path file = dir.path() / "r.ogg";
};

TEST_F(Playback, TheFirstWindowStartsAtThePreSkipAndTheDurationCountsFromThere) {
  make_ogg(file, tone(48'000 + 1'000, 1));
  OggOpusReader r = open_reader(file);
  EXPECT_EQ(r.pre_skip(), 312);
  // Positions count from the start of the stream, pre-skip included, while durations and windows
  // count from the first audible sample.
  EXPECT_EQ(r.end_position(), 312u + 49'000);
  EXPECT_EQ(r.duration_ms(), 1021u);  // ceil(49,000 / 48)
  const std::vector<std::int16_t> expected = test::reference_decode(file);
  ASSERT_EQ(expected.size(), 49'000u);
  EXPECT_EQ(window(r, 0, 5'000), expected);
  // Past the end: nothing, and the reader carries on as before.
  EXPECT_TRUE(window(r, 2'000, 1'000).empty());
}

// The second window has to go on with the decoder state the first one left. A restart at 1,000 ms
// would lack the history Opus predicts from and give slightly different samples.
TEST_F(Playback, ConsecutiveWindowsEqualOneWindowByteForByte) {
  make_ogg(file, tone(48'000 * 3, 1));
  OggOpusReader a = open_reader(file);
  std::vector<std::int16_t> two = window(a, 0, 1'000);
  ASSERT_EQ(two.size(), 48'000u);
  const std::vector<std::int16_t> second = window(a, 1'000, 1'000);
  two.insert(two.end(), second.begin(), second.end());
  OggOpusReader b = open_reader(file);
  EXPECT_EQ(window(b, 0, 2'000), two);
}

TEST_F(Playback, AWindowFarAheadSeeksAndMatchesAFreshReader) {
  make_ogg(file, tone(48'000 * 32, 1));
  OggOpusReader a = open_reader(file);
  ASSERT_EQ(window(a, 0, 1'000).size(), 48'000u);
  // Reader `a` stands at 1 s here, so this asks it to jump 29 s ahead; `b` makes the same jump
  // from the start of the file.
  const std::vector<std::int16_t> sought = window(a, 30'000, 1'000);
  ASSERT_EQ(sought.size(), 48'000u);
  OggOpusReader b = open_reader(file);
  EXPECT_EQ(window(b, 30'000, 1'000), sought);
  // The decoder restarted near the window, not at the start: the samples
  // are close to what a decode from the start gives, not equal by chance.
  const std::vector<std::int16_t> whole = test::reference_decode(file);
  double err = 0;
  for (std::size_t i = 0; i < sought.size(); ++i) {
    err += std::abs(sought[i] - whole[30 * 48'000 + i]);
  }
  // The mean difference may be up to 200 steps of 32,768, against a tone whose peak is about
  // 9,830. Audio from a wrong position would differ by far more.
  EXPECT_LT(err / static_cast<double>(sought.size()), 200.0);
}

TEST_F(Playback, StereoIsTheRoundedMeanOfBothChannels) {
  make_ogg(file, tone(48'000, 2), OggSpec{.channels = 2});
  OggOpusReader r = open_reader(file);
  EXPECT_EQ(r.channels(), 2);
  EXPECT_EQ(window(r, 0, 2'000), test::reference_decode(file));
}

// The mean is taken before scaling and rounding. In the first case both channels are half a step,
// the mean is 0.5 and rounds to 1; in the last the mean of -1 and -3 is -2, far below the range,
// and is clamped.
TEST(MixFrame, RoundsHalvesAwayFromZeroAndClamps) {
  const float a[] = {0.5f / 32768, 0.5f / 32768};
  EXPECT_EQ(mix_frame(a), 1);
  const float b[] = {-1.5f / 32768};
  EXPECT_EQ(mix_frame(b), -2);
  const float c[] = {2.0f, 2.0f};
  EXPECT_EQ(mix_frame(c), 32767);
  const float d[] = {-1.0f, -3.0f};
  EXPECT_EQ(mix_frame(d), -32768);
}

TEST_F(Playback, APageWithABadChecksumIsSkipped) {
  // With the 312 samples of pre-skip this is exactly 144,000 samples: 150 packets on three audio
  // pages of 50. Losing the last page leaves 100 packets.
  make_ogg(file, tone(48'000 * 3 - 312, 1));
  std::string bytes = test::read_bytes(file);
  // The last page's checksum broken: the stream ends at the page before.
  const std::size_t last = bytes.rfind("OggS");
  // The checksum field takes up bytes 22 to 25 of a page header, so the audio itself stays intact.
  bytes[last + 22] = static_cast<char>(bytes[last + 22] ^ 0x5A);
  test::write_bytes(file, bytes);
  OggOpusReader r = open_reader(file);
  EXPECT_EQ(r.end_position(), 100u * 960);
  EXPECT_EQ(window(r, 0, 5'000).size(), 100u * 960 - 312);

  // A broken page in the middle is stepped over while decoding.
  make_ogg(file, tone(48'000 * 3 - 312, 1));
  bytes = test::read_bytes(file);
  // The first page starts at 0, so the nested searches step over the tags page and the first audio
  // page and stop at the second audio page.
  const std::size_t middle = bytes.find("OggS", bytes.find("OggS", bytes.find("OggS", 1) + 1) + 1);
  // Byte 40 lies in the table of packet sizes, which starts at byte 27 and has at least 50 entries
  // here. The checksum covers it, so the page no longer matches.
  bytes[middle + 40] = static_cast<char>(bytes[middle + 40] ^ 0x5A);
  test::write_bytes(file, bytes);
  OggOpusReader m = open_reader(file);
  const std::vector<std::int16_t> samples = window(m, 0, 5'000);
  // The first audio page alone gives 47,688 samples, so more than 48,000 proves that decoding went
  // on with the page after the broken one.
  EXPECT_GT(samples.size(), 48'000u);
}

TEST_F(Playback, HeadersOnlyOpenWithNoDurationAndTornFilesEndEarly) {
  // Even with no frames make_ogg writes one audio packet for the pre-skip, so the file is cut at
  // the third page to leave just the two header pages.
  make_ogg(file, {}, OggSpec{});
  std::string bytes = test::read_bytes(file);
  const std::size_t audio = bytes.find("OggS", bytes.find("OggS", 1) + 1);
  test::write_bytes(file, bytes.substr(0, audio));
  OggOpusReader h = open_reader(file);
  EXPECT_EQ(h.duration_ms(), 0u);
  EXPECT_TRUE(window(h, 0, 1'000).empty());

  make_ogg(file, tone(48'000 * 3 - 312, 1));
  bytes = test::read_bytes(file);
  test::write_bytes(file, bytes.substr(0, bytes.size() - 100));
  OggOpusReader t = open_reader(file);
  EXPECT_EQ(t.end_position(), 100u * 960);
  // 1,500 ms is 72,000 samples in; of the 95,688 audible ones on the two whole pages, 23,688
  // remain.
  EXPECT_EQ(window(t, 1'500, 5'000).size(), 100u * 960 - 312 - 72'000);
}

// Such files open and raise no error. The decoder answers with an empty value, which the open
// command reports as "unsupported".
TEST_F(Playback, FilesThatAreNotOggOpusAreNotReaders) {
  const std::pair<std::string_view, std::string> cases[] = {
      {"text", "just some words in a file\n"},
      {"empty", ""},
      {"vorbis", std::string("OggS\0", 5) + std::string(60, '\0')},
  };
  for (const auto& [name, bytes] : cases) {
    test::write_bytes(file, bytes);
    auto fd = open_recording_file(dir.path(), "r.ogg", O_RDONLY);
    ASSERT_TRUE(fd) << name;
    auto reader = open_decoder(std::move(*fd));
    ASSERT_TRUE(reader) << name;
    EXPECT_FALSE(*reader) << name;
  }
}

// A plain read-only open of a FIFO without a writer would block, and this test would hang instead
// of failing.
TEST_F(Playback, OnlyRegularFilesOpenAndAFifoDoesNotWait) {
  ASSERT_EQ(::mkfifo((dir.path() / "x.ogg").c_str(), 0600), 0);
  auto fifo = open_recording_file(dir.path(), "x.ogg", O_RDONLY);
  ASSERT_FALSE(fifo);
  EXPECT_EQ(fifo.error().message(), "io error: not a regular file: x.ogg");
  // The link dangles until make_ogg creates its target on the next line. By the time it is opened
  // it leads to a regular file, so the refusal is about the link itself.
  stdfs::create_symlink(file, dir.path() / "link.ogg");
  make_ogg(file, tone(960, 1));
  EXPECT_FALSE(open_recording_file(dir.path(), "link.ogg", O_RDONLY));
  EXPECT_TRUE(open_recording_file(dir.path(), "r.ogg", O_RDONLY));
  auto missing = open_recording_file(dir.path(), "none.ogg", O_RDONLY);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is_io(IoErrorKind::NotFound));
}

// ---------------------------------------------------------------- commands

struct PlaybackCommands : files::test::PageFixture {
  PlaybackCommands() { app().states().manage(std::make_shared<VoicePlayers>()); }
  Reply command(std::string_view name, Json args) {
    return call(commands(), name, std::move(args));
  }
  Reply open(std::string_view rel) {
    return command("voice_audio_open", {{"vaultId", "v1"}, {"relPath", rel}});
  }
  Reply window(std::uint32_t handle, std::uint64_t from, std::uint32_t length) {
    return command("voice_audio_window",
                   {{"handle", handle}, {"fromMs", from}, {"windowMs", length}});
  }
};

TEST_F(PlaybackCommands, OpenWindowsAndClose) {
  make_ogg(vault() / "assets" / "r.ogg", tone(48'000 * 2, 1));
  Reply opened = open("assets/r.ogg");
  ASSERT_TRUE(opened.ok) << opened.message();
  EXPECT_EQ(
      opened.value.dump(),
      R"({"handle":1,"container":"supported","duration_ms":2000,"sample_rate":48000,"channels":1})");
  Reply w = window(1, 0, 1'000);
  ASSERT_TRUE(w.ok) << w.message();
  ASSERT_TRUE(w.value.is_binary());
  const auto& bytes = w.value.get_binary();
  ASSERT_EQ(bytes.size(), 96'000u);
  const std::vector<std::int16_t> expected = test::reference_decode(vault() / "assets" / "r.ogg");
  // Samples travel as little-endian pairs of bytes, so sample 100 sits at bytes 200 and 201.
  EXPECT_EQ(static_cast<std::int16_t>(bytes[200] | (bytes[201] << 8)), expected[100]);
  EXPECT_TRUE(command("voice_audio_close", {{"handle", 1}}).ok);
  // Closing a handle that is already closed succeeds, so a caller may close twice.
  EXPECT_TRUE(command("voice_audio_close", {{"handle", 1}}).ok);
  EXPECT_EQ(window(1, 0, 1'000).message(), "io error: no open audio handle 1");
}

TEST_F(PlaybackCommands, AClosedHandleIsGoneAndHandlesCountAcrossRecordings) {
  make_ogg(vault() / "assets" / "r.ogg", tone(4'800, 1));
  put("notes/a.txt", "words");
  for (std::uint32_t h = 1; h <= 7; ++h) {
    EXPECT_EQ(open("assets/r.ogg").value["handle"], h);
    // An unsupported file uses up no handle.
    Reply text = open("notes/a.txt");
    // Handle 0 stands for "nothing opened"; real handles start at 1.
    EXPECT_EQ(
        text.value.dump(),
        R"({"handle":0,"container":"unsupported","duration_ms":0,"sample_rate":48000,"channels":1})");
  }
  EXPECT_TRUE(command("voice_audio_close", {{"handle", 7}}).ok);
  Reply gone = window(7, 0, 100);
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.message(), "io error: no open audio handle 7");
  EXPECT_EQ(gone.value["kind"], "NotFound");
}

TEST_F(PlaybackCommands, AtMost64HandlesAndWindowsOfTenMinutes) {
  make_ogg(vault() / "assets" / "r.ogg", tone(4'800, 1));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(open("assets/r.ogg").ok) << i;
  Reply more = open("assets/r.ogg");
  EXPECT_EQ(more.message(), "io error: too many recordings are open for playback; close one first");
  EXPECT_TRUE(command("voice_audio_close", {{"handle", 3}}).ok);
  // The freed place is used, but the number 3 is not given out again: a stale handle cannot reach
  // another recording.
  EXPECT_EQ(open("assets/r.ogg").value["handle"], 65);

  // The limit applies to the length asked for, not to the audio found: this recording lasts just
  // 100 ms, and one millisecond more is still refused.
  EXPECT_TRUE(window(1, 0, 600'000).ok);
  Reply long_window = window(1, 0, 600'001);
  EXPECT_EQ(long_window.message(), "io error: a playback window is at most 600000 ms long");
}

TEST_F(PlaybackCommands, RefusalsOfTheOpen) {
  ASSERT_EQ(::mkdir((vault() / "assets").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((vault() / "assets" / "x.ogg").c_str(), 0600), 0);
  // The message names the path relative to the vault, as the caller gave it.
  EXPECT_EQ(open("assets/x.ogg").message(), "io error: not a regular file: assets/x.ogg");
  EXPECT_EQ(command("voice_audio_open", {{"vaultId", "v9"}, {"relPath", "a.ogg"}}).message(),
            "vault error: unknown vault: v9");
  EXPECT_FALSE(open("../outside.ogg").ok);
  Reply missing = open("assets/none.ogg");
  EXPECT_EQ(missing.value["kind"], "NotFound");
}

}  // namespace
}  // namespace nolvi::features::voice::player
