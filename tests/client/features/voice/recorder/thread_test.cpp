/*
 * Drives the recorder thread with hand-made samples in place of a microphone, and checks the
 * snapshots and JSON that result. A fixture test calls start(), feeds chunks through the control
 * channel and joins the thread, either through finish() or after an ending the thread reaches by
 * itself. Events and completions come in through callbacks, so they are checked after the join.
 * The tests without the fixture cover JSON forms and the activity mark.
 */
#include <fcntl.h>

#include <gtest/gtest.h>

#include <atomic>

#include "client/base/log_capture.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/voice/recorder/recorder.hpp"
#include "client/kernel/capture/clock.hpp"
#include "client/support/fake_capture.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::features::voice::recorder {
namespace {

namespace stdfs = std::filesystem;

// A running recorder thread over a fresh staging file, with the events it
// emits and the completions it reports kept for the test.
struct RecorderThreadFixture : ::testing::Test {
  test::TempDir dir;
  stdfs::path file = dir.path() / ".nolvi-voice-t.ogg";
  std::shared_ptr<LevelMeter> meter = std::make_shared<LevelMeter>();
  std::mutex lock;
  std::vector<RecorderSnapshot> events;
  std::atomic<int> completions{0};
  std::atomic<std::uint64_t> completed_generation{0};
  std::optional<ControlSender> control;
  std::optional<RecorderThread> thread;

  void start(std::uint64_t limit = kSizeLimitBytes,
             std::shared_ptr<transcribe::live::LiveHandoff> live = nullptr) {
    kernel::fs::UniqueFd fd(::open(file.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0644));
    auto writer = OggOpusWriter::create(std::move(fd), limit);
    ASSERT_TRUE(writer);
    auto [sender, receiver] = control_channel();
    control.emplace(std::move(sender));
    RecorderThreadStart s{
        std::move(receiver),
        std::move(*writer),
        "assets/voice-t.ogg",
        meter,
        [this](const RecorderSnapshot& snap, const std::optional<RecordingOutcome>&) {
          std::lock_guard hold(lock);
          events.push_back(snap);
        },
        [this](std::uint64_t generation) {
          completed_generation = generation;
          ++completions;
        },
        7,
        std::move(live)};
    auto spawned = spawn_recorder_thread(std::move(s));
    ASSERT_TRUE(spawned);
    thread.emplace(std::move(*spawned));
  }

  void send(std::vector<std::int16_t> samples) {
    control->send({RecorderMessage::Kind::Samples, std::move(samples)});
  }
  // Finish goes in behind the samples already sent, and join() waits for the thread to end. Only
  // after that can the tests read events without taking the lock.
  WriterOutcome finish() {
    control->send({RecorderMessage::Kind::Finish, {}});
    control.reset();
    return thread->join();
  }
};

TEST_F(RecorderThreadFixture, FinishEndsTheFileWithoutTheCompletionHook) {
  start();
  send(std::vector<std::int16_t>(48'000, 1000));
  WriterOutcome outcome = finish();
  EXPECT_EQ(outcome.samples, 48'000u);
  EXPECT_EQ(outcome.status, WriterStatus::Sound);
  // The hook is for endings nobody asked for, such as a stopped microphone or the size limit; here
  // the caller has the outcome from join().
  EXPECT_EQ(completions, 0);
  // Ten meter events for a second of audio, each from the same values the
  // meter holds.
  ASSERT_EQ(events.size(), 10u);
  // A meter window is 4,800 samples, 100 ms at 48 kHz, so one chunk of 48,000 gives ten events,
  // the last at 1,000 ms.
  EXPECT_EQ(events.back().elapsed_ms, 1000u);
  EXPECT_EQ(events.back().remaining_ms, std::nullopt);
  EXPECT_EQ(meter->read().elapsed_ms, 1000u);
}

TEST_F(RecorderThreadFixture, NothingCapturedLeavesTheHeadersOnly) {
  start();
  // An empty chunk adds no samples and causes no meter event.
  send({});
  WriterOutcome outcome = finish();
  EXPECT_EQ(outcome.samples, 0u);
  EXPECT_EQ(outcome.status, WriterStatus::NoSound);
  EXPECT_EQ(stdfs::file_size(file), 96u);
  EXPECT_TRUE(events.empty());
}

TEST_F(RecorderThreadFixture, TheMeterReportsPeaksPerWindowAndConfirmsCancelAtFiveSeconds) {
  start();
  // The meter's values are taken once a chunk, after it: chunks of 100 ms.
  std::vector<std::int16_t> window(4'800, 0);
  // A level is the largest magnitude in the window divided by 32,768. This value must give 1.0
  // although its positive counterpart does not fit in 16 bits; 16,384 in the next window gives
  // 0.5.
  window[10] = -32768;
  send(window);
  window[10] = 0;
  window[3] = 16384;
  send(window);
  send(std::vector<std::int16_t>(4'800, 100));
  for (int i = 0; i < 46; ++i) send(std::vector<std::int16_t>(4'800, 0));
  // 49 full windows have gone before, up to 4,900 ms. These 4,799 samples are one short of the
  // next, and the single sample after them completes window 50 at 5,000 ms, where confirm_cancel
  // turns true.
  send(std::vector<std::int16_t>(4'799, 0));
  send(std::vector<std::int16_t>(1, 0));
  finish();
  ASSERT_EQ(events.size(), 50u);
  EXPECT_FLOAT_EQ(events[0].level, 1.0f);
  EXPECT_FLOAT_EQ(events[1].level, 0.5f);
  EXPECT_FLOAT_EQ(events[2].level, 100.0f / 32768.0f);
  EXPECT_EQ(events[48].elapsed_ms, 4'900u);
  EXPECT_FALSE(events[48].confirm_cancel);
  EXPECT_EQ(events[49].elapsed_ms, 5'000u);
  EXPECT_TRUE(events[49].confirm_cancel);
  EXPECT_EQ(events[49].to_json().dump(),
            R"({"phase":"recording","assetPath":"assets/voice-t.ogg","elapsedMs":5000,)"
            R"("level":0.0,"remainingMs":null,"confirmCancel":true})");
}

TEST_F(RecorderThreadFixture, AStoppedMicrophoneEndsTheRecordingAndCallsTheHookOnce) {
  start();
  send(std::vector<std::int16_t>(960, 500));
  control->send({RecorderMessage::Kind::MicrophoneStopped, {}});
  // No Finish is sent: the MicrophoneStopped message alone has to end the thread, or this join
  // would not return.
  WriterOutcome outcome = thread->join();
  EXPECT_EQ(outcome.samples, 960u);
  EXPECT_EQ(outcome.status, WriterStatus::Sound);
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(completed_generation, 7u);
}

TEST_F(RecorderThreadFixture, TheSizeLimitEndsTheRecordingByItselfAtZeroRemaining) {
  // The headers take 96 bytes, and the other 8,235 have room for two of the three seconds sent.
  // The thread keeps 96,000 samples and ends without a Finish.
  start(96 + 4'077 + 4'158);
  send(std::vector<std::int16_t>(3 * 48'000, 700));
  WriterOutcome outcome = thread->join();
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(outcome.samples, 2u * 48'000);
  EXPECT_LE(stdfs::file_size(file), 96u + 4'077 + 4'158);
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().remaining_ms, 0u);
}

TEST(RecorderSnapshots, PhasesAndEventsHaveTheirJsonForms) {
  RecorderPhase idle = Idle{};
  EXPECT_EQ(snapshot_of(idle).to_json().dump(), R"({"phase":"idle"})");
  RecorderPhase stopping = Stopping{RecordingFile{"assets/voice-x.ogg", {}, {}, {}}};
  EXPECT_EQ(snapshot_of(stopping).to_json().dump(),
            R"({"phase":"stopping","assetPath":"assets/voice-x.ogg"})");
  // 4,999 ms is one short of the 5,000 at which confirm_cancel turns on. JSON has no NaN, so the
  // level must come out as null.
  MeterValues odd{std::nullopt, 4'999, std::numeric_limits<float>::quiet_NaN()};
  auto snap = recording_snapshot("a.ogg", odd);
  EXPECT_FALSE(snap.confirm_cancel);
  EXPECT_TRUE(snap.to_json()["level"].is_null());
  RecordingOutcome out{"v",
                       "assets/a.ogg",
                       "assets/a-1.ogg",
                       RecordingOutcomeKind::NoSound,
                       3,
                       JournalPatch{"journal/2025-03-01.md", "text", "00ff"}};
  // The two paths differ so that a mix-up would show: the first goes out as openedPath, the second
  // as assetPath.
  EXPECT_EQ(recording_event(RecorderSnapshot{}, out).dump(),
            R"({"state":{"phase":"idle"},"stopped":{"vaultId":"v","openedPath":"assets/a.ogg",)"
            R"("assetPath":"assets/a-1.ogg","outcome":"no-sound","durationMs":3,"journal":)"
            R"({"relPath":"journal/2025-03-01.md","content":"text","contentHash":"00ff"}}})");
}

TEST(RecorderSnapshots, TheActivityMarkIsSetOnceAndClearedByTheFirstOtherEvent) {
  platform::shell::App app({"nolvi-test", "0"});
  // The mark and its counter are read without naming an app, so an idle event first brings them to
  // a known state before the count is taken.
  emit_recording_event(app, RecorderSnapshot{}, std::nullopt);
  const auto seen = activity::change_count();
  const std::int64_t before = kernel::capture::now_ms();
  emit_recording_event(app, recording_snapshot("a.ogg", {std::nullopt, 2'000, 0.0f}), std::nullopt);
  auto mark = activity::recording_mark();
  EXPECT_TRUE(mark.recording);
  // The start is the time of the event less the elapsed time, so it lies between the clock
  // readings before and after, each less 2,000 ms.
  EXPECT_GE(static_cast<std::int64_t>(mark.since_ms), before - 2'000);
  EXPECT_LE(static_cast<std::int64_t>(mark.since_ms), kernel::capture::now_ms() - 2'000);
  // The elapsed time jumps by seven seconds while the clock hardly moves. A start worked out again
  // would shift, so an equal mark shows that the first one is kept.
  emit_recording_event(app, recording_snapshot("a.ogg", {std::nullopt, 9'000, 0.0f}), std::nullopt);
  EXPECT_EQ(activity::recording_mark(), mark);
  EXPECT_EQ(activity::change_count(), seen + 1);
  emit_recording_event(app, RecorderSnapshot{}, std::nullopt);
  EXPECT_FALSE(activity::recording_mark().recording);
  EXPECT_EQ(activity::change_count(), seen + 2);
}

// The live hand-off gets what the recording keeps until it falls a minute
// behind; then the warning comes once and nothing more is sent.
TEST_F(RecorderThreadFixture, LiveTranscriptionIsFedUntilItFallsAMinuteBehind) {
  using transcribe::live::LiveMessage;
  log::CaptureLog capture;
  std::mutex sent_lock;
  std::vector<std::size_t> sent;
  auto live = std::make_shared<transcribe::live::LiveHandoff>([&](LiveMessage m) {
    std::lock_guard hold(sent_lock);
    if (m.kind == LiveMessage::Kind::Audio) sent.push_back(m.samples.size());
    return true;
  });
  // Nothing is taken on the other side: the backlog grows with each chunk.
  live->queued_samples = transcribe::live::LiveHandoff::kQueuedLimit - 10'000;
  start(kSizeLimitBytes, live);
  send(std::vector<std::int16_t>(4'800, 100));
  send(std::vector<std::int16_t>(4'800, 100));
  send(std::vector<std::int16_t>(4'800, 100));
  send(std::vector<std::int16_t>(4'800, 100));
  // The recording itself loses nothing: all four chunks count, though only two went to the live
  // side.
  EXPECT_EQ(finish().samples, 19'200u);
  std::lock_guard hold(sent_lock);
  EXPECT_EQ(sent, (std::vector<std::size_t>{4'800, 4'800}));
  EXPECT_TRUE(live->abandoned.load());
  ASSERT_TRUE(live->outcome);
  EXPECT_FALSE(*live->outcome);
  EXPECT_EQ(capture
                .with_message("the live transcription fell a minute behind; the recording is "
                              "transcribed when it stops")
                .size(),
            1u);
}

}  // namespace
}  // namespace nolvi::features::voice::recorder
