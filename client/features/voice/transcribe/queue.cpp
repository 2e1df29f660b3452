// The runner's queue and worker: queueing, the worker loop, one job's
// transcription, the wait for a model, resumption and the live slot.

#include <fcntl.h>

#include <fmt/format.h>

#include "client/base/diagnostics.hpp"
#include "client/base/log.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/features/voice/player/player.hpp"
#include "client/features/voice/transcribe/engine/engine.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "text/text.hpp"

namespace nolvi::features::voice::transcribe {
namespace runner {
namespace {

namespace cache_db = kernel::cache_db;
using cache_db::TranscriptJob;
using cache_db::TranscriptPhase;
using platform::shell::App;

// Log target. runner.cpp uses the same string, so the messages of both files are filed under one
// target.
constexpr std::string_view kTarget = "nolvi_client_lib::features::voice::transcribe::runner";
constexpr std::string_view kStateNotKept = "a transcription's state was not kept";
// 6,553,600 ms is the longest recording transcribed: 109 whole minutes.
constexpr std::uint64_t kMaxDurationMs = 6'553'600;
// Goes into the too_long reason. 6,553,600 / 60,000 is 109.2, so this must change together with
// kMaxDurationMs.
constexpr std::uint32_t kTooLongMinutes = 109;
// Decoding goes a minute at a time, so that a cancel is seen at least that
// often.
constexpr std::uint32_t kDecodeWindowMs = 60'000;
// 2 << 20 is 2,097,152 bytes, a stack of 2 MiB for a worker thread.
constexpr std::size_t kWorkerStack = 2u << 20;
// 48 samples a millisecond are 48,000 a second, so 96,000 samples last 2,000 ms.
constexpr std::uint32_t kSamplesPerMs = 48;

// Fetches a state the runner cannot work without: a missing one ends in a panic that names it. The
// shared pointer keeps the state alive for as long as the caller holds it.
template <class T>
std::shared_ptr<T> state_of(App& app, std::string_view what) {
  auto state = app.states().try_get<T>();
  if (!state) base::diagnostics::panic(fmt::format("the {} is not registered", what));
  return state;
}

std::shared_ptr<Transcriber> transcriber_of(App& app) {
  return state_of<Transcriber>(app, "transcription runner");
}
std::shared_ptr<cache_db::CacheDb> cache_of(App& app) {
  return state_of<cache_db::CacheDb>(app, "cache store");
}

// A recording is identified by vault and path together; the same path in two vaults is two
// recordings.
bool same_key(std::string_view vault_a, std::string_view path_a, std::string_view vault_b,
              std::string_view path_b) {
  return vault_a == vault_b && path_a == path_b;
}

// True while the recording is running, queued or in the live slot. The caller must hold the runner
// lock, since all three are shared. enqueue_transcription and resume_vault_jobs use it to keep a
// recording from being taken up twice.
bool holds(const Transcriber::Inner& inner, std::string_view vault_id, std::string_view path) {
  return (inner.running &&
          same_key(inner.running->job.vault_id, inner.running->job.path, vault_id, path)) ||
         queued_job_matches(inner, vault_id, path) || current_job_matches(inner, vault_id, path);
}

// A row built without guard_off holds false. mark_running and pending_row pass it on, because a
// resumed job gets it back from its row.
TranscriptJob row_of(TranscriptPhase phase, std::optional<VoiceReasonSpec> reason,
                     bool captured_here, bool guard_off = false) {
  TranscriptJob row;
  row.phase = phase;
  row.reason = std::move(reason);
  row.captured_here = captured_here;
  row.guard_off = guard_off;
  return row;
}

// A failed write is logged and the job goes on; the caller is not told.
void keep_row(cache_db::CacheDb& cache, const Job& job, const TranscriptJob& row) {
  if (auto put = cache.put_transcript_job(job.vault_id, job.path, row); !put) {
    log::warn(kTarget, kStateNotKept, {{"error", put.error().message()}, {"rel_path", job.path}});
  }
}

void drop_row(cache_db::CacheDb& cache, const Job& job) {
  if (auto gone = cache.delete_transcript_job(job.vault_id, job.path); !gone) {
    log::warn(kTarget, kStateNotKept, {{"error", gone.error().message()}, {"rel_path", job.path}});
  }
}

// The job's 'running' row, written under the runner lock: a resumed job
// carries the mark `helper_stopped` unless the application is ending.
void mark_running(Transcriber& runner, cache_db::CacheDb& cache, const Job& job,
                  std::optional<std::uint32_t> progress) {
  // clear_resumption_mark sets `exiting` and clears the stored mark under this same lock. Without
  // it, the mark could be chosen here before `exiting` is set and written after the clearing, and
  // the next start would fail the job instead of resuming it.
  auto held = runner.lock();
  TranscriptJob row =
      row_of(TranscriptPhase::Running, std::nullopt, job.captured_here, job.guard_off);
  if (job.resumed && !runner.inner().exiting) row.reason = VoiceReasonSpec::helper_stopped();
  row.progress = progress;
  keep_row(cache, job, row);
}

// Called anew for each job, so a changed setting is picked up by the next one. Unlike state_of, a
// missing configuration or an unreadable section gives a default VoiceSection and no panic.
VoiceSection voice_settings(App& app) {
  auto state = app.states().try_get<kernel::config::AppState>();
  if (!state) return {};
  auto section = config::read_voice_config(*state);
  return section ? *section : VoiceSection{};
}

// What became of a job, decided in transcribe_job and turned into a row and an activity result by
// record_outcome. SidecarExisted means that a sidecar was already there and nothing was written. A
// reason comes with Failed and Unavailable.
struct JobOutcome {
  enum class Kind : std::uint8_t {
    Transcribed,
    SidecarExisted,
    NoSpeech,
    Cancelled,
    Unavailable,
    Failed
  };
  Kind kind = Kind::Failed;
  std::optional<VoiceReasonSpec> reason;

  static JobOutcome of(Kind kind) { return {kind, std::nullopt}; }
  static JobOutcome failed(VoiceReasonSpec reason) { return {Kind::Failed, std::move(reason)}; }
};

// What the engine reports to while it transcribes one job.
class WorkerObserver final : public engine::TranscribeObserver {
 public:
  // The application, runner, job and JobObserver are kept by reference, so the observer must not
  // outlive any of them.
  WorkerObserver(App& app, Transcriber& runner, const Job& job, std::string language,
                 bool spoken_punctuation, JobObserver& progress)
      : app_(app),
        runner_(runner),
        job_(job),
        language_(std::move(language)),
        spoken_punctuation_(spoken_punctuation),
        progress_(progress) {}

  void progress(std::uint32_t done, std::uint32_t total) override {
    progress_.progress(done, total);
  }
  // The application's end stops the engine between chunks too.
  bool is_cancelled() override { return job_.cancel->load() || runner_.stopping(); }
  void segments(std::vector<TranscriptSegment> heard) override {
    bool changed = false;
    {
      // The draft lies in the shared `running` slot, so it is changed under the lock.
      auto held = runner_.lock();
      auto& running = runner_.inner().running;
      // The slot must still hold this very job; the operation id tells it from any other.
      if (running && running->job.operation_id == job_.operation_id) {
        changed = draft::append_heard(running->draft, heard, language_, spoken_punctuation_,
                                      job_.guard_off);
      }
      runner_.changed.notify_all();
    }
    // Sent outside the lock, through one pacer that serves the whole job.
    if (changed) draft::emit_paced(app_, pacer_, job_.vault_id, job_.path);
  }

 private:
  App& app_;
  Transcriber& runner_;
  const Job& job_;
  std::string language_;
  bool spoken_punctuation_;
  JobObserver& progress_;
  std::shared_ptr<draft::Pacer> pacer_ = std::make_shared<draft::Pacer>(draft::kHeardInterval);
};

// One job from its file to its sidecar.
JobOutcome transcribe_job(App& app, Transcriber& runner, cache_db::CacheDb& cache, const Job& job,
                          const VoiceSection& settings, const std::string& language,
                          const std::shared_ptr<ActivityProgress>& activity) {
  using Kind = JobOutcome::Kind;
  engine::SpeechEngine& speech = runner.engine();
  // A missing file, a foreign format or too great a length is met here, before any audio is
  // decoded.
  auto opened = open_for_transcription(app, job.vault_id, job.path);
  if (!opened) return JobOutcome::failed(std::move(opened.error()));
  const std::filesystem::path& root = opened->root;

  // A user's cancel and the application's end both come out as Cancelled; run_job tells them apart
  // afterwards by looking at the flags.
  auto stop = [&] { return job.cancel->load() || runner.stopping(); };
  auto decoded = decode_recording(*opened->reader, opened->duration_ms, stop);
  if (!decoded) return JobOutcome::failed(failure_reason_of(decoded.error()));
  // An empty optional means that decoding was stopped. stop() is asked once more because
  // walk_recording looks before each window and not after the last.
  if (!*decoded || stop()) return JobOutcome::of(Kind::Cancelled);
  std::vector<std::int16_t>& samples = (*decoded)->samples;
  const std::vector<bool>& quiet = (*decoded)->quiet;
  // Taken now, because the samples are trimmed and then moved into the request, while the clamp
  // further down needs the full length.
  const std::uint64_t length_ms = samples.size() / kSamplesPerMs;

  // Quiet at both ends is cut before the engine hears it.
  std::size_t start = 0;
  std::size_t end = samples.size();
  // `quiet` holds one flag for each loudness window. For quiet, quiet, loud, loud, quiet, first is
  // at 2 and rend - last is 4, so the audio from 2 × kLoudnessWindow up to 4 × kLoudnessWindow is
  // kept. The min keeps `end` within the samples when the last window is not full. With guard_off
  // the recording goes to the engine untrimmed.
  if (!job.guard_off) {
    const auto first = std::find(quiet.begin(), quiet.end(), false);
    // Nothing but quiet, or no window at all: the engine is not asked.
    if (first == quiet.end()) return JobOutcome::of(Kind::NoSpeech);
    const auto last = std::find(quiet.rbegin(), quiet.rend(), false);
    start = static_cast<std::size_t>(first - quiet.begin()) * live::kLoudnessWindow;
    end = std::min(end, static_cast<std::size_t>(quiet.rend() - last) * live::kLoudnessWindow);
  }
  // The tail goes first, because `end` counts from the untrimmed start; erasing the head first
  // would shift it.
  samples.resize(end);
  samples.erase(samples.begin(), samples.begin() + static_cast<std::ptrdiff_t>(start));

  // Judged on the trimmed audio, so a recording with long silence at its ends may still fit the
  // window.
  const bool long_range = speech.exceeds_window(samples.size());
  if (long_range) {
    if (const auto& task = activity->task()) activity::set_determinate(*task);
    // The row goes from no progress to 0, and listeners are told, before the engine makes its
    // first report.
    mark_running(runner, cache, job, 0);
    emit_transcript_changed(app, job.vault_id, job.path);
  }
  JobObserver progress(app, cache, job.vault_id, job.path, activity, long_range);
  WorkerObserver observer(app, runner, job, language, settings.spoken_punctuation, progress);

  engine::TranscribeRequest request;
  request.recording = opened->absolute;
  request.samples = std::move(samples);
  request.language = language;
  request.model = settings.model;
  request.vocabulary = vocabulary::vault_names(speech, cache, job.vault_id, job.note_path);
  // Segments reach the draft through the observer while this call runs. The sidecar is made from
  // the returned list, not from the draft.
  auto heard = speech.transcribe(std::move(request), observer);
  if (!heard) {
    switch (heard.error().kind()) {
      case engine::SpeechError::Kind::Cancelled: return JobOutcome::of(Kind::Cancelled);
      case engine::SpeechError::Kind::Unavailable:
        return {Kind::Unavailable, heard.error().to_reason()};
      case engine::SpeechError::Kind::Failed: return JobOutcome::failed(heard.error().to_reason());
    }
  }
  // The user's cancel alone counts now. If the application is ending, a finished result is still
  // written, so the work is not lost.
  if (job.cancel->load()) return JobOutcome::of(Kind::Cancelled);

  // Times count from the start of the recording, and stay within it.
  const std::uint64_t offset_ms = start / kSamplesPerMs;
  for (TranscriptSegment& segment : *heard) {
    segment.start_ms += offset_ms;
    segment.end_ms += offset_ms;
  }
  guard::clamp_to_recording(*heard, length_ms);
  std::vector<TranscriptSegment> screened;
  for (TranscriptSegment& segment : *heard) {
    // Either call may return nothing, and the segment is then dropped.
    auto kept =
        job.guard_off ? guard::tidy_segment(segment) : guard::screen_segment(segment, quiet);
    if (kept) screened.push_back(std::move(*kept));
  }
  std::vector<TranscriptSegment> segments =
      dictation::apply_spoken_punctuation(screened, language, settings.spoken_punctuation);
  // Also reached when the screening has dropped every segment; no sidecar is written then.
  if (segments.empty()) return JobOutcome::of(Kind::NoSpeech);

  TranscriptHeader header;
  header.engine = std::string(speech.name());
  // Model and digest stay empty for an engine that works without a model, whatever the settings
  // name.
  if (!speech.needs_no_model()) {
    header.model = settings.model;
    header.digest = speech.model_digest(settings.model);
  }
  header.language = language;
  header.captured_here = job.captured_here;
  header.live = false;
  auto written = write_transcript_sidecar(app, root, job.path, header, segments);
  if (!written) return JobOutcome::failed(failure_reason_of(written.error()));
  return JobOutcome::of(*written ? Kind::SidecarExisted : Kind::Transcribed);
}

// Settles the activity task and the row first and sends the event after them, so a listener that
// reads the row on the event finds the new state.
void record_outcome(App& app, cache_db::CacheDb& cache, const Job& job, const JobOutcome& outcome,
                    const activity::ActivityHandle& task) {
  using Kind = JobOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Transcribed:
      activity::finish(task, activity::Outcome::Done);
      // A recording captured here keeps a row, in AwaitingCommit, after its sidecar is written;
      // for any other the row goes.
      if (job.captured_here) {
        keep_row(cache, job, row_of(TranscriptPhase::AwaitingCommit, std::nullopt, true));
      } else {
        drop_row(cache, job);
      }
      break;
    case Kind::SidecarExisted:
      activity::finish(task, activity::Outcome::Done);
      drop_row(cache, job);
      break;
    case Kind::NoSpeech:
      activity::finish(task, activity::Outcome::Done);
      keep_row(cache, job, row_of(TranscriptPhase::NoSpeech, std::nullopt, job.captured_here));
      break;
    case Kind::Cancelled:
      activity::finish(task, activity::Outcome::Cancelled);
      drop_row(cache, job);
      break;
    case Kind::Unavailable:
    case Kind::Failed: {
      // The fallback gives the task and the row a reason even if the outcome carries none.
      const VoiceReasonSpec reason = outcome.reason.value_or(VoiceReasonSpec::no_engine());
      activity::fail_with_error(task, CommandError::transcription_failed(reason));
      keep_row(cache, job,
               row_of(outcome.kind == Kind::Failed ? TranscriptPhase::Failed
                                                   : TranscriptPhase::Unavailable,
                      reason, job.captured_here));
      break;
    }
  }
  emit_transcript_changed(app, job.vault_id, job.path);
  activity::fail_ended_unexpectedly(task);
}

// The job's model is missing or on its way: the job goes back to the front
// of the queue and the worker ends, to be started again by the models and
// configuration events.
void wait_for_model(App& app, Transcriber& runner, Job job) {
  bool install = false;
  {
    auto held = runner.lock();
    // One lock section for all of this: the recording passes from `running` back to the queue
    // without a moment in which holds() would miss it, and once worker_running is false,
    // ensure_worker can start the next worker.
    Transcriber::Inner& inner = runner.inner();
    inner.running.reset();
    inner.queue.push_front(std::move(job));
    inner.worker_running = false;
    // Claimed under the lock, so the listeners are registered once however many jobs come to wait.
    // The registration itself follows after the lock is released.
    install = !inner.listeners_installed;
    inner.listeners_installed = true;
    runner.changed.notify_all();
  }
  if (install) {
    for (std::string_view event : {engine::kModelsEvent, std::string_view("config://changed")}) {
      app.events().listen(std::string(event),
                          [&app](const platform::shell::Json&) { ensure_worker(app); });
    }
  }
  // The model may have come, or its download failed, meanwhile.
  const engine::Readiness again = engine::engine_readiness(runner.engine(), voice_settings(app),
                                                           locale::interface_language(app));
  if (again.kind == engine::Readiness::Kind::Ready ||
      again.kind == engine::Readiness::Kind::Unusable) {
    ensure_worker(app);
  }
}

// One job, from the worker's view. False when it waits for its model (the
// worker then ends).
bool run_job(App& app, Transcriber& runner, const Job& job) {
  auto cache = cache_of(app);
  const VoiceSection settings = voice_settings(app);
  // A job cancelled while it was queued ends here, before any engine work or activity task.
  if (job.cancel->load()) {
    drop_row(*cache, job);
    emit_transcript_changed(app, job.vault_id, job.path);
    return true;
  }
  const std::vector<std::string> interface = locale::interface_language(app);
  engine::SpeechEngine& speech = runner.engine();
  const engine::Readiness ready = engine::engine_readiness(speech, settings, interface);
  switch (ready.kind) {
    // No activity task exists yet, so the row alone carries the reason. True lets the worker go on
    // to the next job.
    case engine::Readiness::Kind::Unusable:
      keep_row(*cache, job,
               row_of(TranscriptPhase::Unavailable,
                      ready.reason.value_or(VoiceReasonSpec::no_engine()), job.captured_here));
      emit_transcript_changed(app, job.vault_id, job.path);
      return true;
    case engine::Readiness::Kind::AwaitingModel:
    case engine::Readiness::Kind::NotReady:
      // The model is requested before the worker gives up; wait_for_model then puts a copy of the
      // job back in the queue.
      speech.prepare_model(settings.model);
      wait_for_model(app, runner, job);
      return false;
    case engine::Readiness::Kind::Ready: break;
  }
  // Tags go through the engine's own normalisation. The language chosen here serves the draft, the
  // engine, the spoken punctuation and the sidecar header alike.
  const std::string language =
      locale::speech_language([&](std::string_view tag) { return speech.normalize_language(tag); },
                              settings, interface)
          .language;

  // The row turns Running before any decoding, so a job cut off from here on can be told from one
  // that had not begun.
  mark_running(runner, *cache, job, std::nullopt);
  emit_transcript_changed(app, job.vault_id, job.path);

  // The file name after the last slash. Without a slash rfind gives npos, and npos + 1 wraps to 0,
  // so the whole path is taken.
  const std::string name = job.path.substr(job.path.rfind('/') + 1);
  // Started after the readiness check, so a job that waits for its model opens no task.
  auto activity = std::make_shared<ActivityProgress>(
      activity::start_task(activity::ActivitySource::Transcribe,
                           activity::label::Transcribing{std::string(text::ellipsize_middle(name))},
                           false, activity::notifier(app)));
  // The same id that runner_operation_id returns for this job.
  activity::set_cancellable(*activity->task(), job.operation_id);

  const JobOutcome outcome = transcribe_job(app, runner, *cache, job, settings, language, activity);
  // If the user cancelled as well, the cancel wins and record_outcome drops the row.
  if (outcome.kind == JobOutcome::Kind::Cancelled && runner.stopping() && !job.cancel->load()) {
    // Cut off by the application's end, not by the user: the row stays
    // 'running', and the next activation resumes the job.
    activity::finish(*activity->task(), activity::Outcome::Cancelled);
    return true;
  }
  record_outcome(app, *cache, job, outcome, *activity->task());
  return true;
}

void worker_loop(App& app) {
  auto runner = transcriber_of(app);
  while (true) {
    Job job;
    {
      auto held = runner->lock();
      Transcriber::Inner& inner = runner->inner();
      // At the application's end the queued jobs keep their 'pending' rows.
      if (inner.queue.empty() || runner->stopping()) {
        inner.worker_running = false;
        runner->changed.notify_all();
        return;
      }
      job = std::move(inner.queue.front());
      inner.queue.pop_front();
      // A copy goes into the slot, in the same section as the pop, so holds() finds the job either
      // queued or running. `job` itself stays with this thread and is read without the lock.
      inner.running = RunningJob{job, Clock::now(), {}};
      runner->changed.notify_all();
    }
    // False means that wait_for_model has already emptied the slot and cleared worker_running. The
    // slot must not be reset here, since a new worker may own it by now.
    if (!run_job(app, *runner, job)) return;
    {
      auto held = runner->lock();
      runner->inner().running.reset();
      runner->changed.notify_all();
    }
  }
}

}  // namespace

std::expected<OpenedForTranscription, VoiceReasonSpec> open_for_transcription(
    App& app, std::string_view vault_id, std::string_view path) {
  auto state = state_of<kernel::config::AppState>(app, "configuration");
  auto root = vaults::resolve_vault_root(*state, vault_id);
  if (!root) return std::unexpected(failure_reason_of(root.error()));
  auto absolute = kernel::fs::resolve_vault_path(*root, path);
  if (!absolute) return std::unexpected(failure_reason_of(absolute.error()));
  auto file = player::open_recording_file(*root, path, O_RDONLY);
  if (!file) return std::unexpected(failure_reason_of(file.error()));
  auto reader = player::open_decoder(std::move(*file));
  if (!reader) return std::unexpected(failure_reason_of(reader.error()));
  // No error, but no reader either: the file opened and is not Ogg Opus.
  if (!*reader) return std::unexpected(VoiceReasonSpec::not_ogg_opus());
  OpenedForTranscription out;
  // Read before the reader is moved out below.
  out.duration_ms = (*reader)->duration_ms();
  // 6,553,600 ms is still accepted, 6,553,601 is not. The check also bounds the memory that
  // decode_recording reserves.
  if (out.duration_ms > kMaxDurationMs) {
    return std::unexpected(VoiceReasonSpec::too_long(kTooLongMinutes));
  }
  out.root = std::move(*root);
  out.absolute = std::move(*absolute);
  out.reader = std::make_shared<player::OggOpusReader>(std::move(**reader));
  return out;
}

Result<bool> walk_recording(player::OggOpusReader& reader, std::uint64_t duration_ms,
                            const std::function<bool()>& cancelled,
                            const std::function<void(std::span<const std::int16_t>)>& take) {
  // 150,000 ms take three windows, from 0, 60,000 and 120,000; the last asks for a full minute
  // although 30,000 ms are left. With a duration of 0 `take` is not called and the result is true.
  for (std::uint64_t from = 0; from < duration_ms; from += kDecodeWindowMs) {
    // False is an ordinary end by cancel, kept apart from an error.
    if (cancelled()) return false;
    auto window = player::decode_ogg_opus(reader, from, kDecodeWindowMs);
    if (!window) return std::unexpected(std::move(window.error()));
    // The window is gone after this turn of the loop, so `take` must copy what it wants to keep.
    take(*window);
  }
  return true;
}

Result<std::optional<DecodedAudio>> decode_recording(player::OggOpusReader& reader,
                                                     std::uint64_t duration_ms,
                                                     const std::function<bool()>& cancelled) {
  live::LoudnessWindows windows;
  DecodedAudio out;
  // Reserved once for the whole recording.
  out.samples.reserve(duration_ms * kSamplesPerMs);
  auto walked =
      walk_recording(reader, duration_ms, cancelled, [&](std::span<const std::int16_t> window) {
        live::push_loudness_samples(windows, window);
        out.samples.insert(out.samples.end(), window.begin(), window.end());
      });
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (!*walked) return std::nullopt;
  out.quiet = live::close_loudness_window(windows);
  return out;
}

TranscriptJob pending_row(bool captured_here, bool guard_off) {
  return row_of(TranscriptPhase::Pending, std::nullopt, captured_here, guard_off);
}

// Looks at the live slot, not at the running job. Like queued_job_matches it takes no lock, so the
// caller must hold it.
bool current_job_matches(const Transcriber::Inner& inner, std::string_view vault_id,
                         std::string_view path) {
  return inner.live && same_key(inner.live->vault_id, inner.live->path, vault_id, path);
}

bool queued_job_matches(const Transcriber::Inner& inner, std::string_view vault_id,
                        std::string_view path) {
  return std::any_of(inner.queue.begin(), inner.queue.end(),
                     [&](const Job& j) { return same_key(j.vault_id, j.path, vault_id, path); });
}

bool is_queued(Transcriber& runner, std::string_view vault_id, std::string_view path) {
  auto held = runner.lock();
  return holds(runner.inner(), vault_id, path);
}

std::optional<std::string> runner_operation_id(Transcriber& runner, std::string_view vault_id,
                                               std::string_view path) {
  // The id is copied out under the lock; the job may have ended by the time the caller uses it.
  auto held = runner.lock();
  const Transcriber::Inner& inner = runner.inner();
  if (inner.running &&
      same_key(inner.running->job.vault_id, inner.running->job.path, vault_id, path)) {
    return inner.running->job.operation_id;
  }
  for (const Job& job : inner.queue) {
    if (same_key(job.vault_id, job.path, vault_id, path)) return job.operation_id;
  }
  if (current_job_matches(inner, vault_id, path)) return inner.live->operation_id;
  return std::nullopt;
}

// `expected` makes this a compare-and-set on the stored row: the job is queued only if the row
// still has that phase. Success is also returned when nothing is queued, because the recording is
// already held or its row has changed or gone. If the row cannot be written, the error is returned
// and nothing is queued.
Result<void> enqueue_transcription(App& app, std::string_view vault_id, std::string_view path,
                                   std::optional<std::string> note_path, const TranscriptJob& row,
                                   std::optional<TranscriptPhase> expected) {
  auto runner = transcriber_of(app);
  auto cache = cache_of(app);
  {
    auto held = runner->lock();
    Transcriber::Inner& inner = runner->inner();
    if (holds(inner, vault_id, path)) return {};
    if (expected) {
      auto stored = cache->transcript_job(vault_id, path);
      if (!stored) return std::unexpected(std::move(stored.error()));
      if (!*stored || (*stored)->phase != *expected) return {};
    }
    // Written under the lock: a queued recording always has its row.
    if (auto put = cache->put_transcript_job(vault_id, path, row); !put) return put;
    Job job;
    job.vault_id = std::string(vault_id);
    job.path = std::string(path);
    job.operation_id = fmt::format("transcribe-{}", runner->next_number());
    job.note_path = std::move(note_path);
    job.captured_here = row.captured_here;
    job.guard_off = row.guard_off;
    // resume_vault_jobs passes the stored phase as `expected`; Running means that the job was cut
    // off at work. An empty `expected` compares unequal, so such a request is not marked as
    // resumed.
    job.resumed = expected == TranscriptPhase::Running;
    inner.queue.push_back(std::move(job));
    runner->changed.notify_all();
  }
  // Both calls come after the lock is released, because ensure_worker takes it itself.
  emit_transcript_changed(app, vault_id, path);
  ensure_worker(app);
  return {};
}

// Starts a worker if jobs are queued and nothing has the runner, and otherwise does nothing, so it
// can be called after any change. worker_running admits one worker at a time, so jobs run one
// after another.
void ensure_worker(App& app) {
  auto runner = transcriber_of(app);
  auto held = runner->lock();
  Transcriber::Inner& inner = runner->inner();
  if (runner->stopping() || inner.worker_running || inner.queue.empty()) return;
  // Workers that have ended are joined, so that none is left behind. The
  // calling thread may be a worker that waits for its model and ends next:
  // its flag is not set yet, and it is joined later.
  std::erase_if(inner.workers, [](Transcriber::Inner::Worker& worker) {
    if (!worker.ended->load()) return false;
    worker.thread.join();
    return true;
  });
  // Set before the thread starts, under a lock that worker_loop needs as well: the new worker
  // cannot take a job before its entry is in `workers`.
  inner.worker_running = true;
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto started = base::diagnostics::spawn(
      std::string("nolvi-transcribe"),
      [&app, ended] {
        worker_loop(app);
        // Set after worker_loop has taken the runner lock for the last time, so the join above,
        // made while holding that lock, does not deadlock.
        ended->store(true);
      },
      kWorkerStack);
  if (!started) {
    // The jobs stay queued with their rows, and a later call can try again.
    inner.worker_running = false;
    log::warn(kTarget, "the transcription worker did not start",
              {{"error", started.error().message()}});
    return;
  }
  inner.workers.push_back({std::move(*started), std::move(ended)});
}

// Takes the runner for a live job, or returns nothing if a worker or another live job has it. The
// returned generation must be handed to wake_worker, which frees the runner.
std::optional<std::uint64_t> begin_live_job(Transcriber& runner, LiveJob job) {
  auto held = runner.lock();
  Transcriber::Inner& inner = runner.inner();
  if (inner.worker_running || inner.live) return std::nullopt;
  job.generation = runner.next_number();
  job.operation_id = fmt::format("listen-{}", job.generation);
  // Kept aside, since `job` is moved from in the next line.
  const std::uint64_t generation = job.generation;
  inner.live = std::move(job);
  // No worker starts while the live job holds the runner.
  inner.worker_running = true;
  runner.changed.notify_all();
  return generation;
}

std::optional<LiveJob> wake_worker(App& app, std::uint64_t generation) {
  auto runner = transcriber_of(app);
  std::optional<LiveJob> job;
  {
    auto held = runner->lock();
    Transcriber::Inner& inner = runner->inner();
    // A late or repeated call changes nothing: if generation 7 has been handed back and 9 is live,
    // a call with 7 returns nothing and leaves 9 in place.
    if (!inner.live || inner.live->generation != generation) return std::nullopt;
    job = std::move(inner.live);
    inner.live.reset();
    inner.worker_running = false;
    runner->changed.notify_all();
  }
  // Jobs queued during the live job have waited for this, as their own ensure_worker calls found
  // worker_running set.
  ensure_worker(app);
  return job;
}

void resume_vault_jobs(App& app, std::string_view vault_id) {
  auto runner = transcriber_of(app);
  auto cache = cache_of(app);
  auto rows = cache->unfinished_transcript_jobs(vault_id);
  if (!rows) {
    log::warn(kTarget, "transcription resume did not run", {{"error", rows.error().message()}});
    return;
  }
  for (const auto& [path, row] : *rows) {
    Result<void> done;
    // A job cut off in its first run has no reason and is queued again as resumed. mark_running
    // then writes helper_stopped, and if that run is cut off too, the row comes back with a reason
    // and ends here as Failed.
    if (row.phase == TranscriptPhase::Running && row.reason) {
      // A resumed job that was itself cut off: not tried a third time.
      bool wrote = false;
      done = [&]() -> Result<void> {
        auto held = runner->lock();
        // The list was read without the lock, so the phase and holds() are checked again under it;
        // a recording taken up meanwhile is left alone.
        auto stored = cache->transcript_job(vault_id, path);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!*stored || (*stored)->phase != TranscriptPhase::Running ||
            holds(runner->inner(), vault_id, path)) {
          return {};
        }
        auto put = cache->put_transcript_job(
            vault_id, path, row_of(TranscriptPhase::Failed, row.reason, row.captured_here));
        wrote = put.has_value();
        return put;
      }();
      if (wrote) emit_transcript_changed(app, vault_id, path);
    } else {
      // With row.phase as `expected`, nothing is queued if the row has moved on since the list was
      // read.
      done = enqueue_transcription(app, vault_id, path, std::nullopt,
                                   pending_row(row.captured_here, row.guard_off), row.phase);
    }
    if (!done) {
      // One recording's failure does not keep the others from being resumed.
      log::warn(kTarget, "a transcription was not resumed",
                {{"error", done.error().message()}, {"rel_path", path}});
    }
  }
}

void clear_resumption_mark(App& app) {
  // Asked with try_get and not through transcriber_of, so an application that ends without these
  // states does not panic.
  auto runner = app.states().try_get<Transcriber>();
  auto cache = app.states().try_get<cache_db::CacheDb>();
  if (!runner || !cache) return;
  auto held = runner->lock();
  Transcriber::Inner& inner = runner->inner();
  // Set even when no job is running: mark_running then leaves the mark out for a resumed job that
  // starts later.
  inner.exiting = true;
  if (!inner.running || !inner.running->job.resumed) return;
  const Job& job = inner.running->job;
  // The row stays Running but loses its reason, so the next resumption queues the job again
  // instead of failing it.
  if (auto cleared = cache->set_running_reason(job.vault_id, job.path, std::nullopt); !cleared) {
    log::warn(kTarget, "a resumed transcription's mark was not changed",
              {{"error", cleared.error().message()}, {"rel_path", job.path}});
  }
}

void shut_down(App& app) {
  auto runner = app.states().try_get<Transcriber>();
  if (!runner) return;
  std::vector<Transcriber::Inner::Worker> workers;
  {
    auto held = runner->lock();
    // From here on ensure_worker starts no thread, so the list taken next is complete.
    runner->begin_stopping();
    workers = std::exchange(runner->inner().workers, {});
    runner->changed.notify_all();
  }
  // Whatever whisper.cpp computes now is abandoned within a step of it.
  runner->engine().stop();
  // Joined without the lock, which the workers need in order to leave worker_loop; holding it here
  // would deadlock.
  for (auto& worker : workers) worker.thread.join();
}

}  // namespace runner

runner::Transcriber::Transcriber(std::shared_ptr<engine::SpeechEngine> engine)
    : engine_(std::move(engine)) {}

}  // namespace nolvi::features::voice::transcribe
