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

struct FrameCoordinate {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  friend bool operator==(const FrameCoordinate&, const FrameCoordinate&) = default;
};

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

struct SealedPayload {
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext;
};
struct DescentRequest {
  VersionVector want;
  VersionVector from;
};
struct CompactionPayload {
  VersionVector cut;
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext;
};
struct PartCommit {
  std::string token;
};

struct PageRequest {
  Id16 page{};
  std::optional<VersionVector> report;
  std::optional<VersionVector> have;
  // The request's "continue": downloads resume after it.
  std::optional<FrameCoordinate> continue_from;
  bool want_snapshot = false;
  bool want_compaction = false;
  std::vector<Envelope> upload;
  std::optional<SealedPayload> snapshot;
  std::optional<DescentRequest> descent;
  std::optional<CompactionPayload> compaction;
  std::optional<PartCommit> commit;
};

struct AssetWrite {
  Id16 asset{};
  db::AssetRevision revision;
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext;
  bool bytes_follow = false;
};
struct AssetLaneRequest {
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> capture;
  std::optional<Id16> from;
  std::vector<AssetWrite> writes;
};

// One sealed history record, as the relay holds it and as a device writes
// it: a row read from the relay and a row written to it have one shape.
struct HistoryRow {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  // The history blob holding the version's text.
  std::optional<Id16> blob;
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext;
  friend bool operator==(const HistoryRow&, const HistoryRow&) = default;
};
using HistoryWrite = HistoryRow;
struct HistoryLaneRequest {
  std::optional<std::uint64_t> after;
  std::optional<std::uint64_t> capture;
  std::optional<FrameCoordinate> from;
  std::vector<HistoryWrite> writes;
  std::vector<FrameCoordinate> deletes;
  bool keys_only = false;
};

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

enum class BatchVerdict : std::uint8_t {
  Ok,
  CursorOverAdvanced,
  ForeignVault,
  PushWithheld,
  Refused,
  WriteRefused,
};

// The relay's reference to a page's snapshot or compaction blob.
struct BlobRef {
  BlobKind kind = BlobKind::Snapshot;
  Id16 seal{};
  std::uint64_t total_len = 0;
  Nonce nonce{};
  std::optional<VersionVector> cut;
  friend bool operator==(const BlobRef&, const BlobRef&) = default;
};

enum class UploadRefusalReason : std::uint8_t { Equivocation, Gap, Quota, Mismatch, Other };

namespace upload_outcome {
struct Ok {};
struct Refused {
  UploadRefusalReason reason = UploadRefusalReason::Other;
};
// The uploads lay at or below the page's prune floor.
struct Straggler {
  std::optional<BlobRef> compaction_ref;
};
}  // namespace upload_outcome
using UploadOutcome =
    std::variant<upload_outcome::Ok, upload_outcome::Refused, upload_outcome::Straggler>;

enum class CompactionOutcome : std::uint8_t { Stored, Superseded, Refused };
// What the relay did with a posted blob: the same three words.
using BlobOutcome = CompactionOutcome;
enum class SnapshotUploadOutcome : std::uint8_t { Ok, Refused };
enum class PartCommitOutcome : std::uint8_t {
  Committed,
  MissingParts,
  HashMismatch,
  Refused,
  Superseded,
  Replayed,
};

// One actor's entry of a page summary: the three values as the relay sends
// them (the rounds give them their meaning).
struct SummaryEntry {
  std::uint64_t base = 0;
  std::uint64_t end = 0;
  sync_protocol::Digest root{};
  friend bool operator==(const SummaryEntry&, const SummaryEntry&) = default;
};
struct Summary {
  std::map<std::uint64_t, SummaryEntry> actors;
};

struct DescentResult {
  std::map<std::uint64_t, std::vector<sync_protocol::Digest>> leaves;
  VersionVector bases;
};

struct PageResult {
  Id16 page{};
  VersionVector server_vv;
  Summary summary;
  bool has_snapshot = false;
  bool report_acked = false;
  std::optional<UploadOutcome> upload;
  std::vector<Envelope> download;
  std::optional<CompactionOutcome> compaction;
  std::optional<SnapshotUploadOutcome> snapshot_upload;
  std::optional<PartCommitOutcome> part_commit;
  std::optional<DescentResult> descent;
  std::optional<BlobRef> snapshot_ref;
  std::optional<BlobRef> compaction_ref;
  std::optional<db::PageCursor> page_cursor;
  VersionVector advisory;
  VersionVector prune_floor;
  std::optional<std::string> sentence;
};

struct ChangedPage {
  Id16 page{};
  VersionVector server_vv;
};

struct SnapshotGaps {
  std::vector<Id16> pages;
  std::optional<Id16> next;
};

enum class AssetWriteOutcome : std::uint8_t { Stored, Stale, Refused };
struct AssetWriteResult {
  Id16 asset{};
  AssetWriteOutcome outcome = AssetWriteOutcome::Stored;
};

// Where an asset's sealed bytes lie on the relay.
struct AssetBlobRef {
  Id16 seal{};
  std::uint64_t total_len = 0;
  Nonce nonce{};
  friend bool operator==(const AssetBlobRef&, const AssetBlobRef&) = default;
};

// The last version whose upload committed, kept beside a register entry
// that has no bytes yet: a device without a copy fetches it meanwhile.
struct KeptSlot {
  db::AssetRevision revision;
  AssetBlobRef blob;
  friend bool operator==(const KeptSlot&, const KeptSlot&) = default;
};

// One entry of the relay's asset register, sealed; opening it is the
// asset lane's.
struct AssetRecord {
  Id16 asset{};
  db::AssetRevision revision;
  Nonce nonce{};
  std::vector<std::uint8_t> ciphertext;
  // None while the revision's bytes are not uploaded.
  std::optional<AssetBlobRef> blob;
  std::optional<KeptSlot> kept;
  friend bool operator==(const AssetRecord&, const AssetRecord&) = default;
};

// The asset lane's answer: register entries after the device's cursor and
// the outcome of each entry it pushed.
struct AssetResponse {
  std::vector<AssetRecord> records;
  // The device's asset cursor from here on.
  std::optional<std::uint64_t> through;
  // The capture point of a fetch that spans several answers.
  std::optional<std::uint64_t> capture;
  // Where the fetch's next slice starts; none when it is complete.
  std::optional<Id16> next;
  std::vector<AssetWriteResult> writes;
};

// One history record at the relay: its actor and that actor's sequence.
using HistoryCoordinate = sync_protocol::history::HistoryCoordinate;

enum class HistoryWriteOutcome : std::uint8_t {
  Stored,
  Refused,
  MissingBlob,
  Quota,
  Capped,
  Deferred,
  Other,
};

// The relay's verdict on one record the request wrote.
struct HistoryWriteResult {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  HistoryWriteOutcome outcome = HistoryWriteOutcome::Stored;
  std::optional<std::string> sentence;
  friend bool operator==(const HistoryWriteResult&, const HistoryWriteResult&) = default;
};

// The relay's verdict on the request's deletes as a whole.
namespace history_delete_outcome {
struct Applied {
  friend bool operator==(const Applied&, const Applied&) = default;
};
struct Deferred {
  friend bool operator==(const Deferred&, const Deferred&) = default;
};
struct Other {
  std::string sentence;
  friend bool operator==(const Other&, const Other&) = default;
};
}  // namespace history_delete_outcome
using HistoryDeleteOutcome =
    std::variant<history_delete_outcome::Applied, history_delete_outcome::Deferred,
                 history_delete_outcome::Other>;

// The history lane's answer; every member may be left out.
struct HistoryResponse {
  std::vector<HistoryRow> records;
  // The position this answer covers records up to: the plane's cursor.
  std::optional<std::uint64_t> through;
  // The capture cursor of a keys sweep.
  std::optional<std::uint64_t> capture;
  // Where the relay's listing continues.
  std::optional<HistoryCoordinate> next;
  std::vector<HistoryWriteResult> writes;
  std::optional<HistoryDeleteOutcome> deletes;
  // The relay's coordinates, answered to a keys-only request.
  std::vector<HistoryCoordinate> keys;
  // The relay cut the answer short of what was asked.
  bool cut = false;
  friend bool operator==(const HistoryResponse&, const HistoryResponse&) = default;
};

struct BatchResponse {
  BatchVerdict verdict = BatchVerdict::Ok;
  std::optional<std::uint64_t> through;
  std::optional<std::uint64_t> capture;
  std::optional<std::uint64_t> registry_seq;
  std::optional<Id16> next;
  std::vector<ChangedPage> changed;
  std::vector<PageResult> pages;
  std::vector<Id16> truncated;
  SnapshotGaps snapshot_gaps;
  std::optional<AssetResponse> assets;
  std::optional<HistoryResponse> history;
  std::optional<std::string> sentence;
};

// A one-pass reader of relay JSON (see wire_reader.hpp).
namespace relay_wire {
class WireReader;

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
