#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "client/base/diagnostics.hpp"
#include "client/error/command_error.hpp"
#include "client/features/files/paths.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/voice/recorder/capture.hpp"
#include "client/features/voice/recorder/channel.hpp"
#include "client/features/voice/recorder/ogg.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/platform/audio/audio.hpp"
#include "client/platform/shell/app.hpp"

// The voice recorder: the one recording of the process, from the microphone
// to an Ogg Opus file in a vault's `assets` folder.
//
// `VoiceRecorder` (a shared state) holds the recorder's phase behind its
// lock: Idle, Opened (the staging file holds the headers), Recording (the
// thread "voice-recorder" owns the writer) and Stopping (the file is being
// claimed). Every phase change is announced as "voice://recording".
//
//   auto [control, receiver] = recorder::control_channel();
//   microphone.open(recorder::SampleSink{control}, recorder::FaultHook{control});
//   auto thread = recorder::spawn_recorder_thread({std::move(receiver), std::move(writer),
//                                                 asset_path, meter, emitter, hook, generation});
//   control.send({RecorderMessage::Kind::Finish});
//   recorder::WriterOutcome outcome = thread->join();
//
// Capture turns whatever the device delivers into 16-bit mono samples at
// 48,000 per second and sends them over the control channel; the thread
// encodes 20 ms Opus packets at a constant 32 kbit/s and writes and syncs
// one Ogg page per second of audio. A staging file the recorder does not
// keep goes to the trash rather than being deleted, so a recording is never
// lost to a failed encode.
//
// Its control channel, microphone capture and Ogg writers have their
// headers beside this one; this door gives them all, with the thread, the
// state and the commands.
namespace nolvi::features::voice::recorder {

inline constexpr std::string_view kRecordingEvent = "voice://recording";
inline constexpr std::uint32_t kSampleRate = 48'000;
// The meter is written once per 100 ms of audio.
inline constexpr std::size_t kMeterWindow = 4'800;

// Moves the staging file to the trash. When it can't be moved it stays
// where it is, for the recovery of interrupted recordings to find, and a
// warning says so. Never fails.
void discard_unopened_staging(const std::filesystem::path& staging);

// The level meter and the recorder's snapshot.

struct MeterValues {
  std::optional<std::uint64_t> remaining_ms;
  std::uint64_t elapsed_ms = 0;
  float level = 0.0f;
};

// Written by the recorder thread, read by whoever takes a snapshot.
class LevelMeter {
 public:
  void write(const MeterValues& values);
  MeterValues read() const;

 private:
  mutable std::mutex lock_;
  MeterValues values_;
};

// The meter's time left: the room under the size limit at 4,077 bytes a
// second, less the audio not on disk yet; 0 once the limit is reached, and
// none while a minute or more remains.
std::optional<std::uint64_t> remaining_ms(std::uint64_t size_limit_bytes,
                                          std::uint64_t bytes_on_disk, std::uint64_t samples,
                                          std::uint64_t samples_on_disk, bool limit_reached);

// A peak of 0..32,768 as a level of 0.0..1.0.
float peak_level(std::uint32_t peak);

enum class SnapshotPhase : std::uint8_t { Idle, Opened, Recording, Stopping };

// The phase as the front end sees it.
struct RecorderSnapshot {
  SnapshotPhase phase = SnapshotPhase::Idle;
  std::string asset_path;
  std::uint64_t elapsed_ms = 0;
  float level = 0.0f;
  std::optional<std::uint64_t> remaining_ms;
  bool confirm_cancel = false;

  platform::shell::Json to_json() const;
};

RecorderSnapshot recording_snapshot(std::string asset_path, const MeterValues& meter);

enum class RecordingOutcomeKind : std::uint8_t { Claimed, NoSound, HeadersOnly, Failed };

// A note the recorder changed, whose new text the front end should take.
struct JournalPatch {
  std::string rel_path;
  std::string content;
  std::string content_hash;
  platform::shell::Json to_json() const;
};

// The result of a recording that has just ended.
struct RecordingOutcome {
  std::string vault_id;
  std::string opened_path;
  std::string asset_path;
  RecordingOutcomeKind outcome = RecordingOutcomeKind::Failed;
  std::uint64_t duration_ms = 0;
  std::optional<JournalPatch> journal;
  platform::shell::Json to_json() const;
};

// The payload of "voice://recording".
platform::shell::Json recording_event(const RecorderSnapshot& state,
                                      const std::optional<RecordingOutcome>& stopped);

// Emits "voice://recording", keeping the activity feed's recording mark in
// step: a recording snapshot sets it (once) to now − elapsed, any other
// clears it. A failed emit is logged.
void emit_recording_event(platform::shell::App& app, const RecorderSnapshot& state,
                          const std::optional<RecordingOutcome>& stopped);

using RecordingEmitter =
    std::function<void(const RecorderSnapshot&, const std::optional<RecordingOutcome>&)>;
RecordingEmitter recording_emitter(platform::shell::App& app);

// ---------------------------------------------------------------------------
// The recorder thread.

// Called once, with the recording's generation, when the recording ends by
// itself (microphone stopped, size limit, failure).
using CompletionHook = std::function<void(std::uint64_t generation)>;

struct RecorderThreadStart {
  ControlReceiver control;
  OggOpusWriter writer;
  std::string asset_path;
  std::shared_ptr<LevelMeter> meter;
  RecordingEmitter emitter;
  CompletionHook completion;
  std::uint64_t generation = 0;
  // The live transcription the thread feeds, while it hears the recording.
  std::shared_ptr<transcribe::live::LiveHandoff> live;
};

// The body of "voice-recorder": takes chunks until Finish (or every sender
// gone), MicrophoneStopped, the size limit or a failure, handing what it
// keeps to the live transcription until that falls a minute behind. Finish finishes
// the file and returns; the other ends also call the completion hook.
WriterOutcome run_recorder_thread(RecorderThreadStart start);

// A running recorder thread and the outcome it leaves.
class RecorderThread {
 public:
  RecorderThread(base::diagnostics::JoinHandle handle,
                 std::shared_ptr<std::optional<WriterOutcome>> outcome)
      : handle_(std::move(handle)), outcome_(std::move(outcome)) {}
  // Waits for the thread; a thread that crashed gives a failed outcome.
  WriterOutcome join();

 private:
  base::diagnostics::JoinHandle handle_;
  std::shared_ptr<std::optional<WriterOutcome>> outcome_;
};

// Starts "voice-recorder" with a 2 MiB stack.
std::expected<RecorderThread, std::error_code> spawn_recorder_thread(RecorderThreadStart start);

// ---------------------------------------------------------------------------
// The recorder's state.

// Where a recording belongs.
struct RecordingOrigin {
  std::string vault_id;
  std::filesystem::path vault_root;
  std::string note_path;
  std::optional<std::string> journal_path;  // when the open placed the embed
};

struct RecordingFile {
  std::string asset_path;  // "assets/voice-….ogg"
  std::filesystem::path staging_path;
  RecordingOrigin origin;
  std::chrono::system_clock::time_point opened_at;
};

struct Idle {};
struct Opened {
  RecordingFile file;
  OggOpusWriter writer;
};
struct Recording {
  ControlSender control;
  RecordingFile file;
  std::shared_ptr<LevelMeter> meter;
  std::optional<RecorderThread> thread;
};
struct Stopping {
  RecordingFile file;
};
using RecorderPhase = std::variant<Idle, Opened, Recording, Stopping>;

// The snapshot of a phase; for Recording, from the meter's current values.
RecorderSnapshot snapshot_of(const RecorderPhase& phase);

// The platform's say over the microphone. Here every request is granted and
// no stop needs to hold anything.
class MicrophoneAccess {
 public:
  virtual ~MicrophoneAccess() = default;
  virtual Result<void> request() { return {}; }
  virtual void release() {}
  virtual bool hold() { return false; }
  virtual void end_hold() {}
};

class VoiceRecorder {
 public:
  struct Inner {
    RecorderPhase phase;
    Microphone microphone;
    std::uint64_t size_limit_bytes = kSizeLimitBytes;
    std::uint64_t generation = 0;
  };

  // The recorder lock with the state behind it. A holder that left by an
  // exception leaves the state as it was, and the next holder takes it.
  class Locked {
   public:
    Inner* operator->() { return inner_; }
    Inner& operator*() { return *inner_; }

   private:
    friend class VoiceRecorder;
    Locked(std::mutex& m, Inner& inner) : hold_(m), inner_(&inner) {}
    std::unique_lock<std::mutex> hold_;
    Inner* inner_;
  };

  VoiceRecorder(std::unique_ptr<MicrophoneAccess> access, Microphone microphone,
                std::uint64_t size_limit_bytes = kSizeLimitBytes);

  MicrophoneAccess& access() { return *access_; }
  Locked lock() { return Locked(mutex_, inner_); }

 private:
  std::unique_ptr<MicrophoneAccess> access_;
  std::mutex mutex_;
  Inner inner_;
};

// ---------------------------------------------------------------------------
// Opening, starting, stopping and cancelling: the recording commands.

// Where the recording's embed goes: at the editor's caret in `rel_path`
// (the front end inserts it), or into today's journal note (the open does).
struct Placement {
  enum class Kind : std::uint8_t { Caret, Journal };
  Kind kind = Kind::Journal;
  std::string rel_path;  // Caret only
};

// The open's reply: {"assetPath", "journalRelPath", "journal"}.
struct OpenedRecording {
  std::string asset_path;
  std::optional<std::string> journal_rel_path;
  std::optional<JournalPatch> journal;
  platform::shell::Json to_json() const;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// The vault's `assets` folder, created with its parents; a root or an
// `assets` that the vault path rules refuse (a link among them) fails.
Result<std::filesystem::path> ensure_assets_dir(const std::filesystem::path& vault_root);

// Today as "YYYY-MM-DD" at the device's UTC offset (UTC while the device
// has reported none, clamped to ±14:00), the day starting at midnight.
std::string today_date(platform::shell::App* app, std::chrono::system_clock::time_point now);

// "voice-20250301-081500-12.ogg" gives ("voice-20250301-081500", 12); a
// name without a 32-bit collision suffix after 21 bytes gives (the name
// without ".ogg", 0).
std::pair<std::string, std::uint32_t> parse_recording_name(std::string_view name);

// Appends "![[asset_path]]" to the journal note of `day` (made when
// missing) unless a block already is that line, and saves it against the
// hash read (StaleWrite when it moved). The caller holds `FileWriteLock`.
Result<std::pair<std::string, JournalPatch>> place_recording_embed(
    files::PageWrites& writes, std::string_view vault_id, std::string_view day,
    std::string_view asset_path, const kernel::fs::FileWriteLock::Guard& held);

// Reserves the next free recording name in the vault's `assets` (the
// staging file created exclusively, never through a link), writes the
// headers, places a journal embed, and moves the recorder to Opened with an
// event. A failure after the staging file exists sends it to the trash.
Result<OpenedRecording> open_recording(VoiceRecorder& recorder, files::PageWrites& writes,
                                       std::string_view vault_id,
                                       const std::filesystem::path& vault_root,
                                       const Placement& placement, const RecordingEmitter& emitter,
                                       const Clock& now);

// Starts capture on the opened recording and its "voice-recorder" thread.
Result<void> start_recording(platform::shell::App& app);

// Ends the recording (a command, or the self-stop of `generation`), claims
// its file and reports the outcome. None: nothing to stop.
Result<std::optional<RecordingOutcome>> stop_recording(platform::shell::App& app,
                                                       std::optional<std::uint64_t> generation);

// The completion hook's action: the stop of `generation` on its own
// thread. A thread that can't start is logged and leaves the recording as
// it is, for the user's stop to settle.
void spawn_self_stop(platform::shell::App& app, std::uint64_t generation);

// Throws the recording away; the reply is {"vaultId", "journal"}.
Result<platform::shell::Json> cancel_recording(platform::shell::App& app, bool embed_removed);

// Takes the line "![[asset_path]]" out of the note (or puts `replacement`
// in its place) and saves it against the hash read. None when the line is
// not there.
Result<std::optional<JournalPatch>> rewrite_note_embed(files::PageWrites& writes,
                                                       std::string_view vault_id,
                                                       std::string_view note_path,
                                                       std::string_view asset_path,
                                                       std::optional<std::string> replacement);

// The staging path of the recording the recorder holds; none when Idle.
std::optional<std::filesystem::path> current_recording_path(VoiceRecorder& recorder);

// The five recording commands, for the dispatcher.
std::span<const platform::shell::CommandBinding> commands();

// The recovery of recordings an earlier run left unfinished.
//
//   recovery::recover_vault_recordings(app, "v1");   // at activation; only logs
namespace recovery {

// Finishes the Ogg file `rel` of the vault at `root`: cuts it after the
// last complete page of its stream that has a body and gives that page the
// end-of-stream flag and a fresh checksum. False when there is no such page
// (nothing worth keeping; the file is unchanged). A file another process
// holds locked (a recording being written) is the Io error of kind would
// block, and is not touched.
Result<bool> finish_ogg_file(const std::filesystem::path& root, std::string_view rel);

// What became of one file the vault pass handled.
struct RecoveryOutcome {
  enum class Kind : std::uint8_t { RawCaptureRemoved, Discarded, Recovered };
  Kind kind = Kind::Recovered;
  std::string path;                     // the removed, discarded or placed file
  std::optional<std::string> filed_in;  // Recovered: the note the embed went to
  std::string describe() const;
};

// The pass of vault activation over the vault's `assets`: raw capture
// leftovers are deleted, staging files of recordings (not the recording in
// progress, not an inbox staging file) finished and placed with an embed in
// today's journal note unless a note mentions them already, or sent to the
// trash without audio. Every outcome and failure is logged; a file that
// fails stays for the next activation.
std::vector<RecoveryOutcome> recover_vault_recordings(platform::shell::App& app,
                                                      std::string_view vault_id);

}  // namespace recovery

// The voice inbox's names and file helpers, shared with the stop.
namespace inbox {

inline constexpr std::string_view kAudioPrefix = ".nolvi-voice-";

std::filesystem::path record_path(const std::filesystem::path& dir, std::string_view id);
std::filesystem::path audio_path(const std::filesystem::path& dir, std::string_view id);
// ".nolvi-voice-{id}.ogg" with an id of 1 to 64 of a-z and 0-9.
std::optional<std::string> audio_id_of_name(std::string_view name);
// A name starting ".nolvi-voice-" with the extension "pcm".
bool is_raw_capture_name(std::string_view name);
// Deletes a file; a missing one counts as deleted.
Result<void> remove_if_present(const std::filesystem::path& path);
// `remove_if_present`, a failure only logged.
void remove_stray_file(const std::filesystem::path& path);
// Moves `source` into the vault's `assets` under the name of `asset_path`,
// or its next free collision number; gives the final asset path.
Result<std::string> place_audio(const std::filesystem::path& vault_root,
                                const std::filesystem::path& source, std::string_view asset_path);

// The note's text with the embed line of `asset_path` removed (or
// replaced), and the hash the note had when read; none when the line is
// not in the note.
struct EmbedRewrite {
  std::string text;
  std::string baseline;
};
Result<std::optional<EmbedRewrite>> rewrite_embed_line(
    kernel::config::AppState& state, std::string_view vault_id, std::string_view note_path,
    std::string_view asset_path, const std::optional<std::string>& replacement);

}  // namespace inbox

}  // namespace nolvi::features::voice::recorder
