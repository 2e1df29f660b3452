// The transcription worker's first pass over a 100-minute recording: the
// whole file decoded a minute at a time into one buffer reserved for it,
// with the loudness of every 100 ms taken on the way. The baseline is
// libopusfile decoding the same file into a buffer of the same size. The
// recording is made as the playback benchmark makes its hour.

#include <fcntl.h>
#include <opus/opusfile.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <filesystem>
#include <functional>
#include <vector>

#include "bench/support/long_recording.hpp"
#include "client/features/voice/player/player.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace player = nolvi::features::voice::player;
namespace runner = nolvi::features::voice::transcribe::runner;

constexpr std::uint64_t kSeconds = 100 * 60;

const stdfs::path& recording() {
  static const stdfs::path file = [] {
    const stdfs::path dir =
        stdfs::temp_directory_path() / ("nolvi-transcription-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    const stdfs::path path = dir / "long.ogg";
    nolvi::bench_support::write_long_recording(path, kSeconds);
    return path;
  }();
  return file;
}

void BM_DecodeAndLoudness100Minutes(benchmark::State& state) {
  const std::function<bool()> cancel = [] { return false; };
  for (auto _ : state) {
    auto fd = player::open_recording_file(recording().parent_path(), "long.ogg", O_RDONLY);
    auto reader = player::open_decoder(std::move(*fd));
    auto decoded = runner::decode_recording(**reader, (*reader)->duration_ms(), cancel);
    benchmark::DoNotOptimize((*decoded)->quiet.size());
    state.counters["samples"] = static_cast<double>((*decoded)->samples.size());
  }
  state.counters["audio_s"] = static_cast<double>(kSeconds);
}

void BM_Decode100Minutes_Opusfile(benchmark::State& state) {
  for (auto _ : state) {
    int err = 0;
    OggOpusFile* of = op_open_file(recording().c_str(), &err);
    std::vector<std::int16_t> samples;
    samples.reserve(kSeconds * 48'000);
    std::vector<std::int16_t> buf(5760);
    while (true) {
      const int n = op_read(of, buf.data(), static_cast<int>(buf.size()), nullptr);
      if (n <= 0) break;
      samples.insert(samples.end(), buf.begin(), buf.begin() + n);
    }
    op_free(of);
    benchmark::DoNotOptimize(samples.data());
  }
}

BENCHMARK(BM_DecodeAndLoudness100Minutes)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Decode100Minutes_Opusfile)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
