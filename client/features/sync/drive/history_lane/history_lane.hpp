#pragma once

// The history lane of a sync round: sharing a vault's page history with the
// account's other devices through the relay. The round's history leg builds
// one `HistoryLaneContext` per vault round (the relay of the round, the
// stores, the vault, its history key, plane and generation) and hands it to
// every step:
//
//   RoundHistoryRelay relay(*client_guard, budget, generation_key, plane);
//   SystemLaneClock clock;
//   HistoryLaneContext cx{relay, history, account, sync, state, vault_id, &history_key,
//                         clock, generation, *plane, actor, entry_flag, merge};
//   auto poll = lane::poll_history(cx);                     // one read-only batch
//   if (auto* answer = std::get_if<HistoryResponse>(&*poll))
//     auto landed = lane::apply_history_answer(cx, *answer);  // fold, then the marks
//
// The `bind` steps keep the lane's history pages in step with the sync
// page registry of the current generation: which history page lives at a
// registry path, which are bound to a sync page, how a path is claimed
// (merging a disposable page away), how a page never seen before takes the
// identity every device derives for it, and how a new binding is recorded
// with the "bind" record that tells the other devices:
//
//   auto bound = bind::bound_pages(history, vault_id, generation, page_id);
//   auto claimed = bind::claim_path(cx, "notes/a.md", *bound);
//   auto recorded = bind::record_binding(history, &account, vault_id, generation, page_id,
//                                        page, clock.now_ms());
//
// Publication sends this device's pending records of the plane, and the
// relay deletes it owes, settling each record by the relay's verdict; a
// text too large to travel inline goes first as a blob, whole or in parts
// that a later round resumes:
//
//   TransferBudget budget{relay};                  // shared with the fetch
//   auto published = publish::publish_history(cx, budget);
//   if (published && published->stop) ...          // the relay keeps no plane
//
// The merge (the context's `fold`, normally `merge::fold_history_records`)
// lands the records of a poll answer as peers' rows; those whose text
// travels as a blob stay owed until the fetch, after publish, brings it:
//
//   auto fetched = transfer::fetch_owed(cx, budget);
//
// Every writing step is one transaction on the vault's shared history
// connection, and reports what it did to the data root's disk-full latch.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "client/kernel/account/account_store.hpp"
#include "sqlstore/connection.hpp"
#include "sync-protocol/history_frame.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::history_lane {

using history::capture::PageId;
using relay_client::HistoryRelay;
using relay_client::HistoryResponse;
using relay_client::HistoryRow;
using sync_protocol::Id16;

inline constexpr std::string_view kLaneTarget =
    "nolvi_client_lib::features::sync::drive::history_lane::lane";

// ---- The round's relay and clock ----

// The lane's relay for one vault in one round: the round's locked relay
// client and elapsed budget, with the vault's write capability derived from
// its generation key, and the history plane (the vault's root) when it is
// known. The capability is a secret that overwrites itself when the relay
// is dropped.
class RoundHistoryRelay final : public HistoryRelay {
 public:
  RoundHistoryRelay(relay_client::RelayClient& client, relay_client::RoundBudget& budget,
                    const sync_protocol::Key& generation_key, std::optional<Id16> plane);

  bool plane_known() const { return plane_.has_value(); }
  const std::optional<Id16>& plane() const { return plane_; }
  // The vault-scoped context of the round's other relay operations.
  const relay_client::RelayScope& scope() const { return relay_.scope(); }

  Result<relay_client::BatchResponse> exchange_batch(
      const relay_client::BatchRequest& request) override;
  bool budget_spent() const override;
  Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobDone>> put_history_blob(
      const Id16& vault, const Id16& blob, std::span<const std::uint8_t> bytes) override;
  Result<relay_client::HistoryBlobAnswer<std::string>> open_history_session(
      const Id16& vault, const Id16& blob, const relay_client::HistorySessionOpen& open) override;
  Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobDone>> put_history_part(
      const Id16& vault, const Id16& blob, std::string_view token, std::uint64_t offset,
      std::span<const std::uint8_t> bytes) override;
  Result<relay_client::HistoryBlobAnswer<relay_client::HistoryCommitOutcome>> commit_history_blob(
      const Id16& vault, const Id16& blob, std::string_view token) override;
  Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobFrame>> get_history_frame(
      const Id16& vault, const Id16& blob, std::uint64_t offset) override;
  Result<relay_client::HistoryBlobAnswer<relay_client::HistoryBlobDone>> delete_history_blob(
      const Id16& vault, const Id16& blob) override;

 private:
  std::optional<Id16> plane_;
  relay_client::RoundRelay relay_;
};

// The lane's wall clock: the minting time of its records, the start of a
// pause and the time a page is retired all come from here, in Unix
// milliseconds.
class LaneClock {
 public:
  virtual ~LaneClock() = default;
  virtual std::int64_t now_ms() const = 0;
};
class SystemLaneClock final : public LaneClock {
 public:
  std::int64_t now_ms() const override;
};

// ---- The lane's context ----

struct HistoryLaneContext;

// One relay record as the merge takes it: the answer's row borrowed, its
// sealed bytes not copied.
struct RelayHistoryRecord {
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  sync_protocol::Nonce nonce{};
  std::span<const std::uint8_t> ciphertext;
  std::optional<Id16> blob;
};

// What the merge did with the records of one answer.
struct FoldResult {
  // Something landed, was confirmed, re-keyed or owed a delete.
  bool merged = false;
  // A record this build cannot decode paused the plane for an update.
  bool paused_for_update = false;
};

// Lands relay records in history.db, moving the plane's cursor to the
// given change number in the same transaction when one is given.
using HistoryFold = std::function<Result<FoldResult>(
    const HistoryLaneContext&, std::span<const RelayHistoryRecord>, std::optional<std::uint64_t>)>;

// Everything a lane step works with, for one vault in one round.
struct HistoryLaneContext {
  HistoryRelay& relay;
  history::db::HistoryDb& history;
  kernel::account::AccountStore& account;
  db::SyncDb& sync;
  state::SyncState& state;
  // Names the vault's history connection and its entries in the sync state;
  // `local_id` in log events.
  std::string vault_id;
  // None while no history key is seated for the vault.
  const sync_protocol::Key* history_key = nullptr;
  const LaneClock& clock;
  // The vault's relay id in this generation: relay requests name the vault
  // by it, and bindings say which sync page a history page is in it.
  Id16 generation{};
  // The vault's root: the plane every record of this round belongs to.
  Id16 plane{};
  std::uint64_t actor = 0;
  // A paused plane may send its probe record this round.
  bool entry_flag = false;
  // The merge of the relay's records. Unset, landing an answer fails.
  HistoryFold fold;
};

// ---- The lane's transactions ----

// The vault's writer connection, the store created when it has none yet:
// the lane writes what it learns even before the first local capture.
Result<history::db::sql::Held> hold_writer(history::db::HistoryDb& history,
                                           std::string_view vault_id);

// Runs one write transaction of the lane on the vault's writer connection
// and reports it to the data root's disk-full latch: a failure, or a commit
// that changed rows. `body` answers its value and whether to commit.
template <class T>
Result<T> in_transaction(
    history::db::HistoryDb& history, std::string_view vault_id,
    const std::function<Result<std::pair<T, bool>>(sqlstore::Connection&)>& body) {
  namespace sql = history::db::sql;
  auto held = hold_writer(history, vault_id);
  if (!held) {
    history.exhaustion().observe_data_root_result(held);
    return std::unexpected(held.error());
  }
  sqlstore::Connection& conn = held->conn();
  const std::int64_t before = conn.total_changes();
  bool committed = false;
  Result<T> result = [&]() -> Result<T> {
    auto tx = sql::lift(sqlstore::Transaction::begin(conn));
    if (!tx) return std::unexpected(tx.error());
    auto done = body(conn);
    if (!done) return std::unexpected(done.error());
    if (done->second) {
      if (auto c = sql::lift(tx->commit()); !c) return std::unexpected(c.error());
      committed = true;
    }
    return std::move(done->first);
  }();
  if (!result || (committed && conn.total_changes() != before)) {
    history.exhaustion().observe_data_root_result(result);
  }
  return result;
}

// A transaction's outcome without its value.
inline Result<void> void_of(Result<bool> r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

// ---- Pauses and the transfer budget ----

// Why a plane's publication is held: Quota = 0, Capped = 1, Update = 2.
using HistoryPauseReason = history::db::PauseReason;

struct PlanePause {
  HistoryPauseReason reason = HistoryPauseReason::Quota;
  std::int64_t since_ms = 0;
  friend bool operator==(const PlanePause&, const PlanePause&) = default;
};

// The blob bytes one round may move, uploads and fetches together, before
// the rest waits for the next round.
inline constexpr std::uint64_t kTransferBytesPerRound = 33'554'432;

// What blob transfers of one round have used: the bytes moved so far and
// the round's time.
struct TransferBudget {
  HistoryRelay& relay;
  std::uint64_t bytes_moved = 0;
  bool spent() const { return bytes_moved >= kTransferBytesPerRound || relay.budget_spent(); }
};

namespace publish {
// The plane's pause; none without a store, a row, a reason this build knows
// or a start at or after 1970.
Result<std::optional<PlanePause>> read_pause(history::db::HistoryDb& history,
                                             std::string_view vault_id, const Id16& plane);
Result<std::optional<PlanePause>> read_pause(sqlstore::Connection& conn, const Id16& plane);
}  // namespace publish

// Why the relay holds records back. A number without a meaning of its own
// here only stops the run.
enum class HistoryHold : std::uint8_t {
  Quota = 0,
  Capped = 1,
  Update = 2,
  NoPlane = 4,      // the relay keeps no history plane for this generation
  ResetWindow = 5,  // the relay holds history writes inside a reset's undo window
};

// A record's key within a plane: (actor, seq).
using HistoryKey = std::pair<std::uint64_t, std::uint64_t>;

namespace publish {

// A row as the publication sees it, by its kind.
struct TypedForget {
  history::db::decode::RowHead head;
};
struct TypedBind {
  history::db::decode::RowHead head;
  Id16 generation{};
  Id16 page_id{};
};
using TypedRecord = std::variant<history::db::decode::HistoryRevision,
                                 history::db::decode::HistoryCheckpoint, TypedForget, TypedBind>;

// One pending own record as publish loads it.
struct PendingRecord {
  TypedRecord typed;
  // What the records frame encodes and the seal covers.
  sync_protocol::history_frame::HistoryRecord wire;
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  sync_protocol::Nonce nonce{};
  // Set when the record's text lives in a blob.
  std::optional<history::capture::BlobLocator> blob;
};

// The typed record of a row; none (logged) for a kind this build does not
// know or a bind whose ids are not 16 bytes.
std::optional<TypedRecord> typed_record(history::db::RecordRow row);
// Forgets and binds always; revisions and checkpoints when undamaged, with
// their content present or none, and revisions only of a kind that travels.
bool is_publishable(const TypedRecord& record);
// The record's wire form, or none when it is not publishable or its text
// is not held here.
Result<std::optional<sync_protocol::history_frame::HistoryRecord>> wire_record(
    sqlstore::Connection& conn, const TypedRecord& record,
    const std::optional<history::capture::BlobLocator>& blob);

inline constexpr std::string_view kOrderBySeq = "r.seq";
inline constexpr std::string_view kProbeOrder =
    "r.kind <> 'forget', COALESCE(length(c.bytes), 0), r.seq";
inline constexpr std::size_t kPendingLoad = 512;
inline constexpr std::size_t kDeletesLoad = 256;

// This device's pending records of the plane in `order`, at most `limit`,
// only `seq` when given; rows that cannot be published now are skipped.
Result<std::vector<PendingRecord>> load_pending(sqlstore::Connection& conn, const Id16& plane,
                                                std::uint64_t actor,
                                                std::optional<std::uint64_t> seq,
                                                std::string_view order, std::size_t limit);
Result<std::vector<PendingRecord>> load_pending(const HistoryLaneContext& cx,
                                                std::optional<std::uint64_t> seq,
                                                std::string_view order, std::size_t limit);
// The rows (actor, seq) of a statement whose actor is 8 bytes and whose seq
// is not negative; other rows are dropped.
Result<std::vector<HistoryKey>> read_coordinates(sqlstore::Statement& st);
// The relay deletes owed for the plane whose gate forget is on the relay.
Result<std::vector<HistoryKey>> owed_deletes(sqlstore::Connection& conn, const Id16& plane,
                                             std::size_t limit);

}  // namespace publish

namespace transfer {

inline constexpr std::size_t kLargestInlineRecord = 131'072;
inline constexpr std::size_t kLargestOneRequestBlob = 1'048'544;
inline constexpr std::size_t kPartSize = 1'032'192;

inline constexpr std::string_view kYieldedBetweenParts =
    "a history upload yielded to the round budget between parts; the session is durable and the "
    "next round resumes it";
inline constexpr std::string_view kTextRefused = "the relay refused a history version's text";

// A record ready for the push.
struct SealedRecord {
  std::vector<std::uint8_t> ciphertext;
  std::uint64_t actor = 0;
  std::uint64_t seq = 0;
  sync_protocol::Nonce nonce{};
  std::optional<Id16> blob;
  // The blob was already uploaded in an earlier round; nothing was sent now.
  bool blob_was_complete = false;
};

namespace outcome {
struct Sealed {
  SealedRecord record;
};
// The record no longer qualifies after its text moved; a later round.
struct Skipped {};
// The record can never travel; it stays on this device.
struct RefusedForGood {};
// The round's transfer budget is spent; the next round.
struct Yielded {};
struct Held {
  HistoryHold hold = HistoryHold::Quota;
};
}  // namespace outcome
using HistoryUploadOutcome = std::variant<outcome::Sealed, outcome::Skipped,
                                          outcome::RefusedForGood, outcome::Yielded, outcome::Held>;

// A blob's upload session as stored; an empty token marks a completed
// upload.
struct PartSession {
  Id16 blob{};
  std::string token;
  std::uint64_t total_len = 0;
  sync_protocol::Digest sha256{};
  sync_protocol::Nonce nonce{};
  std::uint64_t sent_through = 0;
  friend bool operator==(const PartSession&, const PartSession&) = default;
};

// Prepares one pending record for the push: seals it, moving a text too
// large to travel inline into a blob and uploading that blob (whole or in
// parts) first.
Result<HistoryUploadOutcome> seal_for_publish(const HistoryLaneContext& cx,
                                              const publish::PendingRecord& record,
                                              TransferBudget& budget);
// Seals the record's wire form under the history key and its seal nonce.
SealedRecord seal_record(const HistoryLaneContext& cx, const publish::PendingRecord& record);
Result<std::optional<std::vector<std::uint8_t>>> content_text(history::db::HistoryDb& history,
                                                              std::string_view vault_id,
                                                              const sync_protocol::Digest& hash);
Result<std::optional<PartSession>> read_part_session(history::db::HistoryDb& history,
                                                     std::string_view vault_id, const Id16& plane,
                                                     const Id16& blob);
Result<void> write_part_session(history::db::HistoryDb& history, std::string_view vault_id,
                                const Id16& plane, const PartSession& row);
Result<void> advance_part_session(history::db::HistoryDb& history, std::string_view vault_id,
                                  const Id16& plane, const Id16& blob, std::uint64_t sent_through);
Result<void> mark_upload_complete(const HistoryLaneContext& cx, const Id16& blob,
                                  const sync_protocol::Nonce& nonce,
                                  const sync_protocol::Digest& sha256, std::uint64_t total_len);
// A new upload session for the ciphertext, stored; or what a refusal of it
// comes to.
Result<std::variant<PartSession, HistoryUploadOutcome>> open_part_session(
    const HistoryLaneContext& cx, const Id16& blob, const sync_protocol::Nonce& nonce,
    std::span<const std::uint8_t> ciphertext);
// The hold a refusal of a blob means, or none (logged) when the text can
// never travel.
std::optional<HistoryHold> refusal_verdict(const HistoryLaneContext& cx,
                                           const relay_client::HistoryBlobRefusal& refusal);

// ---- Fetching the texts peers' records owe ----

inline constexpr std::size_t kOwedBatch = 64;
inline constexpr std::uint64_t kLargestText = 4'194'304;
inline constexpr std::uint64_t kLargestCiphertext = 4'194'320;

inline constexpr std::string_view kFetchBudgetSpent =
    "the history fetch reached its round budget; the rest follows next round";
inline constexpr std::string_view kTextGone =
    "the relay no longer holds a history version's text; it is reported, not owed";
inline constexpr std::string_view kTextUnreadable = "a history version's text is unreadable";
inline constexpr std::string_view kNotSetAside = "could not set an unreadable history blob aside";
inline constexpr std::string_view kDidNotOpen =
    "its text did not open at the blob its record names";
inline constexpr std::string_view kHashDiffers =
    "its text does not match the hash its record names";

// One blob that owed records of the plane name.
struct OwedBlob {
  Id16 blob{};
  sync_protocol::Nonce blob_nonce{};
  std::uint64_t blob_len = 0;
  sync_protocol::Digest blob_sha{};
  friend bool operator==(const OwedBlob&, const OwedBlob&) = default;
};

// Up to 64 blobs the plane's owed records name, the one whose oldest record
// is oldest first; blobs already given up on are left out.
Result<std::vector<OwedBlob>> owed_blobs(history::db::HistoryDb& history, std::string_view vault_id,
                                         const Id16& plane);
// Fetches one batch of owed texts within the round's budget: each is read
// in parts (a part cut short by the deadline, a refusal or a relay error is
// parked in the sync state and resumed by a later round), opened, checked
// against the hash its records name, stored, and its records made present.
// A text that is gone or does not check out is set aside and not asked for
// again.
Result<void> fetch_owed(const HistoryLaneContext& cx, TransferBudget& budget);
// Logs and counts an unreadable text and marks its blob missing; a failure
// to mark is only logged.
void set_aside_unreadable(const HistoryLaneContext& cx, const OwedBlob& owed, std::string_view why);
// The plane's owed records of the blob are no longer asked for.
Result<void> mark_blob_missing(history::db::HistoryDb& history, std::string_view vault_id,
                               const Id16& plane, const Id16& blob);

}  // namespace transfer

namespace publish {

inline constexpr std::string_view kNoVerdict =
    "the relay's history reply carried no verdict for a sent record";
inline constexpr std::string_view kRecordRefused =
    "the relay refused a history record; it stays on this device";
inline constexpr std::string_view kDeletesNotApplied = "the relay did not apply history deletes";
inline constexpr std::string_view kNoRoom =
    "the relay has no room for this vault's history; sharing it is paused";
inline constexpr std::string_view kNoPlaneWaits =
    "the relay keeps no history plane for this generation; the history leg waits";
inline constexpr std::string_view kResetWindowWaits =
    "the relay holds history writes inside a reset's undo window; they wait";
inline constexpr std::string_view kProbeStored =
    "a probe write was stored; history sharing resumes";
inline constexpr std::string_view kBlobKept = "the relay kept a refused record's history blob";
inline constexpr std::string_view kBlobNotDeleted =
    "could not delete a refused record's history blob";
inline constexpr std::string_view kNotAnswered = "a history push was not answered on its plane";
inline constexpr std::string_view kMisfitPush =
    "the relay gave an answer that doesn't fit a history push (";

// The records of one push.
struct PushBatch {
  std::vector<transfer::SealedRecord> records;
  std::uint64_t bytes = 0;
  // Whose blob the upload found complete from an earlier round.
  std::set<HistoryKey> complete_blobs;
};

// What one publish run has done so far.
struct PushSummary {
  std::vector<HistoryKey> deletes;
  // Not to be tried again in this run.
  std::set<HistoryKey> held;
  std::uint64_t stored = 0;
  bool withheld = false;
  std::optional<HistoryHold> first_hold;
};

struct PublishResult {
  // The relay keeps no plane: the leg skips the transfer step.
  bool stop = false;
};

// Publishes the plane's pending records and owed deletes, once per round.
Result<PublishResult> publish_history(const HistoryLaneContext& cx, TransferBudget& budget);
// Pushes pending records in batches of at most 256 records and 128 KiB.
Result<void> push_pending(const HistoryLaneContext& cx, PushSummary& summary,
                          TransferBudget& budget);
// One push of the batch with the summary's deletes, settled by the verdicts.
Result<void> push_batch(const HistoryLaneContext& cx, PushSummary& summary, PushBatch& batch);
// Makes the records local only for good.
Result<void> apply_refusals(const HistoryLaneContext& cx, const std::vector<HistoryKey>& keys);
Result<void> apply_hold(const HistoryLaneContext& cx, HistoryHold hold, PushSummary& summary);
Result<void> drop_part_session(const HistoryLaneContext& cx, const Id16& blob);

}  // namespace publish

// Adds the vault to the sync state's history follow-up set: its scheduled
// round runs it again once it ends.
Result<void> mark_history_follow_up(state::SyncState& state, std::string_view vault_id);

namespace merge {
// Lifts the context plane's pause when it is for `reason`; a pause for
// another reason stays. Whether a pause was lifted.
Result<bool> lift_pause(const HistoryLaneContext& cx, HistoryPauseReason reason);

inline constexpr std::string_view kRecordUnreadable =
    "a history record did not open under the vault's history key; it is skipped";
inline constexpr std::string_view kNewerBuild =
    "a newer build wrote a history record this one cannot read; sharing history waits for an "
    "update";
inline constexpr std::string_view kBeyondRange =
    "a history record names a number beyond this store's range";
inline constexpr std::string_view kNoHistoryKey =
    "the vault's history key is not seated; its history records cannot be opened";

// What the fold did with one record that opened and decoded.
enum class MergeOutcome : std::uint8_t {
  Landed = 0,         // a new peer row was written
  Confirmed = 1,      // this device's own row matched byte for byte and is now shared
  Rekeyed = 2,        // this device's row moved to a fresh coordinate; the record took its place
  AlreadyShared = 3,  // the coordinate holds a shared row already
  Forgotten = 4,      // a newer forget of the page turned it away; its relay delete is owed
  Skipped = 5,        // its text is a blob it came without the id of: kept as unreadable
};

// Opens the relay's records under the history key, lands those that decode
// as peers' rows (with their page rows, texts and bindings) and keeps the
// others as skipped rows, moving the plane's cursor with them: one
// transaction. This device's seq floor is raised past its own seqs first;
// a record this build cannot decode pauses the plane for an update after.
Result<FoldResult> fold_history_records(const HistoryLaneContext& cx,
                                        std::span<const RelayHistoryRecord> records,
                                        std::optional<std::uint64_t> cursor);

// This device's row under a record's coordinate, as the fold found it.
struct LocalCopy {
  std::int64_t shared = 0;
  std::optional<history::db::Blob> nonce;
  std::optional<history::db::Blob> blob;
};
// Whether the local row is the record: the same seal nonce while pending,
// the same blob, and rebuilt as publishing would seal it, the same
// plaintext byte for byte. A row that cannot be rebuilt differs.
Result<bool> is_own_copy(sqlstore::Connection& conn, const Id16& plane,
                         const RelayHistoryRecord& record, std::span<const std::uint8_t> plaintext,
                         const LocalCopy& local);
}  // namespace merge

// ---- The poll and its answer ----

// The relay keeps no history plane for this generation.
struct NoPlane {
  friend bool operator==(const NoPlane&, const NoPlane&) = default;
};
// The relay's change cursor is behind the one the poll sent.
struct CursorOverAdvanced {
  friend bool operator==(const CursorOverAdvanced&, const CursorOverAdvanced&) = default;
};
using HistoryPoll = std::variant<NoPlane, HistoryResponse, CursorOverAdvanced>;

namespace sweep {
// The plane's history cursor, "SELECT after FROM history_cursor WHERE
// plane = ?1"; none without a row.
Result<std::optional<std::uint64_t>> select_history_cursor(sqlstore::Connection& conn,
                                                           const Id16& plane);

inline constexpr std::string_view kSweepSettled =
    "the history sweep settled against the relay's keys";

// How far the plane's relay feed has been merged: 0 without a row (and for
// a value the schema should never have let in).
Result<std::uint64_t> read_cursor(sqlstore::Connection& conn, const Id16& plane);
// Stores the cursor, backwards too; a value beyond what the store holds is
// kept as the largest it does.
Result<void> write_cursor(sqlstore::Connection& conn, const Id16& plane, std::uint64_t after);

// A record's key within a plane: (actor, seq).
using SweepKey = std::pair<std::uint64_t, std::uint64_t>;
using KeySet = std::set<SweepKey>;

// The relay's complete key list of the plane and the change number it was
// taken at.
struct SweepListing {
  KeySet keys;
  std::uint64_t through = 0;
};

// What a sweep did; logged.
struct SweepReport {
  std::uint64_t keys = 0;
  bool cursor_reset = false;
  bool capture_adopted = false;
  std::uint64_t reshipped = 0;
  std::uint64_t confirmed = 0;
  std::uint64_t rekeyed = 0;
};

// Settles this device's rows of the context's plane against the relay's
// listing: a key never seen here rewinds the cursor (and asks for a
// follow-up round); otherwise the cursor adopts the listing's change
// number when it was 0, own records the relay lost are sent again, and
// rows of an earlier actor id of this device are confirmed or moved onto
// its current actor. `shared` is this device's shared keys of the plane as
// they were when the listing was asked for. One transaction.
Result<void> sweep_history(const HistoryLaneContext& cx, const SweepListing& listing,
                           const KeySet& shared);

// Draws the next seq of this device's actor; the draw commits at once.
Result<std::uint64_t> draw_seq(const HistoryLaneContext& cx);
using SeqDraw = std::function<Result<std::uint64_t>()>;

// Moves one row of this device to a fresh coordinate of `new_actor`, inside
// the caller's transaction: a local-only row stays so, any other becomes
// pending under a new nonce; delete gates, restore sources (their pending
// records sealed afresh) and page marks follow. The new (actor, seq).
Result<SweepKey> rekey_own_record(sqlstore::Connection& conn, const Id16& plane,
                                  std::uint64_t old_actor, std::uint64_t old_seq,
                                  std::uint64_t new_actor, const SeqDraw& draw);
}  // namespace sweep

// Asks for another round of the vault right after this one, the history
// lane catching up: the sweep after rewinding the cursor, the leg after
// some folds.
Result<void> request_history_followup(state::SyncState& state, std::string_view vault_id);

// How far the relay's records of `plane` have landed here: the relay change
// number the last landed answer ended at; 0 without a store or a row.
Result<std::uint64_t> history_cursor(history::db::HistoryDb& history, std::string_view vault_id,
                                     const Id16& plane);

namespace lane {

inline constexpr std::string_view kMisfitAnswer =
    "the relay gave an answer that doesn't fit a history poll (";
inline constexpr std::string_view kNoMerge = "the history merge is not part of this build";

// Asks the relay for the plane's records after its history cursor, in a
// batch that pushes nothing.
Result<HistoryPoll> poll_history(const HistoryLaneContext& cx);

// Whether the relay holds more records after the answer: it cut the answer
// short of what it could serve, or names where its listing goes on.
bool answer_has_more(const HistoryResponse& answer);

// Folds the answer's records in their order with its cursor, then follows
// its "more" flag: behind and catching up, or caught up. (stored, more).
Result<std::pair<bool, bool>> apply_history_answer(const HistoryLaneContext& cx,
                                                   const HistoryResponse& answer);

// The vault is behind the relay's history: the scheduler runs it again at
// once after this round, and the status shows it catching up.
Result<void> note_history_behind(state::SyncState& state, std::string_view vault_id);
Result<void> set_history_catching_up(state::SyncState& state, std::string_view vault_id, bool on);

// The answer's rows as the merge takes them, borrowed.
std::vector<RelayHistoryRecord> records_for_fold(std::span<const HistoryRow> records);

}  // namespace lane

// ---- History page identities and bindings ----

namespace bind {

// A page's durable identity mark, moved whole (NULLs included) from one
// page to another.
struct Marks {
  std::optional<std::vector<std::uint8_t>> content;
  std::optional<std::string> provenance;
  std::optional<std::vector<std::uint8_t>> source_page;
  std::optional<std::vector<std::uint8_t>> source_actor;
  std::optional<std::int64_t> source_seq;
  friend bool operator==(const Marks&, const Marks&) = default;
};

// What claiming a path came to for one candidate.
enum class ClaimOutcome : std::uint8_t {
  Claimed = 0,       // the candidate now lives at the path
  AlreadyThere = 1,  // the page living at the path is the candidate
  Held = 2,          // another page lives there and is not disposable
  Elsewhere = 3,     // the candidate lives at another path
  RetiredHere = 4,   // no page lives there, and one was retired from it
};

// The history pages bound to the sync page in the generation, ascending.
// A stored page that is not 16 bytes fails the whole read.
Result<std::vector<PageId>> bound_pages(history::db::HistoryDb& history, std::string_view vault_id,
                                        const Id16& generation, const Id16& page_id);
Result<std::vector<PageId>> bound_pages(sqlstore::Connection& conn, const Id16& generation,
                                        const Id16& page_id);
Result<std::vector<PageId>> select_bound_pages(sqlstore::Connection& conn, const Id16& generation,
                                               const Id16& page_id);
// The page's canonical id and every alias of it, ascending.
Result<std::vector<PageId>> alias_group_of(history::db::HistoryDb& history,
                                           std::string_view vault_id, const PageId& page);
// Nothing depends on the page: it may be merged into another.
Result<bool> page_is_disposable(history::db::HistoryDb& history, std::string_view vault_id,
                                const PageId& page);
Result<bool> page_is_disposable(sqlstore::Connection& conn, const PageId& page);

// Makes the first candidate that can take it the page living at `path`,
// merging a disposable page there into it. Whether one was claimed.
Result<bool> claim_path(const HistoryLaneContext& cx, std::string_view path,
                        std::span<const PageId> candidates);
// One candidate's claim, in its own transaction.
Result<ClaimOutcome> claim_path_for(history::db::HistoryDb& history, std::string_view vault_id,
                                    std::string_view path, const PageId& candidate);

// Moves everything of `from` to `into` and deletes `from`; its pending
// records are sealed afresh under new nonces. Inside the caller's
// transaction. `from`'s marks.
Result<Marks> merge_page_into(sqlstore::Connection& conn, const PageId& from, const PageId& into);
Result<void> set_marks(sqlstore::Connection& conn, const PageId& page, const Marks& marks);
// Some page no longer living anywhere was retired from `path`.
Result<bool> path_is_retired(sqlstore::Connection& conn, std::string_view path);
// The page's live and retired paths; none without a row.
using PagePaths = std::pair<std::optional<std::string>, std::optional<std::string>>;
Result<std::optional<PagePaths>> page_paths(sqlstore::Connection& conn, const PageId& page);

// Where a binding's record goes and when it was minted.
struct RecordStamp {
  history::capture::CapturePlane capture;
  std::int64_t minted_at_ms = 0;
};

// A binding to record: the history page `page` is the sync page `page_id`
// in `generation`; with `path`, a derived page to adopt there first.
struct BindingRequest {
  Id16 generation{};
  Id16 page_id{};
  PageId page{};
  RecordStamp stamp;
  std::string path;
};

// Adopts the sync page at `path` under the history id every device derives
// from the capture's plane and the page id, and binds it. Whether it did.
Result<bool> adopt_derived_page(const HistoryLaneContext& cx,
                                const history::capture::CapturePlane& capture,
                                std::string_view path, const Id16& page_id);
// The adoption's transaction; `request.page` is the derived id.
Result<bool> claim_derived_page(history::db::HistoryDb& history, std::string_view vault_id,
                                const BindingRequest& request);

// Records one binding with the "bind" record that shares it. False, and
// nothing written, when the vault has no root, the binding exists, or no
// coordinate of this device's own could be drawn.
Result<bool> record_binding(history::db::HistoryDb& history, kernel::account::AccountStore* account,
                            std::string_view vault_id, const Id16& generation, const Id16& page_id,
                            const PageId& page, std::int64_t now_ms);
Result<bool> commit_binding(history::db::HistoryDb& history, std::string_view vault_id,
                            const BindingRequest& request);
// The binding row and its record inside the caller's transaction; whether
// both were written (false: the caller must not commit what it did).
Result<bool> insert_binding(sqlstore::Connection& conn, const Id16& generation, const Id16& page_id,
                            const PageId& page, const RecordStamp& stamp);

// ---- Joining the history of one note ----

inline constexpr std::string_view kNotJoined =
    "a note's history keys could not be joined this round; the next round retries";
inline constexpr std::string_view kDuplicateUnbound =
    "could not bind a dissolved duplicate's history to the note it duplicated";

// Where the forgets a join mints go and when it runs.
struct CaptureContext {
  history::capture::CapturePlane capture;
  std::int64_t now_ms = 0;
  // This device's actor and the vault's root could be read.
  bool known() const { return capture.account_store != nullptr; }
  // The plane is a vault root, shared with other devices.
  bool real_root() const { return capture.plane != history::capture::Plane{}; }
};

// A join landed; the pages that had to take a forget, ascending.
struct Joined {
  std::vector<PageId> forgotten;
  friend bool operator==(const Joined&, const Joined&) = default;
};
// Nothing was written; the next round tries again.
struct NotJoined {
  friend bool operator==(const NotJoined&, const NotJoined&) = default;
};
using JoinOutcome = std::variant<Joined, NotJoined>;

// The lane's bind step for one sync page of the round: joins the history
// pages bound to it. A join that cannot land this round is only logged.
Result<void> bind_note(const HistoryLaneContext& cx, const Id16& page_id);

// Makes every history page bound to the sync page in the generation, with
// their alias groups, one alias group under the smallest id, and gives each
// member a forget at least as late as the latest forget of the others.
// One transaction; a forget peers could never learn of undoes the join.
Result<JoinOutcome> join_bound_pages(history::db::HistoryDb& history, std::string_view vault_id,
                                     const Id16& generation, const Id16& page_id,
                                     const CaptureContext& capture);

// The ids in ascending bytewise order.
std::vector<PageId> sorted_ids(const std::set<PageId>& ids);

// A duplicate note dissolved into the note it copied: the history page live
// at the duplicate's path is bound to the kept note's sync page, so the next
// bind step joins the two. Failures are only logged.
void bind_dissolved_duplicate(history::db::HistoryDb& history,
                              kernel::account::AccountStore* account, std::string_view vault_id,
                              const Id16& generation, const Id16& page_id, std::string_view path,
                              std::int64_t now_ms);

}  // namespace bind

}  // namespace nolvi::features::sync::drive::history_lane
