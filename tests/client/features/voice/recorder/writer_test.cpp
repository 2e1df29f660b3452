/*
 * Records generated samples through an `OggOpusWriter` into a temporary file, then reads that file
 * back with libogg and libopusfile, so the writer's page layout is judged by independent parsers.
 * The fixture creates the file and drives the order the writer expects: create, which already puts
 * the headers on disk, then `take`, then `finish` on an rvalue. The last tests call the checksum,
 * remaining-time and level functions directly, without a file.
 */
#include <fcntl.h>
#include <ogg/ogg.h>
#include <opus/opusfile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <numbers>
#include <sstream>

#include "client/features/voice/recorder/recorder.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::voice::recorder {
namespace {

namespace stdfs = std::filesystem;

std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// One page as libogg reads it, with whether libogg's checksum matches ours.
struct Page {
  // Position in 48 kHz samples at the end of the page's last completed packet, with the pre-skip
  // of 312 counted in.
  std::int64_t granule = 0;
  long sequence = 0;
  int serial = 0;
  bool bos = false, eos = false;
  int packets = 0;
  std::size_t bytes = 0;
  bool crc_matches = false;
};

// Hands all bytes to libogg at once and takes pages until it returns anything but 1. libogg
// verifies each checksum itself while looking for a page, so a damaged page ends the list early
// and shows up as a wrong page count in the callers.
std::vector<Page> pages_of(const std::string& bytes) {
  ogg_sync_state sync;
  ogg_sync_init(&sync);
  char* buffer = ogg_sync_buffer(&sync, static_cast<long>(bytes.size()));
  std::memcpy(buffer, bytes.data(), bytes.size());
  ogg_sync_wrote(&sync, static_cast<long>(bytes.size()));
  std::vector<Page> out;
  ogg_page page;
  // `page` points into memory owned by `sync`, which the next call may reuse, so everything kept
  // has to be copied into `p` within the loop body.
  while (ogg_sync_pageout(&sync, &page) == 1) {
    Page p;
    p.granule = ogg_page_granulepos(&page);
    p.sequence = ogg_page_pageno(&page);
    p.serial = ogg_page_serialno(&page);
    p.bos = ogg_page_bos(&page) != 0;
    p.eos = ogg_page_eos(&page) != 0;
    p.packets = ogg_page_packets(&page);
    p.bytes = static_cast<std::size_t>(page.header_len + page.body_len);
    // libogg recomputes the checksum over a copy; ours must be the same.
    std::vector<unsigned char> header(page.header, page.header + page.header_len);
    std::vector<unsigned char> body(page.body, page.body + page.body_len);
    ogg_page copy{header.data(), page.header_len, body.data(), page.body_len};
    ogg_page_checksum_set(&copy);
    // The checksum takes up bytes 22 to 25 of an Ogg page header. libogg wrote its own value into
    // the copied header, so `page.header` still holds the one from the file.
    p.crc_matches = std::memcmp(header.data() + 22, page.header + 22, 4) == 0;
    out.push_back(p);
  }
  ogg_sync_clear(&sync);
  return out;
}

// A sine of amplitude A has an RMS of A divided by the square root of 2, which is why callers that
// want a given RMS multiply it by `sqrt2`. The amplitude must stay within 32,767 to fit a sample.
std::vector<std::int16_t> tone(std::size_t count, double amplitude, double hz = 440) {
  std::vector<std::int16_t> out(count);
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::int16_t>(std::lround(
        amplitude * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48'000)));
  }
  return out;
}

struct OggOpusWriting : ::testing::Test {
  test::TempDir dir;
  stdfs::path file = dir.path() / ".nolvi-voice-test.ogg";

  OggOpusWriter make(std::uint64_t limit = kSizeLimitBytes) {
    // `O_EXCL` makes the open fail if the file exists, so a test that records more than once has
    // to remove `file` in between.
    kernel::fs::UniqueFd fd(::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
    EXPECT_TRUE(fd.valid());
    auto writer = OggOpusWriter::create(std::move(fd), limit);
    EXPECT_TRUE(writer) << writer.error().message();
    return std::move(*writer);
  }

  WriterOutcome record(const std::vector<std::int16_t>& samples,
                       std::uint64_t limit = kSizeLimitBytes) {
    OggOpusWriter writer = make(limit);
    auto taken = writer.take(samples);
    EXPECT_TRUE(taken);
    // `finish` consumes the writer, so the outcome is the only thing left to inspect besides the
    // file.
    return std::move(writer).finish();
  }
};

TEST_F(OggOpusWriting, TheHeadersAreTwoPagesOfNinetySixBytes) {
  OggOpusWriter writer = make();
  EXPECT_EQ(writer.bytes_on_disk(), 96u);
  const std::string bytes = read(file);
  ASSERT_EQ(bytes.size(), 96u);
  auto pages = pages_of(bytes);
  ASSERT_EQ(pages.size(), 2u);
  // An Ogg header is 27 bytes plus one length byte per segment, here 28: with 19 bytes of OpusHead
  // that gives 47, and with 21 bytes of OpusTags 49.
  EXPECT_EQ(pages[0].bytes, 47u);
  EXPECT_EQ(pages[1].bytes, 49u);
  EXPECT_TRUE(pages[0].bos);
  EXPECT_FALSE(pages[1].bos);
  for (const Page& p : pages) {
    EXPECT_EQ(static_cast<std::uint32_t>(p.serial), 0x2D9B4F63u);
    EXPECT_EQ(p.granule, 0);
    EXPECT_TRUE(p.crc_matches);
  }
  // The body of the first page starts at 28 and that of the second at 47 + 28 = 75. The explicit
  // lengths keep the zero bytes inside the literals. The pre-skip is stored low byte first: 38 01
  // is 0x0138, or 312.
  EXPECT_EQ(bytes.substr(28, 19), std::string("OpusHead\x01\x01\x38\x01\x80\xbb\0\0\0\0\0", 19));
  EXPECT_EQ(bytes.substr(75, 21), std::string("OpusTags\x05\0\0\0nolvi\0\0\0\0", 21));
  // Nothing recorded: the file stays as it is.
  WriterOutcome outcome = std::move(writer).finish();
  EXPECT_EQ(outcome.samples, 0u);
  EXPECT_EQ(outcome.status, WriterStatus::NoSound);
  EXPECT_EQ(read(file).size(), 96u);
}

TEST_F(OggOpusWriting, PagesCarryOneSecondAndTheEndPageTheTrimmedGranule) {
  struct Case {
    std::size_t samples;
    std::vector<std::int64_t> granules;  // of the pages after the headers
    std::vector<int> packets;
  };
  // Packets hold 960 samples, so 50 fill a page of one second. The pre-skip adds 312 samples:
  // 48,000 become 48,312, which needs a 51st packet on a page of its own. That packet reaches
  // 48,960, but the final granule stays at 48,312 so that players cut the padding.
  const Case cases[] = {
      {48'000, {48'000, 48'312}, {50, 1}},
      {100, {412}, {1}},
      {96'001, {48'000, 96'000, 96'313}, {50, 50, 1}},
  };
  for (const Case& c : cases) {
    stdfs::remove(file);
    WriterOutcome outcome = record(tone(c.samples, 8000));
    EXPECT_EQ(outcome.samples, c.samples);
    EXPECT_EQ(outcome.status, WriterStatus::Sound);
    auto pages = pages_of(read(file));
    ASSERT_EQ(pages.size(), 2 + c.granules.size()) << c.samples;
    for (std::size_t i = 0; i < c.granules.size(); ++i) {
      const Page& p = pages[2 + i];
      EXPECT_EQ(p.granule, c.granules[i]) << c.samples << " page " << i + 2;
      EXPECT_EQ(p.packets, c.packets[i]) << c.samples << " page " << i + 2;
      EXPECT_EQ(p.sequence, static_cast<long>(2 + i));
      EXPECT_EQ(p.eos, i + 1 == c.granules.size());
      EXPECT_TRUE(p.crc_matches);
    }
    // Every packet is 80 bytes at a constant 32 kbit/s.
    if (c.samples == 48'000) {
      // 27 header bytes, 50 length bytes and 50 packets of 80 bytes: 27 + 50 + 4,000 = 4,077.
      EXPECT_EQ(pages[2].bytes, 4'077u);
    }
  }
}

TEST_F(OggOpusWriting, SilenceIsNoSoundAndAQuietToneIsSound) {
  EXPECT_EQ(record(std::vector<std::int16_t>(48'000, 0)).status, WriterStatus::NoSound);
  stdfs::remove(file);
  // -40 dBFS: an RMS of about 328.
  EXPECT_EQ(record(tone(48'000, 328 * std::numbers::sqrt2)).status, WriterStatus::Sound);
  stdfs::remove(file);
  EXPECT_EQ(record(tone(48'000, 30 * std::numbers::sqrt2)).status, WriterStatus::NoSound);
}

TEST_F(OggOpusWriting, TheSizeLimitIsNeverPassed) {
  // Room for the headers and three pages of a second, but not a fourth
  // with the last page after it.
  const std::uint64_t limit = 96 + 3 * 4'077 + 4'077 + 100;
  OggOpusWriter writer = make(limit);
  auto taken = writer.take(tone(10 * 48'000, 8000));
  ASSERT_TRUE(taken);
  EXPECT_TRUE(writer.limit_reached());
  EXPECT_EQ(*taken, 4u * 48'000);  // the fourth second waits for the last page
  EXPECT_EQ(remaining_ms(limit, writer.bytes_on_disk(), writer.samples(), writer.samples_on_disk(),
                         writer.limit_reached()),
            0u);
  WriterOutcome outcome = std::move(writer).finish();
  EXPECT_EQ(outcome.samples, 4u * 48'000);
  const std::string bytes = read(file);
  EXPECT_LE(bytes.size(), limit);
  auto pages = pages_of(bytes);
  ASSERT_EQ(pages.size(), 6u);
  EXPECT_EQ(pages.back().packets, 51);
  EXPECT_EQ(pages.back().granule, 4 * 48'000 + 312);
  EXPECT_TRUE(pages.back().eos);
}

TEST_F(OggOpusWriting, LibopusfileDecodesTheRecording) {
  const auto samples = tone(48'000, 8000);
  record(samples);
  int err = 0;
  OggOpusFile* of = op_open_file(file.c_str(), &err);
  ASSERT_NE(of, nullptr) << err;
  EXPECT_EQ(op_pcm_total(of, -1), 48'000);
  const OpusHead* head = op_head(of, -1);
  EXPECT_EQ(head->pre_skip, 312u);
  EXPECT_EQ(head->channel_count, 1);
  std::vector<opus_int16> decoded;
  // 5,760 samples are 120 ms at 48 kHz, the longest an Opus packet can last, so one read can take
  // a whole packet. With one channel, `n` is also the number of values.
  opus_int16 buf[5760];
  int n;
  while ((n = op_read(of, buf, 5760, nullptr)) > 0) decoded.insert(decoded.end(), buf, buf + n);
  op_free(of);
  ASSERT_EQ(decoded.size(), 48'000u);
  // The tone comes back: its energy lies where the input's does.
  double sum = 0;
  // Skips a tenth of a second at each end, where the codec starts up and runs out, leaving 38,400
  // samples to average.
  for (std::size_t i = 4'800; i < 43'200; ++i) sum += double(decoded[i]) * decoded[i];
  const double rms = std::sqrt(sum / 38'400);
  EXPECT_NEAR(rms, 8000 / std::numbers::sqrt2, 1500);
}

TEST(OggCrc, IsTheDirectPolynomialWithoutReflection) {
  // The check value of this CRC-32 form over "123456789".
  const std::string text = "123456789";
  EXPECT_EQ(ogg_crc({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}),
            0x89A1897Fu);
}

TEST(RemainingTime, IsShownOnlyInTheLastMinute) {
  // Headers only: 6,429 s of room, so nothing shown.
  EXPECT_EQ(remaining_ms(kSizeLimitBytes, 96, 4'800, 0, false), std::nullopt);
  const std::uint64_t near_end = kSizeLimitBytes - 81 - 30 * 4'077;
  // The room holds 30 pages of a second plus 81 bytes for one more packet and its length byte. The
  // 48,000 samples not yet on disk already claim one of those seconds, leaving 29.
  EXPECT_EQ(remaining_ms(kSizeLimitBytes, near_end, 48'000, 0, false), 29'000u);
  EXPECT_EQ(remaining_ms(kSizeLimitBytes, kSizeLimitBytes, 0, 0, false), 1'000u);
  EXPECT_EQ(remaining_ms(kSizeLimitBytes, near_end, 0, 0, true), 0u);
  // Full scale is 32,768, the magnitude of the lowest 16-bit sample, so the argument can exceed
  // the highest positive sample by one.
  EXPECT_FLOAT_EQ(peak_level(32'768), 1.0f);
  EXPECT_FLOAT_EQ(peak_level(16'384), 0.5f);
}

}  // namespace
}  // namespace nolvi::features::voice::recorder
