/*
 * Turns recorded samples into engine input and chunk progress into a figure for the whole
 * recording. The converted samples can be padded to a minimum length or cut into adjoining chunks,
 * and overall_progress weighs those same chunks by length. No state is kept between calls.
 */
#include <algorithm>
#include <limits>

#include "client/features/voice/transcribe/engine/engine.hpp"

namespace nolvi::features::voice::transcribe::engine::audio {

std::vector<float> to_engine_samples(std::span<const std::int16_t> input) {
  std::vector<float> out;
  // Rounded up for a short last group: 7 input samples give 3 results, the last from one sample.
  out.reserve((input.size() + kFactor - 1) / kFactor);
  for (std::size_t i = 0; i < input.size(); i += kFactor) {
    const std::size_t count = std::min(kFactor, input.size() - i);
    float sum = 0.0F;
    for (std::size_t j = 0; j < count; ++j) sum += static_cast<float>(input[i + j]);
    out.push_back(sum / (static_cast<float>(count) * kFullScale));
  }
  return out;
}

void pad(std::vector<float>& samples) {
  if (samples.size() < kMinRun) samples.resize(kMinRun, 0.0F);
}

std::vector<Chunk> cut_chunks(std::span<const float> samples) {
  const std::size_t g = samples.size();
  if (g == 0) return {};
  std::vector<Chunk> chunks;
  std::size_t p = 0;
  // More than a full chunk is left here, so even the last frame searched, ending at p + 4,800,000,
  // lies inside the samples.
  while (g - p > kSingleChunk) {
    std::size_t best = p + kSearchStart;
    double best_energy = std::numeric_limits<double>::infinity();
    for (std::size_t frame = p + kSearchStart; frame <= p + kLastFrameStart; frame += kFrame) {
      double energy = 0.0;
      for (std::size_t k = frame; k < frame + kFrame; ++k)
        energy += static_cast<double>(samples[k]) * static_cast<double>(samples[k]);
      // Strictly less: among equal energies the earliest frame wins.
      if (energy < best_energy) {
        best_energy = energy;
        best = frame;
      }
    }
    // The cut falls in the middle of the quietest frame, 800 samples past its start.
    const std::size_t cut = best + kCutOffset;
    chunks.push_back({p, cut});
    p = cut;
  }
  chunks.push_back({p, g});
  return chunks;
}

std::uint32_t overall_progress(std::span<const Chunk> chunks, std::size_t done,
                               std::int32_t percent) {
  std::uint64_t total = 0;
  for (const auto& chunk : chunks) total += chunk.size();
  if (total == 0) return 0;
  std::uint64_t finished = 0;
  for (std::size_t i = 0; i < std::min(done, chunks.size()); ++i) finished += chunks[i].size();
  if (done < chunks.size()) {
    const auto p = static_cast<std::uint64_t>(std::clamp(percent, 0, 100));
    // With chunks of 300 and 100 samples, none done and 50 percent, 150 of 400 gives 37.
    finished += p * chunks[done].size() / 100;
  }
  const std::uint64_t result = finished * 100 / total;
  if (result > std::numeric_limits<std::uint32_t>::max()) return 100;
  return static_cast<std::uint32_t>(result);
}

}  // namespace nolvi::features::voice::transcribe::engine::audio
