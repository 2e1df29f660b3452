/*
 * Sends one batch to the relay and turns what comes back into a decoded answer or an error.
 * post_sync_batch counts the call, builds the headers, lets the pipeline run the attempts, and
 * raises the tally's progress flag if the answer moved something. It does not judge the verdict; a
 * caller does that with check_batch_answer before trusting the pages. fetch_page_targeted shows
 * the full sequence for a single page: post, check the verdict, find the page, then fetch its
 * snapshot blob.
 */
#include <algorithm>

#include "client/base/log.hpp"
#include "client/features/sync/relay_client/batch.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "sync-protocol/hex.hpp"

// The batch exchange: POST "/sync" through the request pipeline, the
// progress rule, and the targeted fetch of one page.
namespace nolvi::features::sync::relay_client {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::client";

// The statuses worth another attempt. Others outside 2xx are terminal, so a 500 ends the call at
// once while a 503 may be repeated.
bool transient_status(int status) { return status == 408 || status == 429 || status == 503; }

// Whether the answer shows that the relay moved something: a frame came
// down (whatever the verdict), or under "ok" an asset or an upload landed.
bool carried_progress(const BatchResponse& answer) {
  const bool downloaded =
      std::ranges::any_of(answer.pages, [](const PageResult& p) { return !p.download.empty(); });
  if (downloaded) return true;
  // Tested after the downloads on purpose of order: frames that came down count under any verdict,
  // while uploads and asset results count only under Ok.
  if (answer.verdict != BatchVerdict::Ok) return false;
  if (answer.assets) {
    if (!answer.assets->records.empty()) return true;
    if (std::ranges::any_of(answer.assets->writes, [](const AssetWriteResult& w) {
          return w.outcome == AssetWriteOutcome::Stored;
        }))
      return true;
  }
  // One page is enough. A refused upload, or a page result with no outcome set, does not count.
  return std::ranges::any_of(answer.pages, [](const PageResult& p) {
    return (p.upload && std::holds_alternative<upload_outcome::Ok>(*p.upload)) ||
           p.snapshot_upload == SnapshotUploadOutcome::Ok ||
           p.compaction == CompactionOutcome::Stored ||
           p.part_commit == PartCommitOutcome::Committed;
  });
}

}  // namespace

Result<BatchResponse> post_sync_batch(const RelayScope& scope, const BatchRequest& request) {
  // Counted before anything can fail: the round's call count is of calls
  // attempted.
  ++scope.tally.relay_calls;
  RelayClient& client = scope.client;
  // Credentials are prepared once and captured by reference, so they must stay intact until the
  // pipeline has finished its last attempt.
  auto bearer = bearer_header(client);
  if (!bearer) return std::unexpected(std::move(bearer.error()));
  const std::string root = require_bound_root(scope.bound_root);
  std::string write = sync_protocol::hex_lower(scope.write_capability.span());

  auto answer = run<BatchResponse>(
      client, ops::kBatch, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = begin_post(c, ops::kBatch, join_relay_url(c.relay, "/sync"));
        r.headers.emplace_back("authorization", *bearer);
        r.headers.emplace_back("nolvi-relay", "2");
        r.headers.emplace_back("nolvi-vault-root", root);
        r.headers.emplace_back("nolvi-vault-write", write);
        r.headers.emplace_back("content-type", "application/json; charset=utf-8");
        std::string body;
        write_batch_request(request, body);
        r.body = std::move(body);
        r.body_limit = kBatchAnswerLimit;
        return r;
      },
      [](RelayClient& c, Answer& a) -> std::optional<RelayFailure> {
        // An empty result lets the pipeline go on to read the body. The checks below run from the
        // most specific to the most general: root conflict, recognised refusal, then plain status.
        if (a.status >= 200 && a.status <= 299) return std::nullopt;
        if (auto mismatch = root_mismatch_from_conflict(c, a.status, a))
          return RelayFailure::terminal(std::move(*mismatch));
        if (auto refusal = RelayFault::from_forbidden(c, a.status, a))
          return RelayFailure::terminal(refusal->into_error(c.relay));
        const CommandError error = RelayFault::from_status(a.status, false).into_error(c.relay);
        if (transient_status(a.status)) {
          std::optional<std::chrono::seconds> after;
          // The relay's wait hint is worked out against the client's clock; without a usable one
          // `after` stays empty.
          if (auto secs = retry_after_secs(a, c.clock())) after = std::chrono::seconds(*secs);
          return RelayFailure::transient(error, after);
        }
        return RelayFailure::terminal(error);
      },
      [](RelayClient& c, Answer& a) -> std::expected<BatchResponse, RelayFailure> {
        auto body = read_body_limited(c, a, kBatchAnswerLimit);
        if (!body) return std::unexpected(std::move(body.error()));
        auto decoded = relay_wire::read_batch_response(*body);
        if (!decoded) {
          log::debug(kTarget, "the relay's batch answer does not read",
                     {{"cause", decoded.error()}});
          return std::unexpected(RelayFailure::terminal(fault::unreadable(c)));
        }
        return std::move(*decoded);
      });
  // Wiped only once no attempt can need them, and ahead of the error return, so both strings are
  // cleared whether the call succeeded or failed.
  sync_protocol::wipe_string(*bearer);
  sync_protocol::wipe_string(write);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Only ever set to true, so a later idle call does not hide progress made earlier in the round.
  if (carried_progress(*answer)) scope.tally.relay_progressed = true;
  return std::move(*answer);
}

Result<TargetedPage> fetch_page_targeted(const RelayScope& scope, const Id16& vault,
                                         const Id16& page, const FetchBlobs& fetch) {
  BatchRequest request;
  request.vault = vault;
  request.mode = batch_mode::Targeted{};
  PageRequest& ask = request.pages.emplace_back();
  ask.page = page;
  ask.want_snapshot = true;
  auto answer = post_sync_batch(scope, request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Comes before the page lookup, so a refused batch is reported by its verdict and not as a
  // missing page.
  if (auto ok = relay_client::check_batch_answer(*answer); !ok) return std::unexpected(ok.error());
  // The result points into `answer->pages`, so `answer` must stay alive and unmoved until the
  // snapshot reference has been used below.
  auto result = relay_client::find_page_result(answer->pages, page);
  if (!result) return std::unexpected(std::move(result.error()));
  // The page counts as held only if it is absent from `truncated` and its version vector is not
  // empty: a vector of {"9":2} gives true, but false if the page was also cut.
  TargetedPage out;
  // A page the relay cut from its answer says nothing about what it holds.
  out.relay_has_page = std::ranges::find(answer->truncated, page) == answer->truncated.end() &&
                       !(*result)->server_vv.empty();
  // No snapshot reference is not an error: the caller still learns whether the relay has the page,
  // with `snapshot` left empty.
  if (!(*result)->snapshot_ref) return out;
  auto blob = fetch(scope, vault, page, *(*result)->snapshot_ref);
  if (!blob) return std::unexpected(std::move(blob.error()));
  // The fetch may succeed with no blob, so `snapshot` can be empty here too.
  out.snapshot = std::move(*blob);
  return out;
}

Result<TargetedPage> fetch_page_targeted(const RelayScope& scope, const Id16& vault,
                                         const Id16& page) {
  return fetch_page_targeted(scope, vault, page, relay_client::fetch_blobs);
}

}  // namespace nolvi::features::sync::relay_client
