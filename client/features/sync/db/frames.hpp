#pragma once

// The frame log and what the relay says back about it: each page's stored
// frames, what a poll delivers and lands in one transaction, the report
// coordinates and the confirmations of this device's own frames, and the
// failures set where a page sits when the relay refused it. `SyncDb` runs
// these tables' calls; the types and the in-transaction steps are here for
// the rounds and the other families.
//
//   auto frames = db.frames_after(vault_id, page, actor, confirmed, kBatch);

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/store.hpp"
#include "sqlstore/connection.hpp"
#include "sync-mappings-wire/op_record.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::db {

// One stored frame of a page's log, as it travels.
struct FrameRow {
  ActorId actor = 0;
  std::uint64_t seq = 0;
  Bytes frame;
  friend bool operator==(const FrameRow&, const FrameRow&) = default;
};

// A sealed registry frame written into the frame log in the same
// transaction as the registry change it records.
struct JournalFrame {
  Bytes frame;
  ActorId actor = 0;
  std::uint64_t seq = 0;
};

namespace frame_log {

// Logs `frame` at (page, actor, seq); a coordinate already stored keeps
// its first bytes and the call still succeeds.
Result<void> insert(sqlstore::Connection& conn, const PageId& page, ActorId actor,
                    std::uint64_t seq, std::span<const std::uint8_t> frame);
// The journal step of a registry change: the frame under the registry
// page, or nothing without one.
Result<void> journal(sqlstore::Connection& conn, const std::optional<JournalFrame>& frame);

// A page's own edit: `frames[i]`, the encoded form of `envelopes[i]`, each
// at a coordinate the log does not hold yet, and `baseline`, the page's
// baseline after them, inside the caller's transaction (one of its own, so
// that a refused frame leaves the baseline as it was too). A coordinate
// already stored is refused: keeping its first bytes while the new frame
// ships would leave two frames under one (actor, seq).
Result<void> insert_own_edit(sqlstore::Connection& conn, const PageId& page,
                             std::span<const sync_protocol::Envelope> envelopes,
                             std::span<const Bytes> frames, std::span<const std::uint8_t> baseline);

}  // namespace frame_log

// The store's one test for an own frame the relay has not confirmed, over a
// frame `f` left-joined to its `sync_confirmed` row `c`: above the confirmed
// point, or above the re-ship floor when one is armed below it. The status's
// unshipped flags and the push's frame selection share it.
inline constexpr std::string_view kUnconfirmedOwnFrame =
    "f.seq > MIN( COALESCE(c.through, 0), COALESCE(c.reship_from, COALESCE(c.through, 0)) )";

// A position in a page's frame stream; cursors order by actor, then seq.
using PageCursor = sync_protocol::FrameCoordinate;

namespace keys {

// Opens a stored frame as an op frame of `vault` and `page` at the
// envelope's actor, seq and nonce, and decodes the payload (format 2, or
// format 1 upgraded; `legacy` tells which). Failures are texts: "not an op
// frame" (its kind byte says snapshot or register), "AEAD open rejected",
// or "op blob undecodable: " and the codec's message.
std::expected<sync_mappings_wire::FrameOp, std::string> open_stored_frame(
    const sync_protocol::Key& key, const VaultId& vault, const PageId& page,
    const sync_protocol::Envelope& envelope);

}  // namespace keys

// ---- Polls and report coordinates ----

// A frame a poll delivered for a page.
struct ReceivedFrame {
  ActorId actor = 0;
  std::uint64_t seq = 0;
  Bytes frame;
};

// A page a poll delivered: its frames and its new receive frontier, which
// replaces the stored one whole.
struct ReceivedPage {
  std::vector<ReceivedFrame> frames;
  PageId page{};
  VersionVector frontier;
};

// The frontier the relay acknowledged for a page.
struct AckedReport {
  PageId page{};
  VersionVector last_acked;
};

// One poll's result: SyncDb::commit_ingest lands it whole or not at all.
struct IngestBatch {
  std::vector<ReceivedPage> received;
  std::vector<AckedReport> acked;
  std::int64_t through = 0;  // the change cursor only ever rises to it
};

// Sets `vv`'s entry for `own` to the larger of the highest own seq still
// logged and the gc cut's own counter (frames below the floor are gone),
// unless both are 0. A cut that does not decode fails "decode gc cut: ".
Result<void> fold_own_coordinate(VersionVector& vv, ActorId own,
                                 std::optional<std::uint64_t> highest_seq,
                                 std::optional<std::span<const std::uint8_t>> cut);

// ---- The failures set ----

// Why a page sits in the failures set, stored as its label: the relay's
// five refusal reasons under its own names, and a refused compaction.
enum class FailureReason { Equivocation, Gap, Quota, Mismatch, Other, CompactionRefused };
// "equivocation", "gap", "quota", "mismatch", "other", "compaction_refused".
std::string_view failure_reason_label(FailureReason reason);

// A failed page's stored reason as read: the relay's refusal reasons, a
// refused compaction, or no known reason.
enum class RefusalReason { Equivocation, Gap, Quota, Mismatch, CompactionRefused, Unattributed };

// Reads one failure row: the page (exactly 16 bytes, else the page-id
// error) and its reason, exact labels only; NULL and "other" are
// unattributed, any other text too, with a warning. The one reader of a
// stored failure, for the round's listings and the status alike.
Result<std::pair<PageId, RefusalReason>> parse_refusal_reason(
    std::span<const std::uint8_t> page, const std::optional<std::string>& reason);

// What the status says of a failed page: a republish of its compaction is
// owed, its cause is unknown, or the round retries it.
enum class FailureCause { Retrying, Unattributed, Republishing };
// "retrying", "unattributed" or "republishing".
std::string_view failure_cause_label(FailureCause cause);

// The pinned-frontier watch as stored.
struct AdvisoryWatch {
  std::int64_t since_ms = 0;
  std::int64_t frames_since = 0;
  std::int64_t frames_now = 0;
};

}  // namespace nolvi::features::sync::db
