#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/export/census/census.hpp"
#include "client/features/export/snapshot/snapshot.hpp"

// The state an export keeps between its commands. `ExportJobs` holds the
// prepared exports (at most two, newest kept) by job id; a job is taken up
// by one export call, may be cancelled until it commits, and is finished by
// that call. While a job waits for the front end's renderers, its
// `ArtifactExchange` is reachable through `AwaitingArtifacts`, where answers
// are recorded and a wake-up ends the wait.
//
//   jobs.register_job(id, std::move(snapshot));
//   auto title = registry::take_up(jobs, id);     // once per job
//   registry::begin_commit(jobs, id);             // cancels are ignored from here
//   registry::finish(jobs, id);
//
// The registry, the awaiting map and each exchange have a lock of their
// own, and nothing here holds two at once.
namespace nolvi::features::page_export {

// ---- Artifact requests ----

enum class ArtifactKind : std::uint8_t { Highlight, Diagram, Math };

struct ArtifactWork {
  enum class Kind : std::uint8_t { CodeHighlight, BlockMath, InlineMath, Mermaid };
  Kind kind = Kind::CodeHighlight;
  std::string source;    // the code, the TeX or the diagram source
  std::string language;  // CodeHighlight only
  ArtifactKind expects() const;
  friend bool operator==(const ArtifactWork&, const ArtifactWork&) = default;
};

struct ArtifactRequest {
  std::uint32_t id = 0;
  ArtifactWork work;
  friend bool operator==(const ArtifactRequest&, const ArtifactRequest&) = default;
};

inline constexpr std::uint32_t kArtifactDeadlineMs = 10'000;

// The payload of "export://artifacts", compact:
// {"job":…,"deadline_ms":10000,"requests":[{"id":0,"work":{"kind":…}}]}.
std::string artifact_batch_json(std::string_view job, const std::vector<ArtifactRequest>& requests);

// ---- Answers ----

struct RenderedArtifact {
  ArtifactKind kind = ArtifactKind::Highlight;
  std::string html;  // highlight and math
  std::string light_svg;
  std::string dark_svg;
  friend bool operator==(const RenderedArtifact&, const RenderedArtifact&) = default;
};

enum class ProducerFailure : std::uint8_t { UnknownLanguage, InvalidSource, ProducerFailed };

struct DegradedAnswer {
  ProducerFailure failure = ProducerFailure::ProducerFailed;
  std::optional<RendererFailure> detail;
  friend bool operator==(const DegradedAnswer&, const DegradedAnswer&) = default;
};

struct KatexAssets {
  enum class Faces : std::uint8_t { Used, FullFallback };
  std::string css;
  Faces faces = Faces::Used;
  friend bool operator==(const KatexAssets&, const KatexAssets&) = default;
};

struct Unanswered {
  friend bool operator==(const Unanswered&, const Unanswered&) = default;
};
// A cause chosen at the trust boundary.
struct Refused {
  DegradationCause cause;
  friend bool operator==(const Refused&, const Refused&) = default;
};
using AnswerSlot = std::variant<Unanswered, RenderedArtifact, DegradedAnswer, Refused>;

struct ExpectedAnswer {
  ArtifactKind expected = ArtifactKind::Highlight;
  std::string source;  // the request's source, which a highlight must reproduce
  AnswerSlot slot;
};

enum class ExchangeState : std::uint8_t {
  Created = 0,
  Awaiting = 1,
  Answered = 2,
  Unaccepted = 3,  // closed without an accepted answer
  Cancelled = 4,
  Closed = 5,  // by the job
};

// The answer state of one job, behind its own lock.
struct ArtifactExchange {
  ArtifactExchange(std::string job, const std::vector<ArtifactRequest>& requests);

  std::mutex mutex;
  std::string job;
  ExchangeState state = ExchangeState::Created;
  std::map<std::uint32_t, ExpectedAnswer> answers;
  std::optional<DegradationCause> job_cause;
  std::optional<KatexAssets> katex;
};

// ---- The wake-up ----

// A data-less signal from the answering commands to the waiting job. A
// signal given before the wait starts is kept; the wait also ends when
// every sender is gone.
struct WakeState {
  std::mutex mutex;
  std::condition_variable changed;
  bool signalled = false;
  std::size_t senders = 0;
};

class WakeSender {
 public:
  explicit WakeSender(std::shared_ptr<WakeState> state);
  WakeSender(const WakeSender& other);
  WakeSender(WakeSender&& other) noexcept = default;
  WakeSender& operator=(const WakeSender&) = delete;
  WakeSender& operator=(WakeSender&&) = delete;
  ~WakeSender();
  // Ignored once the waiter has gone.
  void wake() const;

 private:
  std::shared_ptr<WakeState> state_;
};

enum class WaitResult : std::uint8_t { Signalled, TimedOut, Disconnected };

class WakeReceiver {
 public:
  explicit WakeReceiver(std::shared_ptr<WakeState> state) : state_(std::move(state)) {}
  WaitResult wait_for(std::chrono::milliseconds time_left);

 private:
  std::shared_ptr<WakeState> state_;
};

std::pair<WakeSender, WakeReceiver> wake_channel();

// ---- The registries ----

struct JobEntry {
  std::unique_ptr<ExportSnapshot> snapshot;  // null: vacant (cancelled before take-up)
  bool cancel_requested = false;
  bool committed = false;
  bool taken = false;
};

// The process-wide registry of prepared exports, registered at start-up.
class ExportJobs {
 public:
  static constexpr std::size_t kCapacity = 2;
  struct Record {
    std::deque<std::string> order;  // oldest first
    std::map<std::string, JobEntry> jobs;
  };
  using Guard = base::PoisonMutex<Record>::Guard;

  // Inserts (or replaces) the job and evicts the oldest while more than two
  // are registered.
  Result<void> register_job(std::string id, ExportSnapshot snapshot);
  // The Editor error "export jobs lock poisoned" when a holder failed.
  Result<Guard> lock();

 private:
  base::PoisonMutex<Record> mutex_;
};

// Jobs waiting for answers, by id; created empty on first use.
class AwaitingArtifacts {
 public:
  struct Entry {
    WakeSender sender;
    std::shared_ptr<ArtifactExchange> exchange;
  };
  using Guard = base::PoisonMutex<std::map<std::string, Entry>>::Guard;
  Result<Guard> lock();

 private:
  base::PoisonMutex<std::map<std::string, Entry>> mutex_;
};

AwaitingArtifacts& awaiting_artifacts();

namespace registry {

// An export call's claim on its job: the snapshot's title. No entry, or a
// job another call has already taken, is ExportJobStale; a vacant entry is
// TransferCancelled. Nothing changes on a refusal.
Result<std::string> take_up(ExportJobs& jobs, std::string_view id);
// The entry's snapshot under the registry lock, for reading in place; the
// refusals of `take_up` for a missing or vacant entry.
Result<bool> is_cancelled(ExportJobs& jobs, std::string_view id);
Result<void> begin_commit(ExportJobs& jobs, std::string_view id);
void finish(ExportJobs& jobs, std::string_view id);
// Makes the job's exchange reachable by its answers, replacing an earlier
// entry of the same id.
Result<void> add_artifact_job(AwaitingArtifacts& awaiting, std::string id, WakeSender sender,
                              std::shared_ptr<ArtifactExchange> exchange);
void remove_artifact_job(AwaitingArtifacts& awaiting, std::string_view id);
// `export_cancel`: a job not yet committed is marked cancelled (its
// snapshot dropped when no call has taken it up), and a wait for its
// answers ends at once.
Result<void> cancel(ExportJobs& jobs, AwaitingArtifacts& awaiting, std::string_view id);

template <class F>
auto with_snapshot(ExportJobs& jobs, std::string_view id, F&& read)
    -> Result<decltype(read(std::declval<ExportSnapshot&>()))> {
  auto guard = jobs.lock();
  if (!guard) return std::unexpected(std::move(guard.error()));
  auto it = (**guard).jobs.find(std::string(id));
  if (it == (**guard).jobs.end()) return std::unexpected(CommandError::export_job_stale());
  if (it->second.snapshot == nullptr) return std::unexpected(CommandError::transfer_cancelled());
  return read(*it->second.snapshot);
}

}  // namespace registry

}  // namespace nolvi::features::page_export
