// Live hearing: voice activity per 100 ms window, the cutting of the stream
// into utterances, and the session the hearing shares with its decoder
// thread "voice-whisper".

#include <algorithm>
#include <atomic>
#include <cmath>
#include <deque>

#include "client/base/log.hpp"
#include "client/features/voice/transcribe/engine/engine.hpp"
#include "text/text.hpp"

namespace nolvi::features::voice::transcribe::engine::hearing {
namespace {

constexpr std::string_view kHearingTarget =
    "nolvi_client_lib::features::voice::transcribe::engine::hearing";
constexpr std::string_view kLiveTarget =
    "nolvi_client_lib::features::voice::transcribe::engine::whisper::live";
// 2 MiB, given to the decoder thread at its start.
constexpr std::size_t kDecoderStack = 2u << 20;

VoiceReasonSpec engine_failed(std::string detail) {
  return VoiceReasonSpec::engine_failed(std::move(detail));
}

// What the hearing, the decoder thread and the session's owner share; one
// lock guards it all.
struct SessionState {
  // Running is left once and never entered again: each change is made under the lock while the
  // session still runs, so the first ending wins.
  enum class Outcome : std::uint8_t { Running, Done, Failed, Cancelled };

  explicit SessionState(std::shared_ptr<live::DraftSink> s) : sink(std::move(s)) {}

  std::mutex lock;
  // Signalled at each change of outcome; finish waits on it.
  std::condition_variable changed;
  std::shared_ptr<live::DraftSink> sink;
  Outcome outcome = Outcome::Running;
  std::optional<VoiceReasonSpec> failure;
  std::vector<TranscriptSegment> segments;
  // Utterances handed over and not yet decoded; its steps from 0 to 1 and back to 0 switch the
  // sink's busy sign.
  std::uint64_t pending = 0;

  // Only the first failure counts, and only while the session runs.
  void record_failure(VoiceReasonSpec reason) {
    std::lock_guard hold(lock);
    if (outcome != Outcome::Running) return;
    outcome = Outcome::Failed;
    failure = reason;
    changed.notify_all();
    // Called with the lock held, so no heard segments can follow the failure. The sink must not
    // call back into the session, as the mutex is not recursive.
    if (sink) sink->live_failed(std::move(reason));
  }
  void end(Outcome to) {
    // Unlike a failure, this ending is not reported to the sink.
    std::lock_guard hold(lock);
    if (outcome != Outcome::Running) return;
    outcome = to;
    changed.notify_all();
  }
  // The answer can be out of date once the lock is released, so whoever changes the session checks
  // the outcome again under the lock.
  bool running() {
    std::lock_guard hold(lock);
    return outcome == Outcome::Running;
  }
};

// Shared with the decoder without a lock.
struct ControlBlock {
  // Input samples sent and not yet picked up: the hearing adds, the decoder subtracts.
  std::atomic<std::uint64_t> queued{0};
  // Only ever set, never cleared.
  std::atomic<bool> stop{false};
};

struct Utterance {
  std::vector<std::int16_t> samples;
  std::uint64_t offset = 0;  // input samples since the session opened
};

// Unbounded, first in first out; one sender, one receiver. Closed once by
// the sender; gone once the receiver has ended.
class UtteranceQueue {
 public:
  // False when the receiver is gone.
  bool send(Utterance utterance) {
    {
      std::lock_guard hold(lock_);
      if (receiver_gone_) return false;
      queue_.push_back(std::move(utterance));
    }
    ready_.notify_one();
    return true;
  }
  void close() {
    {
      std::lock_guard hold(lock_);
      // What is already queued stays, so the receiver still gets it before the end.
      closed_ = true;
    }
    ready_.notify_one();
  }
  // None once closed and empty.
  std::optional<Utterance> receive() {
    std::unique_lock hold(lock_);
    ready_.wait(hold, [&] { return closed_ || !queue_.empty(); });
    // The wait ends with an utterance or a closed queue, so empty here means closed.
    if (queue_.empty()) return std::nullopt;
    Utterance next = std::move(queue_.front());
    queue_.pop_front();
    return next;
  }
  void drop_receiver() {
    std::lock_guard hold(lock_);
    // From now on send answers false, and the samples still waiting are freed.
    receiver_gone_ = true;
    queue_.clear();
  }

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<Utterance> queue_;
  bool closed_ = false;
  bool receiver_gone_ = false;
};

VoiceReasonSpec reason_of(const SpeechError& error) { return error.to_reason(); }

// Counts the bytes of the trimmed text, so that the log can show how much was heard without the
// words.
std::size_t trimmed_chars(std::span<const TranscriptSegment> segments) {
  std::size_t chars = 0;
  for (const auto& s : segments) chars += text::trim_white_space(s.text).size();
  return chars;
}

// The decoder loop, after its set-up: one utterance at a time until the
// queue is closed and drained, the stop flag, or a failure.
void decode_loop(UtteranceQueue& queue, SessionState& session, ControlBlock& control,
                 const Decode& decode) {
  for (;;) {
    std::optional<Utterance> next = queue.receive();
    if (!next) {
      // The only way to Done: the queue was closed and every utterance in it decoded. A session
      // that has already ended keeps its outcome.
      session.end(SessionState::Outcome::Done);
      return;
    }
    // Subtracted on pick-up, so the utterance being decoded no longer counts towards the backlog
    // limit.
    control.queued.fetch_sub(next->samples.size());
    if (control.stop.load()) break;

    const auto began = std::chrono::steady_clock::now();
    const std::uint64_t offset_ms = next->offset * 1'000 / 48'000;
    TranscribeResult heard = decode(next->samples, next->offset);
    if (!heard) {
      session.record_failure(reason_of(heard.error()));
      break;
    }
    const auto decode_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                               std::chrono::steady_clock::now() - began)
                               .count();
    log::info(kLiveTarget, "whisper heard a live utterance",
              {{"offset_ms", std::to_string(offset_ms)},
               {"length_ms", std::to_string(next->samples.size() * 1'000 / 48'000)},
               {"decode_ms", std::to_string(decode_ms)},
               {"segments", std::to_string(heard->size())},
               {"chars", std::to_string(trimmed_chars(*heard))}});
    // Asked again because a decode takes time; what was heard after a stop is dropped.
    if (control.stop.load()) break;
    std::lock_guard hold(session.lock);
    // Checked in the same hold of the lock that stores the segments, so none are added to a
    // session that has ended.
    if (session.outcome == SessionState::Outcome::Running) {
      if (!heard->empty()) {
        // Copied for finish before the sink gets them, because the next line moves them away.
        session.segments.insert(session.segments.end(), heard->begin(), heard->end());
        if (session.sink) session.sink->heard_segments(std::move(*heard));
      }
      if (session.pending > 0 && --session.pending == 0 && session.sink) {
        session.sink->busy(false);
      }
    }
  }
  // Reached by a break only. It changes nothing when a failure or a cancellation is already
  // recorded; otherwise it keeps finish from waiting out its deadline for a decoder that has gone.
  session.record_failure(engine_failed("the decoder stopped"));
}

// The `LiveHearing` of a session: windows, verdicts and cuts.
class Hearing final : public LiveHearing {
 public:
  Hearing(std::shared_ptr<UtteranceQueue> queue, std::unique_ptr<VoiceActivity> mode,
          std::chrono::milliseconds deadline, std::shared_ptr<SessionState> session,
          std::shared_ptr<ControlBlock> control)
      : queue_(std::move(queue)),
        mode_(std::move(mode)),
        deadline_(deadline),
        session_(std::move(session)),
        control_(std::move(control)) {}
  // Closing lets the detached decoder drain the queue and end; without it the thread would wait in
  // receive for good.
  ~Hearing() override { close_queue(); }

  void feed(std::span<const std::int16_t> samples) override {
    if (!session_->running()) return;
    pending_.insert(pending_.end(), samples.begin(), samples.end());
    // Whole windows only: with two and a half pending, two are heard and the half waits for the
    // next feed.
    const std::size_t whole = pending_.size() / kWindow * kWindow;
    std::vector<Utterance> cut;
    for (std::size_t at = 0; at < whole; at += kWindow) {
      std::span<const std::int16_t> window(pending_.data() + at, kWindow);
      if (!hear_window(window)) {
        // The session has failed by now, so the utterances cut earlier in this call are dropped
        // too.
        pending_.clear();
        return;
      }
      if (auto u = apply_cutting_rule()) cut.push_back(std::move(*u));
    }
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(whole));
    for (Utterance& u : cut) queue_utterance(std::move(u));
  }

  TranscribeResult finish() override {
    if (session_->running()) {
      bool heard = true;
      if (!pending_.empty()) {
        // The rest is shorter than a window and is heard as it is.
        heard = hear_window(pending_);
        pending_.clear();
      }
      if (heard) {
        // Takes everything held, whatever the cutting rule would say. With nothing held,
        // has_speech finds no speech and nothing is queued.
        if (auto u = cut(verdicts_.size())) queue_utterance(std::move(*u));
      }
    }
    // Must come before the wait: the decoder reaches Done only on a closed queue.
    close_queue();
    std::unique_lock hold(session_->lock);
    const auto until = std::chrono::steady_clock::now() + deadline_;
    const bool ended = session_->changed.wait_until(
        hold, until, [&] { return session_->outcome != SessionState::Outcome::Running; });
    if (!ended) {
      // Set directly, since end would lock the mutex this thread already holds. The outcome comes
      // before the stop flag, so the decoder's own closing failure no longer counts.
      session_->outcome = SessionState::Outcome::Cancelled;
      session_->changed.notify_all();
      control_->stop.store(true);
      return std::unexpected(
          SpeechError::failed(engine_failed("the speech engine did not finish in time")));
    }
    switch (session_->outcome) {
      // The segments are moved out, so a second call would give an empty list.
      case SessionState::Outcome::Done: return std::exchange(session_->segments, {});
      case SessionState::Outcome::Failed:
        return std::unexpected(SpeechError::failed(*session_->failure));
      default: return std::unexpected(SpeechError::cancelled());
    }
  }

  void stop() override {
    // Ended before the flag is set; the other way round, the decoder could see the flag first and
    // report a failure to the sink.
    session_->end(SessionState::Outcome::Cancelled);
    control_->stop.store(true);
    close_queue();
  }

 private:
  // Hears one window (or the last, shorter one) and holds it; false when
  // hearing failed, which ends the session.
  bool hear_window(std::span<const std::int16_t> window) {
    const double level = window_level(window);
    HeardResult verdict = mode_->hear(window, level);
    if (!verdict) {
      session_->record_failure(reason_of(verdict.error()));
      control_->stop.store(true);
      close_queue();
      return false;
    }
    // Samples and verdicts grow together, one verdict a window; cuts and offsets rely on this, and
    // only the last window may be shorter.
    held_.insert(held_.end(), window.begin(), window.end());
    verdicts_.push_back(*verdict);
    return true;
  }

  std::optional<Utterance> apply_cutting_rule() {
    const std::size_t n = verdicts_.size();
    // Searched from the back, so the distance to the find is the number of silent windows since
    // the last voiced one.
    auto last_voiced = std::find_if(verdicts_.rbegin(), verdicts_.rend(),
                                    [](const Verdict& v) { return v.voiced; });
    if (last_voiced == verdicts_.rend()) {
      // With no speech held, only the latest kSilenceKept windows stay, as the lead-in to an
      // utterance that may follow.
      if (n > kSilenceKept) {
        const std::size_t drop = n - kSilenceKept;
        held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(drop * kWindow));
        verdicts_.erase(verdicts_.begin(), verdicts_.begin() + static_cast<std::ptrdiff_t>(drop));
        // Dropped windows count as consumed, or later offsets would come too early.
        consumed_ += drop;
      }
      return std::nullopt;
    }
    // Two voiced windows followed by three silent ones give 3.
    const auto silent = static_cast<std::size_t>(last_voiced - verdicts_.rbegin());
    if (silent >= kSilenceCut) return cut(n);
    if (n >= kLongestHeld) {
      // Speech without a pause is split at the quietest of the last kCutSearch windows. That
      // window and those after it stay held and begin the next utterance. kLongestHeld must not be
      // less than kCutSearch, or the subtraction wraps.
      std::size_t quietest = n - kCutSearch;
      for (std::size_t i = quietest + 1; i < n; ++i) {
        // A strong order gives even a NaN level a fixed place; among equal levels the earliest
        // stays.
        if (std::strong_order(verdicts_[i].level, verdicts_[quietest].level) < 0) quietest = i;
      }
      return cut(quietest);
    }
    return std::nullopt;
  }

  // Cuts the first k held windows; the utterance when it is worth decoding.
  std::optional<Utterance> cut(std::size_t k) {
    std::span<const Verdict> taken(verdicts_.data(), k);
    // Asked before the erasing below, because the span looks into verdicts_.
    const bool kept = mode_->has_speech(taken);
    // When all windows are taken, all samples go, since the last window may be short and k *
    // kWindow would overshoot.
    const std::size_t samples =
        k == verdicts_.size() ? held_.size() : std::min(held_.size(), k * kWindow);
    const auto frames = static_cast<std::uint64_t>(
        std::count_if(taken.begin(), taken.end(), [](const Verdict& v) { return v.voiced; }));
    Utterance u;
    // Read before consumed_ advances, so it is where the first window taken began. At 48 samples a
    // millisecond, 57,600 is logged as 1200.
    u.offset = consumed_ * kWindow;
    u.samples.assign(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(samples));
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(samples));
    verdicts_.erase(verdicts_.begin(), verdicts_.begin() + static_cast<std::ptrdiff_t>(k));
    consumed_ += k;
    log::info(kHearingTarget, "the live cutter closed an utterance",
              {{"offset_ms", std::to_string(u.offset / 48)},
               {"length_ms", std::to_string(u.samples.size() / 48)},
               {"speech_frames", std::to_string(frames)},
               {"frames", std::to_string(k)},
               {"kept", kept ? "true" : "false"}});
    // Discarded only after the windows were removed and counted, so the timing of later utterances
    // holds.
    if (!kept) return std::nullopt;
    return u;
  }

  void queue_utterance(Utterance u) {
    if (!session_->running() || !queue_) return;
    // fetch_add gives the value before the addition, so the size is added again to get the new
    // total.
    const std::uint64_t total = control_->queued.fetch_add(u.samples.size()) + u.samples.size();
    // A decoder too slow for the speech ends the session instead of letting the unbounded queue
    // grow.
    if (total > kQueuedLimit) {
      session_->record_failure(engine_failed("the live transcription fell a minute behind"));
      control_->stop.store(true);
      close_queue();
      return;
    }
    {
      std::lock_guard hold(session_->lock);
      // Counted before the send: otherwise the decoder could finish the utterance first, find
      // pending at 0, and leave the busy sign on afterwards.
      if (session_->outcome == SessionState::Outcome::Running && session_->pending++ == 0 &&
          session_->sink) {
        session_->sink->busy(true);
      }
    }
    if (!queue_->send(std::move(u))) {
      session_->record_failure(engine_failed("the decoder stopped"));
    }
  }

  void close_queue() {
    // The pointer is reset after the first close, so further calls do nothing and queue_utterance
    // sees that the queue is gone.
    if (queue_) queue_->close();
    queue_.reset();
  }

  // This and the other members have no lock, so feed, finish and stop must not run at the same
  // time.
  std::shared_ptr<UtteranceQueue> queue_;
  std::unique_ptr<VoiceActivity> mode_;
  std::chrono::milliseconds deadline_;
  std::shared_ptr<SessionState> session_;
  std::shared_ptr<ControlBlock> control_;
  // Input that does not fill a window yet.
  std::vector<std::int16_t> pending_;
  std::vector<std::int16_t> held_;
  std::vector<Verdict> verdicts_;
  // Windows cut or dropped since the session opened; the base of each utterance's offset.
  std::uint64_t consumed_ = 0;
};

}  // namespace

double window_level(std::span<const std::int16_t> samples) {
  // Avoids dividing by zero; otherwise the result is the root mean square, so 300 and -300 give
  // 300.
  if (samples.empty()) return 0.0;
  double sum = 0.0;
  for (std::int16_t s : samples) sum += static_cast<double>(s) * static_cast<double>(s);
  return std::sqrt(sum / static_cast<double>(samples.size()));
}

HeardResult RoomMode::hear(std::span<const std::int16_t>, double level) {
  // Judged against the floor before this window moves it.
  const bool voiced = level >= 3.0 * floor_;
  const double risen = floor_ * 1.02;
  // The floor follows a quieter window at once, but never below kStartFloor, and rises by at most
  // 2 percent a window. From a floor of 100, a level of 400 is voiced and lifts it only to 102. A
  // NaN level counts as a rise.
  floor_ = std::isnan(level) ? risen : std::max(kStartFloor, std::min(risen, level));
  return Verdict{0, level, voiced};
}

bool RoomMode::has_speech(std::span<const Verdict> verdicts) const {
  // Measured against the present floor, not the stored verdicts. A window of level 320 was voiced
  // at a floor of 100, yet no longer counts once the floor is 120 and 360 is needed. Two such
  // windows are required.
  return std::count_if(verdicts.begin(), verdicts.end(),
                       [&](const Verdict& v) { return v.level >= 3.0 * floor_; }) >= 2;
}

HeardResult DetectorMode::hear(std::span<const std::int16_t> window, double level) {
  const std::vector<float> converted = audio::to_engine_samples(window);
  carry_.insert(carry_.end(), converted.begin(), converted.end());
  // Only whole frames go on to the detector; the remainder stays in carry_ and leads the next
  // window.
  const std::size_t frames = carry_.size() / kFrame;
  last_frames_ = frames;
  buffer_.insert(buffer_.end(), carry_.begin(),
                 carry_.begin() + static_cast<std::ptrdiff_t>(frames * kFrame));
  carry_.erase(carry_.begin(), carry_.begin() + static_cast<std::ptrdiff_t>(frames * kFrame));
  // The oldest samples go first, so the detector hears the newest frames with at most kContext
  // samples in all.
  if (buffer_.size() > kContext) {
    buffer_.erase(buffer_.begin(),
                  buffer_.begin() + static_cast<std::ptrdiff_t>(buffer_.size() - kContext));
  }
  // Without a new frame there is nothing to judge, so the detector is not run.
  if (frames == 0) return Verdict{0, level, false};
  std::optional<std::vector<float>> probs = detect_(buffer_);
  if (!probs) {
    return std::unexpected(SpeechError::failed(VoiceReasonSpec::engine_failed(
        "Generic whisper error. Varies depending on the function. Error code: -1")));
  }
  // The detector answers for the whole buffer, but only the newest frames belong to this window:
  // 40 probabilities and 3 new frames start at 37. Counting the rest would count earlier speech
  // again.
  const std::size_t from = probs->size() > frames ? probs->size() - frames : 0;
  const auto speech =
      static_cast<std::uint64_t>(std::count_if(probs->begin() + static_cast<std::ptrdiff_t>(from),
                                               probs->end(), [](float p) { return p > 0.5F; }));
  // One frame above one half makes the window voiced.
  return Verdict{speech, level, speech != 0};
}

bool DetectorMode::has_speech(std::span<const Verdict> verdicts) const {
  std::uint64_t frames = 0;
  for (const Verdict& v : verdicts) frames += v.speech_frames;
  // Four speech frames over the whole utterance are enough, even when they fall in one window.
  return frames >= 4;
}

std::unique_ptr<LiveHearing> start_session(std::shared_ptr<live::DraftSink> sink,
                                           std::unique_ptr<VoiceActivity> mode, DecoderSetup setup,
                                           std::chrono::milliseconds finish_deadline) {
  // The thread and the Hearing share ownership of all three, so the detached decoder can safely
  // outlive the Hearing.
  auto queue = std::make_shared<UtteranceQueue>();
  auto session = std::make_shared<SessionState>(std::move(sink));
  auto control = std::make_shared<ControlBlock>();
  auto started = base::diagnostics::spawn(
      std::string("voice-whisper"),
      [queue, session, control, setup = std::move(setup)] {
        // Its destructor runs on every way out of the thread, a failed set-up included, so a later
        // send learns that nobody receives.
        struct Gone {
          UtteranceQueue& q;
          ~Gone() { q.drop_receiver(); }
        } gone{*queue};
        // Set-up runs on the decoder thread; meanwhile utterances can already be queued.
        auto decode = setup();
        if (!decode) {
          session->record_failure(std::move(decode.error()));
          return;
        }
        decode_loop(*queue, *session, *control, *decode);
      },
      kDecoderStack);
  if (!started) {
    // A Hearing is still returned: its session has failed, so feed ignores samples and finish
    // gives the reason.
    queue->drop_receiver();
    session->record_failure(
        engine_failed("the decoder thread did not start: " + started.error().message()));
  } else {
    started->detach();
  }
  return std::make_unique<Hearing>(std::move(queue), std::move(mode), finish_deadline,
                                   std::move(session), std::move(control));
}

}  // namespace nolvi::features::voice::transcribe::engine::hearing
