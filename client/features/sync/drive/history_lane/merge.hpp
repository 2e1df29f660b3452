#pragma once

// The merge of a poll answer (the context's `fold`, normally
// `merge::fold_history_records`): the relay's records opened under the
// history key and landed as peers' rows, this device's own rows confirmed
// or moved, in one transaction with the plane's cursor:
//
//   cx.fold = merge::fold_history_records;
//   auto folded = merge::fold_history_records(cx, records, through);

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
#include "client/features/sync/drive/history_lane/context.hpp"

namespace nolvi::features::sync::drive::history_lane {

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

}  // namespace nolvi::features::sync::drive::history_lane
