// The speech engine's real-time factor (wall time per second of audio)
// beside `whisper-cli` built from the same whisper.cpp sources. Both run on
// the generated tiny model (the test suite's: real vocabulary, one small
// layer) and the same sixty seconds of speech-like sound, given to each as
// it would arrive: 48 kHz 16-bit mono, to the engine as samples and to
// whisper-cli as a WAV file it reads and resamples itself. Nothing is
// fetched: the model is written at start.
//
// Each round is a whole job on either side, one after the other (which
// goes first alternates): a fresh engine loads the model and transcribes;
// whisper-cli starts, loads, transcribes and exits. Both decode the same
// way: greedy, best of 5, timestamps on, no flash attention, CPU, the same
// thread count. "BesideWhisperCli/N" runs both on N threads (1, 2, 4, 8
// and one a physical core); "DefaultsBesideWhisperCli" runs each with its
// own default (the engine's setting unset; whisper-cli without -t), the
// figure to take on a machine loaded by other work. "rtf" (wall time per
// second of audio) is the engine's, "cli_rtf" whisper-cli's, and "ratio"
// the first over the second; "cpu_ratio" compares the processor time each
// job took (the engine's process against whisper-cli's), steadier than
// the clock when other work competes for the processors.

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <optional>
#include <random>
#include <string>
#include <vector>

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
    return made;
  }();
  return f;
}

struct Quiet final : engine::TranscribeObserver {
  void progress(std::uint32_t, std::uint32_t) override {}
  bool is_cancelled() override { return false; }
  void segments(std::vector<nolvi::features::voice::transcribe::TranscriptSegment>) override {}
};

// Wall and processor seconds of one job.
struct Took {
  double wall = 0;
  double cpu = 0;
};

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

double own_cpu() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// One job of the engine on `threads`, or none when it failed.
std::optional<Took> engine_job(std::uint32_t threads) {
  const Fixture& f = fixture();
  const auto start = std::chrono::steady_clock::now();
  const double cpu = own_cpu();
  engine::WhisperEngine whisper(f.registry, threads);
  Quiet observer;
  auto result =
      whisper.transcribe({.samples = f.samples, .language = "en", .model = "tiny"}, observer);
  if (!result) return std::nullopt;
  return Took{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              own_cpu() - cpu};
}

// Runs the command with its output thrown away; its times, or none unless
// it exited with status 0.
std::optional<Took> timed_run(std::vector<std::string> args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return std::nullopt;
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return std::nullopt;
  return Took{std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(),
              seconds(usage.ru_utime) + seconds(usage.ru_stime)};
}

// One run of whisper-cli on `threads` (none: its own default).
std::optional<Took> cli_job(std::optional<std::uint32_t> threads) {
  const Fixture& f = fixture();
  std::vector<std::string> args = {NOLVI_WHISPER_CLI,
                                   "-m",
                                   (f.dir / "ggml-tiny.bin").string(),
                                   "-f",
                                   (f.dir / "audio.wav").string(),
                                   "-l",
                                   "en",
                                   "-bs",
                                   "1",
                                   "-bo",
                                   "5",
                                   "-nfa",
                                   "-ng",
                                   "-np"};
  if (threads) {
    args.push_back("-t");
    args.push_back(std::to_string(*threads));
  }
  return timed_run(std::move(args));
}

void time_both(benchmark::State& state, std::uint32_t engine_threads,
               std::optional<std::uint32_t> cli_threads) {
  Took ours, theirs;
  bool engine_first = true;
  for (auto _ : state) {
    std::optional<Took> a, b;
    if (engine_first) {
      a = engine_job(engine_threads);
      b = cli_job(cli_threads);
    } else {
      b = cli_job(cli_threads);
      a = engine_job(engine_threads);
    }
    engine_first = !engine_first;
    if (!a || !b) {
      state.SkipWithError(!a ? "the engine's transcription failed" : "whisper-cli failed");
      return;
    }
    ours.wall += a->wall;
    ours.cpu += a->cpu;
    theirs.wall += b->wall;
    theirs.cpu += b->cpu;
  }
  const double audio = static_cast<double>(state.iterations()) * kSeconds;
  state.counters["rtf"] = ours.wall / audio;
  state.counters["cli_rtf"] = theirs.wall / audio;
  state.counters["ratio"] = ours.wall / theirs.wall;
  state.counters["cpu_ratio"] = ours.cpu / theirs.cpu;
  state.counters["threads"] = engine_threads;
}

void BM_BesideWhisperCli(benchmark::State& state) {
  const auto threads = static_cast<std::uint32_t>(state.range(0));
  time_both(state, threads, threads);
}
BENCHMARK(BM_BesideWhisperCli)
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (std::int64_t t : {1, 2, 4, 8}) b->Arg(t);
      const std::int64_t cores = engine::physical_core_threads();
      if (cores != 1 && cores != 2 && cores != 4 && cores != 8) b->Arg(cores);
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(6);

void BM_DefaultsBesideWhisperCli(benchmark::State& state) {
  time_both(state, engine::speech_threads(nolvi::features::voice::VoiceSection{}), std::nullopt);
}
BENCHMARK(BM_DefaultsBesideWhisperCli)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(6);

}  // namespace
