/*
 * Turns the recorder's phase, meter readings and results into snapshots and JSON, and sends them
 * out as events. The recorder thread writes its readings to a LevelMeter, from which snapshot_of
 * reads them when asked for the current state; the thread's own events use the same
 * recording_snapshot, so both carry the same fields. Sending an event also sets or clears the
 * recording mark kept by the activity feature.
 */
#include <cmath>

#include "client/base/log.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/voice/recorder/recorder.hpp"
#include "client/kernel/capture/clock.hpp"

namespace nolvi::features::voice::recorder {

using platform::shell::Json;

namespace {
constexpr std::string_view kTarget = "nolvi_client_lib::features::voice::recorder";
// A page of 50 packets at 32 kbit/s: the bytes one second of audio takes.
constexpr std::uint64_t kBytesPerSecond = 4'077;
// The end-of-stream page's header and the room it needs beyond a full page.
constexpr std::uint64_t kLastPageReserve = 81;
constexpr std::uint64_t kShownBelowMs = 60'000;
constexpr std::uint64_t kConfirmCancelAfterMs = 4'999;

// Both tables are indexed by the number of an enumerator, so their order must follow
// RecordingOutcome's outcome values and SnapshotPhase.
constexpr std::string_view kOutcomeNames[] = {"claimed", "no-sound", "headers-only", "failed"};
constexpr std::string_view kPhaseNames[] = {"idle", "opened", "recording", "stopping"};
}  // namespace

void LevelMeter::write(const MeterValues& values) {
  std::lock_guard hold(lock_);
  values_ = values;
}

// Returns a copy made under the lock, so the level, elapsed and remaining time come from the same
// write.
MeterValues LevelMeter::read() const {
  std::lock_guard hold(lock_);
  return values_;
}

// Estimates the time left before the size limit, or nothing while it is a minute or more. With a
// limit of 100,000 bytes and 10,000 on disk, 89,919 bytes of room give 22 whole seconds; 24,000
// samples not yet on disk take off 500 ms, leaving 21,500. samples must not be below
// samples_on_disk, as the difference is unsigned.
std::optional<std::uint64_t> remaining_ms(std::uint64_t size_limit_bytes,
                                          std::uint64_t bytes_on_disk, std::uint64_t samples,
                                          std::uint64_t samples_on_disk, bool limit_reached) {
  const std::uint64_t used = bytes_on_disk + kLastPageReserve;
  const std::uint64_t room = size_limit_bytes > used ? size_limit_bytes - used : 0;
  // Less room than a page still counts as one second, so the time runs down through the pending
  // samples or drops to zero at the limit.
  const std::uint64_t seconds = std::max<std::uint64_t>(room / kBytesPerSecond, 1);
  const std::uint64_t pending_ms = (samples - samples_on_disk) / 48;
  std::uint64_t remaining = seconds * 1000 > pending_ms ? seconds * 1000 - pending_ms : 0;
  if (limit_reached) remaining = 0;
  if (remaining >= kShownBelowMs) return std::nullopt;
  return remaining;
}

float peak_level(std::uint32_t peak) {
  // A peak of 16,384 gives 0.5, and 32,768, the magnitude of the lowest 16-bit sample, gives
  // exactly 1.
  return std::min(static_cast<float>(peak) * (1.0f / 32768.0f), 1.0f);
}

Json RecorderSnapshot::to_json() const {
  Json out = Json::object();
  out["phase"] = kPhaseNames[static_cast<std::size_t>(phase)];
  // Fields depend on the phase: idle has the phase alone, opened and stopping add the asset path,
  // and only recording carries meter values.
  if (phase == SnapshotPhase::Idle) return out;
  out["assetPath"] = asset_path;
  if (phase != SnapshotPhase::Recording) return out;
  out["elapsedMs"] = elapsed_ms;
  // JSON has no notation for NaN or infinity, so such a level is sent as null.
  out["level"] = std::isfinite(level) ? Json(static_cast<double>(level)) : Json(nullptr);
  out["remainingMs"] = remaining_ms ? Json(*remaining_ms) : Json(nullptr);
  out["confirmCancel"] = confirm_cancel;
  return out;
}

RecorderSnapshot recording_snapshot(std::string asset_path, const MeterValues& meter) {
  RecorderSnapshot s;
  s.phase = SnapshotPhase::Recording;
  s.asset_path = std::move(asset_path);
  s.elapsed_ms = meter.elapsed_ms;
  s.level = meter.level;
  s.remaining_ms = meter.remaining_ms;
  // True from 5,000 ms on, as the time is in whole milliseconds.
  s.confirm_cancel = meter.elapsed_ms > kConfirmCancelAfterMs;
  return s;
}

RecorderSnapshot snapshot_of(const RecorderPhase& phase) {
  struct Visit {
    static RecorderSnapshot plain(SnapshotPhase phase, const std::string& asset_path) {
      RecorderSnapshot s;
      s.phase = phase;
      s.asset_path = asset_path;
      return s;
    }
    RecorderSnapshot operator()(const Idle&) const { return {}; }
    RecorderSnapshot operator()(const Opened& o) const {
      return plain(SnapshotPhase::Opened, o.file.asset_path);
    }
    RecorderSnapshot operator()(const Recording& r) const {
      return recording_snapshot(r.file.asset_path, r.meter->read());
    }
    RecorderSnapshot operator()(const Stopping& s) const {
      return plain(SnapshotPhase::Stopping, s.file.asset_path);
    }
  };
  return std::visit(Visit{}, phase);
}

Json JournalPatch::to_json() const {
  Json out = Json::object();
  out["relPath"] = rel_path;
  out["content"] = content;
  out["contentHash"] = content_hash;
  return out;
}

Json RecordingOutcome::to_json() const {
  Json out = Json::object();
  out["vaultId"] = vault_id;
  out["openedPath"] = opened_path;
  out["assetPath"] = asset_path;
  out["outcome"] = kOutcomeNames[static_cast<std::size_t>(outcome)];
  out["durationMs"] = duration_ms;
  out["journal"] = journal ? journal->to_json() : Json(nullptr);
  return out;
}

Json recording_event(const RecorderSnapshot& state,
                     const std::optional<RecordingOutcome>& stopped) {
  Json out = Json::object();
  out["state"] = state.to_json();
  out["stopped"] = stopped ? stopped->to_json() : Json(nullptr);
  return out;
}

void emit_recording_event(platform::shell::App& app, const RecorderSnapshot& state,
                          const std::optional<RecordingOutcome>& stopped) {
  if (state.phase == SnapshotPhase::Recording) {
    const std::int64_t now = kernel::capture::now_ms();
    // The mark is the start time, worked back from the elapsed time: at 50,000 with 7,000 elapsed
    // it is 43,000. It is clamped at zero because the mark is unsigned.
    const std::int64_t since = now - static_cast<std::int64_t>(state.elapsed_ms);
    activity::set_recording_mark(static_cast<std::uint64_t>(std::max<std::int64_t>(since, 0)));
  } else {
    activity::set_recording_mark(std::nullopt);
  }
  // A failed send is only logged; the mark set above stays.
  if (auto sent = app.emit(kRecordingEvent, recording_event(state, stopped)); !sent) {
    log::warn(kTarget, "failed to emit voice://recording", {{"error", sent.error()}});
  }
}

RecordingEmitter recording_emitter(platform::shell::App& app) {
  // Captures the app by reference, so the app must outlive the emitter, which the recorder thread
  // calls.
  return [&app](const RecorderSnapshot& state, const std::optional<RecordingOutcome>& stopped) {
    emit_recording_event(app, state, stopped);
  };
}

VoiceRecorder::VoiceRecorder(std::unique_ptr<MicrophoneAccess> access, Microphone microphone,
                             std::uint64_t size_limit_bytes)
    : access_(std::move(access)), inner_{Idle{}, std::move(microphone), size_limit_bytes, 0} {}

}  // namespace nolvi::features::voice::recorder
