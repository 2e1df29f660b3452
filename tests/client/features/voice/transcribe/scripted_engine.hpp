#pragma once

// A speech engine whose transcriptions a test scripts, and an application
// with the transcription runner over it: the page fixture's vault "v1" and
// stores, the engine registered as `SpeechEngine` and `VoiceEngine`, and a
// `Transcriber`. Every "voice://transcript" is kept together with the row
// the recording had at that moment.
//
//   engine->script = {{"hello", std::nullopt, std::nullopt, 0, 900, false}};
//   ASSERT_TRUE(runner::enqueue_transcription(app(), "v1", path, {}, runner::pending_row(true,
//   false))); wait_idle();

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "client/features/files/page_fixture.hpp"
#include "client/features/voice/transcribe/engine/engine.hpp"
#include "client/features/voice/transcribe/engine/fake_engine.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"

namespace nolvi::features::voice::transcribe::test_support {

using engine::SpeechError;
using engine::TranscribeObserver;
using engine::TranscribeRequest;
using engine::TranscribeResult;

struct ScriptedEngine : engine::test_support::FakeEngine {
  // What `transcribe` answers.
  TranscribeResult result = std::vector<TranscriptSegment>{};
  // Progress reports made before answering, (done, 100) each.
  std::vector<std::uint32_t> progress_steps;
  // Segments reported as heard before answering.
  std::vector<TranscriptSegment> previews;
  // While set, each `transcribe` waits until `release` lets it go (or the
  // job is cancelled, which answers Cancelled).
  bool hold = false;

  std::mutex lock;
  std::condition_variable wake;
  std::vector<TranscribeRequest> requests;  // without their samples
  std::vector<std::size_t> sample_counts;
  std::vector<std::string> prepared;
  std::size_t calls = 0;
  std::size_t released = 0;
  std::optional<std::size_t> held;  // the call waiting now, counted from 0

  // Set by `stop`.
  std::atomic<bool> stopped = false;

  // The live sessions offered, when a test sets them.
  engine::LiveEngine* live_sessions = nullptr;

  std::optional<live::LiveStreams> live_streams() const override {
    if (live_sessions == nullptr) return std::nullopt;
    return live_sessions->streams();
  }
  engine::LiveEngine* live() override { return live_sessions; }
  bool exceeds_window(std::size_t samples) const override { return (samples + 2) / 3 > 480'000; }
  void stop() override { stopped = true; }
  void prepare_model(std::string_view model) override {
    std::lock_guard g(lock);
    prepared.emplace_back(model);
  }
  TranscribeResult transcribe(TranscribeRequest request, TranscribeObserver& observer) override {
    {
      std::unique_lock g(lock);
      const std::size_t call = calls++;
      sample_counts.push_back(request.samples.size());
      request.samples.clear();
      requests.push_back(std::move(request));
      if (hold) held = call;
      wake.notify_all();
      while (hold && released <= call && !observer.is_cancelled()) {
        wake.wait_for(g, std::chrono::milliseconds(10));
      }
      held.reset();
    }
    if (observer.is_cancelled()) return std::unexpected(SpeechError::cancelled());
    for (std::uint32_t done : progress_steps) observer.progress(done, 100);
    if (!previews.empty()) observer.segments(previews);
    return result;
  }
  // Waits until call number `call` (from 0) is held.
  bool wait_holding(std::size_t call) {
    std::unique_lock g(lock);
    return wake.wait_for(g, std::chrono::seconds(30), [&] { return held == call; });
  }
  // Lets every held call through, this and later ones.
  void release() {
    std::lock_guard g(lock);
    released = calls + 1'000'000;
    wake.notify_all();
  }
  // Holds every call from the next one on.
  void hold_again() {
    std::lock_guard g(lock);
    hold = true;
    released = calls;
  }
  // Lets the call held now through; later calls are held again.
  void release_one() {
    std::lock_guard g(lock);
    ++released;
    wake.notify_all();
  }
};

class RunnerFixture : public files::test::PageFixture {
 public:
  struct Seen {
    std::string path;
    std::optional<kernel::cache_db::TranscriptJob> row;
  };

  RunnerFixture() {
    app().states().manage(std::static_pointer_cast<VoiceEngine>(engine));
    app().states().manage(std::static_pointer_cast<engine::SpeechEngine>(engine));
    app().states().manage(runner);
    app().events().listen(std::string(kTranscriptEvent), [this](const platform::shell::Json& p) {
      const std::string path = p["relPath"].get<std::string>();
      auto row = cache().transcript_job(p["vaultId"].get<std::string>(), path);
      std::lock_guard g(seen_lock);
      seen.push_back({path, row && *row ? std::optional(**row) : std::nullopt});
    });
  }
  ~RunnerFixture() override {
    engine->release();
    // A job parked for its model may stay queued; no thread may outlive
    // the application.
    auto held = runner->lock();
    runner->changed.wait_for(held, std::chrono::seconds(60), [&] {
      return !runner->inner().running && !runner->inner().worker_running;
    });
    held.unlock();
    runner::shut_down(app());
  }

  kernel::cache_db::CacheDb& cache() {
    return *app().states().try_get<kernel::cache_db::CacheDb>();
  }
  std::optional<kernel::cache_db::TranscriptJob> row(std::string_view path) {
    auto r = cache().transcript_job("v1", path);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::nullopt;
  }
  void put_row(std::string_view path, kernel::cache_db::TranscriptJob job) {
    ASSERT_TRUE(cache().put_transcript_job("v1", path, job));
  }
  // Until nothing is queued, running or live and no worker runs.
  bool wait_idle(std::chrono::seconds timeout = std::chrono::seconds(60)) {
    auto held = runner->lock();
    return runner->changed.wait_for(held, timeout, [&] {
      const auto& in = runner->inner();
      return in.queue.empty() && !in.running && !in.worker_running;
    });
  }
  std::vector<Seen> taken() {
    std::lock_guard g(seen_lock);
    return std::exchange(seen, {});
  }
  Result<void> enqueue(std::string_view path, kernel::cache_db::TranscriptJob row) {
    return runner::enqueue_transcription(app(), "v1", path, std::nullopt, row);
  }

  std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>();
  std::shared_ptr<runner::Transcriber> runner = std::make_shared<runner::Transcriber>(engine);
  std::mutex seen_lock;
  std::vector<Seen> seen;
};

}  // namespace nolvi::features::voice::transcribe::test_support
