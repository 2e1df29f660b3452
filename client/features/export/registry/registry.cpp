/*
 * Keeps the state of running exports under locks and carries their artifact requests, answers and
 * cancellations between threads. A job enters through register_job, is claimed once by take_up,
 * passes begin_commit and leaves through finish; an id that was never registered or has been
 * dropped counts as stale to take_up and begin_commit. Artifact work is serialised by
 * artifact_batch_json, while an ArtifactExchange holds a slot for each answer and a wake channel
 * rouses the waiting side. cancel spans both registries: it flags the job, then moves a pending
 * exchange to Cancelled and wakes its waiter.
 */
#include "client/features/export/registry/registry.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace nolvi::features::page_export {

namespace {

CommandError poisoned() { return CommandError::editor("export jobs lock poisoned"); }

// Indexed by the numeric value of ArtifactWork::Kind, so the order here must follow the
// enumerators.
constexpr std::string_view kWorkNames[] = {"code-highlight", "block-math", "inline-math",
                                           "mermaid"};

}  // namespace

ArtifactKind ArtifactWork::expects() const {
  switch (kind) {
    case Kind::CodeHighlight: return ArtifactKind::Highlight;
    case Kind::Mermaid: return ArtifactKind::Diagram;
    default: return ArtifactKind::Math;
  }
}

// The text of a request travels as "source" for code and diagrams but as "tex" for math, and only
// code carries a language. A Mermaid request with id 7 becomes an object with id 7 and a work
// object holding kind "mermaid" and its source.
std::string artifact_batch_json(std::string_view job,
                                const std::vector<ArtifactRequest>& requests) {
  using Json = nlohmann::ordered_json;
  Json list = Json::array();
  for (const ArtifactRequest& r : requests) {
    Json work{{"kind", kWorkNames[static_cast<std::size_t>(r.work.kind)]}};
    switch (r.work.kind) {
      case ArtifactWork::Kind::CodeHighlight:
        work["source"] = r.work.source;
        work["language"] = r.work.language;
        break;
      case ArtifactWork::Kind::Mermaid: work["source"] = r.work.source; break;
      default: work["tex"] = r.work.source; break;
    }
    list.push_back(Json{{"id", r.id}, {"work", std::move(work)}});
  }
  Json batch{{"job", job}, {"deadline_ms", kArtifactDeadlineMs}, {"requests", std::move(list)}};
  // Page text that is not UTF-8 is sent with replacement characters rather
  // than failing the export.
  return batch.dump(-1, ' ', false, Json::error_handler_t::replace);
}

ArtifactExchange::ArtifactExchange(std::string job_id, const std::vector<ArtifactRequest>& requests)
    : job(std::move(job_id)) {
  for (const ArtifactRequest& r : requests) {
    // Keyed by request id, so if two requests share an id, the later one's expected kind and
    // source replace the earlier one's.
    answers[r.id] = ExpectedAnswer{r.work.expects(), r.work.source, Unanswered{}};
  }
}

// ---- The wake-up ----

WakeSender::WakeSender(std::shared_ptr<WakeState> state) : state_(std::move(state)) {
  std::lock_guard lock(state_->mutex);
  ++state_->senders;
}

// Delegates to the constructor above so that a copy is counted as a sender too; sharing the state
// without counting would report a disconnect too early.
WakeSender::WakeSender(const WakeSender& other) : WakeSender(other.state_) {}

WakeSender::~WakeSender() {
  if (state_ == nullptr) return;  // moved from
  std::lock_guard lock(state_->mutex);
  // The last sender to go must notify, or a receiver would sleep out its full time before noticing
  // that nobody can wake it.
  if (--state_->senders == 0) state_->changed.notify_all();
}

void WakeSender::wake() const {
  std::lock_guard lock(state_->mutex);
  state_->signalled = true;
  state_->changed.notify_all();
}

// The predicate covers spurious wake-ups and a wake sent before the wait began. The signal is
// tested first: a sender that wakes and is then destroyed still yields Signalled, not
// Disconnected. The flag is not cleared here.
WaitResult WakeReceiver::wait_for(std::chrono::milliseconds time_left) {
  std::unique_lock lock(state_->mutex);
  state_->changed.wait_for(lock, time_left,
                           [&] { return state_->signalled || state_->senders == 0; });
  if (state_->signalled) return WaitResult::Signalled;
  if (state_->senders == 0) return WaitResult::Disconnected;
  return WaitResult::TimedOut;
}

std::pair<WakeSender, WakeReceiver> wake_channel() {
  auto state = std::make_shared<WakeState>();
  return {WakeSender(state), WakeReceiver(state)};
}

// ---- The registries ----

Result<ExportJobs::Guard> ExportJobs::lock() {
  Guard guard = mutex_.lock();
  if (guard.poisoned()) return std::unexpected(poisoned());
  return guard;
}

Result<void> ExportJobs::register_job(std::string id, ExportSnapshot snapshot) {
  auto guard = lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  Record& r = **guard;
  r.jobs[id] = JobEntry{std::make_unique<ExportSnapshot>(std::move(snapshot))};
  r.order.push_back(std::move(id));
  // The oldest registrations go first: with a capacity of 2, registering a, b and c drops a, and a
  // later take_up of a reports a stale job.
  while (r.order.size() > kCapacity) {
    r.jobs.erase(r.order.front());
    r.order.pop_front();
  }
  return {};
}

Result<AwaitingArtifacts::Guard> AwaitingArtifacts::lock() {
  Guard guard = mutex_.lock();
  if (guard.poisoned()) return std::unexpected(poisoned());
  return guard;
}

AwaitingArtifacts& awaiting_artifacts() {
  static AwaitingArtifacts map;
  return map;
}

namespace registry {

Result<std::string> take_up(ExportJobs& jobs, std::string_view id) {
  auto guard = jobs.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto it = (**guard).jobs.find(std::string(id));
  if (it == (**guard).jobs.end()) return std::unexpected(CommandError::export_job_stale());
  JobEntry& entry = it->second;
  // An empty snapshot means cancel came before the job was taken up. The test must also precede
  // the read of the title below.
  if (entry.snapshot == nullptr) return std::unexpected(CommandError::transfer_cancelled());
  // One call per job: a second call would collect and write beside the
  // first, so it meets the job as spent.
  if (entry.taken) return std::unexpected(CommandError::export_job_stale());
  entry.taken = true;
  return entry.snapshot->title;
}

Result<bool> is_cancelled(ExportJobs& jobs, std::string_view id) {
  auto guard = jobs.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto it = (**guard).jobs.find(std::string(id));
  if (it == (**guard).jobs.end()) return false;
  // An unknown job counts as not cancelled, and once a job is committed a cancel no longer
  // applies.
  return it->second.cancel_requested && !it->second.committed;
}

// The cancel test and the commit mark share one lock, so either the cancel lands first and the
// commit is refused, or the commit lands first and cancel leaves the job unflagged.
Result<void> begin_commit(ExportJobs& jobs, std::string_view id) {
  auto guard = jobs.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto it = (**guard).jobs.find(std::string(id));
  if (it == (**guard).jobs.end()) return std::unexpected(CommandError::export_job_stale());
  if (it->second.cancel_requested) return std::unexpected(CommandError::transfer_cancelled());
  it->second.committed = true;
  return {};
}

void finish(ExportJobs& jobs, std::string_view id) {
  // Clean-up runs even after a holder failed: it only removes.
  auto guard = jobs.lock();
  ExportJobs::Record* r = guard ? &**guard : nullptr;
  if (r == nullptr) return;
  r->jobs.erase(std::string(id));
  // The id must leave the queue too, or it would still count towards the capacity and push out
  // other jobs early.
  std::erase(r->order, id);
}

// An earlier entry under the same id is erased first, because emplace would keep it and discard
// the new one.
Result<void> add_artifact_job(AwaitingArtifacts& awaiting, std::string id, WakeSender sender,
                              std::shared_ptr<ArtifactExchange> exchange) {
  auto guard = awaiting.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  (**guard).erase(id);
  (**guard).emplace(std::move(id),
                    AwaitingArtifacts::Entry{std::move(sender), std::move(exchange)});
  return {};
}

void remove_artifact_job(AwaitingArtifacts& awaiting, std::string_view id) {
  auto guard = awaiting.lock();
  if (!guard) return;
  (**guard).erase(std::string(id));
}

Result<void> cancel(ExportJobs& jobs, AwaitingArtifacts& awaiting, std::string_view id) {
  {
    auto guard = jobs.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto it = (**guard).jobs.find(std::string(id));
    if (it != (**guard).jobs.end() && !it->second.committed) {
      it->second.cancel_requested = true;
      // A taken job keeps its snapshot and learns of the cancel through is_cancelled or
      // begin_commit.
      if (!it->second.taken) it->second.snapshot.reset();
    }
  }
  // Holds a copy of the entry, so the sender and exchange stay alive after the registry lock is
  // released, even if remove_artifact_job runs meanwhile. The exchange mutex is thus never taken
  // under either registry lock here.
  std::optional<AwaitingArtifacts::Entry> waiting;
  {
    auto guard = awaiting.lock();
    if (!guard) return std::unexpected(std::move(guard.error()));
    auto it = (**guard).find(std::string(id));
    if (it != (**guard).end()) waiting.emplace(it->second);
  }
  if (waiting) {
    bool moved = false;
    {
      std::lock_guard lock(waiting->exchange->mutex);
      ExchangeState& s = waiting->exchange->state;
      // An exchange in any other state is left as it is, and its waiter is not woken.
      if (s == ExchangeState::Created || s == ExchangeState::Awaiting) {
        s = ExchangeState::Cancelled;
        moved = true;
      }
    }
    // Sent after the exchange mutex is released, so the woken thread can take it at once and find
    // the state already Cancelled.
    if (moved) waiting->sender.wake();
  }
  return {};
}

}  // namespace registry

}  // namespace nolvi::features::page_export
