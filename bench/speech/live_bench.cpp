// The live session's delay from the end of an utterance to its draft: the
// time from the window that closes an utterance (the seventh silent one)
// being fed until the decoder has published what it heard and the busy
// flag falls. The session runs the generated tiny model (the test suite's;
// nothing is fetched), hears by loudness, and is fed one utterance at a
// time: a second of speech-like sound, then 700 ms of silence. The "p50_ms"
// and "p99_ms" counters are the figures; threads as NOLVI_BENCH_THREADS,
// else 2.

#include <unistd.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <numbers>
#include <string>
#include <vector>

#include "client/features/voice/transcribe/engine/engine.hpp"
#include "client/kernel/net/download.hpp"
#include "tests/client/features/voice/transcribe/engine/tiny_model.hpp"

namespace {

namespace stdfs = std::filesystem;
namespace engine = nolvi::features::voice::transcribe::engine;
namespace transcribe = nolvi::features::voice::transcribe;
namespace download = nolvi::kernel::net::download;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kRate = 48'000;
constexpr std::size_t kWindow = 4'800;

// Tells when the busy flag falls.
struct BusySink final : transcribe::live::DraftSink {
  std::mutex lock;
  std::condition_variable wake;
  std::size_t idle = 0;
  Clock::time_point last_idle;
  void heard_segments(std::vector<transcribe::TranscriptSegment>) override {}
  void volatile_text(std::string) override {}
  void live_failed(nolvi::VoiceReasonSpec) override {}
  void busy(bool flag) override {
    if (flag) return;
    std::lock_guard hold(lock);
    ++idle;
    last_idle = Clock::now();
    wake.notify_all();
  }
};

std::vector<std::int16_t> utterance_sound() {
  std::vector<std::int16_t> out(kRate);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const double t = static_cast<double>(i) / kRate;
    const double syllable = 0.5 + 0.5 * std::sin(2 * std::numbers::pi * 4 * t);
    const double pitch = 140 + 40 * std::sin(2 * std::numbers::pi * 0.7 * t);
    out[i] = static_cast<std::int16_t>(9000 * syllable *
                                       (std::sin(2 * std::numbers::pi * pitch * t) +
                                        0.5 * std::sin(2 * std::numbers::pi * 2 * pitch * t)) /
                                       1.5);
  }
  return out;
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[at];
}

void BM_LiveUtteranceToDraft(benchmark::State& state) {
  const stdfs::path dir =
      stdfs::temp_directory_path() / ("nolvi-live-bench-" + std::to_string(::getpid()));
  stdfs::create_directories(dir);
  nolvi::test_support::write_tiny_model(dir / "tiny.bin");
  const std::string digest = *download::sha256_file(dir / "tiny.bin");
  std::vector<engine::models::ModelSpec> catalogue = {{"tiny", "tiny.bin", digest,
                                                       "http://127.0.0.1:9/",
                                                       stdfs::file_size(dir / "tiny.bin"), false}};
  auto registry = engine::models::ModelRegistry::create(dir, catalogue,
                                                        {download::http_agent(0, std::nullopt)});
  std::uint32_t threads = 2;
  if (const char* t = std::getenv("NOLVI_BENCH_THREADS")) threads = std::stoul(t);
  engine::WhisperEngine speech(registry, threads);
  auto sink = std::make_shared<BusySink>();
  auto session = speech.open("en", "tiny", {}, sink);
  if (!session) {
    state.SkipWithError(session.error().display().c_str());
    return;
  }
  const std::vector<std::int16_t> sound = utterance_sound();
  const std::vector<std::int16_t> silence(kWindow, 0);
  std::vector<double> delays;
  for (auto _ : state) {
    (*session)->feed(sound);
    for (int i = 0; i < 6; ++i) (*session)->feed(silence);
    std::unique_lock hold(sink->lock);
    const std::size_t before = sink->idle;
    hold.unlock();
    const Clock::time_point cut = Clock::now();
    (*session)->feed(silence);  // the seventh silent window closes it
    hold.lock();
    sink->wake.wait(hold, [&] { return sink->idle > before; });
    delays.push_back(std::chrono::duration<double, std::milli>(sink->last_idle - cut).count());
  }
  (void)(*session)->finish();
  state.counters["p50_ms"] = percentile(delays, 0.50);
  state.counters["p99_ms"] = percentile(delays, 0.99);
  stdfs::remove_all(dir);
}
BENCHMARK(BM_LiveUtteranceToDraft)->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
