/*
 * Encodes fifty frames of 20 ms once, then writes those same packets for each second asked for, so
 * a long file costs page writing and no further encoding. The two header packets go first, each on
 * a page of its own, and only the granule position changes from one repeated second to the next.
 */
#pragma once

// A long recording made in moments for the voice benchmarks: one encoded
// second of speech-like sound (a gliding voice and a high partial, 32
// kbit/s constant, as the recorder writes) repeated `seconds` times, one
// Ogg page a second, with the recorder's headers.
//
//   bench_support::write_long_recording(dir / "hour.ogg", 3'600);

#include <fcntl.h>
#include <opus/opus.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <numbers>
#include <vector>

#include "client/features/voice/recorder/recorder.hpp"

namespace nolvi::bench_support {

inline void write_long_recording(const std::filesystem::path& path, std::uint64_t seconds) {
  namespace recorder = features::voice::recorder;
  int err = 0;
  OpusEncoder* enc = opus_encoder_create(48'000, 1, OPUS_APPLICATION_VOIP, &err);
  // With a constant rate each packet takes the same room: 32,000 bits over 50 packets is 640 bits,
  // or 80 bytes.
  opus_encoder_ctl(enc, OPUS_SET_VBR(0));
  opus_encoder_ctl(enc, OPUS_SET_BITRATE(32'000));
  std::vector<std::vector<std::uint8_t>> second;
  std::vector<float> frame(960);
  for (int k = 0; k < 50; ++k) {
    for (std::size_t i = 0; i < frame.size(); ++i) {
      // Time runs on across frames, so the wave does not restart at each one: frame 1 begins at
      // sample 960, which is 0.02 s.
      const double t = static_cast<double>(k * 960 + static_cast<int>(i)) / 48'000;
      frame[i] = static_cast<float>(0.2 * std::sin(2 * std::numbers::pi * (180 + 40 * t) * t) +
                                    0.1 * std::sin(2 * std::numbers::pi * 1200 * t));
    }
    std::uint8_t packet[1500];
    const int n = opus_encode_float(enc, frame.data(), 960, packet, sizeof packet);
    second.emplace_back(packet, packet + n);
  }
  opus_encoder_destroy(enc);
  recorder::OggPageWriter pages(
      kernel::fs::UniqueFd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)),
      recorder::kStreamSerial);
  std::vector<std::uint8_t> head = {'O',  'p',  'u',  's',  'H', 'e', 'a', 'd', 1, 1,
                                    0x38, 0x01, 0x80, 0xBB, 0,   0,   0,   0,   0};
  // Ogg Opus wants this header first and alone on its page, with the tags after it and before any
  // sound; both have granule position 0.
  pages.write_packet(head, 0, recorder::PacketEnd::Page);
  const std::vector<std::uint8_t> tags = {'O', 'p', 'u', 's', 'T', 'a', 'g', 's',
                                          0,   0,   0,   0,   0,   0,   0,   0};
  pages.write_packet(tags, 0, recorder::PacketEnd::Page);
  std::uint64_t granule = 0;
  for (std::uint64_t s = 0; s < seconds; ++s) {
    for (std::size_t k = 0; k < second.size(); ++k) {
      // Counts the samples up to the end of this packet, at 48 kHz: 48,000 after the first second
      // and 172,800,000 after an hour. Players take the time from it.
      granule += 960;
      const bool last = k + 1 == second.size();
      // For two seconds, packet 49 of the first closes a page and packet 49 of the second ends the
      // stream; the others leave the page open.
      pages.write_packet(second[k], static_cast<std::int64_t>(granule),
                         !last              ? recorder::PacketEnd::None
                         : s + 1 == seconds ? recorder::PacketEnd::Stream
                                            : recorder::PacketEnd::Page);
    }
  }
}

}  // namespace nolvi::bench_support
