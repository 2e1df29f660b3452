/*
 * Reports on transcriptions to the rest of the application: it sends the event for a changed
 * transcript and passes an engine's progress on. For a recording whose progress is recorded, a
 * report goes to the activity task each time, but to the stored row and the event only when the
 * five-percent step has changed.
 */
#include <algorithm>

#include "client/base/log.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"

namespace nolvi::features::voice::transcribe {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::voice::transcribe::runner";

// The largest multiple of five not above the percentage done: 0 when total
// is 0, and done past total counts as total. Computed in 64 bits, since
// done × 100 does not fit in 32.
std::uint32_t progress_step(std::uint32_t done, std::uint32_t total) {
  if (total == 0) return 0;
  const std::uint64_t percent = std::uint64_t{std::min(done, total)} * 100 / total;
  // 2 of 3 is 66 percent; 66 % 5 is 1, so the step is 65.
  return static_cast<std::uint32_t>(percent - percent % 5);
}

}  // namespace

void runner::emit_transcript_changed(platform::shell::App& app, std::string_view vault_id,
                                     std::string_view rel_path) {
  platform::shell::Json payload = platform::shell::Json::object();
  payload["vaultId"] = std::string(vault_id);
  payload["relPath"] = std::string(rel_path);
  if (auto sent = app.emit(kTranscriptEvent, payload); !sent) {
    log::warn(kTarget, "failed to emit voice://transcript", {{"error", sent.error()}});
  }
}

void ActivityProgress::set_progress(std::uint32_t done, std::uint32_t total) {
  if (task_) activity::set_progress(*task_, done, total);
}

JobObserver::JobObserver(platform::shell::App& app, kernel::cache_db::CacheDb& cache,
                         std::string vault_id, std::string rel_path,
                         std::shared_ptr<ActivityProgress> activity, bool records_progress)
    : app_(app),
      cache_(cache),
      vault_id_(std::move(vault_id)),
      rel_path_(std::move(rel_path)),
      activity_(std::move(activity)),
      records_progress_(records_progress) {}

void JobObserver::progress(std::uint32_t done, std::uint32_t total) {
  // Without records_progress nothing is reported, not even to the task.
  if (!records_progress_) return;
  if (activity_) activity_->set_progress(done, total);
  const std::uint32_t step = progress_step(done, total);
  {
    std::lock_guard guard(step_lock_);
    // 41 and 44 percent both give 40, so the second ends here. The step is claimed before the row
    // is written, so two threads reporting the same one do not both write it.
    if (step == last_step_) return;
    last_step_ = step;
  }
  // The observer's lock is released: it is never held with the store's.
  if (auto kept = cache_.set_running_progress(vault_id_, rel_path_, step); !kept) {
    log::warn(kTarget, kProgressNotKept,
              {{"vault_id", vault_id_}, {"path", rel_path_}, {"error", kept.error().message()}});
  }
  runner::emit_transcript_changed(app_, vault_id_, rel_path_);
}

}  // namespace nolvi::features::voice::transcribe
