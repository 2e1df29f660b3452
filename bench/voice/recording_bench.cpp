// Encoding ten minutes of recording: the recorder's Ogg Opus writer (one
// page written and synced a second) against opusenc at the same constant
// 32 kbit/s (`bash scripts/bootstrap bench` installs it), both over the same
// 48 kHz mono samples. Both write into a temporary folder.

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "client/features/voice/recorder/recorder.hpp"

// The program has to declare this itself; it is handed to posix_spawnp so that opusenc runs with
// this process's environment.
extern char** environ;

namespace {

namespace stdfs = std::filesystem;
namespace recorder = nolvi::features::voice::recorder;

// 600 seconds at 48,000 samples each is 28,800,000 samples, or 57.6 MB as 16-bit values.
constexpr std::size_t kSamples = 10 * 60 * 48'000;
constexpr std::size_t kChunk = 480;  // what capture delivers every 10 ms

// Speech-like input: two drifting tones with noise, in 16-bit units.
const std::vector<std::int16_t>& samples() {
  // Built on the first call and kept, so later calls cost nothing. The fixed seed of 7 gives the
  // same noise on every run.
  static const std::vector<std::int16_t> out = [] {
    std::vector<std::int16_t> v(kSamples);
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0, 300);
    for (std::size_t i = 0; i < v.size(); ++i) {
      const double t = static_cast<double>(i) / 48'000;
      const double s = 4000 * std::sin(2 * std::numbers::pi * (180 + 40 * std::sin(t)) * t) +
                       2000 * std::sin(2 * std::numbers::pi * 1200 * t) + noise(rng);
      // The tones peak at 6000 together, so the clamp rarely acts, but converting a double outside
      // the 16-bit range would be undefined.
      v[i] = static_cast<std::int16_t>(std::clamp(s, -32768.0, 32767.0));
    }
    return v;
  }();
  return out;
}

stdfs::path work_dir() {
  static const stdfs::path dir = [] {
    // The process id keeps two runs at the same time out of each other's files.
    stdfs::path d =
        stdfs::temp_directory_path() / ("nolvi-voice-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(d);
    return d;
  }();
  return dir;
}

void BM_RecorderWriter(benchmark::State& state) {
  // Fetched before the loop so that generating the samples is not timed.
  const auto& input = samples();
  const stdfs::path file = work_dir() / ".nolvi-voice-bench.ogg";
  for (auto _ : state) {
    // O_EXCL makes the open below fail on an existing file, so the one from the previous iteration
    // has to go first.
    stdfs::remove(file);
    nolvi::kernel::fs::UniqueFd fd(
        ::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
    auto writer = recorder::OggOpusWriter::create(std::move(fd), recorder::kSizeLimitBytes);
    if (!writer) {
      state.SkipWithError(writer.error().message().c_str());
      return;
    }
    for (std::size_t at = 0; at < input.size(); at += kChunk) {
      auto taken = writer->take(std::span(input).subspan(at, std::min(kChunk, input.size() - at)));
      if (!taken) {
        state.SkipWithError(taken.error().message().c_str());
        return;
      }
    }
    // Finishing consumes the writer and stays inside the loop, so its cost counts as part of the
    // encoding.
    auto outcome = std::move(*writer).finish();
    benchmark::DoNotOptimize(outcome.samples);
  }
  // Removal happens only at the start of an iteration, so the last iteration's file is still there
  // to measure.
  state.counters["bytes"] = static_cast<double>(stdfs::file_size(file));
  state.counters["audio_s"] = static_cast<double>(kSamples) / 48'000;
}
BENCHMARK(BM_RecorderWriter)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_OpusencHardCbr(benchmark::State& state) {
  const stdfs::path raw = work_dir() / "input.raw";
  const stdfs::path out = work_dir() / "opusenc.opus";
  if (!stdfs::exists(raw)) {
    const auto& input = samples();
    // The temporary stream closes at the end of this statement, so the whole file is written
    // before opusenc opens it.
    std::ofstream(raw, std::ios::binary)
        .write(reinterpret_cast<const char*>(input.data()),
               static_cast<std::streamsize>(input.size() * 2));
  }
  std::vector<std::string> args = {"opusenc",    "--quiet", "--hard-cbr", "--bitrate",
                                   "32",         "--raw",   "--raw-rate", "48000",
                                   "--raw-chan", "1",       raw.string(), out.string()};
  // These pointers lead into the strings of `args`, which must stay unchanged while the loop runs.
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto _ : state) {
    pid_t pid = 0;
    if (::posix_spawnp(&pid, "opusenc", nullptr, nullptr, argv.data(), environ) != 0) {
      state.SkipWithError("opusenc is not installed (bash scripts/bootstrap bench)");
      return;
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    // An end by signal counts as a failure too, since an exit status exists only after a normal
    // exit.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("opusenc failed");
      return;
    }
  }
  state.counters["bytes"] = static_cast<double>(stdfs::file_size(out));
  state.counters["audio_s"] = static_cast<double>(kSamples) / 48'000;
}
// Wall time is needed here because the encoding runs in a child process, whose CPU time is not
// this thread's.
BENCHMARK(BM_OpusencHardCbr)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
