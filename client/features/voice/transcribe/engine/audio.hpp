#pragma once

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "client/features/voice/transcribe/transcribe.hpp"

// The preparation of recorded audio for the speech engine.
//
//   auto samples = audio::to_engine_samples(pcm48k);         // 16 kHz floats
//   for (auto chunk : audio::cut_chunks(samples)) ...         // at most 300 s each
namespace nolvi::features::voice::transcribe::engine {

namespace audio {

inline constexpr std::size_t kFactor = 3;
inline constexpr float kFullScale = 32768.0F;
inline constexpr std::size_t kMinRun = 17'600;
inline constexpr std::size_t kSingleChunk = 4'800'000;
inline constexpr std::size_t kSearchStart = 4'320'000;
inline constexpr std::size_t kLastFrameStart = 4'798'400;
inline constexpr std::size_t kFrame = 1'600;
inline constexpr std::size_t kCutOffset = 800;

// [start, end) in engine samples (16 kHz).
struct Chunk {
  std::size_t start = 0;
  std::size_t end = 0;
  std::size_t size() const { return end - start; }
  friend bool operator==(const Chunk&, const Chunk&) = default;
};

// 48 kHz 16-bit mono to 16 kHz floats: the mean of each group of three.
std::vector<float> to_engine_samples(std::span<const std::int16_t> input);
// Extends a list shorter than 1.1 s with silence to exactly 1.1 s.
void pad(std::vector<float>& samples);
// Chunks of at most 300 s covering the recording, each cut at the quietest
// 100 ms of its last 30 s.
std::vector<Chunk> cut_chunks(std::span<const float> samples);
// The overall percentage with `done` chunks finished and the running one at
// `percent`.
std::uint32_t overall_progress(std::span<const Chunk> chunks, std::size_t done,
                               std::int32_t percent);
// A segment whisper.cpp reports while it decodes `chunk`: its times (in
// centiseconds of the chunk, negative read as 0) become milliseconds of the
// whole recording, its text is trimmed.
TranscriptSegment preview_segment(const Chunk& chunk, std::string_view text, std::int64_t t0,
                                  std::int64_t t1);

}  // namespace audio

}  // namespace nolvi::features::voice::transcribe::engine
