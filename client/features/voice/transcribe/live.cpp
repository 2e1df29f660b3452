/*
 * Transcribes a recording while it is being made, on a thread of its own. Setting up claims the
 * runner's live slot and starts the thread, which opens an engine session and then obeys a queue
 * of messages: audio is fed to the session, and a claimed recording has its heard segments checked
 * against the file and written to its sidecar. Meanwhile the engine reports through a sink that
 * updates the draft in the live job. The generation number keeps late calls away from a newer job,
 * and the hand-off records why live work was given up. A claimed recording without a usable live
 * result is generally queued for file transcription.
 */
#include <algorithm>

#include "client/base/diagnostics.hpp"
#include "client/base/log.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/modules/modules.hpp"
#include "client/features/voice/transcribe/engine/engine.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "text/text.hpp"

namespace nolvi::features::voice::transcribe {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::voice::transcribe::live";

}  // namespace

// The outcome is an optional within an optional: the outer one says that live work was given up,
// the inner one carries a reason, and an empty inner one means a cancel.
void live::abandon_live(LiveHandoff& handoff, std::optional<VoiceReasonSpec> reason) {
  {
    std::lock_guard hold(handoff.outcome_lock);
    // The first outcome stands, so a later cancel does not hide an earlier failure. The flag is
    // set under the same lock, so whoever sees it and then takes the lock finds an outcome.
    if (!handoff.outcome) handoff.outcome.emplace(std::move(reason));
    handoff.abandoned.store(true);
  }
  // Wakes a thread blocked in `receive`, which would otherwise notice the flag only with its next
  // message. It is sent after the lock is released.
  if (handoff.control) (void)handoff.control(LiveMessage{LiveMessage::Kind::Abandon, {}, {}});
}

live::LiveDraftSink::LiveDraftSink(platform::shell::App& app, std::shared_ptr<LiveHandoff> handoff,
                                   std::uint64_t generation)
    : app_(app), handoff_(std::move(handoff)), generation_(generation) {}

namespace {

// Runs `change` on the live job of `generation` under the runner lock and
// wakes the runner's waiters; the job's key when `change` asks for a
// notice through the pacer, after the lock is gone.
template <class F>
void update_live_job(platform::shell::App& app, std::uint64_t generation,
                     const std::shared_ptr<draft::Pacer>& pacer, F&& change) {
  auto runner = app.states().try_get<runner::Transcriber>();
  if (!runner) return;
  // The key is copied out under the lock, since the job may be gone or replaced once the lock is
  // released.
  std::optional<std::pair<std::string, std::string>> emit;
  {
    auto held = runner->lock();
    auto& live = runner->inner().live;
    // A call from an earlier session finds another generation here, and `change` is not run.
    if (live && live->generation == generation && change(*live)) {
      emit.emplace(live->vault_id, live->path);
    }
    runner->changed.notify_all();
  }
  if (emit) draft::emit_paced(app, pacer, emit->first, emit->second);
}

}  // namespace

void live::LiveDraftSink::heard_segments(std::vector<TranscriptSegment> segments) {
  if (handoff_->abandoned.load()) return;
  update_live_job(app_, generation_, heard_pacer_, [&](runner::LiveJob& job) {
    // Finished segments take the place of the volatile text. Clearing that text is a visible
    // change in itself, so a notice is due even when nothing was appended to the draft.
    const bool had_volatile = !job.volatile_text.empty();
    job.volatile_text.clear();
    const bool changed =
        draft::append_heard(job.draft, segments, job.language, job.spoken_punctuation, false);
    return changed || had_volatile;
  });
}

void live::LiveDraftSink::volatile_text(std::string text) {
  if (handoff_->abandoned.load()) return;
  // Trimmed before the comparison, so a difference in outer white space alone sends no notice.
  const std::string trimmed(text::trim_white_space(text));
  update_live_job(app_, generation_, volatile_pacer_, [&](runner::LiveJob& job) {
    if (job.volatile_text == trimmed) return false;
    job.volatile_text = trimmed;
    return true;
  });
}

void live::LiveDraftSink::busy(bool flag) {
  if (handoff_->abandoned.load()) return;
  update_live_job(app_, generation_, volatile_pacer_, [&](runner::LiveJob& job) {
    if (job.busy == flag) return false;
    job.busy = flag;
    return true;
  });
}

// Gives up with a reason, so the thread ends its activity as failed at the next message unless an
// earlier outcome was already set.
void live::LiveDraftSink::live_failed(VoiceReasonSpec reason) {
  log::warn(kTarget, "the live transcription failed; the recording is transcribed when it stops",
            {{"reason", reason.debug()}});
  abandon_live(*handoff_, std::move(reason));
}

// ---------------------------------------------------------------------------
// The live thread.

bool live::LiveChannel::send(LiveMessage message) {
  {
    std::lock_guard hold(lock_);
    if (receiver_gone_) return false;
    queue_.push_back(std::move(message));
  }
  ready_.notify_one();
  return true;
}

live::LiveMessage live::LiveChannel::receive() {
  std::unique_lock hold(lock_);
  // Waits without a time limit. The predicate covers messages queued before the wait began as well
  // as spurious wake-ups.
  ready_.wait(hold, [&] { return !queue_.empty(); });
  LiveMessage next = std::move(queue_.front());
  queue_.pop_front();
  return next;
}

void live::LiveChannel::drop_receiver() {
  // The flag and the clearing share one lock, so no message can slip into the queue between them.
  std::lock_guard hold(lock_);
  receiver_gone_ = true;
  queue_.clear();
}

namespace {

using live::LiveOutcome;
using platform::shell::App;
namespace cache_db = kernel::cache_db;

// 2 MiB.
constexpr std::size_t kLiveStack = 2u << 20;
constexpr std::string_view kNotOpened =
    "a live transcription did not open; the recording is transcribed when it stops";
constexpr std::string_view kNotSettled =
    "a live transcript was not settled; the file is transcribed instead";

std::string file_name(std::string_view path) {
  const auto slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

activity::label::Listening listening_label(std::string_view path) {
  return activity::label::Listening{text::ellipsize_middle(file_name(path))};
}

// The hand-off's outcome as the thread ends by it: none yet, or given up
// without a reason, is a cancel.
LiveOutcome outcome_of(live::LiveHandoff& handoff) {
  std::lock_guard hold(handoff.outcome_lock);
  // Both levels must be filled for a failure: the outer optional for having ended, the inner one
  // for the reason.
  if (handoff.outcome && *handoff.outcome) return {LiveOutcome::Kind::Failed, **handoff.outcome};
  return {LiveOutcome::Kind::Cancelled, std::nullopt};
}

// Abandoned without a reason: the user's cancel, or falling behind.
bool given_up(live::LiveHandoff& handoff) {
  if (!handoff.abandoned.load()) return false;
  std::lock_guard hold(handoff.outcome_lock);
  // An ending with a reason gives false, so an engine failure is not treated as the user's wish to
  // drop the transcript.
  return handoff.outcome && !*handoff.outcome;
}

void finish_activity(const activity::ActivityHandle& task, const LiveOutcome& outcome) {
  switch (outcome.kind) {
    case LiveOutcome::Kind::Done: activity::finish(task, activity::Outcome::Done); break;
    case LiveOutcome::Kind::Cancelled: activity::finish(task, activity::Outcome::Cancelled); break;
    case LiveOutcome::Kind::Failed:
      // A failure that arrives without a reason is reported as having no engine.
      activity::fail_with_error(task, CommandError::transcription_failed(
                                          outcome.reason.value_or(VoiceReasonSpec::no_engine())));
      break;
  }
}

// The way back to file transcription. A refusal by the queue is logged and not passed on to the
// caller.
void queue_claimed_recording(App& app, std::string_view vault_id, std::string_view path,
                             std::optional<std::string> note_path) {
  if (auto queued = runner::enqueue_transcription(app, vault_id, path, std::move(note_path),
                                                  runner::pending_row(true, false));
      !queued) {
    log::warn(kTarget, "a claimed recording was not queued for transcription",
              {{"error", queued.error().message()}, {"rel_path", path}});
  }
}

void remove_running_row(App& app, std::string_view vault_id, std::string_view path,
                        std::uint64_t generation) {
  // The row is deleted before the worker is woken and the change announced, so neither runs ahead
  // of the deletion. Without a cache, or after a failed deletion, the other two steps still
  // happen.
  if (auto cache = app.states().try_get<cache_db::CacheDb>()) {
    if (auto gone = cache->delete_transcript_job(vault_id, path); !gone) {
      log::warn(kTarget, "a live transcript's running row was not removed",
                {{"error", gone.error().message()}, {"rel_path", path}});
    }
  }
  (void)runner::wake_worker(app, generation);
  runner::emit_transcript_changed(app, vault_id, path);
}

// "Cancelled", or the variant with the reason's diagnostic form.
std::string diagnostic(const engine::SpeechError& error) {
  switch (error.kind()) {
    case engine::SpeechError::Kind::Cancelled: return "Cancelled";
    case engine::SpeechError::Kind::Unavailable:
      return "Unavailable(" + error.reason()->debug() + ")";
    case engine::SpeechError::Kind::Failed: break;
  }
  return "Failed(" + error.reason()->debug() + ")";
}

// Tells the caller what remains to be done: Settled has its row awaiting the commit, Existing and
// Cancelled need the running row removed, and Empty and Failed send the recording to the queue.
// `settle` fills in a reason just for Failed.
struct SettleResult {
  enum class Kind : std::uint8_t { Settled, Existing, Cancelled, Empty, Failed };
  Kind kind = Kind::Failed;
  std::optional<VoiceReasonSpec> reason;
};

// The heard segments of the claimed recording into its sidecar, marked
// live, and its row awaiting the commit.
SettleResult settle(App& app, const live::LiveStart& start, const std::string& path,
                    std::vector<TranscriptSegment> heard, const std::string& language) {
  using Kind = SettleResult::Kind;
  auto failed = [](VoiceReasonSpec reason) {
    return SettleResult{Kind::Failed, std::move(reason)};
  };
  auto opened = runner::open_for_transcription(app, start.vault_id, path);
  if (!opened) return failed(std::move(opened.error()));

  live::LoudnessWindows windows;
  std::uint64_t decoded = 0;
  // The file is decoded here for its loudness and true length, not to be transcribed again. The
  // walk yields false when the hand-off was given up on the way.
  auto walked = runner::walk_recording(
      *opened->reader, opened->duration_ms, [&] { return given_up(*start.handoff); },
      [&](std::span<const std::int16_t> window) {
        live::push_loudness_samples(windows, window);
        // Counted at 48,000 samples a second: 72,000 samples give 1,500 ms. Multiplying before
        // dividing keeps the part of a second.
        decoded += window.size();
      });
  if (!walked) return failed(failure_reason_of(walked.error()));
  if (!*walked) return {Kind::Cancelled, std::nullopt};
  const std::vector<bool> quiet = live::close_loudness_window(windows);

  // What was heard past the end of the file's audio is not in it.
  guard::clamp_to_recording(heard, decoded * 1'000 / 48'000);
  std::vector<TranscriptSegment> screened;
  // Screening comes before spoken punctuation, so the guard compares the words as the engine gave
  // them.
  for (TranscriptSegment& segment : heard) {
    if (auto kept = guard::screen_segment(segment, quiet)) screened.push_back(std::move(*kept));
  }
  std::vector<TranscriptSegment> segments =
      dictation::apply_spoken_punctuation(screened, language, start.settings.spoken_punctuation);
  if (segments.empty()) return {Kind::Empty, std::nullopt};

  auto runner = app.states().try_get<runner::Transcriber>();
  engine::SpeechEngine& speech = runner->engine();
  TranscriptHeader header;
  header.engine = std::string(speech.name());
  // The header names a model just for an engine that needs one.
  if (!speech.needs_no_model()) header.model = start.settings.model;
  header.digest = speech.model_digest(start.settings.model);
  header.language = language;
  header.captured_here = true;
  header.live = true;
  auto written = write_transcript_sidecar(app, opened->root, path, header, segments);
  if (!written) return failed(failure_reason_of(written.error()));
  // A true result from the write means Existing; no commit row is put for it.
  SettleResult result{*written ? Kind::Existing : Kind::Settled, std::nullopt};
  if (result.kind == Kind::Settled) {
    // A cancel seen here returns before the commit row is put.
    if (given_up(*start.handoff)) return {Kind::Cancelled, std::nullopt};
    cache_db::TranscriptJob row;
    row.phase = cache_db::TranscriptPhase::AwaitingCommit;
    row.captured_here = true;
    // Failing to keep the row is logged and the result stays Settled, as the sidecar is already
    // written.
    if (auto cache = app.states().try_get<cache_db::CacheDb>()) {
      if (auto put = cache->put_transcript_job(start.vault_id, path, row); !put) {
        log::warn(kTarget, "a live transcript's commit claim was not kept",
                  {{"error", put.error().message()}, {"rel_path", path}});
      }
    }
    runner::emit_transcript_changed(app, start.vault_id, path);
  }
  // Catches a cancel that came while the row was being put; the caller then deletes the row under
  // the same vault and path.
  if (given_up(*start.handoff)) return {Kind::Cancelled, std::nullopt};
  return result;
}

// Owns one live transcription from its activity entry to the closing of the channel. It ends in
// one of two ways: early, with the session stopped, or through `claimed`, with the session's
// segments asked for.
class LiveThread {
 public:
  explicit LiveThread(live::LiveStart start)
      : start_(std::move(start)),
        app_(*start_.app),
        task_(activity::start_task(activity::ActivitySource::Transcribe,
                                   listening_label(start_.path), false, activity::notifier(app_))) {
  }

  void run() {
    // A failed opening does not return from here: it abandons the hand-off, which posts a message,
    // and the loop below then takes the usual early end.
    if (!has_session()) open_session();
    for (;;) {
      live::LiveMessage message = start_.channel->receive();
      // Checked before the message is looked at, so audio queued ahead of the abandon message
      // already triggers the end. `ended` keeps the early end from running twice.
      if (start_.handoff->abandoned.load() && !start_.ended) {
        if (!end_early(outcome_of(*start_.handoff))) return;
      }
      switch (message.kind) {
        case live::LiveMessage::Kind::Audio: {
          // Taken off the count even when the audio is then dropped, so that the count follows
          // what still waits in the channel.
          start_.handoff->queued_samples.fetch_sub(message.samples.size());
          if (start_.handoff->abandoned.load()) break;
          // Held during the feed, so the session cannot be taken out of the cell halfway through.
          std::lock_guard hold(start_.cell->lock);
          if (start_.cell->session) start_.cell->session->feed(message.samples);
          break;
        }
        // Nothing left to do: its purpose was to wake the loop, and the check above has acted on
        // the flag.
        case live::LiveMessage::Kind::Abandon: break;
        case live::LiveMessage::Kind::Stop:
          // When the recording is already claimed the loop goes on, because the Claimed message
          // carries the path that must still be queued.
          if (!start_.ended && !end_early({LiveOutcome::Kind::Cancelled, std::nullopt})) return;
          break;
        case live::LiveMessage::Kind::Claimed: claimed(message.path); return;
      }
    }
  }

  // The receiver goes last: once sends fail, the thread touches nothing.
  ~LiveThread() {
    // Runs on the way out of every path, for an activity that none of them has finished.
    activity::fail_ended_unexpectedly(task_);
    start_.channel->drop_receiver();
  }

 private:
  bool has_session() {
    std::lock_guard hold(start_.cell->lock);
    return start_.cell->session != nullptr;
  }

  void not_opened(std::optional<VoiceReasonSpec> reason) {
    log::warn(kTarget, kNotOpened);
    live::abandon_live(*start_.handoff, std::move(reason));
  }

  void open_session() {
    auto runner = app_.states().try_get<runner::Transcriber>();
    engine::SpeechEngine& speech = runner->engine();
    // A language given at the start is used as it is; otherwise one is chosen from the settings
    // and the interface language, in the form the engine accepts.
    if (start_.language) {
      language_ = *start_.language;
    } else {
      const locale::SpeechLanguage chosen = locale::speech_language(
          [&](std::string_view tag) { return speech.normalize_language(tag); }, start_.settings,
          locale::interface_language(app_));
      if (chosen.unsupported) {
        not_opened(VoiceReasonSpec::unsupported_language(chosen.language));
        return;
      }
      language_ = chosen.language;
    }
    {
      auto held = runner->lock();
      auto& live = runner->inner().live;
      // Stored in the job before the session opens, because the sink reads the job's language when
      // it appends segments to the draft.
      if (live && live->generation == start_.generation) live->language = language_;
      runner->changed.notify_all();
    }
    engine::LiveEngine* sessions = speech.live();
    if (sessions == nullptr) {
      not_opened(VoiceReasonSpec::no_engine());
      return;
    }
    std::vector<std::string> vocabulary;
    if (auto cache = app_.states().try_get<cache_db::CacheDb>()) {
      std::optional<std::string_view> note;
      // A view into `start_`, which outlives the call.
      if (start_.note_path) note = *start_.note_path;
      vocabulary = vocabulary::vault_names(speech, *cache, start_.vault_id, note);
    }
    auto opened = sessions->open(language_, start_.settings.model,
                                 engine::LiveOptions{std::move(vocabulary), start_.settings.vad},
                                 start_.sink);
    if (!opened) {
      // A cancelled opening is passed on without a reason, so the activity ends as cancelled and
      // not as failed.
      not_opened(opened.error().kind() == engine::SpeechError::Kind::Cancelled
                     ? std::nullopt
                     : opened.error().reason());
      return;
    }
    // Locked just to store the session; the opening itself, which may take long, runs without the
    // lock.
    std::lock_guard hold(start_.cell->lock);
    start_.cell->session = std::move(*opened);
  }

  // Empties the cell under its lock, so the session is handed out once and a later caller gets
  // null. Stopping or finishing it then happens outside the lock.
  std::shared_ptr<engine::LiveHearing> take_session() {
    std::lock_guard hold(start_.cell->lock);
    return std::exchange(start_.cell->session, nullptr);
  }

  // The one early end: the session stopped, the slot given back. True when
  // the recording has been claimed meanwhile, so that its Claimed is still
  // handled.
  bool end_early(const LiveOutcome& outcome) {
    start_.ended = true;
    if (auto session = take_session()) session->stop();
    bool claimed = false;
    {
      auto runner = app_.states().try_get<runner::Transcriber>();
      auto held = runner->lock();
      const auto& live = runner->inner().live;
      claimed = live && live->generation == start_.generation && live->claimed_live;
    }
    // A claimed recording keeps its activity open for `claimed` to finish.
    if (!claimed) finish_activity(task_, outcome);
    auto job = runner::wake_worker(app_, start_.generation);
    if (job && !job->claimed_live) runner::emit_transcript_changed(app_, job->vault_id, job->path);
    // Answered from the job that `wake_worker` returned, not from the earlier reading, as a claim
    // can fall between the two. Without a job the thread may end.
    return job && job->claimed_live;
  }

  // Gives the live slot back first and only then queues the recording.
  void release_and_queue(const std::string& path) {
    (void)runner::wake_worker(app_, start_.generation);
    queue_claimed_recording(app_, start_.vault_id, path, start_.note_path);
  }

  // The last step of the thread. Each branch finishes the activity and gives the slot back, and
  // they differ in whether the recording is queued, its row is removed, or its row is left
  // awaiting the commit.
  void claimed(const std::string& path) {
    activity::set_label(task_, listening_label(path));
    auto session = take_session();
    // Either the session never opened or an early end has taken it; the hand-off tells which
    // outcome to show.
    if (!session) {
      finish_activity(task_, outcome_of(*start_.handoff));
      release_and_queue(path);
      return;
    }
    auto heard = session->finish();
    // Lets go of the session before `settle` decodes the file.
    session.reset();
    if (!heard) {
      log::warn(kTarget, kNotSettled, {{"error", diagnostic(heard.error())}, {"rel_path", path}});
      // The engine's own cancel changes just how the activity ends; the recording is still queued.
      if (heard.error().kind() == engine::SpeechError::Kind::Cancelled) {
        finish_activity(task_, {LiveOutcome::Kind::Cancelled, std::nullopt});
      } else {
        finish_activity(task_, {LiveOutcome::Kind::Failed, heard.error().reason()});
      }
      release_and_queue(path);
      return;
    }
    // Given up by the user or for falling behind: the running row goes and nothing is queued.
    if (given_up(*start_.handoff)) {
      finish_activity(task_, {LiveOutcome::Kind::Cancelled, std::nullopt});
      remove_running_row(app_, start_.vault_id, path, start_.generation);
      return;
    }
    const SettleResult result = settle(app_, start_, path, std::move(*heard), language_);
    using Kind = SettleResult::Kind;
    switch (result.kind) {
      // The row stays, as `settle` has put it to await the commit.
      case Kind::Settled:
        finish_activity(task_, {LiveOutcome::Kind::Done, std::nullopt});
        (void)runner::wake_worker(app_, start_.generation);
        break;
      case Kind::Existing:
        finish_activity(task_, {LiveOutcome::Kind::Done, std::nullopt});
        remove_running_row(app_, start_.vault_id, path, start_.generation);
        break;
      case Kind::Cancelled:
        finish_activity(task_, {LiveOutcome::Kind::Cancelled, std::nullopt});
        remove_running_row(app_, start_.vault_id, path, start_.generation);
        break;
      // Nothing was left after screening. That is no failure, so the activity ends as done, yet
      // the file still gets its own transcription.
      case Kind::Empty:
        finish_activity(task_, {LiveOutcome::Kind::Done, std::nullopt});
        release_and_queue(path);
        break;
      case Kind::Failed:
        log::warn(kTarget, kNotSettled,
                  {{"error", "Failed(" + result.reason->debug() + ")"}, {"rel_path", path}});
        finish_activity(task_, {LiveOutcome::Kind::Failed, result.reason});
        release_and_queue(path);
        break;
    }
  }

  // Keep this order: members are initialised as declared, and both `app_` and `task_` read
  // `start_`.
  live::LiveStart start_;
  App& app_;
  activity::ActivityHandle task_;
  std::string language_;
};

}  // namespace

void live::run_live_transcription(LiveStart start) {
  LiveThread thread(std::move(start));
  thread.run();
}

// Returns null when live transcription is not to run: a missing service, the module or setting
// switched off, an unsuitable engine, a slot not granted or a thread that did not start. Otherwise
// the hand-off is the caller's means of reaching the thread.
std::shared_ptr<live::LiveHandoff> live::set_up_live(App& app, std::string_view vault_id,
                                                     std::string_view asset_path,
                                                     std::optional<std::string> note_path) {
  auto state = app.states().try_get<kernel::config::AppState>();
  auto runner = app.states().try_get<runner::Transcriber>();
  if (!state || !runner) return nullptr;
  if (!modules::enabled_modules(*state).voice) return nullptr;
  auto settings = config::read_voice_config(*state);
  if (!settings || !settings->transcribe_on_record) return nullptr;
  engine::SpeechEngine& speech = runner->engine();
  std::optional<LiveStreams> streams;
  if (speech.live() != nullptr) streams = speech.live()->streams();
  if (!live_wanted(streams, settings->live)) return nullptr;

  auto channel = std::make_shared<LiveChannel>();
  // The hand-off keeps the channel alive, so sending stays valid after the thread has ended and
  // then simply returns false.
  auto handoff = std::make_shared<LiveHandoff>(
      [channel](LiveMessage message) { return channel->send(std::move(message)); });
  runner::LiveJob job;
  job.vault_id = std::string(vault_id);
  job.path = std::string(asset_path);
  // Copied, because the start below takes the original by move.
  job.note_path = note_path;
  job.handoff = handoff;
  job.spoken_punctuation = settings->spoken_punctuation;
  // Must come before the sink and the start are built, as both carry the generation it returns.
  auto generation = runner::begin_live_job(*runner, std::move(job));
  if (!generation) return nullptr;

  LiveStart start;
  // A plain pointer: the app has to outlive the detached thread.
  start.app = &app;
  start.vault_id = std::string(vault_id);
  start.path = std::string(asset_path);
  start.note_path = std::move(note_path);
  start.settings = *settings;
  start.handoff = handoff;
  start.sink = std::make_shared<LiveDraftSink>(app, handoff, *generation);
  start.cell = std::make_shared<SessionCell>();
  start.generation = *generation;
  start.channel = channel;
  auto owned = std::make_shared<LiveStart>(std::move(start));
  // The lambda moves the contents out of the shared holder, so it can do its work only once.
  auto started = base::diagnostics::spawn(
      std::string("voice-live"), [owned] { run_live_transcription(std::move(*owned)); },
      kLiveStack);
  // The slot was taken above and no thread exists to give it back, so it is released here.
  if (!started) {
    log::warn(kTarget, "the live transcription thread did not start",
              {{"error", started.error().message()}});
    (void)runner::wake_worker(app, *generation);
    return nullptr;
  }
  started->detach();
  return handoff;
}

// Asks the live job of this recording to stop and waits until its slot is free, at most for
// `wait`. A claimed job is left alone, as its thread still has to settle the recording.
void live::stop_live_transcription(App& app, std::string_view vault_id, std::string_view path,
                                   std::chrono::milliseconds wait) {
  auto runner = app.states().try_get<runner::Transcriber>();
  if (!runner) return;
  std::uint64_t generation = 0;
  std::shared_ptr<LiveHandoff> handoff;
  {
    auto held = runner->lock();
    const auto& live = runner->inner().live;
    if (!runner::current_job_matches(runner->inner(), vault_id, path) || live->claimed_live) return;
    generation = live->generation;
    handoff = live->handoff;
  }
  // Sent after the runner lock is released, since the thread needs that lock to give the slot
  // back.
  if (handoff && handoff->control) (void)handoff->control({LiveMessage::Kind::Stop, {}, {}});
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto held = runner->lock();
  // The wait gives up the lock while it sleeps. It tests the condition first, so a job that ended
  // before this point counts at once, and a newer generation in the slot counts as released too.
  const bool released = runner->changed.wait_until(held, deadline, [&] {
    const auto& live = runner->inner().live;
    return !live || live->generation != generation;
  });
  if (!released) {
    log::warn(kTarget,
              "a live transcription did not stop in time; the next recording may not be heard "
              "live");
  }
}

}  // namespace nolvi::features::voice::transcribe
