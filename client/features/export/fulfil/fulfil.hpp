#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "client/features/export/registry/registry.hpp"
#include "client/platform/shell/invocation.hpp"
#include "client/platform/shell/task_pool.hpp"

// The front end's answers to an export's rendering requests, and what the
// job makes of them. One batch a job: it must answer every request once;
// each answer's kind must be the one asked for, and every rendered piece of
// markup passes the checks of `validate` and is kept only as they write it
// again. The job waits for the batch (`artifacts::spawn_wait`) and then
// closes the exchange into one final outcome per request.
//
//   auto batch = read_batch_response(json);                 // argument reader
//   artifacts::fulfil(awaiting_artifacts(), std::move(*batch));
//   auto wait = artifacts::spawn_wait(pool, std::move(receiver), 10s);
//   auto closed = artifacts::close(*exchange, DegradationCause::simple(RendererTimeout));
namespace nolvi::features::page_export {

struct ArtifactResult {
  std::uint32_t id = 0;
  std::variant<RenderedArtifact, DegradedAnswer> outcome;
};

struct ArtifactBatchResponse {
  std::string job;
  std::vector<ArtifactResult> results;
  std::optional<KatexAssets> katex;
};

// The wire form: objects (unknown keys ignored), or arrays of the member
// values in key order for the batch, its results and the KaTeX assets. The
// error is the reader's complaint.
std::expected<ArtifactBatchResponse, std::string> read_batch_response(
    const platform::shell::Json& value);

// What a request ended as.
using FinalOutcome = std::variant<RenderedArtifact, DegradedAnswer, DegradationCause>;

struct ClosedExchange {
  std::optional<KatexAssets> katex;
  std::map<std::uint32_t, FinalOutcome> outcomes;
};

namespace artifacts {

// `export_fulfil_artifacts` once its argument is read: records an
// acceptable batch in the waiting job's exchange and wakes the job. A batch
// for a job that is not waiting changes nothing. Fails only on a poisoned
// registry lock.
Result<void> fulfil(AwaitingArtifacts& awaiting, ArtifactBatchResponse batch);

// Ends the exchange: every request's final outcome, unanswered ones with
// the batch's refusal or else `default_cause`, and the accepted KaTeX
// assets, taken out.
ClosedExchange close(ArtifactExchange& exchange, const DegradationCause& default_cause);

// Waits on `pool` for the wake-up for at most `time_left`. A pool that
// refuses the job leaves the future broken.
std::future<WaitResult> spawn_wait(platform::shell::TaskPool& pool, WakeReceiver receiver,
                                   std::chrono::milliseconds time_left);

}  // namespace artifacts

}  // namespace nolvi::features::page_export
