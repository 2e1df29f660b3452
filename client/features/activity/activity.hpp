#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"

// Background activity the front end shows: the process-wide activity
// registry, where long work reports itself as a task (from its start until
// its handle is finished or dropped) and one-off notices are recorded as
// messages; the snapshot the front end reads after each
// "activity://changed"; the [activity] setting of the strip; and the
// activity generation, a word that grows by one whenever something shown
// as background activity (or its language) changes, so that a waiter can
// sleep until there is news.
//
//   auto task = activity::start_task(ActivitySource::Export, label::Exporting{name},
//                                    /*determinate=*/true, activity::notifier(app));
//   activity::set_progress(task, 3, 10);
//   activity::finish(task, Outcome::Done);   // or drop it: "ended unexpectedly"
//
//   activity::begin(ActivitySource::Paste, label::Paste{MetadataRemoved{}},
//                   activity::notifier(app));
//
// The registry keeps two clock readings per entry and no display state but
// the seen mark: whether a line shows, for how long, and which line heads
// the strip are decided when a snapshot is taken. No operation here fails
// towards its caller, and a registry lock left by a thrown exception keeps
// serving. Notifiers run outside the registry lock.
namespace nolvi::features::activity {

using platform::shell::Json;

// Whose work an entry stands for; declaration order is the stored code.
enum class ActivitySource : std::uint8_t {
  SyncRound,
  AssetTransfer,
  Import,
  Export,
  NoteExport,
  Paste,
  Capture,
  Recovery,
  Transcribe,
  Model,
};

// "sync_round", "paste", ...
std::string_view source_name(ActivitySource source);

// ------------------------------------------------------------ labels

// What happened to a pasted picture.
enum class KeptCause : std::uint8_t {
  Gif,
  UnsupportedType,
  UnreadablePng,
  UnreadableJpeg,
  UnreadableWebp
};
struct MetadataRemoved {
  bool operator==(const MetadataRemoved&) const = default;
};
struct MetadataKept {
  KeptCause cause;
  bool operator==(const MetadataKept&) const = default;
};
struct Reused {
  std::string path;
  bool operator==(const Reused&) const = default;
};
struct Resized {
  std::uint32_t from_width = 0, from_height = 0, to_width = 0, to_height = 0;
  std::optional<std::uint64_t> saved_bytes;  // none when nothing was saved
  bool operator==(const Resized&) const = default;
};
struct Converted {
  std::optional<std::uint64_t> saved_bytes;
  bool operator==(const Converted&) const = default;
};
using PasteNotice = std::variant<MetadataRemoved, MetadataKept, Reused, Resized, Converted>;

// {"kind": ..., fields in order}.
Json notice_json(const PasteNotice& notice);

// What an entry is about. Producers shorten the names they put in with
// `text::ellipsize_middle`.
namespace label {
struct Syncing {
  std::string vault;
  bool operator==(const Syncing&) const = default;
};
struct SyncingAssets {
  bool operator==(const SyncingAssets&) const = default;
};
struct Exporting {
  std::string name;
  bool operator==(const Exporting&) const = default;
};
struct ExportingVault {
  bool operator==(const ExportingVault&) const = default;
};
struct Importing {
  std::string name;
  bool operator==(const Importing&) const = default;
};
struct ImportingVault {
  bool operator==(const ImportingVault&) const = default;
};
struct FilesNotImported {
  std::uint32_t count = 0;
  bool operator==(const FilesNotImported&) const = default;
};
struct UnsavedChangesFound {
  std::string note;
  bool operator==(const UnsavedChangesFound&) const = default;
};
struct Paste {
  PasteNotice notice;
  bool operator==(const Paste&) const = default;
};
struct Capture {
  std::uint32_t filed = 0;
  std::uint32_t skipped = 0;
  bool operator==(const Capture&) const = default;
};
struct Transcribing {
  std::string name;
  bool operator==(const Transcribing&) const = default;
};
struct Listening {
  std::string name;
  bool operator==(const Listening&) const = default;
};
struct DownloadingModel {
  std::string name;
  std::optional<std::uint64_t> bytes;
  bool operator==(const DownloadingModel&) const = default;
};
struct DownloadingDetector {
  std::uint64_t bytes = 0;
  bool operator==(const DownloadingDetector&) const = default;
};
}  // namespace label

using ActivityLabel =
    std::variant<label::Syncing, label::SyncingAssets, label::Exporting, label::ExportingVault,
                 label::Importing, label::ImportingVault, label::FilesNotImported,
                 label::UnsavedChangesFound, label::Paste, label::Capture, label::Transcribing,
                 label::Listening, label::DownloadingModel, label::DownloadingDetector>;

// {"kind": "syncing", "vault": ...}, fields in declaration order.
Json label_json(const ActivityLabel& label);

// ------------------------------------------------------------ entries

// A message, or a task that may report counted progress.
struct ActivityKind {
  bool task = false;
  bool determinate = false;
  static ActivityKind message() { return {}; }
  static ActivityKind task_of(bool determinate) { return {true, determinate}; }
  bool operator==(const ActivityKind&) const = default;
};
// {"kind": "message"} or {"kind": "task", "determinate": bool}.
Json kind_json(ActivityKind kind);

enum class Outcome : std::uint8_t { Done, Cancelled, Failed };

// Why a failed entry ended: unstated, "ended unexpectedly" (a failure
// without detail), or an error.
struct EndReason {
  enum class Kind : std::uint8_t { None, EndedUnexpectedly, Error };
  Kind kind = Kind::None;
  std::optional<CommandErrorSpec> error;
  bool operator==(const EndReason&) const = default;
};

// The reason a producer gives with a finish: a text and, for an error, its
// description. Without a description it reads as "ended unexpectedly".
struct FinishReason {
  std::string text;
  std::optional<CommandErrorSpec> spec;
};

struct Progress {
  std::uint32_t done = 0;
  std::uint32_t total = 0;
  bool operator==(const Progress&) const = default;
};

using Instant = std::chrono::steady_clock::time_point;

// One registry record. A running task has no reason and no end.
struct ActivityEntry {
  ActivityLabel label;
  std::optional<std::string> detail;
  std::optional<std::string> cancellable;
  EndReason reason;
  Instant ended_at{};
  bool unexpected = false;
  Outcome outcome = Outcome::Done;
  Instant started_at{};
  std::optional<Progress> progress;
  std::uint32_t seq = 0;
  ActivityKind kind;
  ActivitySource source = ActivitySource::Paste;
};

// The log keeps this many ended entries, the oldest dropped first.
inline constexpr std::size_t kLogCapacity = 200;

// ------------------------------------------------------------ the snapshot

// The state of a line as the strip words it.
struct LineSpec {
  enum class Kind : std::uint8_t { Message, Running, Progress, Done, Cancelled, Failed };
  Kind kind = Kind::Running;
  ActivityLabel label;
  Progress progress;  // Progress only
  EndReason reason;   // Failed only
  bool operator==(const LineSpec&) const = default;
};
Json line_spec_json(const LineSpec& spec);

// One entry as the front end sees it at one instant.
struct ActivityLine {
  std::uint32_t seq = 0;
  ActivitySource source = ActivitySource::Paste;
  ActivityKind kind;
  LineSpec line_spec;
  std::optional<std::string> detail;
  std::optional<std::uint32_t> stale_minutes;
  std::optional<Progress> progress;
  std::optional<std::string> cancellable;
  std::optional<Outcome> outcome;  // none while running
  bool visible = false;
  bool stale = false;
  std::optional<std::uint32_t> show_in_ms;
  std::optional<std::uint32_t> hide_in_ms;
  bool unseen = false;
  // For choosing the head only; not sent.
  bool ended = false;
  std::uint64_t since_end_ms = 0;
};
Json line_json(const ActivityLine& line);

// The view of `entry` at `now`: every difference in whole milliseconds,
// truncated, and 0 when it would be negative.
ActivityLine entry_view(const ActivityEntry& entry, bool ended, Instant now,
                        std::uint32_t seen_through);

struct ActivitySnapshot {
  std::optional<ActivityLine> head;
  std::vector<ActivityLine> live;  // newest start first
  std::vector<ActivityLine> log;   // newest end first
  std::uint32_t unseen_errors = 0;
  bool strip_visible = false;
  std::optional<LineSpec> badge_spec;
  std::optional<std::uint32_t> next_change_in_ms;
};
// {"head", "live", "log", "unseenErrors", "stripVisible", "badgeSpec",
// "nextChangeInMs"}.
Json snapshot_json(const ActivitySnapshot& snapshot);

// ------------------------------------------------------------ the registry

// Announces a change; in the application it calls `emit_changed`.
using Notifier = std::function<void()>;
// The monotonic clock the registry reads; tests set their own.
using Clock = std::function<Instant()>;

class Registry;

// The producer's hold on one running task. Movable, not copyable; dropping
// a handle that was never finished ends its task as failed, "ended
// unexpectedly". Only the first finish of a handle counts.
class ActivityHandle {
 public:
  ActivityHandle(ActivityHandle&& other) noexcept;
  ActivityHandle& operator=(ActivityHandle&& other) noexcept;
  ActivityHandle(const ActivityHandle&) = delete;
  ActivityHandle& operator=(const ActivityHandle&) = delete;
  ~ActivityHandle();

  std::uint32_t seq() const;
  bool finished() const;
  // The registry its task lives in; null for a moved-from handle.
  Registry* registry() const;

  struct State;

 private:
  friend class Registry;
  explicit ActivityHandle(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

class Registry {
 public:
  explicit Registry(Clock clock = &std::chrono::steady_clock::now);
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // The process's registry, created empty on first use.
  static Registry& global();

  // Appends a running task (the next seq, started now), then calls the
  // notifier once.
  ActivityHandle start_task(ActivitySource source, ActivityLabel label, bool determinate,
                            Notifier notifier);
  // Records a message, already ended, then calls the notifier once.
  void begin(ActivitySource source, ActivityLabel label, const Notifier& notifier);

  void set_progress(const ActivityHandle& handle, std::uint32_t done, std::uint32_t total);
  void set_detail(const ActivityHandle& handle, std::string text);
  void set_cancellable(const ActivityHandle& handle, std::string token);
  // Whether a token was set; none when the task is no longer running.
  std::optional<bool> clear_cancellable(const ActivityHandle& handle);
  // Replace the label / mark the progress as counted, then announce.
  void set_label(const ActivityHandle& handle, ActivityLabel label);
  void set_determinate(const ActivityHandle& handle);
  void finish(const ActivityHandle& handle, Outcome outcome, bool unexpected,
              std::optional<FinishReason> reason);

  // Raises the seen mark; true when it changed.
  bool mark_seen(std::uint32_t seen_through);
  // The picture at this moment: the clock is read before the lock.
  ActivitySnapshot snapshot();

  // Copies, for tests and diagnostics: running tasks in start order, the
  // log oldest first.
  std::vector<ActivityEntry> live_entries();
  std::vector<ActivityEntry> log_entries();

 private:
  struct Content {
    std::vector<ActivityEntry> live;
    std::vector<ActivityEntry> log;  // oldest first, at most kLogCapacity
    std::uint32_t last_seq = 0;
    std::uint32_t seen_through = 0;
    std::uint64_t changes = 0;  // the activity change counter
  };
  friend void bump_generation();
  friend std::uint64_t change_count();
  template <class F>
  bool update_running(const ActivityHandle& handle, F&& change);
  void push_log(Content& content, ActivityEntry entry);

  Clock clock_;
  // Kept in use after a holder threw: the content stays as it stands.
  base::PoisonMutex<Content> content_;
};

// The global registry's operations, and those of a handle's own registry.
ActivityHandle start_task(ActivitySource source, ActivityLabel label, bool determinate,
                          Notifier notifier);
void begin(ActivitySource source, ActivityLabel label, const Notifier& notifier);
void set_progress(const ActivityHandle& handle, std::uint32_t done, std::uint32_t total);
void set_detail(const ActivityHandle& handle, std::string text);
void set_cancellable(const ActivityHandle& handle, std::string token);
std::optional<bool> clear_cancellable(const ActivityHandle& handle);
void set_label(const ActivityHandle& handle, ActivityLabel label);
void set_determinate(const ActivityHandle& handle);
// Ends the task. A producer whose work failed with TransferCancelled
// finishes with Cancelled; any other error goes through `fail_with_error`.
void finish(const ActivityHandle& handle, Outcome outcome, bool unexpected = false,
            std::optional<FinishReason> reason = std::nullopt);
// Failed, with the error's sentence and description.
void fail_with_error(const ActivityHandle& handle, const CommandError& error);
// Failed and unexpected, "ended unexpectedly"; what a drop does.
void fail_ended_unexpectedly(const ActivityHandle& handle);

// The notifier the application's producers pass: `emit_changed(app)`.
Notifier notifier(platform::shell::App& app);

// Bumps the generation and emits "activity://changed" (payload null); a
// failed emit is logged at DEBUG and dropped.
void emit_changed(platform::shell::App& app);

// A copy of the global log, oldest first.
std::vector<ActivityEntry> log_entries();

// Counts the change under the global registry's lock, then raises the
// generation and wakes every thread waiting on it. Never fails.
void bump_generation();

// The current generation.
std::uint64_t generation();

// How many changes have been counted under the activity lock.
std::uint64_t change_count();

// Waits until the generation differs from `seen` or `timeout` passes;
// returns the generation at that moment.
std::uint64_t wait_generation(std::uint64_t seen, std::chrono::milliseconds timeout);

// ------------------------------------------------------------ settings

// The [activity] table: whether the front end shows the strip. The core
// records activity whatever it says.
struct ActivityConfig {
  static constexpr std::string_view key = "activity";
  bool strip = true;
  static kernel::config::ReadResult<ActivityConfig> read(const toml::node* node);
};

// The section as it reads now; a value of the wrong type fails with Config.
Result<ActivityConfig> read_config(kernel::config::AppState& state);
// Sets "strip" in [activity], creating the table; anything but a table
// under "activity" fails with Config "`activity` is not a table".
Result<void> write_strip(kernel::config::AppState& state, bool strip);

// activity_snapshot, activity_mark_seen, get_activity_config and
// set_activity_config.
std::span<const platform::shell::CommandBinding> commands();

// Whether a voice recording runs, and since when (milliseconds since 1970),
// for the feed to show. The recorder keeps it.
struct RecordingMark {
  bool recording = false;
  std::uint64_t since_ms = 0;
  friend bool operator==(const RecordingMark&, const RecordingMark&) = default;
};

// Sets the mark to recording since `since_ms` when it is not set (a set
// mark keeps its start), or clears it with none. A change of the mark bumps
// the generation. True when the mark changed.
bool set_recording_mark(std::optional<std::uint64_t> since_ms);

RecordingMark recording_mark();

}  // namespace nolvi::features::activity
