/*
 * Builds small Ogg Opus files with known content and decodes them a second way for comparison. A
 * test makes a signal with tone, encodes it with make_ogg as an OggSpec describes, and compares
 * the player's samples with reference_decode of the same path. read_bytes and write_bytes let it
 * damage or shorten the finished file in between. The helpers share no state; the file on disk is
 * what links them.
 */
#pragma once

// Ogg Opus files for the playback and recovery tests, made with libopus and
// the recorder's page writer: any channel count and pre-skip, one page per
// `packets_per_page` 20 ms packets.

#include <fcntl.h>
#include <opus/opus.h>
#include <opus/opusfile.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "client/features/voice/recorder/recorder.hpp"

namespace nolvi::features::voice::test {

namespace stdfs = std::filesystem;

// A file that cannot be opened reads as an empty string; no test failure is raised here.
inline std::string read_bytes(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline void write_bytes(const stdfs::path& p, std::string_view bytes) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// `frames` frames of a tone per channel (each channel its own pitch).
inline std::vector<float> tone(std::size_t frames, int channels) {
  std::vector<float> out;
  out.reserve(frames * static_cast<std::size_t>(channels));
  for (std::size_t i = 0; i < frames; ++i) {
    for (int c = 0; c < channels; ++c) {
      // i / 48'000 divides integers, so the pitch steps up once a second: channel 0 plays 440 Hz
      // in the first second and 477 Hz in the next. Audio taken from the wrong second therefore
      // differs.
      const double hz = 440.0 * (c + 1) + 37.0 * static_cast<double>(i / 48'000);
      out.push_back(static_cast<float>(
          0.3 * std::sin(2 * std::numbers::pi * hz * static_cast<double>(i) / 48'000)));
    }
  }
  return out;
}

struct OggSpec {
  int channels = 1;
  std::uint16_t pre_skip = 312;
  std::size_t packets_per_page = 50;
  bool end_of_stream = true;
  // The last page's granule in place of pre-skip + frames (a file that
  // claims a length it does not hold).
  std::optional<std::uint64_t> last_granule;
};

// Encodes `pcm` (interleaved) into `path`; the last page's granule is
// pre-skip + the frame count.
inline void make_ogg(const stdfs::path& path, const std::vector<float>& pcm, OggSpec spec = {}) {
  stdfs::create_directories(path.parent_path());
  kernel::fs::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  ASSERT_TRUE(fd);
  recorder::OggPageWriter pages(std::move(fd), recorder::kStreamSerial);
  std::vector<std::uint8_t> head = {'O', 'p', 'u', 's', 'H',
                                    'e', 'a', 'd', 1,   static_cast<std::uint8_t>(spec.channels)};
  // Numbers in the header are little-endian: a pre-skip of 312 (0x0138) is written as 0x38, 0x01.
  head.push_back(spec.pre_skip & 0xff);
  head.push_back(spec.pre_skip >> 8);
  // The input rate 48,000 in four bytes, a zero gain in two, and mapping family 0, which covers
  // mono and stereo.
  head.insert(head.end(), {0x80, 0xBB, 0, 0, 0, 0, 0});
  ASSERT_EQ(pages.write_packet(head, 0, recorder::PacketEnd::Page), 0);
  const std::vector<std::uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's',
                                          0,   0,   0,   0,   0,   0,   0,   0};
  ASSERT_EQ(pages.write_packet(tags, 0, recorder::PacketEnd::Page), 0);
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48'000, spec.channels, OPUS_APPLICATION_VOIP, &err);
  ASSERT_EQ(err, OPUS_OK);
  const std::size_t frames = pcm.size() / static_cast<std::size_t>(spec.channels);
  const std::size_t total = frames + spec.pre_skip;
  // Rounds up to whole packets: 48,000 frames plus a pre-skip of 312 make 48,312, hence 51 packets
  // with room for 48,960. An empty `pcm` still gives one packet as long as the pre-skip is not
  // zero.
  const std::size_t packets = (total + 959) / 960;
  std::vector<float> frame(960 * static_cast<std::size_t>(spec.channels));
  for (std::size_t k = 0; k < packets; ++k) {
    std::fill(frame.begin(), frame.end(), 0.0f);
    // The pre-skip is silence before the audio.
    for (std::size_t i = 0; i < 960; ++i) {
      const std::size_t at = k * 960 + i;
      if (at < spec.pre_skip || at >= total) continue;
      for (int c = 0; c < spec.channels; ++c) {
        frame[i * static_cast<std::size_t>(spec.channels) + static_cast<std::size_t>(c)] =
            pcm[(at - spec.pre_skip) * static_cast<std::size_t>(spec.channels) +
                static_cast<std::size_t>(c)];
      }
    }
    std::uint8_t packet[1500];
    const int n = opus_encode_float(enc, frame.data(), 960, packet, sizeof packet);
    ASSERT_GT(n, 0);
    const bool last = k + 1 == packets;
    // Earlier packets count to their own end. The last one counts to the real total, 48,312 in the
    // example above, so a decoder drops the 648 samples of padding.
    const std::uint64_t granule = last ? spec.last_granule.value_or(total) : (k + 1) * 960;
    recorder::PacketEnd end = recorder::PacketEnd::None;
    if (last) {
      end = spec.end_of_stream ? recorder::PacketEnd::Stream : recorder::PacketEnd::Page;
    } else if ((k + 1) % spec.packets_per_page == 0) {
      end = recorder::PacketEnd::Page;
    }
    ASSERT_EQ(pages.write_packet(std::span<const std::uint8_t>(packet, static_cast<std::size_t>(n)),
                                 static_cast<std::int64_t>(granule), end),
              0);
  }
  opus_encoder_destroy(enc);
}

// The samples libopusfile decodes (float, pre-skip dropped), each frame
// mixed as playback mixes it.
inline std::vector<std::int16_t> reference_decode(const stdfs::path& path) {
  int err = 0;
  OggOpusFile* of = op_open_file(path.c_str(), &err);
  EXPECT_NE(of, nullptr) << err;
  if (of == nullptr) return {};
  const int channels = op_channel_count(of, -1);
  // Room for 120 ms of stereo, the longest Opus packet; op_read_float returns the count per
  // channel, not the count of floats.
  std::vector<float> buf(5760 * 2);
  std::vector<std::int16_t> out;
  while (true) {
    const int n = op_read_float(of, buf.data(), static_cast<int>(buf.size()), nullptr);
    if (n <= 0) break;
    for (int i = 0; i < n; ++i) {
      double sum = 0;
      for (int c = 0; c < channels; ++c) sum += buf[static_cast<std::size_t>(i * channels + c)];
      // Halves round away from zero, and the clamp matters at full scale: 1.0 becomes 32768, one
      // more than int16 holds.
      const double v = std::round(sum / channels * 32768.0);
      out.push_back(static_cast<std::int16_t>(std::clamp(v, -32768.0, 32767.0)));
    }
  }
  op_free(of);
  return out;
}

}  // namespace nolvi::features::voice::test
