#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "client/platform/shell/app.hpp"

// Background activity the front end shows: the process-wide activity
// registry, where producers record one-off messages (a filed capture, what
// a paste did to a picture), and the activity generation, a word that grows
// by one whenever something shown as background activity (or its language)
// changes, so that a waiter can sleep until there is news.
//
//   activity::begin(activity::ActivitySource::Paste, label,
//                   [&app] { activity::emit_changed(app); });
//
//   auto seen = activity::generation();
//   activity::wait_generation(seen, std::chrono::seconds(30));  // woken by a bump
//
// Writers call `bump_generation` (or `emit_changed`, which bumps) after
// their change is in place.
namespace nolvi::features::activity {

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

// One recorded message. Its label is the tagged JSON object the producer
// built ({"kind": "paste", "notice": {...}}).
struct ActivityEntry {
  std::uint32_t seq = 0;
  ActivitySource source = ActivitySource::Paste;
  platform::shell::Json label;
  std::chrono::steady_clock::time_point started_at;
  std::chrono::steady_clock::time_point ended_at;
};

// The registry keeps this many ended entries, the oldest dropped first.
inline constexpr std::size_t kLogCapacity = 200;

// Records a message: it takes the sequence number one above the last (the
// first of the process is 1) and joins the log, which keeps the latest 200.
// Then, outside the registry's lock, runs `notifier`. Never fails.
void begin(ActivitySource source, platform::shell::Json label,
           const std::function<void()>& notifier);

// Bumps the generation and emits "activity://changed" (payload null); a
// failed emit is logged and dropped.
void emit_changed(platform::shell::App& app);

// A copy of the log, oldest first.
std::vector<ActivityEntry> log_entries();

// Counts the change under the activity lock, then raises the generation and
// wakes every thread waiting on it. Never fails.
void bump_generation();

// The current generation.
std::uint64_t generation();

// How many changes have been counted under the activity lock.
std::uint64_t change_count();

// Waits until the generation differs from `seen` or `timeout` passes;
// returns the generation at that moment.
std::uint64_t wait_generation(std::uint64_t seen, std::chrono::milliseconds timeout);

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
