// `voice_transcript_state` for a long transcript offered under a large
// note: a sidecar of 20,000 cues (a paragraph every ten, each text long
// enough to be searched for inside blocks) and a note of 5,000 blocks whose
// embed item holds 4,999 children that are not the transcript, so every
// presence test runs to its end and the answer is "ready". The baseline is
// the two reads the state can't do without: the sidecar read and parsed,
// and the note read and parsed. Both report the median and 99th percentile
// of single calls.

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "bench/client/page_vault.hpp"
#include "bench/client/percentiles.hpp"
#include "client/features/files/read.hpp"
#include "client/features/voice/transcribe/engine/engine.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "markdown/parse.hpp"

namespace {

namespace transcribe = nolvi::features::voice::transcribe;
namespace engine = transcribe::engine;
namespace files = nolvi::features::files;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kCues = 20'000;
constexpr std::size_t kBlocks = 5'000;
constexpr std::string_view kRecording = "assets/voice-20250301-081500.ogg";

// An engine that is never asked anything here: a recording with a sidecar
// is not probed.
struct IdleEngine final : engine::SpeechEngine {
  std::string_view name() const override { return "idle"; }
  bool needs_no_model() const override { return true; }
  std::optional<std::string> normalize_language(std::string_view) const override { return "en"; }
  std::vector<std::string> languages() const override { return {"en"}; }
  engine::SpeechReadiness readiness(std::string_view, std::string_view) override { return {}; }
  void prepare_model(std::string_view) override {}
  bool download_model(std::string_view) override { return false; }
  std::optional<engine::models::ModelState> detector_state() override { return std::nullopt; }
  bool download_detector() override { return false; }
  std::vector<engine::ModelListing> models() override { return {}; }
  std::optional<std::string> model_digest(std::string_view) const override { return std::nullopt; }
  void set_model_listeners(engine::models::Listeners) override {}
  bool exceeds_window(std::size_t) const override { return false; }
  std::optional<transcribe::live::LiveStreams> live_streams() const override {
    return std::nullopt;
  }
  engine::TranscribeResult transcribe(engine::TranscribeRequest,
                                      engine::TranscribeObserver&) override {
    return std::vector<transcribe::TranscriptSegment>{};
  }
  void ensure_detector() override {}
  bool accepts_vocabulary() const override { return false; }
};

struct Fixture {
  nolvi::bench::PageVault vault{"transcript-state"};

  Fixture() {
    vault.app.states().manage(
        std::make_shared<transcribe::runner::Transcriber>(std::make_shared<IdleEngine>()));
    std::vector<transcribe::TranscriptSegment> segments;
    segments.reserve(kCues);
    for (std::size_t i = 0; i < kCues; ++i) {
      segments.push_back({"spoken " + std::to_string(100'000 + i), std::nullopt, std::nullopt,
                          i * 1'000, i * 1'000 + 900, i % 10 == 0});
    }
    transcribe::TranscriptHeader header;
    header.engine = "whisper.cpp";
    const std::string sidecar = transcribe::sidecar_text(header, segments);
    std::string note = "- ![[" + std::string(kRecording) + "]]\n";
    for (std::size_t i = 1; i < kBlocks; ++i) {
      note += "  - a line of my own, number " + std::to_string(i) + "\n";
    }
    const auto root = vault.root / "vault";
    (void)nolvi::kernel::fs::write_atomic_in_vault(root, "assets/voice-20250301-081500.vtt",
                                                   sidecar, false);
    (void)nolvi::kernel::fs::write_atomic_in_vault(root, "notes/a.md", note, false);
  }
};

void BM_TranscriptState20kCues5kBlocks(benchmark::State& state) {
  Fixture f;
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto answer = transcribe::transcript_state(f.vault.app, "v1", kRecording, "notes/a.md");
    auto json = answer ? answer->to_json() : nolvi::platform::shell::Json();
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!answer || answer->phase.kind != transcribe::TranscriptPhase::Kind::Ready ||
        answer->segments.size() != kCues) {
      state.SkipWithError("the state is not the offered transcript");
      break;
    }
    benchmark::DoNotOptimize(json);
    ms.push_back(took);
    state.SetIterationTime(took / 1000);
  }
  nolvi::bench::report_percentiles(state, std::move(ms), "ms");
}

void BM_ReadSidecarAndNote_Floor(benchmark::State& state) {
  Fixture f;
  const auto root = f.vault.root / "vault";
  std::vector<double> ms;
  for (auto _ : state) {
    const auto start = Clock::now();
    auto sidecar = transcribe::read_transcript_sidecar(root, kRecording);
    auto text = files::read_text(root, "notes/a.md");
    auto page = nolvi::markdown::parse::parse_page(*text);
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (!sidecar || !*sidecar || (*sidecar)->segments.size() != kCues ||
        page.blocks.size() != kBlocks) {
      state.SkipWithError("the fixture did not read back");
      break;
    }
    benchmark::DoNotOptimize(page);
    ms.push_back(took);
    state.SetIterationTime(took / 1000);
  }
  nolvi::bench::report_percentiles(state, std::move(ms), "ms");
}

BENCHMARK(BM_TranscriptState20kCues5kBlocks)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);
BENCHMARK(BM_ReadSidecarAndNote_Floor)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(30);

}  // namespace
