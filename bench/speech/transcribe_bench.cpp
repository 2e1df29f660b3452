// The speech engine's real-time factor (wall time per second of audio)
// beside `whisper-cli` built from the same whisper.cpp sources. Both run on
// the generated tiny model (the test suite's: real vocabulary, one small
// layer) and the same sixty seconds of speech-like sound, given to each as
// it would arrive: 48 kHz 16-bit mono, to the engine as samples and to
// whisper-cli as a WAV file it reads and resamples itself. Nothing is
// fetched: the model is written at start.
//
// Each iteration is a whole job on either side: a fresh engine loads the
// model and transcribes; whisper-cli starts, loads, transcribes and exits.
// Both decode the same way: greedy, best of 5, no flash attention, CPU,
// and the same thread count: NOLVI_BENCH_THREADS, else 2. (The engine
// itself takes one thread a physical core; on a shared machine ggml's
// spinning threads then wait on each other, which times the machine's load
// rather than either program.) The "rtf" counter is the figure to compare.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "bench/support/quiet_run.hpp"
#include "client/features/voice/transcribe/engine/engine.hpp"
#include "client/kernel/net/download.hpp"
#include "tests/client/features/voice/transcribe/engine/tiny_model.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace engine = nolvi::features::voice::transcribe::engine;
namespace download = nolvi::kernel::net::download;

constexpr int kSeconds = 60;
constexpr int kRate = 48'000;

struct Fixture {
  stdfs::path dir;
  std::vector<std::int16_t> samples;
  std::shared_ptr<engine::models::ModelRegistry> registry;
  std::uint32_t threads = 1;
};

// Voiced sound: a gliding tone with harmonics in syllable-long bursts,
// over a little noise.
std::vector<std::int16_t> speech_like() {
  std::vector<std::int16_t> out(static_cast<std::size_t>(kSeconds) * kRate);
  std::mt19937 random(7);
  std::normal_distribution<double> noise(0.0, 300.0);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double pitch = 140 + 30 * std::sin(2 * std::numbers::pi * 0.7 * t);
    const double envelope = std::max(0.0, std::sin(2 * std::numbers::pi * 3 * t));
    double v = 0;
    for (int h = 1; h <= 4; ++h) v += std::sin(2 * std::numbers::pi * pitch * h * t) / h;
    out[i] = static_cast<std::int16_t>(
        std::clamp(6000 * envelope * v + noise(random), -32768.0, 32767.0));
  }
  return out;
}

void write_wav(const stdfs::path& path, const std::vector<std::int16_t>& samples) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
  const auto data = static_cast<std::uint32_t>(samples.size() * 2);
  out.write("RIFF", 4);
  u32(36 + data);
  out.write("WAVEfmt ", 8);
  u32(16);
  u16(1);  // PCM
  u16(1);  // mono
  u32(kRate);
  u32(kRate * 2);
  u16(2);
  u16(16);
  out.write("data", 4);
  u32(data);
  out.write(reinterpret_cast<const char*>(samples.data()), static_cast<std::streamsize>(data));
}

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture made;
    made.dir = stdfs::temp_directory_path() / ("nolvi-speech-bench-" + std::to_string(::getpid()));
    stdfs::create_directories(made.dir);
    nolvi::test_support::write_tiny_model(made.dir / "ggml-tiny.bin");
    made.samples = speech_like();
    write_wav(made.dir / "audio.wav", made.samples);
    const auto digest = *download::sha256_file(made.dir / "ggml-tiny.bin");
    made.registry = engine::models::ModelRegistry::create(
        made.dir,
        {{"tiny", "ggml-tiny.bin", digest, "http://127.0.0.1:9/",
          stdfs::file_size(made.dir / "ggml-tiny.bin"), false}},
        {download::http_agent(0, std::nullopt)});
    const char* threads = std::getenv("NOLVI_BENCH_THREADS");
    made.threads = threads != nullptr ? static_cast<std::uint32_t>(std::atoi(threads)) : 2;
    if (made.threads == 0) made.threads = 1;
    return made;
  }();
  return f;
}

struct Quiet final : engine::TranscribeObserver {
  void progress(std::uint32_t, std::uint32_t) override {}
  bool is_cancelled() override { return false; }
  void segments(std::vector<nolvi::features::voice::transcribe::TranscriptSegment>) override {}
};

template <typename Job>
void time_jobs(benchmark::State& state, Job job) {
  double seconds = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    if (!job()) {
      state.SkipWithError("the transcription failed");
      return;
    }
    seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }
  state.counters["rtf"] = seconds / (static_cast<double>(state.iterations()) * kSeconds);
  state.counters["threads"] = fixture().threads;
}

void BM_EngineTranscribe(benchmark::State& state) {
  const Fixture& f = fixture();
  time_jobs(state, [&] {
    engine::WhisperEngine whisper(f.registry, f.threads);
    Quiet observer;
    auto result =
        whisper.transcribe({.samples = f.samples, .language = "en", .model = "tiny"}, observer);
    return result.has_value();
  });
}
BENCHMARK(BM_EngineTranscribe)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

void BM_WhisperCli(benchmark::State& state) {
  const Fixture& f = fixture();
  time_jobs(state, [&] {
    return bench_support::quiet_run(
        {NOLVI_WHISPER_CLI, "-m", (f.dir / "ggml-tiny.bin").string(), "-f",
         (f.dir / "audio.wav").string(), "-l", "en", "-t", std::to_string(f.threads), "-bs", "1",
         "-bo", "5", "-nfa", "-ng", "-np", "-nt"},
        0);
  });
}
BENCHMARK(BM_WhisperCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace
