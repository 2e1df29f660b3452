#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/base/diagnostics.hpp"
#include "client/error/voice_reason_description.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/voice/voice.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/platform/shell/app.hpp"
#include "markdown/page.hpp"

// Speech-to-text around the transcription of one recording: the news that
// a recording's transcript changed ("voice://transcript"), the observer the
// transcription runner hands to the speech engine for a queued job, which
// keeps the job's progress in the cache store in steps of five percent, and
// the draft that grows while a recording is transcribed.
//
//   transcribe::JobObserver observer(app, cache, vault_id, "audio/r.ogg", activity,
//                                    /*records_progress=*/true);
//   observer.progress(37, 100);  // the activity sees 37/100; the row keeps 35
//
//   bool grew = transcribe::draft::take_segments(draft, batch, dictation,
//                                                job.guard_off, guard);
//
// The speech engine, its hallucination guard and its dictation pass are
// not here; their callers pass them in.
//
// It stays one header over its usual size: its parts are declared in the
// order they build on each other, the runner's and the live thread's each
// in two places, so a split by source file would first have to reorder
// them.
namespace nolvi::features::voice::player {
class OggOpusReader;
}

namespace nolvi::features::voice::transcribe {

inline constexpr std::string_view kTranscriptEvent = "voice://transcript";
inline constexpr std::string_view kProgressNotKept = "a transcription's progress was not kept";

// Where a job's progress is shown as background activity: the activity
// registry's entry for the job, held through its task's handle. Dropping it
// unfinished ends the entry as "ended unexpectedly".
class ActivityProgress {
 public:
  explicit ActivityProgress(activity::ActivityHandle task) : task_(std::move(task)) {}
  virtual ~ActivityProgress() = default;
  // Records (done, total) as the entry's progress; the registry thins the
  // announcements. Never fails.
  virtual void set_progress(std::uint32_t done, std::uint32_t total);
  // The task, for its producer to finish; none for a stand-in.
  const std::optional<activity::ActivityHandle>& task() const { return task_; }

 protected:
  // A stand-in without an entry (tests record what it is told).
  ActivityProgress() = default;

 private:
  std::optional<activity::ActivityHandle> task_;
};

namespace runner {

// Emits "voice://transcript" {"vaultId", "relPath"}; a failed emit is
// logged, not returned.
void emit_transcript_changed(platform::shell::App& app, std::string_view vault_id,
                             std::string_view rel_path);

}  // namespace runner

// What the speech engine reports to while it transcribes one queued job.
// The runner makes one per job it starts; it records progress only when the
// runner has just marked the job running (phase running, progress 0).
class JobObserver {
 public:
  JobObserver(platform::shell::App& app, kernel::cache_db::CacheDb& cache, std::string vault_id,
              std::string rel_path, std::shared_ptr<ActivityProgress> activity,
              bool records_progress);

  // `done` of `total`: the activity entry sees the pair; each new step of
  // five percent is written to a running row and announced. A step the
  // observer already took is not taken again, even when its write failed.
  // Never fails.
  void progress(std::uint32_t done, std::uint32_t total);

 private:
  platform::shell::App& app_;
  kernel::cache_db::CacheDb& cache_;
  std::string vault_id_;
  std::string rel_path_;
  std::shared_ptr<ActivityProgress> activity_;
  bool records_progress_;
  // Only for the step comparison; released before the store is touched.
  std::mutex step_lock_;
  std::uint32_t last_step_ = 0;
};

// One recognised span of speech as the engine delivers it.
struct TranscriptSegment {
  std::string text;
  std::optional<float> no_speech;
  std::optional<float> confidence;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool paragraph = false;

  friend bool operator==(const TranscriptSegment&, const TranscriptSegment&) = default;
};

// ---------------------------------------------------------------------------
// The transcript sidecar: a WebVTT file beside the recording ("voice-x.ogg"
// has "voice-x.vtt"), written once and then only read.
//
//   bool existed = *transcribe::write_transcript_sidecar(app, root, "assets/r.ogg", header, segs);
//   auto transcript = transcribe::read_transcript_sidecar(root, "assets/r.ogg");  // none: no file

// Where a transcript came from.
struct TranscriptHeader {
  std::string engine;
  std::optional<std::string> model;
  std::optional<std::string> digest;
  std::optional<std::string> language;
  std::optional<std::string> os;
  bool captured_here = false;
  bool live = false;
  friend bool operator==(const TranscriptHeader&, const TranscriptHeader&) = default;
};

struct Transcript {
  std::vector<TranscriptSegment> segments;
  std::optional<TranscriptHeader> header;
  friend bool operator==(const Transcript&, const Transcript&) = default;
};

// A sidecar over this size reads as an empty transcript.
inline constexpr std::uint64_t kMaxSidecarBytes = 1'048'576;

// The sidecar's text: the signature, the "NOTE nolvi-voice" header block
// and one cue per segment; values cleaned of control characters and
// "-->", cue texts escaped.
std::string sidecar_text(const TranscriptHeader& header,
                         std::span<const TranscriptSegment> segments);
// The transcript a sidecar's bytes hold; never fails.
Transcript parse_sidecar(std::string_view bytes);

// Writes the sidecar of `recording` unless something is already there
// (true, nothing written), under `FileWriteLock`. InvalidPath "not a
// recording: {path}" for a path without an audio extension.
Result<bool> write_transcript_sidecar(platform::shell::App& app, const std::filesystem::path& root,
                                      std::string_view recording, const TranscriptHeader& header,
                                      std::span<const TranscriptSegment> segments);
// The sidecar of `recording`, none when there is none. A sidecar over
// 1 MiB is logged and read as an empty transcript without header.
Result<std::optional<Transcript>> read_transcript_sidecar(const std::filesystem::path& root,
                                                          std::string_view recording);

// The reason stored for a transcription whose host-side step failed: a
// missing file is "recording_not_here", anything else "host_error".
VoiceReasonSpec failure_reason_of(const CommandError& error);

namespace draft {

// The transcript shown while a recording is transcribed: the kept segments
// in arrival order (texts as received) and the lines shown for them.
struct Draft {
  std::vector<TranscriptSegment> segments;
  std::vector<std::string> lines;
};

// Whether a segment's trimmed text is one of the phantom phrases the engine
// makes up over silence.
using HallucinationGuard = std::function<bool(std::string_view trimmed)>;
// The dictation pass with its caller's settings: the draft's segments in,
// the rewritten segments to display out.
using DictationPass =
    std::function<std::vector<TranscriptSegment>(const std::vector<TranscriptSegment>&)>;

// Takes a batch into the draft: blank segments are dropped, and so are the
// ones the guard flags unless `guard_off`. When any was kept, the lines are
// rebuilt from the dictation pass over all kept segments (trimmed, blank
// ones left out) and the answer is true; otherwise the draft is unchanged.
bool take_segments(Draft& draft, std::span<const TranscriptSegment> batch,
                   const DictationPass& dictation, bool guard_off,
                   const HallucinationGuard& is_hallucination);

// Takes newly heard segments into the draft with the transcript's own
// clean-up: bracketed annotations are left out unless `guard_off`, and the
// lines are the heard segments after spoken punctuation in `language`.
// True when the draft changed.
bool append_heard(Draft& draft, std::span<const TranscriptSegment> heard,
                  std::optional<std::string_view> language, bool spoken_punctuation,
                  bool guard_off);

// Heard segments are announced at most once a second, the guess of the
// utterance being spoken and the busy flag at most every 250 ms.
inline constexpr std::chrono::milliseconds kHeardInterval{1'000};
inline constexpr std::chrono::milliseconds kVolatileInterval{250};

// Keeps one kind of draft notice to at most one an interval. Shared by the
// producer and the "voice-draft-emit" thread that sends a held notice.
struct Pacer {
  explicit Pacer(std::chrono::milliseconds every) : interval(every) {}
  const std::chrono::milliseconds interval;
  std::mutex lock;
  std::optional<std::chrono::steady_clock::time_point> last_emit;
  std::optional<std::chrono::steady_clock::time_point> held_emit;
};

// Announces "voice://transcript" for the recording now when the interval
// since the last notice has passed; otherwise once, at the interval's end,
// from a "voice-draft-emit" thread (a notice already held for that instant
// covers this one, since the front end reads the newest draft).
void emit_paced(platform::shell::App& app, const std::shared_ptr<Pacer>& pacer,
                std::string_view vault_id, std::string_view rel_path);

}  // namespace draft

// ---------------------------------------------------------------------------
// Live transcription's side of the runner: the hand-off through which the
// recorder, the commands and the live thread reach one live recording, and
// the sink its session reports drafts to.
namespace live {

// What the live thread is told.
struct LiveMessage {
  enum class Kind : std::uint8_t { Audio, Abandon, Claimed, Stop };
  Kind kind = Kind::Abandon;
  std::vector<std::int16_t> samples;  // Audio
  std::string path;                   // Claimed: the claimed recording
};

// Sends to the live thread; false when it is gone.
using LiveControl = std::function<bool(LiveMessage)>;

// One live recording's hand-off. Once abandoned it stays abandoned, and its
// first outcome stands.
struct LiveHandoff {
  // At most a minute of audio waits for the live session.
  static constexpr std::uint64_t kQueuedLimit = 2'880'000;

  explicit LiveHandoff(LiveControl send) : control(std::move(send)) {}

  LiveControl control;
  std::mutex outcome_lock;
  // Outer: whether an outcome was stored; inner: its reason, none for an
  // abandonment without one (the user's cancel, falling behind).
  std::optional<std::optional<VoiceReasonSpec>> outcome;
  std::atomic<std::uint64_t> queued_samples{0};
  std::atomic<bool> abandoned{false};
};

// Stores the outcome unless one is stored, marks the hand-off abandoned and
// wakes the live thread (a thread that is gone is not an error).
void abandon_live(LiveHandoff& handoff, std::optional<VoiceReasonSpec> reason);

// What a live session reports while it hears.
class DraftSink {
 public:
  virtual ~DraftSink() = default;
  virtual void heard_segments(std::vector<TranscriptSegment> segments) = 0;
  virtual void volatile_text(std::string text) = 0;
  virtual void live_failed(VoiceReasonSpec reason) = 0;
  virtual void busy(bool flag) = 0;
};

// The draft sink of one live recording: it keeps the draft of the runner's
// live job of its generation and announces changes, paced; once live is
// abandoned it ignores drafts.
class LiveDraftSink final : public DraftSink {
 public:
  LiveDraftSink(platform::shell::App& app, std::shared_ptr<LiveHandoff> handoff,
                std::uint64_t generation);
  void heard_segments(std::vector<TranscriptSegment> segments) override;
  void volatile_text(std::string text) override;
  void live_failed(VoiceReasonSpec reason) override;
  void busy(bool flag) override;

 private:
  platform::shell::App& app_;
  std::shared_ptr<LiveHandoff> handoff_;
  std::shared_ptr<draft::Pacer> heard_pacer_ =
      std::make_shared<draft::Pacer>(draft::kHeardInterval);
  std::shared_ptr<draft::Pacer> volatile_pacer_ =
      std::make_shared<draft::Pacer>(draft::kVolatileInterval);
  std::uint64_t generation_;
};

}  // namespace live

// ---------------------------------------------------------------------------
// The transcription runner: recordings waiting to be transcribed after they
// stopped, one worker thread "nolvi-transcribe" taking them in turn, and the
// slot a live transcription borrows while it hears a recording. Each job's
// row in the vault's cache store (`transcript_job`) shows where it stands,
// and every change is announced as "voice://transcript".
//
//   runner::enqueue_transcription(app, "v1", "assets/voice-x.ogg", "journal/d.md",
//                                 runner::pending_row(true, false));
//   runner::resume_vault_jobs(app, "v1");        // at activation
//   runner::clear_resumption_mark(app);          // before a normal exit
//
// The runner lock is taken before the cache store's, never after; it is
// never held across decoding, the engine, file writes or an event.
namespace engine {
class SpeechEngine;
class LiveHearing;
}  // namespace engine

namespace runner {

using Clock = std::chrono::steady_clock;

// A queued or running job.
struct Job {
  std::string vault_id;
  std::string path;          // the recording, vault-relative
  std::string operation_id;  // "transcribe-" and its number
  std::optional<std::string> note_path;
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  bool captured_here = false;
  bool guard_off = false;
  bool resumed = false;  // queued again from a row left running
};

// The job the worker transcribes, and its draft.
struct RunningJob {
  Job job;
  Clock::time_point started;
  draft::Draft draft;
};

// The job of a recording heard live, holding the runner's slot.
struct LiveJob {
  std::string vault_id;
  std::string path;  // as opened; the claimed path once claimed
  std::optional<std::string> note_path;
  std::uint64_t generation = 0;
  std::string operation_id;  // "listen-" and the generation
  std::shared_ptr<live::LiveHandoff> handoff;
  std::optional<std::string> language;
  bool spoken_punctuation = true;
  bool claimed_live = false;
  draft::Draft draft;
  std::string volatile_text;
  bool busy = false;
};

// The process's one runner, registered at start-up.
class Transcriber {
 public:
  struct Inner {
    std::deque<Job> queue;
    std::optional<RunningJob> running;
    std::optional<LiveJob> live;
    bool worker_running = false;
    bool listeners_installed = false;
    bool exiting = false;
    // The worker threads started, each with the flag it sets as its last
    // act. Ended ones are joined when the next one starts; the rest at
    // shut-down.
    struct Worker {
      base::diagnostics::JoinHandle thread;
      std::shared_ptr<std::atomic<bool>> ended;
    };
    std::vector<Worker> workers;
  };

  explicit Transcriber(std::shared_ptr<engine::SpeechEngine> engine);

  engine::SpeechEngine& engine() { return *engine_; }
  // The runner lock. A holder that left by an exception leaves the state as
  // it stood, and the next holder takes it.
  std::unique_lock<std::mutex> lock() { return std::unique_lock(mutex_); }
  // Valid only under the lock.
  Inner& inner() { return inner_; }
  // Woken on every change of the queue, the slots or a draft.
  std::condition_variable changed;
  // The next number of "transcribe-" and "listen-" ids: 1 first.
  std::uint64_t next_number() { return ++numbers_; }
  // Set once by `runner::shut_down`: no job starts, the running one is
  // left to be resumed.
  bool stopping() const { return stopping_.load(); }
  void begin_stopping() { stopping_.store(true); }

 private:
  std::shared_ptr<engine::SpeechEngine> engine_;
  std::mutex mutex_;
  Inner inner_;
  std::atomic<std::uint64_t> numbers_{0};
  std::atomic<bool> stopping_{false};
};

// A recording as the worker hands it on: its samples and which of its
// 100 ms windows were quiet.
struct DecodedAudio {
  std::vector<std::int16_t> samples;
  std::vector<bool> quiet;
};
// A recording opened for transcription: its vault's root, its path on
// disk and its decoder.
struct OpenedForTranscription {
  std::filesystem::path root;
  std::filesystem::path absolute;
  std::shared_ptr<player::OggOpusReader> reader;
  std::uint64_t duration_ms = 0;
};
// Refused with the reason that records it: a vault or path that does not
// resolve, a file that is missing or not Ogg Opus, over 6,553,600 ms
// (TooLong, 109 minutes).
std::expected<OpenedForTranscription, VoiceReasonSpec> open_for_transcription(
    platform::shell::App& app, std::string_view vault_id, std::string_view path);

// Hands the recording's samples to `take` a minute at a time; false once
// `cancelled` answers true (asked before each minute).
Result<bool> walk_recording(player::OggOpusReader& reader, std::uint64_t duration_ms,
                            const std::function<bool()>& cancelled,
                            const std::function<void(std::span<const std::int16_t>)>& take);

// Decodes the recording a minute at a time into one buffer reserved for
// `duration_ms` at once, taking its loudness on the way; none once
// `cancelled` answers true (asked before each minute).
Result<std::optional<DecodedAudio>> decode_recording(player::OggOpusReader& reader,
                                                     std::uint64_t duration_ms,
                                                     const std::function<bool()>& cancelled);

// The row of a job the stop command, the inbox and live transcription
// queue: 'pending', no reason, no progress.
kernel::cache_db::TranscriptJob pending_row(bool captured_here, bool guard_off);

// Under the lock: whether a slot or the queue holds the recording.
bool current_job_matches(const Transcriber::Inner& inner, std::string_view vault_id,
                         std::string_view path);
bool queued_job_matches(const Transcriber::Inner& inner, std::string_view vault_id,
                        std::string_view path);
bool is_queued(Transcriber& runner, std::string_view vault_id, std::string_view path);
// The operation id of the recording's running job, queued job or live job,
// in that order; none when the runner does not hold it.
std::optional<std::string> runner_operation_id(Transcriber& runner, std::string_view vault_id,
                                               std::string_view path);

// Queues the recording unless the runner holds it, writing `row` as its
// row first (with `expected`, only when the stored row has that phase);
// then announces it and makes sure the worker runs.
Result<void> enqueue_transcription(
    platform::shell::App& app, std::string_view vault_id, std::string_view path,
    std::optional<std::string> note_path, const kernel::cache_db::TranscriptJob& row,
    std::optional<kernel::cache_db::TranscriptPhase> expected = std::nullopt);
// Starts "nolvi-transcribe" unless it runs or nothing waits.
void ensure_worker(platform::shell::App& app);

// Takes the slot for a live recording when neither the worker nor another
// live job holds the runner; the generation ("listen-" and it), or none.
std::optional<std::uint64_t> begin_live_job(Transcriber& runner, LiveJob job);
// Gives the slot of `generation` back: the live job, or none when the slot
// holds another; the worker is then made sure to run.
std::optional<LiveJob> wake_worker(platform::shell::App& app, std::uint64_t generation);

// At vault activation: queues the vault's pending rows and running rows
// again, and fails a running row a resumed job left marked.
void resume_vault_jobs(platform::shell::App& app, std::string_view vault_id);
// Before a normal exit or an update: the running job's mark goes, so that
// it is resumed at the next activation.
void clear_resumption_mark(platform::shell::App& app);
// At the application's end, before the process exits: no further job
// starts, the engine abandons the decoding under way, and the worker is
// joined. The jobs keep their rows ('pending', 'running') and are resumed
// at the next activation.
void shut_down(platform::shell::App& app);

}  // namespace runner

// ---------------------------------------------------------------------------
// Where a recording's transcript stands, as the front end shows it: worked
// out afresh on every call from the voice switch and settings, the
// runner's slots and queue, the recording's job row, its sidecar, a look at
// the recording's first bytes and the note that embeds it.
//
//   auto state = transcribe::transcript_state(app, "v1", "assets/voice-x.ogg", "journal/d.md");
//   state->to_json();  // {"phase":{"phase":"ready"},"segments":[...],...,"autoCommit":true}

// One transcript segment as shown: cleaned text, its times, whether the
// engine was unsure of it, and its paragraph number from 0.
struct SegmentView {
  std::string text;
  std::uint64_t start_ms = 0;
  std::uint64_t end_ms = 0;
  bool doubtful = false;
  std::uint32_t paragraph = 0;
  friend bool operator==(const SegmentView&, const SegmentView&) = default;
};

// Where the transcript came from, from the sidecar's header.
struct Provenance {
  std::string engine;
  std::optional<std::string> model;
  bool captured_here = false;
  friend bool operator==(const Provenance&, const Provenance&) = default;
};

// The phase with the fields of its kind.
struct TranscriptPhase {
  enum class Kind : std::uint8_t {
    None,
    Listening,
    Pending,
    Running,
    Ready,
    Done,
    Failed,
    Unavailable,
    NoSpeech
  };
  Kind kind = Kind::None;
  std::vector<std::string> heard;           // Listening
  std::string volatile_text;                // Listening
  bool busy = false;                        // Listening: "pending"
  bool awaiting_model = false;              // Pending
  std::optional<std::uint32_t> progress;    // Running
  std::optional<std::uint64_t> elapsed_ms;  // Running
  std::vector<std::string> draft;           // Running
  std::optional<VoiceReasonSpec> reason;    // Failed, Unavailable
  // {"phase": name, then the kind's own keys}.
  platform::shell::Json to_json() const;
  friend bool operator==(const TranscriptPhase&, const TranscriptPhase&) = default;
};

struct TranscriptState {
  TranscriptPhase phase;
  std::vector<SegmentView> segments;
  std::optional<Provenance> provenance;
  std::optional<std::int64_t> recorded_at_ms;
  std::optional<std::string> operation_id;
  bool can_transcribe = false;
  bool can_insert = false;
  bool auto_commit = false;
  platform::shell::Json to_json() const;
};

// The snapshot of the recording `rel_path` of the vault, looking for the
// transcript in `note_path`. Fails when the voice settings, the vault, the
// job row or the sidecar can't be read; a recording or note that can't be
// read only counts as no Ogg file and no transcript in the note.
Result<TranscriptState> transcript_state(platform::shell::App& app, std::string_view vault_id,
                                         std::string_view rel_path, std::string_view note_path);

// The sidecar's segments as shown: each text sanitised for a note, those
// left empty dropped (a paragraph start they carried passes to the next
// kept one), paragraphs numbered from 0 (the first kept segment is 0
// whatever its flag), doubtful below a confidence of 0.5.
std::vector<SegmentView> display_segments(std::span<const TranscriptSegment> segments);

// When the recording was made, read from a name the recorder gives
// ("assets/voice-20250301-081500-2.ogg", UTC): milliseconds since 1970, or
// none for any other name.
std::optional<std::int64_t> recorded_at_ms(std::string_view rel_path);

// Whether the transcript already stands in the note under the recording's
// embed. A note that can't be read or holds no embed of it answers false.
bool transcript_in_note(const std::filesystem::path& root, std::string_view note_path,
                        std::string_view rel_path, std::span<const SegmentView> segments);

// The test behind `transcript_in_note`, on parsed blocks with the embed at
// `embed`: a block where a transcript paragraph would go holds it, or
// holds one of its segments (whole, or one of 12 characters or more within
// it); under a list item, also a block after the item's subtree that holds
// the segment of its place.
bool transcript_follows_embed(std::span<const markdown::Block> blocks, std::size_t embed,
                              std::span<const SegmentView> segments);

// ---------------------------------------------------------------------------
// Putting a transcript into its note below the recording's embed, and
// releasing the recording's job once the front end's offer is answered.
//
//   auto reply = commit::commit_transcript(app, "v1", "assets/r.ogg", "notes/a.md", hash);
//   bool released = *clear_settled_transcript_job(app, "v1", "assets/r.ogg");
namespace commit {

// The first bullet, ordered, task, quote, rule, heading or paragraph block
// whose content is an audio embed of exactly `rel_path`.
std::optional<std::size_t> find_audio_embed(std::span<const markdown::Block> blocks,
                                            std::string_view rel_path);

// The index after the block's subtree: the first later block that is not
// deeper, else the block count.
std::size_t end_of_subtree(std::span<const markdown::Block> blocks, std::size_t index);

// One text per paragraph: its segments' texts joined with spaces, then
// sanitised (kept as joined when sanitising leaves nothing).
std::vector<std::string> transcript_paragraphs(std::span<const SegmentView> pieces);

// The blocks that carry the paragraphs and where they go: under a list
// item, bullets one level deeper right after it; under a quote, quotes
// like it after its subtree; else paragraphs at its depth after its
// subtree.
struct Insertion {
  std::size_t at = 0;
  std::vector<markdown::Block> blocks;
};
Insertion transcript_blocks(std::span<const std::string> paragraphs,
                            std::span<const markdown::Block> blocks, std::size_t embed);

// What the commit answers: the note's text and its content hash.
struct CommitReply {
  std::string content;
  std::string content_hash;
  platform::shell::Json to_json() const;  // {"content","content_hash","advanced_from":null}
};

// The body of `voice_transcript_commit`: the transcript of the sidecar
// placed under the recording's embed in the note, when the note still
// hashes to `expected_hash` (TranscriptNoteChanged otherwise) and holds
// the embed (EmbedMissing). A transcript already there, or an empty one,
// changes nothing. Saved against the hash read, with its history revision;
// the note is re-indexed, the job released and the change announced.
Result<CommitReply> commit_transcript(platform::shell::App& app, std::string_view vault_id,
                                      std::string_view rel_path, std::string_view note_path,
                                      std::string_view expected_hash);

}  // namespace commit

// Deletes the recording's job row when it waits for its commit, under the
// runner lock: true when a row went; false for no row or one in another
// phase (it stays).
Result<bool> clear_settled_transcript_job(platform::shell::App& app, std::string_view vault_id,
                                          std::string_view rel_path);

// `voice_transcribe_start`, `voice_transcribe_cancel`,
// `voice_transcript_state`, `voice_transcript_commit` and
// `voice_transcript_settle`, for the dispatcher.
std::span<const platform::shell::CommandBinding> commands();

// The names the speech engine is primed with, so that it spells the vault's
// page names as the vault does: those a recording's page links to (as its
// links show them), then the titles of the pages most linked to. These are
// the pieces that work on the index's rows; the caller reads the rows,
// counts the links and takes at most 200 names:
//
//   vocabulary::SeenSet seen;
//   auto names = vocabulary::link_names(page_links, index, popular_titles, seen);
//   while (auto name = names.next()) out.push_back(std::move(*name));
namespace vocabulary {

inline constexpr std::size_t kMinNameChars = 2;
inline constexpr std::size_t kMaxNameChars = 64;

// Two texts of one link row: (target, display) of the page's own links,
// (target, linking rel_path) of the vault's.
using LinkRowPair = std::pair<std::string, std::string>;

// The lower-cased names offered so far in one assembly.
using SeenSet = std::unordered_set<std::string>;

// A page and the number of links from non-template pages that reach it.
struct PopularPage {
  kernel::cache_db::PageRef page;
  std::uint64_t count = 0;
};

// Every (target, rel_path) row of the statement, in its order; the first
// row that can't be read, a NULL included, ends the read with its error.
Result<std::vector<LinkRowPair>> read_link_rows(sqlstore::Statement& st);
// The statement's next (target, display) row, a NULL display read as "";
// none after the last row.
Result<std::optional<LinkRowPair>> read_page_link(sqlstore::Statement& st);

// The candidate trimmed, when it has 2 to 64 characters and its lower-cased
// form is not in `seen` (where it is then added); else none.
std::optional<std::string> accept_name(std::string_view candidate, SeenSet& seen);

// Whether the page may lend its title: no template page, no journal day.
bool is_name_page(const kernel::cache_db::PageRef& page);

// Most linked first; equal counts by title, then rel_path (bytes). Stable.
void popularity_order(std::vector<PopularPage>& pages);

// The names, one at a time: from each of the page's links in order (a
// journal day gives none; an empty display gives the title of the page the
// target names; a display that is the target as written gives its last
// path segment; any other display is an alias and given whole), then the
// popular titles; each through `accept_name`. `index` is the page-name
// index over every page (`derived::page_name_index`). Everything given
// must outlive the sequence.
class LinkNames {
 public:
  LinkNames(std::span<const LinkRowPair> page_links, const kernel::cache_db::LinkTargets& index,
            std::span<const std::string> popular_titles, SeenSet& seen);
  std::optional<std::string> next();

 private:
  std::span<const LinkRowPair> page_links_;
  const kernel::cache_db::LinkTargets& index_;
  std::span<const std::string> popular_titles_;
  SeenSet& seen_;
  std::size_t next_link_ = 0;
  std::size_t next_title_ = 0;
};

LinkNames link_names(std::span<const LinkRowPair> page_links,
                     const kernel::cache_db::LinkTargets& index,
                     std::span<const std::string> popular_titles, SeenSet& seen);

inline constexpr std::size_t kMaxNames = 200;
inline constexpr std::string_view kNamesNotRead =
    "the vault's names were not read for transcription";

// The vault's names for the engine: the links of the note at `note_path`
// (when given), then the most linked page titles; at most 200. Never fails:
// a failure is logged as a warning and gives no names. An engine that takes
// no vocabulary gets none without the store being touched.
std::vector<std::string> vault_names(const VoiceEngine& engine, kernel::cache_db::CacheDb& cache,
                                     std::string_view vault_id,
                                     std::optional<std::string_view> note_path);

}  // namespace vocabulary

// ---------------------------------------------------------------------------
// Clean-up of what the engine heard, before it becomes a transcript: which
// 100 ms windows of the recording were quiet, the guard that drops what the
// engine invents (annotations such as "[Music]", stock phrases over
// silence), and spoken punctuation, which turns "comma" or "new paragraph"
// into marks and paragraph starts and leaves every text safe to place in a
// note. Queued and settled transcripts run them in that order:
//
//   live::LoudnessWindows windows;
//   live::push_loudness_samples(windows, pcm);
//   auto quiet = live::close_loudness_window(windows);
//   for (auto& s : heard) if (auto kept = guard::screen_segment(s, quiet))
//   screened.push_back(*kept); auto out = dictation::apply_spoken_punctuation(screened, "en-GB",
//   /*enabled=*/true);
namespace live {

inline constexpr std::size_t kLoudnessWindow = 4'800;  // 100 ms at 48 kHz

// Collects a recording's samples into windows; each closed window is true
// when it was quiet.
struct LoudnessWindows {
  std::vector<bool> windows;
  std::vector<std::int16_t> pending;
  std::uint64_t total = 0;
};

// Whether a window of that root mean square is quiet: below a thousandth
// of full scale (32.768), strictly.
bool is_quiet_rms(double rms);

void push_loudness_samples(LoudnessWindows& accumulator, std::span<const std::int16_t> samples);
// Closes the partial window (as a window of its own length) and gives the
// flags up.
std::vector<bool> close_loudness_window(LoudnessWindows& accumulator);

// How an engine's live session delivers text.
enum class LiveStreams : std::uint8_t { PerResult, PerUtterance, None };

// Whether a recording is transcribed while it is made: never without a
// live capability or one that streams nothing; else the `live` setting,
// and when that is unset only an engine that streams per result.
bool live_wanted(std::optional<LiveStreams> capability, std::optional<bool> live_setting);

// ---------------------------------------------------------------------------
// The live transcription of one recording: the thread "voice-live" that
// opens the engine's live session, feeds it what the recorder thread hands
// over, and once the recording is claimed settles what it heard into the
// sidecar (marked live). Whatever live transcription cannot deliver is
// queued once the recording is claimed.
//
//   auto handoff = live::set_up_live(app, "v1", "assets/voice-x.ogg", "journal/d.md");
//   // the recorder thread sends Audio through handoff->control ...
//   live::stop_live_transcription(app, "v1", "assets/voice-x.ogg");  // cancel: waits ≤ 5 s

// The thread's receiving end; the hand-off's control sends to it.
class LiveChannel {
 public:
  // False once the receiver is gone.
  bool send(LiveMessage message);
  // Waits for the next message.
  LiveMessage receive();
  void drop_receiver();

 private:
  std::mutex lock_;
  std::condition_variable ready_;
  std::deque<LiveMessage> queue_;
  bool receiver_gone_ = false;
};

// The live session of the recording, while one is open.
struct SessionCell {
  std::mutex lock;
  std::shared_ptr<engine::LiveHearing> session;
};

// What the start hands the live thread.
struct LiveStart {
  platform::shell::App* app = nullptr;
  std::string vault_id;
  std::string path;  // as opened
  std::optional<std::string> note_path;
  VoiceSection settings;
  // Only when the start opened the session itself.
  std::optional<std::string> language;
  std::shared_ptr<LiveHandoff> handoff;
  std::shared_ptr<DraftSink> sink;
  std::shared_ptr<SessionCell> cell;
  std::uint64_t generation = 0;
  std::shared_ptr<LiveChannel> channel;
  bool pre_opened = false;
  bool ended = false;
};

// How the thread's background activity ends.
struct LiveOutcome {
  enum class Kind : std::uint8_t { Done, Cancelled, Failed };
  Kind kind = Kind::Done;
  std::optional<VoiceReasonSpec> reason;  // Failed
};

// The body of "voice-live".
void run_live_transcription(LiveStart start);

// The start's live set-up: with the voice module on, [voice] readable,
// `transcribe_on_record` on, live wanted and the runner free, the runner's
// slot is taken as "listen-N" and "voice-live" started; its hand-off for
// the recorder thread. None otherwise, quietly.
std::shared_ptr<LiveHandoff> set_up_live(platform::shell::App& app, std::string_view vault_id,
                                         std::string_view asset_path,
                                         std::optional<std::string> note_path);

// Stops the live transcription of the recording, unless it is not the
// runner's live job or has been claimed: sends Stop and waits up to `wait`
// for the thread to give the slot back (a warning when it does not).
inline constexpr std::chrono::milliseconds kStopWait{5'000};
void stop_live_transcription(platform::shell::App& app, std::string_view vault_id,
                             std::string_view path, std::chrono::milliseconds wait = kStopWait);

}  // namespace live

namespace dictation {

enum class PhraseGuard : std::uint8_t { Always, FullStop, Numbers };

// One spoken command of a language: its words, and the mark it becomes
// (none: a paragraph break).
struct SpokenPhrase {
  std::string_view phrase;
  std::optional<std::string_view> mark;
  PhraseGuard guard = PhraseGuard::Always;
};

// The language's spoken commands (by its primary subtag: en, es, fr, de);
// empty for any other language.
std::span<const SpokenPhrase> phrase_table(std::string_view language);

// Spoken commands become marks and paragraph starts, the word after a
// sentence end is capitalised, and every text is sanitised. Unchanged (not
// even sanitised) when off or without a language.
std::vector<TranscriptSegment> apply_spoken_punctuation(std::span<const TranscriptSegment> segments,
                                                        std::optional<std::string_view> language,
                                                        bool enabled);

// The text made safe to place in a note as plain text: control characters
// become spaces, "[[" and "]]" lose their meaning, a trailing block anchor
// is escaped, and a text that would read as other markdown is escaped with
// a leading backslash, or dropped when even that does not help.
std::optional<std::string> sanitise_text(std::string_view text);
// Whether the text reads as itself both as a bullet's content and as a
// paragraph.
bool is_inert_text(std::string_view text);

}  // namespace dictation

namespace guard {

// Whether the text is nothing but bracketed annotations ("[Music]",
// "(laughs) [BLANK_AUDIO].").
bool is_annotation_only(std::string_view text);
// The segment sanitised, unless it is an annotation, empty, or a suspect
// (a likely non-speech one or a stock phrase) standing over quiet windows
// only.
std::optional<TranscriptSegment> screen_segment(const TranscriptSegment& segment,
                                                const std::vector<bool>& quiet);
// Sanitising alone, for jobs whose guard is off.
std::optional<TranscriptSegment> tidy_segment(const TranscriptSegment& segment);
// Cues kept within a recording of `length_ms`: what begins at or past its
// end is not in it and goes, and every other cue ends by then. The engine
// hears padding past the end of short audio and may time a cue into it.
void clamp_to_recording(std::vector<TranscriptSegment>& segments, std::uint64_t length_ms);

}  // namespace guard

}  // namespace nolvi::features::voice::transcribe
