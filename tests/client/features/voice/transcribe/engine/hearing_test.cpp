/*
 * Checks live hearing, from judging single windows of sound to a whole session. A session is fed
 * 100 ms windows, cuts them into utterances at pauses, and has a decoder thread turn those into
 * segments that reach both the sink and the result of finish. The sink and the decoder are fakes
 * that record their calls under a lock, because the decoder works on its own thread. Tests that
 * read what a stopped, failed or late decoder left behind first wait until that thread has let go
 * of it.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <thread>

#include "client/base/log_capture.hpp"
#include "client/features/voice/transcribe/engine/engine.hpp"

namespace nolvi::features::voice::transcribe::engine::hearing {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kClosed = "the live cutter closed an utterance";

// Every sample has the same value, so the level of the window equals the amplitude. A window is
// 4,800 samples, 100 ms at 48 kHz.
std::vector<std::int16_t> window_of(std::int16_t amplitude, std::size_t windows = 1) {
  return std::vector<std::int16_t>(windows * kWindow, amplitude);
}

// What the session told its sink, in order.
struct SinkLog final : live::DraftSink {
  // Guards all the lists below. It is not recursive, so a test that holds it to read heard or
  // failures must not call busy_seen meanwhile.
  std::mutex lock;
  std::vector<bool> busy_calls;
  std::vector<TranscriptSegment> heard;
  std::vector<VoiceReasonSpec> failures;
  void heard_segments(std::vector<TranscriptSegment> segments) override {
    std::lock_guard hold(lock);
    heard.insert(heard.end(), segments.begin(), segments.end());
  }
  void volatile_text(std::string) override {}
  void live_failed(VoiceReasonSpec reason) override {
    std::lock_guard hold(lock);
    failures.push_back(std::move(reason));
  }
  void busy(bool flag) override {
    std::lock_guard hold(lock);
    busy_calls.push_back(flag);
  }
  std::vector<bool> busy_seen() {
    std::lock_guard hold(lock);
    return busy_calls;
  }
};

// A decoder that records each utterance (length, offset) and answers one
// segment at its offset; it can be held before decoding, made slow, or
// made to fail on a given call. `ended` is set once the decoder thread let
// go of it.
struct FakeDecoder {
  struct Shared {
    std::mutex lock;
    std::condition_variable wake;
    std::vector<std::pair<std::size_t, std::uint64_t>> utterances;
    bool hold = false;
    bool decoding = false;
    std::chrono::milliseconds delay{0};
    std::optional<std::size_t> fail_on;
    // Can be fulfilled only once, so setup() is meant to be called once for each FakeDecoder.
    std::promise<void> ended;
  };
  // Must stay declared before ended, whose initializer takes the future from it. The decode
  // function shares ownership, so this state outlives the FakeDecoder if the thread is still
  // running.
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();
  std::future<void> ended = shared->ended.get_future();

  DecoderSetup setup() {
    // Its destructor marks the end of the decoder's life. It cannot be copied, so the promise is
    // fulfilled once, when the last shared pointer held by the setup or decode function goes.
    struct Probe {
      explicit Probe(std::shared_ptr<Shared> shared) : s(std::move(shared)) {}
      Probe(const Probe&) = delete;
      Probe& operator=(const Probe&) = delete;
      ~Probe() { s->ended.set_value(); }
      std::shared_ptr<Shared> s;
    };
    auto probe = std::make_shared<Probe>(shared);
    return [probe]() -> std::expected<Decode, VoiceReasonSpec> {
      return
          [probe](std::span<const std::int16_t> samples, std::uint64_t offset) -> TranscribeResult {
            Shared& s = *probe->s;
            std::unique_lock hold(s.lock);
            s.decoding = true;
            s.wake.notify_all();
            // Waiting releases the lock, which lets a test see decoding as true and call
            // set_hold(false). The sleep after it keeps the lock, so utterances() blocks until a
            // slow decode is over.
            s.wake.wait(hold, [&] { return !s.hold; });
            std::this_thread::sleep_for(s.delay);
            s.decoding = false;
            s.utterances.emplace_back(samples.size(), offset);
            // The utterance was recorded just above, so size() - 1 is the zero-based number of
            // this call, and a failing call is counted too. An empty fail_on equals no number.
            if (s.fail_on == s.utterances.size() - 1) {
              return std::unexpected(SpeechError::failed(VoiceReasonSpec::engine_failed("boom")));
            }
            TranscriptSegment heard{"words",     std::nullopt,      std::nullopt,
                                    offset / 48, offset / 48 + 500, false};
            return std::vector<TranscriptSegment>{heard};
          };
    };
  }
  void set_hold(bool on) {
    std::lock_guard hold(shared->lock);
    shared->hold = on;
    shared->wake.notify_all();
  }
  // Needs set_hold(true) beforehand: without a hold the flag is set and cleared within one locked
  // stretch, and no other thread gets to see it.
  bool wait_decoding() {
    std::unique_lock hold(shared->lock);
    return shared->wake.wait_for(hold, 30s, [&] { return shared->decoding; });
  }
  std::vector<std::pair<std::size_t, std::uint64_t>> utterances() {
    std::lock_guard hold(shared->lock);
    return shared->utterances;
  }
  void wait_ended() { ASSERT_EQ(ended.wait_for(60s), std::future_status::ready); }
};

struct Session {
  std::shared_ptr<SinkLog> sink = std::make_shared<SinkLog>();
  FakeDecoder decoder;
  // Declared last because its initializer uses sink and decoder, and so that it is destroyed
  // before them.
  std::unique_ptr<LiveHearing> hearing;
  explicit Session(std::chrono::milliseconds deadline = kFinishDeadline)
      : hearing(start_session(sink, std::make_unique<RoomMode>(), decoder.setup(), deadline)) {}
  void feed(std::int16_t amplitude, std::size_t windows = 1) {
    // Hands over one window per call, as a live recording would, so that cuts fall between calls.
    for (std::size_t i = 0; i < windows; ++i) hearing->feed(window_of(amplitude));
  }
};

TEST(RoomHearing, ASteadySoundThirtyTimesTheFloorIsVoicedFor117Windows) {
  RoomMode room;
  std::vector<bool> voiced;
  // 983.04 is 30 times the starting floor of 32.768. The floor climbs 2 percent a window, and 1.02
  // to the power of 117 is about 10.1, so by then the sound stands only about three times above
  // it.
  for (int i = 0; i < 200; ++i) voiced.push_back(room.hear({}, 983.04)->voiced);
  EXPECT_EQ(std::count(voiced.begin(), voiced.end(), true), 117);
  EXPECT_TRUE(std::all_of(voiced.begin(), voiced.begin() + 117, [](bool v) { return v; }));

  // The floor follows a quieter window down at once, never below 32.768.
  EXPECT_FALSE(room.hear({}, 0.0)->voiced);
  EXPECT_DOUBLE_EQ(room.floor(), kStartFloor);
  // A level that is not a number is unvoiced and does not pull the floor down; the floor takes its
  // usual step up.
  EXPECT_FALSE(room.hear({}, std::nan(""))->voiced);
  EXPECT_DOUBLE_EQ(room.floor(), kStartFloor * 1.02);
  EXPECT_DOUBLE_EQ(window_level(std::vector<std::int16_t>{3, -4}), std::sqrt(12.5));
}

TEST(DetectorHearing, SevenWindowsMoveThreeFramesAndTheEighthFour) {
  std::vector<std::size_t> buffers;
  DetectorMode detector([&](std::span<const float> buffer) -> std::optional<std::vector<float>> {
    buffers.push_back(buffer.size());
    // Speech in every other frame of the buffer.
    std::vector<float> probs(buffer.size() / DetectorMode::kFrame);
    for (std::size_t i = 0; i < probs.size(); ++i) probs[i] = i % 2 == 0 ? 0.9F : 0.5F;
    return probs;
  });
  std::vector<std::size_t> frames;
  for (int i = 0; i < 16; ++i) {
    auto verdict = detector.hear(window_of(100), 100.0);
    ASSERT_TRUE(verdict);
    frames.push_back(detector.last_frames());
    EXPECT_EQ(verdict->voiced, verdict->speech_frames > 0);
    if (i == 0) {
      // A window is 1,600 samples at 16 kHz. Three frames of 512 use 1,536 and carry 64 over;
      // after seven windows 448 are carried, and 448 + 1,600 makes exactly four frames.
      EXPECT_EQ(detector.carried(), 64u);
    }
  }
  EXPECT_EQ(frames, (std::vector<std::size_t>{3, 3, 3, 3, 3, 3, 3, 4, 3, 3, 3, 3, 3, 3, 3, 4}));
  // The detector never sees more than 512 ms.
  EXPECT_EQ(buffers.back(), DetectorMode::kContext);
  // Two verdicts of 2 pass where a single 3 does not, so an utterance is judged over all its
  // windows together.
  EXPECT_TRUE(detector.has_speech(std::vector<Verdict>{{2, 0, true}, {2, 0, true}}));
  EXPECT_FALSE(detector.has_speech(std::vector<Verdict>{{3, 0, true}}));

  DetectorMode broken([](std::span<const float>) { return std::nullopt; });
  auto failed = broken.hear(window_of(100), 100.0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().reason()->debug(),
            VoiceReasonSpec::engine_failed(
                "Generic whisper error. Varies depending on the function. Error code: -1")
                .debug());
}

TEST(LiveCutting, TheSeventhSilentWindowCutsWithAtMostThreeWindowsBefore) {
  Session s;
  s.feed(0, 5);
  s.feed(3000, 10);
  s.feed(0, 6);
  EXPECT_TRUE(s.sink->busy_seen().empty());
  s.feed(0);
  // Queued at once; the decoder may already be through with it.
  ASSERT_FALSE(s.sink->busy_seen().empty());
  EXPECT_TRUE(s.sink->busy_seen().front());
  auto heard = s.hearing->finish();
  ASSERT_TRUE(heard) << heard.error().display();
  // Speech starts at window 5, so the utterance begins three windows earlier, at window 2, and
  // takes in the seven silent ones. 2 * 4,800 / 48 gives the 200 ms below.
  EXPECT_EQ(
      s.decoder.utterances(),
      (std::vector<std::pair<std::size_t, std::uint64_t>>{{(3 + 10 + 7) * kWindow, 2 * kWindow}}));
  ASSERT_EQ(heard->size(), 1u);
  EXPECT_EQ(heard->front().start_ms, 200u);
  s.decoder.wait_ended();
}

TEST(LiveCutting, FifteenSecondsOfSpeechAreCutBeforeTheQuietestOfTheLastThirtyWindows) {
  Session s;
  s.feed(3000, 140);
  s.feed(2000);  // window 140, the quietest of 120..149
  // The 150th window completes 15 s and forces the cut although no pause has come: 140 + 1 + 9 =
  // 150.
  s.feed(3000, 9);
  ASSERT_FALSE(s.sink->busy_seen().empty());
  auto heard = s.hearing->finish();
  ASSERT_TRUE(heard);
  // The quiet window begins the next utterance, which the finish cuts.
  EXPECT_EQ(s.decoder.utterances(), (std::vector<std::pair<std::size_t, std::uint64_t>>{
                                        {140 * kWindow, 0}, {10 * kWindow, 140 * kWindow}}));
  s.decoder.wait_ended();
}

TEST(LiveCutting, ALoneClickIsDiscardedAndAnEmptyFinishKeepsNothing) {
  log::CaptureLog capture;
  {
    Session s;
    s.feed(0, 10);
    s.feed(3000);
    s.feed(0, 7);
    auto heard = s.hearing->finish();
    ASSERT_TRUE(heard);
    EXPECT_TRUE(heard->empty());
    EXPECT_TRUE(s.sink->busy_seen().empty());
    EXPECT_TRUE(s.decoder.utterances().empty());
    s.decoder.wait_ended();
  }
  {
    Session s;
    auto heard = s.hearing->finish();
    ASSERT_TRUE(heard);
    EXPECT_TRUE(heard->empty());
    s.decoder.wait_ended();
  }
  auto closed = capture.with_message(kClosed);
  ASSERT_EQ(closed.size(), 3u);
  struct Want {
    std::string offset_ms, length_ms, speech_frames, frames;
  };
  // The click is window 10: the cut starts at 10 - 3 = 7, or 700 ms, and spans 3 + 1 + 7 = 11
  // windows with one of speech. The finish then finds nothing after window 18, or 1800 ms.
  const Want want[] = {{"700", "1100", "1", "11"}, {"1800", "0", "0", "0"}, {"0", "0", "0", "0"}};
  // The click's cut, the finish's empty rest, the second session's finish.
  for (std::size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(closed[i].field("offset_ms"), want[i].offset_ms);
    EXPECT_EQ(closed[i].field("length_ms"), want[i].length_ms);
    EXPECT_EQ(closed[i].field("speech_frames"), want[i].speech_frames);
    EXPECT_EQ(closed[i].field("frames"), want[i].frames);
    EXPECT_EQ(closed[i].field("kept"), "false");
  }
}

TEST(LiveSession, BusyTurnsTrueOnceForTwoQueuedUtterancesAndFalseWhenBothAreDecoded) {
  Session s;
  s.decoder.set_hold(true);
  s.feed(3000, 5);
  s.feed(0, 7);
  // Once this returns, the first utterance is held inside the decoder, so the second is sure to
  // queue up behind it.
  ASSERT_TRUE(s.decoder.wait_decoding());
  s.feed(3000, 5);
  s.feed(0, 7);
  EXPECT_EQ(s.sink->busy_seen(), std::vector<bool>{true});
  s.decoder.set_hold(false);
  auto heard = s.hearing->finish();
  ASSERT_TRUE(heard);
  EXPECT_EQ(heard->size(), 2u);
  EXPECT_EQ(s.sink->busy_seen(), (std::vector<bool>{true, false}));
  std::lock_guard hold(s.sink->lock);
  EXPECT_EQ(s.sink->heard.size(), 2u);
  s.decoder.wait_ended();
}

TEST(LiveSession, StopDuringADecodeDropsItsSegmentsAndRecordsNoFailure) {
  Session s;
  s.decoder.set_hold(true);
  s.feed(3000, 5);
  s.feed(0, 7);
  ASSERT_TRUE(s.decoder.wait_decoding());
  s.hearing->stop();
  // Released only after the stop, so the held decode is certain to end in a stopped session.
  s.decoder.set_hold(false);
  s.decoder.wait_ended();
  s.feed(3000, 20);  // ignored once stopped
  std::lock_guard hold(s.sink->lock);
  EXPECT_TRUE(s.sink->heard.empty());
  EXPECT_TRUE(s.sink->failures.empty());
  EXPECT_EQ(s.decoder.utterances().size(), 1u);
}

TEST(LiveSession, AFailureOnTheSecondUtteranceKeepsTheFirstAndIsReportedOnce) {
  Session s;
  s.decoder.shared->fail_on = 1;
  for (int i = 0; i < 3; ++i) {
    s.feed(3000, 5);
    s.feed(0, 7);
  }
  auto heard = s.hearing->finish();
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error(), SpeechError::failed(VoiceReasonSpec::engine_failed("boom")));
  s.decoder.wait_ended();
  std::lock_guard hold(s.sink->lock);
  EXPECT_EQ(s.sink->heard.size(), 1u);
  ASSERT_EQ(s.sink->failures.size(), 1u);
  // The failing utterance is recorded before it fails; the third is never decoded.
  EXPECT_EQ(s.decoder.utterances().size(), 2u);
}

TEST(LiveSession, ADecoderSlowerThanTheDeadlineFailsTheFinish) {
  Session s(100ms);
  s.decoder.shared->delay = 1'000ms;
  // No pause follows, so finish itself cuts and queues this utterance, then gives up after 100 ms
  // of a decode that takes a second.
  s.feed(3000, 5);
  auto heard = s.hearing->finish();
  ASSERT_FALSE(heard);
  EXPECT_EQ(heard.error(), SpeechError::failed(VoiceReasonSpec::engine_failed(
                               "the speech engine did not finish in time")));
  s.decoder.wait_ended();
  std::lock_guard hold(s.sink->lock);
  EXPECT_TRUE(s.sink->heard.empty());  // the late result is dropped
}

}  // namespace
}  // namespace nolvi::features::voice::transcribe::engine::hearing
