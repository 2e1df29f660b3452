#pragma once

// The batch exchange of the relay client: one POST "/sync" carries, for one
// vault, page requests (version reports, what the device has, frame, snapshot
// and compaction uploads, descent questions, part commits) and optionally an
// asset lane and a history lane; the relay answers with a verdict, one
// result a page and the lanes' answers. Runs on the sync worker inside a
// round, which has already locked the relay client and hands it over in a
// RelayScope:
//
//   RoundTally tally;
//   auto guard = relay.lock();
//   RelayScope scope{*guard, tally, write_capability, bound_root};
//   BatchRequest request{.vault = vault, .mode = batch_mode::Poll{after}};
//   auto answer = relay_client::post_sync_batch(scope, request);
//   auto page = relay_client::fetch_page_targeted(scope, vault, page_id);
//
// Answers can be tens of megabytes of byte arrays, so both directions are
// written and read in one pass over one buffer, never through a JSON tree.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/features/sync/db/assets.hpp"
#include "client/features/sync/db/frames.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "sync-protocol/blobs.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/exchange/answers.hpp"
#include "sync-protocol/exchange/requests.hpp"
#include "sync-protocol/history/thin.hpp"
#include "sync-protocol/secret.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::features::sync::relay_client {

using sync_protocol::Envelope;
using sync_protocol::Id16;
using sync_protocol::Nonce;
using sync_protocol::VersionVector;
using sync_protocol::blobs::BlobKind;

// The largest batch answer read; white space around the object counts.
inline constexpr std::size_t kBatchAnswerLimit = 67'595'296;

// ---- The round's side ------------------------------------------------------

// What the round counts across its relay calls, and its time. Every
// vault-scoped call adds one call on entry and raises `relay_progressed`
// when an answer moved something; nothing here ever lowers it. The round
// is out of time once `budget` has passed since `started` (by default it
// never is), as `clock` tells it: every budget check of the round reads
// that one clock, so a test that runs it fast drives them all.
struct RoundTally {
  using Clock = std::chrono::steady_clock;
  std::uint64_t relay_calls = 0;
  bool relay_progressed = false;
  Clock::time_point started = Clock::now();
  Clock::duration budget = Clock::duration::max();
  // A leg asks the scheduler to run the vault again soon.
  bool another_round = false;
  // A relay purge succeeded in this round.
  bool purged = false;
  // The round's clock; the steady clock when unset.
  std::function<Clock::time_point()> clock;

  Clock::time_point now() const { return clock ? clock() : Clock::now(); }
  // Time since `started` by the round's clock; none when the clock went
  // back.
  Clock::duration elapsed() const {
    const auto at = now();
    return at < started ? Clock::duration::zero() : at - started;
  }
  bool out_of_time() const { return elapsed() >= budget; }
};
// The round's record as the history lane and the asset commit know it.
using RoundBudget = RoundTally;

// The context of a vault-scoped relay operation: the relay client the
// round holds locked, the round's tally, the vault's write capability and
// its root as bound on the relay (none: "unbound").
struct RelayScope {
  RelayClient& client;
  RoundTally& tally;
  sync_protocol::Key write_capability;
  std::optional<Id16> bound_root;
};

// ---- The request ---------------------------------------------------------------

// The request's records, written as the relay reads them.
using sync_protocol::FrameCoordinate;

namespace batch_mode {
struct Poll {
  std::uint64_t after = 0;
};
struct Push {
  std::uint64_t registry_at = 0;
};
struct SweepStart {};
struct SweepContinue {
  std::uint64_t capture = 0;
  Id16 from{};
};
struct Targeted {};
}  // namespace batch_mode
using BatchMode = std::variant<batch_mode::Poll, batch_mode::Push, batch_mode::SweepStart,
                               batch_mode::SweepContinue, batch_mode::Targeted>;

using sync_protocol::exchange::AssetLaneRequest;
using sync_protocol::exchange::AssetWrite;
using sync_protocol::exchange::CompactionPayload;
using sync_protocol::exchange::DescentRequest;
using sync_protocol::exchange::HistoryLaneRequest;
using sync_protocol::exchange::HistoryRow;
using sync_protocol::exchange::PageRequest;
using sync_protocol::exchange::PartCommit;
using sync_protocol::exchange::SealedPayload;
using HistoryWrite = HistoryRow;

struct BatchRequest {
  Id16 vault{};
  BatchMode mode = batch_mode::Poll{};
  std::vector<PageRequest> pages;
  std::optional<AssetLaneRequest> assets;
  std::optional<HistoryLaneRequest> history;
};

// The request body, compact JSON with members in their fixed order,
// appended to `out`. Absent optional values are null, except a page's
// "commit" and the two lanes, which are left out.
void write_batch_request(const BatchRequest& request, std::string& out);

// The request members that several requests share, each written in one
// form everywhere and in the form the relay's answers carry, so a value
// read from an answer goes back unchanged. The whole-value writers append
// a value after a member name the caller wrote; the member writers append
// the member to an object being written.
//
//   std::string cut;
//   ser_version_vector(cut, vector);  // {"9":2,"10":1}
//   body.raw("cut", cut);
//   ser_revision_field(body, 3, 5);   // "revision":{"counter":3,"actor":5}

// {"actor":A,"seq":S}
namespace relay_wire {
void write_actor_seq(std::uint64_t actor, std::uint64_t seq, std::string& body);
}  // namespace relay_wire
// One member per actor in ascending order, its decimal digits quoted; {}
// for the empty vector.
void ser_version_vector(std::string& body, const VersionVector& vector);
// "revision":{"counter":C,"actor":A}
void ser_revision_field(BodyWriter& body, std::uint64_t counter, std::uint64_t actor);
// {"counter":C,"actor":A}, the value ser_revision_field writes.
void write_revision(std::uint64_t counter, std::uint64_t actor, std::string& body);

// ---- The answer ------------------------------------------------------------

// The answer's records, read as the relay writes them.
using sync_protocol::exchange::AssetBlobRef;
using sync_protocol::exchange::AssetRecord;
using sync_protocol::exchange::AssetResponse;
using sync_protocol::exchange::AssetWriteOutcome;
using sync_protocol::exchange::AssetWriteResult;
using sync_protocol::exchange::BatchResponse;
using sync_protocol::exchange::BatchVerdict;
using sync_protocol::exchange::BlobRef;
using sync_protocol::exchange::ChangedPage;
using sync_protocol::exchange::CompactionOutcome;
using sync_protocol::exchange::DescentResult;
using sync_protocol::exchange::HistoryCoordinate;
using sync_protocol::exchange::HistoryDeleteOutcome;
using sync_protocol::exchange::HistoryResponse;
using sync_protocol::exchange::HistoryWriteOutcome;
using sync_protocol::exchange::HistoryWriteResult;
using sync_protocol::exchange::KeptSlot;
using sync_protocol::exchange::PageResult;
using sync_protocol::exchange::PartCommitOutcome;
using sync_protocol::exchange::SnapshotGaps;
using sync_protocol::exchange::SnapshotUploadOutcome;
using sync_protocol::exchange::Summary;
using sync_protocol::exchange::SummaryEntry;
using sync_protocol::exchange::UploadOutcome;
using sync_protocol::exchange::UploadRefusalReason;
namespace upload_outcome = sync_protocol::exchange::upload_outcome;
namespace history_delete_outcome = sync_protocol::exchange::history_delete_outcome;
// What the relay did with a posted blob: the same three words.
using BlobOutcome = CompactionOutcome;

// The one-pass reader of relay JSON (see sync-protocol/exchange/wire_reader.hpp),
// which reads every relay record the client declares.
namespace relay_wire {
using namespace sync_protocol::exchange::wire;

// Reads the "pages" array with the reader standing at its value: the
// results in array order, or the decoder's text.
std::expected<std::vector<PageResult>, std::string> read_page_result(WireReader& reader);

// The whole answer text: one object, white space around it and nothing
// else; the decoder's text when it does not read.
std::expected<BatchResponse, std::string> read_batch_response(std::string_view text);
}  // namespace relay_wire

// ---- The operations ----------------------------------------------------------

// Sends one batch and reads its answer. Counts the call in the scope's
// tally before anything can fail; re-issues on wire and transient failures
// (body written afresh each time); raises the tally's progress flag when
// the answer moved frames, assets or uploads.
Result<BatchResponse> post_sync_batch(const RelayScope& scope, const BatchRequest& request);

// "ok" passes; every other verdict is the error that answer means to a
// request that is not a poll (or not a push, for "push_withheld").
Result<void> check_batch_answer(const BatchResponse& answer);

// The first result for `page`; fails when the answer has none.
Result<const PageResult*> find_page_result(const std::vector<PageResult>& results,
                                           const Id16& page);

// An upload refusal's reason as messages print it: "Equivocation", "Gap",
// "Quota", "Mismatch" or "Other".
std::string_view refusal_debug_name(UploadRefusalReason reason);

// A page's snapshot blob as the blob fetch downloads it.
struct FetchedBlob {
  BlobRef ref;
  std::vector<std::uint8_t> bytes;
};

// Fetches one page's blob under its reference: the scope, vault, page and
// reference; the blob, none when there is nothing to fetch, or the error.
using FetchBlobs = std::function<Result<std::optional<FetchedBlob>>(const RelayScope&, const Id16&,
                                                                    const Id16&, const BlobRef&)>;

struct TargetedPage {
  std::optional<FetchedBlob> snapshot;
  bool relay_has_page = false;
};

// Asks the relay about one page alone, with its snapshot wanted, and
// fetches that snapshot through `fetch` (`fetch_blobs` unless given).
Result<TargetedPage> fetch_page_targeted(const RelayScope& scope, const Id16& vault,
                                         const Id16& page, const FetchBlobs& fetch);
Result<TargetedPage> fetch_page_targeted(const RelayScope& scope, const Id16& vault,
                                         const Id16& page);

}  // namespace nolvi::features::sync::relay_client
