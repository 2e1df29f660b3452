// Writes a recording as the recorder makes one, for end-to-end tests that
// transcribe something longer than a test can record in real time: Ogg
// Opus, 48 kHz mono, SECONDS of voiced sound (a gliding tone with
// harmonics in syllable-long bursts) through the recorder's own writer.
//
//   nolvi-test-recording /tmp/vault/assets/voice.ogg 60

#include <fcntl.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <vector>

#include "client/features/voice/recorder/recorder.hpp"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fputs("usage: nolvi-test-recording PATH SECONDS\n", stderr);
    return 2;
  }
  const long seconds = std::strtol(argv[2], nullptr, 10);
  if (seconds <= 0) {
    std::fputs("SECONDS must be a positive number\n", stderr);
    return 2;
  }
  namespace recorder = nolvi::features::voice::recorder;
  nolvi::kernel::fs::UniqueFd fd(::open(argv[1], O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd) {
    std::perror(argv[1]);
    return 1;
  }
  auto writer = recorder::OggOpusWriter::create(std::move(fd), recorder::kSizeLimitBytes);
  if (!writer) {
    std::fprintf(stderr, "%s\n", writer.error().message().c_str());
    return 1;
  }
  constexpr int kRate = 48'000;
  std::vector<std::int16_t> second(kRate);
  for (long s = 0; s < seconds; ++s) {
    for (int i = 0; i < kRate; ++i) {
      const double t = static_cast<double>(s) + static_cast<double>(i) / kRate;
      const double pitch = 140 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t);
      const double envelope = std::max(0.0, std::sin(2 * std::numbers::pi * 3 * t));
      double v = 0;
      for (int h = 1; h <= 4; ++h) v += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
      second[static_cast<std::size_t>(i)] =
          static_cast<std::int16_t>(std::clamp(6000 * envelope * v, -32768.0, 32767.0));
    }
    auto taken = writer->take(second);
    if (!taken || *taken != second.size()) {
      std::fputs("the recording could not be written\n", stderr);
      return 1;
    }
  }
  const recorder::WriterOutcome outcome = std::move(*writer).finish();
  if (outcome.status == recorder::WriterStatus::Failed) {
    std::fputs("the recording could not be finished\n", stderr);
    return 1;
  }
  return 0;
}
