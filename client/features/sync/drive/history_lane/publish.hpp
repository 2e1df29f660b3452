#pragma once

// Publication of this device's history: the pending records of the plane
// and the relay deletes it owes, loaded, sealed (a large text going first as
// a blob, see transfer.hpp) and pushed in batches, each record settled by
// the relay's verdict:
//
//   TransferBudget budget{relay};                  // shared with the fetch
//   auto published = publish::publish_history(cx, budget);
//   if (published && published->stop) ...          // the relay keeps no plane

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/drive/history_lane/context.hpp"
#include "client/features/sync/drive/history_lane/transfer.hpp"
#include "sync-protocol/history_frame.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::history_lane {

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
  // Records the relay stored whose marks wait for `mark_stored`: the
  // pushes of one load of pending records are marked in one commit. A
  // crash before it leaves them pending with their nonces, and the next
  // run sends the same records again, which the relay takes as stored.
  // Until then they read as never sent: a retention pass or a forget that
  // removes one of them before the next publish owes no relay delete, and
  // the relay keeps that record for good. The same holds after a marks
  // transaction that failed, as this list is emptied before it commits.
  // The window is up to a load of records; a commit a push would narrow it
  // to one push's records, not close it.
  std::vector<history::db::prune::StoredRecord> unmarked;
  // The page of each record sent in this run, for the marks.
  std::map<HistoryKey, Id16> pages;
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
// One push of the batch with the summary's deletes, settled by the verdicts;
// the marks of its stored records may wait in the summary (`unmarked`).
Result<void> push_batch(const HistoryLaneContext& cx, PushSummary& summary, PushBatch& batch);
// Marks the summary's waiting stored records shared, in one transaction;
// one removed here meanwhile is owed its relay delete.
Result<void> mark_stored(const HistoryLaneContext& cx, PushSummary& summary);
// Makes the records local only for good.
Result<void> apply_refusals(const HistoryLaneContext& cx, const std::vector<HistoryKey>& keys);
Result<void> apply_hold(const HistoryLaneContext& cx, HistoryHold hold, PushSummary& summary);
Result<void> drop_part_session(const HistoryLaneContext& cx, const Id16& blob);

}  // namespace publish

// Adds the vault to the sync state's history follow-up set: its scheduled
// round runs it again once it ends.
Result<void> mark_history_follow_up(state::SyncState& state, std::string_view vault_id);

}  // namespace nolvi::features::sync::drive::history_lane
