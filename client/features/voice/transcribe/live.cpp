#include "client/base/log.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "text/text.hpp"

namespace nolvi::features::voice::transcribe {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::voice::transcribe::live";

}  // namespace

void live::abandon_live(LiveHandoff& handoff, std::optional<VoiceReasonSpec> reason) {
  {
    std::lock_guard hold(handoff.outcome_lock);
    if (!handoff.outcome) handoff.outcome.emplace(std::move(reason));
    handoff.abandoned.store(true);
  }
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
  std::optional<std::pair<std::string, std::string>> emit;
  {
    auto held = runner->lock();
    auto& live = runner->inner().live;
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
    const bool had_volatile = !job.volatile_text.empty();
    job.volatile_text.clear();
    const bool changed =
        draft::append_heard(job.draft, segments, job.language, job.spoken_punctuation, false);
    return changed || had_volatile;
  });
}

void live::LiveDraftSink::volatile_text(std::string text) {
  if (handoff_->abandoned.load()) return;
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

void live::LiveDraftSink::live_failed(VoiceReasonSpec reason) {
  log::warn(kTarget, "the live transcription failed; the recording is transcribed when it stops",
            {{"reason", reason.debug()}});
  abandon_live(*handoff_, std::move(reason));
}

}  // namespace nolvi::features::voice::transcribe
