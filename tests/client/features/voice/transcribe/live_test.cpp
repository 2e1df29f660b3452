/*
 * Follows a live transcription from start to end through its hand-off, the channel by which a
 * recording sends audio, a claim or an abandonment to the live thread. Most tests start that
 * thread with a fake session, end it by a claim or a stop, and wait for the runner's live slot to
 * come free. They then look at what is left: the sidecar, the database row, the activity entry and
 * the log. Where live hearing yields nothing usable, the recorded file must still reach the
 * ordinary queue.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "client/base/log_capture.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/voice/player/ogg_fixture.hpp"
#include "client/features/voice/transcribe/engine/engine.hpp"
#include "client/features/voice/transcribe/scripted_engine.hpp"

namespace nolvi::features::voice::transcribe {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using kernel::cache_db::TranscriptPhase;

// sidecar() below repeats this name with another ending; change the two together.
constexpr std::string_view kPath = "assets/voice-20250301-081500.ogg";

// A live session whose answers a test sets: it counts what it is fed and
// answers `finish` with `result`.
struct FakeHearing final : engine::LiveHearing {
  // Kept apart from the session and shared, because the session belongs to the code under test and
  // may be gone when the test reads these. The lock is needed since the live thread writes them.
  struct Seen {
    std::mutex lock;
    std::size_t fed = 0;
    bool stopped = false;
    bool finished = false;
  };
  std::shared_ptr<Seen> seen;
  engine::TranscribeResult result;
  FakeHearing(std::shared_ptr<Seen> s, engine::TranscribeResult r)
      : seen(std::move(s)), result(std::move(r)) {}
  void feed(std::span<const std::int16_t> samples) override {
    std::lock_guard hold(seen->lock);
    seen->fed += samples.size();
  }
  engine::TranscribeResult finish() override {
    std::lock_guard hold(seen->lock);
    seen->finished = true;
    return result;
  }
  void stop() override {
    std::lock_guard hold(seen->lock);
    seen->stopped = true;
  }
};

struct LiveSessionsFake final : engine::LiveEngine {
  // An empty list by default: a session that worked but heard nothing.
  engine::TranscribeResult finish_result = std::vector<TranscriptSegment>{};
  std::shared_ptr<FakeHearing::Seen> seen = std::make_shared<FakeHearing::Seen>();
  std::optional<engine::SpeechError> open_error;

  live::LiveStreams streams() const override { return live::LiveStreams::PerUtterance; }
  bool open_before_recording() const override { return false; }
  std::expected<std::unique_ptr<engine::LiveHearing>, engine::SpeechError> open(
      std::string_view, std::string_view, engine::LiveOptions,
      std::shared_ptr<live::DraftSink>) override {
    if (open_error) return std::unexpected(*open_error);
    // The result is copied when the session opens, so a test must set finish_result before it
    // calls start_live.
    return std::make_unique<FakeHearing>(seen, finish_result);
  }
};

class LiveThreadTest : public test_support::RunnerFixture {
 protected:
  LiveThreadTest() {
    configure("[voice]\nlive = true\nlanguage = \"en\"\n");
    // A plain pointer that owns nothing; live_engine has to outlive any thread that uses it.
    engine->live_sessions = live_engine.get();
  }
  // This class's members are destroyed before its base, so the thread must have ended by now or it
  // would use a fake that is gone.
  ~LiveThreadTest() override { wait_thread_gone(); }

  std::shared_ptr<live::LiveHandoff> start_live() {
    started = live::set_up_live(app(), "v1", kPath, std::nullopt);
    // EXPECT and not ASSERT, because an ASSERT can't be used in a function that returns a value.
    // Callers therefore check the pointer themselves.
    EXPECT_TRUE(started);
    return started;
  }
  // Until the live thread has ended: its hand-off's sends then fail.
  void wait_thread_gone() {
    // Nothing to wait for when a test did not go through start_live.
    if (!started) return;
    const auto until = std::chrono::steady_clock::now() + 30s;
    // Each poll is a real Abandon message, so calling this before the job has settled would
    // abandon it. After 30 s it gives up without failing the test.
    while (started->control({live::LiveMessage::Kind::Abandon, {}, {}}) &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
  }
  // The stop's part: the file claimed at `path`, then Claimed sent.
  void claim(const std::shared_ptr<live::LiveHandoff>& handoff, std::string_view path) {
    {
      // The runner's state is set before the message goes out, so the thread finds the claim in
      // place when it wakes. The inner scope releases the lock before the send.
      auto held = runner->lock();
      runner->inner().live->path = std::string(path);
      runner->inner().live->claimed_live = true;
    }
    ASSERT_TRUE(handoff->control({live::LiveMessage::Kind::Claimed, {}, std::string(path)}));
  }
  bool wait_slot_free() {
    auto held = runner->lock();
    // The wait gives up the lock while it sleeps, so the live thread can clear the slot; false
    // means 30 s went by.
    return runner->changed.wait_for(held, 30s, [&] { return !runner->inner().live; });
  }
  // The audio is a tone of the given length at 48 kHz; `spec` can make the file claim something
  // else about itself.
  std::string record(double seconds, test::OggSpec spec = {}) {
    test::make_ogg(vault() / std::string(kPath),
                   test::tone(static_cast<std::size_t>(seconds * 48'000), 1), spec);
    return std::string(kPath);
  }
  std::optional<activity::ActivityEntry> listening_entry() {
    std::optional<activity::ActivityEntry> found;
    for (const auto& e : activity::log_entries()) {
      // No early exit, so the last matching entry wins.
      if (std::holds_alternative<activity::label::Listening>(e.label)) found = e;
    }
    return found;
  }
  stdfs::path sidecar() { return vault() / "assets" / "voice-20250301-081500.vtt"; }

  std::shared_ptr<LiveSessionsFake> live_engine = std::make_shared<LiveSessionsFake>();
  std::shared_ptr<live::LiveHandoff> started;
};

TEST_F(LiveThreadTest, ACancelWhileLiveStopsTheSessionAndWritesNoSidecar) {
  auto handoff = start_live();
  ASSERT_TRUE(handoff);
  EXPECT_EQ(runner::runner_operation_id(*runner, "v1", kPath), "listen-1");
  // 960 samples, 20 ms of audio, show that the thread is still taking input.
  ASSERT_TRUE(
      handoff->control({live::LiveMessage::Kind::Audio, std::vector<std::int16_t>(960), {}}));
  live::stop_live_transcription(app(), "v1", kPath);
  ASSERT_TRUE(wait_slot_free());
  wait_thread_gone();
  {
    std::lock_guard hold(live_engine->seen->lock);
    // A cancel must end the session by stop and not by finish, which would produce a result to be
    // written.
    EXPECT_TRUE(live_engine->seen->stopped);
    EXPECT_FALSE(live_engine->seen->finished);
  }
  EXPECT_FALSE(stdfs::exists(sidecar()));
  auto entry = listening_entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->outcome, activity::Outcome::Cancelled);
  // The thread is gone: the hand-off's sends fail.
  EXPECT_FALSE(handoff->control({live::LiveMessage::Kind::Abandon, {}, {}}));
}

TEST_F(LiveThreadTest, WhatTheSessionHeardIsSettledIntoALiveSidecar) {
  // The recording made below lasts 2 s. The second segment starts at 5 s, beyond its end, and is
  // dropped, which leaves the one segment expected further down.
  live_engine->finish_result =
      std::vector<TranscriptSegment>{{"hello there", 0.01F, 0.9F, 100, 900, false},
                                     {"past the end", 0.01F, 0.9F, 5'000, 6'000, false}};
  auto handoff = start_live();
  ASSERT_TRUE(handoff);
  claim(handoff, record(2));
  ASSERT_TRUE(wait_slot_free());
  wait_thread_gone();
  auto written = read_transcript_sidecar(vault(), kPath);
  ASSERT_TRUE(written && *written);
  ASSERT_TRUE((*written)->header);
  EXPECT_TRUE((*written)->header->live);
  EXPECT_EQ((*written)->header->language, "en");
  ASSERT_EQ((*written)->segments.size(), 1u);
  EXPECT_EQ(row(kPath)->phase, TranscriptPhase::AwaitingCommit);
  EXPECT_EQ(listening_entry()->outcome, activity::Outcome::Done);
}

TEST_F(LiveThreadTest, ASessionThatHeardNothingQueuesTheFile) {
  auto handoff = start_live();
  ASSERT_TRUE(handoff);
  claim(handoff, record(1));
  ASSERT_TRUE(wait_slot_free());
  wait_thread_gone();
  EXPECT_FALSE(stdfs::exists(sidecar()));
  // Queued, and transcribed from the file as if live had not run.
  ASSERT_TRUE(wait_idle());
  // One call to the file engine: an empty live result is not taken as proof of silence, and the
  // file is heard again.
  EXPECT_EQ(engine->calls, 1u);
  EXPECT_EQ(row(kPath)->phase, TranscriptPhase::NoSpeech);
}

TEST_F(LiveThreadTest, AnExistingSidecarStaysAndTheRowGoes) {
  live_engine->finish_result =
      std::vector<TranscriptSegment>{{"hello", 0.01F, 0.9F, 100, 900, false}};
  auto handoff = start_live();
  ASSERT_TRUE(handoff);
  const std::string path = record(1);
  test::write_bytes(sidecar(), "WEBVTT\n\n00:00.000 --> 00:01.000\nearlier\n");
  kernel::cache_db::TranscriptJob running;
  // A row in the Running phase, so that its removal can be told from a row that was never there.
  running.phase = TranscriptPhase::Running;
  running.captured_here = true;
  put_row(path, running);
  claim(handoff, path);
  ASSERT_TRUE(wait_slot_free());
  wait_thread_gone();
  // Compared byte for byte: the live result neither replaces nor extends the earlier sidecar.
  EXPECT_EQ(test::read_bytes(sidecar()), "WEBVTT\n\n00:00.000 --> 00:01.000\nearlier\n");
  EXPECT_EQ(row(path), std::nullopt);
  // Still counts as done, since the recording already has its transcript.
  EXPECT_EQ(listening_entry()->outcome, activity::Outcome::Done);
}

TEST_F(LiveThreadTest, AnOverLongFileIsNotSettledAndIsQueued) {
  log::CaptureLog capture;
  live_engine->finish_result =
      std::vector<TranscriptSegment>{{"hello", 0.01F, 0.9F, 100, 900, false}};
  auto handoff = start_live();
  ASSERT_TRUE(handoff);
  // The file holds 30 s of sound, but its last granule says more. Without the 312 at its start, it
  // is 6'553'601 ms at 48 per ms, which is 109.2 minutes and is reported as 109.
  claim(handoff, record(30, {.last_granule = 312 + 6'553'601ull * 48}));
  ASSERT_TRUE(wait_slot_free());
  wait_thread_gone();
  auto warned =
      capture.with_message("a live transcript was not settled; the file is transcribed instead");
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_EQ(warned[0].field("error"), "Failed(TooLong { minutes: 109 })");
  EXPECT_EQ(warned[0].field("rel_path"), kPath);
  // The queued transcription applies its own limit.
  ASSERT_TRUE(wait_idle());
  // The queue comes to the same refusal by itself, so the reason ends up on the row.
  EXPECT_EQ(row(kPath)->reason, VoiceReasonSpec::too_long(109));
  EXPECT_EQ(listening_entry()->outcome, activity::Outcome::Failed);
}

TEST_F(LiveThreadTest, ASessionThatDoesNotOpenLeavesTheFileToTheQueueAtTheClaim) {
  log::CaptureLog capture;
  // Set before start_live, so the thread meets the error when it opens its session.
  live_engine->open_error =
      engine::SpeechError::unavailable(VoiceReasonSpec::model_not_downloaded());
  auto handoff = start_live();
  ASSERT_TRUE(handoff);
  // The abandonment wakes the thread, which ends early and frees the slot.
  ASSERT_TRUE(wait_slot_free());
  wait_thread_gone();
  // The flag tells the recording side that nobody is listening any more.
  EXPECT_TRUE(handoff->abandoned.load());
  EXPECT_EQ(capture
                .with_message("a live transcription did not open; the recording is transcribed "
                              "when it stops")
                .size(),
            1u);
  auto entry = listening_entry();
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->outcome, activity::Outcome::Failed);
}

TEST_F(LiveThreadTest, AThreadThatIgnoresStopMakesTheCallerWarnAndGoOn) {
  log::CaptureLog capture;
  // Accepts each message and does nothing with it, as a stuck thread would. No thread stands
  // behind this hand-off, so the job is entered in the runner by hand.
  auto handoff = std::make_shared<live::LiveHandoff>([](live::LiveMessage) { return true; });
  runner::LiveJob job;
  job.vault_id = "v1";
  job.path = std::string(kPath);
  job.handoff = handoff;
  auto generation = runner::begin_live_job(*runner, job);
  ASSERT_TRUE(generation);
  const auto before = std::chrono::steady_clock::now();
  live::stop_live_transcription(app(), "v1", kPath, 300ms);
  // The caller waits out the whole limit it was given, then returns instead of hanging.
  EXPECT_GE(std::chrono::steady_clock::now() - before, 300ms);
  EXPECT_EQ(capture
                .with_message("a live transcription did not stop in time; the next recording may "
                              "not be heard live")
                .size(),
            1u);
  // A claimed job is not stopped at all.
  {
    auto held = runner->lock();
    // From the claim on, the job is settling a finished recording, so a stop must leave it alone.
    runner->inner().live->claimed_live = true;
  }
  live::stop_live_transcription(app(), "v1", kPath, 300ms);
  // Still the one warning from the first call: the second neither waited in vain nor logged
  // anything.
  EXPECT_EQ(capture.events().size(), 1u);
  (void)runner::wake_worker(app(), *generation);
}

}  // namespace
}  // namespace nolvi::features::voice::transcribe
