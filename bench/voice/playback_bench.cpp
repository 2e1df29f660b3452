// Playback of a sixty-minute recording: streaming it whole in windows of
// one second, and 100 windows of one second at random places (each a
// seek). The same work through libopusfile (op_pcm_seek and
// op_read_float) is the baseline. The recording is one encoded second of
// speech-like sound repeated in 3,600 pages, so it is made in moments.

#include <fcntl.h>
#include <opus/opus.h>
#include <opus/opusfile.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <filesystem>
#include <numbers>
#include <random>
#include <vector>

#include "bench/support/long_recording.hpp"
#include "client/features/voice/player/player.hpp"
#include "client/features/voice/recorder/recorder.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace player = nolvi::features::voice::player;
namespace recorder = nolvi::features::voice::recorder;

constexpr std::uint64_t kSeconds = 60 * 60;
constexpr int kSeeks = 100;

// The recording is written on the first call and the static keeps its path, so every later call in
// the process returns the same file. The process id in the folder name keeps two runs at once from
// writing over each other.
const stdfs::path& recording() {
  static const stdfs::path file = [] {
    const stdfs::path dir =
        stdfs::temp_directory_path() / ("nolvi-playback-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(dir);
    const stdfs::path path = dir / "hour.ogg";
    nolvi::bench_support::write_long_recording(path, kSeconds);
    return path;
  }();
  return file;
}

player::OggOpusReader open_reader() {
  auto fd = player::open_recording_file(recording().parent_path(), "hour.ogg", O_RDONLY);
  auto reader = player::open_decoder(std::move(*fd));
  return std::move(**reader);
}

std::vector<std::uint64_t> seek_targets() {
  // The fixed seed gives both seek benchmarks the same 100 targets in the same order, so their
  // times compare.
  std::mt19937_64 rng(11);
  // Milliseconds, both ends included. The last possible start is 3,599 * 1000 = 3,599,000, which
  // leaves a whole one-second window before the hour ends at 3,600,000.
  std::uniform_int_distribution<std::uint64_t> at(0, (kSeconds - 1) * 1000);
  std::vector<std::uint64_t> out;
  for (int i = 0; i < kSeeks; ++i) out.push_back(at(rng));
  return out;
}

void BM_StreamHourInSecondWindows(benchmark::State& state) {
  for (auto _ : state) {
    // Opened anew for each iteration, as the reader's position moves on through the windows; the
    // opening is therefore part of the time, as it is in the opusfile baseline.
    player::OggOpusReader reader = open_reader();
    std::uint64_t samples = 0;
    for (std::uint64_t s = 0; s < kSeconds; ++s) {
      samples += player::decode_ogg_opus(reader, s * 1000, 1000)->size();
    }
    benchmark::DoNotOptimize(samples);
  }
}

void BM_StreamHour_Opusfile(benchmark::State& state) {
  // At 48 kHz, 5760 values are 120 ms of one channel, the longest an Opus packet can last.
  std::vector<float> buf(5760);
  for (auto _ : state) {
    int err = 0;
    OggOpusFile* of = op_open_file(recording().c_str(), &err);
    std::uint64_t samples = 0;
    while (true) {
      const int n = op_read_float(of, buf.data(), static_cast<int>(buf.size()), nullptr);
      // Zero is the end of the stream and a negative value an error; either ends the pass.
      if (n <= 0) break;
      samples += static_cast<std::uint64_t>(n);
    }
    op_free(of);
    benchmark::DoNotOptimize(samples);
  }
}

void BM_HundredRandomSeeks(benchmark::State& state) {
  const std::vector<std::uint64_t> targets = seek_targets();
  // Opened once, outside the timed loop, so an iteration measures the hundred seeks and their
  // decoding.
  player::OggOpusReader reader = open_reader();
  for (auto _ : state) {
    for (std::uint64_t t : targets) {
      benchmark::DoNotOptimize(player::decode_ogg_opus(reader, t, 1000)->size());
    }
  }
}

void BM_HundredRandomSeeks_Opusfile(benchmark::State& state) {
  const std::vector<std::uint64_t> targets = seek_targets();
  int err = 0;
  OggOpusFile* of = op_open_file(recording().c_str(), &err);
  std::vector<float> buf(48'000);
  for (auto _ : state) {
    for (std::uint64_t t : targets) {
      // opusfile counts positions in samples at 48 kHz, 48 to the millisecond: a target of 1,500
      // ms becomes sample 72,000.
      op_pcm_seek(of, static_cast<ogg_int64_t>(t * 48));
      int got = 0;
      // One read may return less than was asked for, so reads are joined until the second is full.
      // op_read_float counts samples per channel, so using got as the offset into buf relies on a
      // single channel.
      while (got < 48'000) {
        const int n = op_read_float(of, buf.data() + got, 48'000 - got, nullptr);
        if (n <= 0) break;
        got += n;
      }
      benchmark::DoNotOptimize(got);
    }
  }
  op_free(of);
}

BENCHMARK(BM_StreamHourInSecondWindows)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamHour_Opusfile)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HundredRandomSeeks)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HundredRandomSeeks_Opusfile)->Unit(benchmark::kMillisecond);

}  // namespace
