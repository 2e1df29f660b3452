#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/kernel/cache_db/cache_db.hpp"
#include "client/platform/shell/app.hpp"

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
namespace nolvi::features::voice::transcribe {

inline constexpr std::string_view kTranscriptEvent = "voice://transcript";
inline constexpr std::string_view kProgressNotKept = "a transcription's progress was not kept";

// Where a job's progress is shown as background activity: the activity
// registry's entry for the job.
class ActivityProgress {
 public:
  virtual ~ActivityProgress() = default;
  // Records (done, total) as the entry's progress. Never fails.
  virtual void set_progress(std::uint32_t done, std::uint32_t total) = 0;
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

}  // namespace draft

}  // namespace nolvi::features::voice::transcribe
