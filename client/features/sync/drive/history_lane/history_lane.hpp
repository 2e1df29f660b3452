#pragma once

// The history lane of a sync round: sharing a vault's page history with the
// account's other devices through the relay. The round's history leg builds
// one `HistoryLaneContext` per vault round (context.hpp) and hands it to
// every step; this header holds the poll and its answer, and includes the
// steps' headers beside it:
//
//   context.hpp  the round's relay and clock, the context, the transaction
//   publish.hpp  sending this device's pending records and owed deletes
//   transfer.hpp texts too large to travel inline: blob upload and fetch
//   merge.hpp    landing a poll answer's records as peers' rows
//   sweep.hpp    settling this device's rows against the relay's key list
//   bind.hpp     history pages bound to sync pages, and joining a note's
//                history
//
//   auto poll = lane::poll_history(cx);                     // one read-only batch
//   if (auto* answer = std::get_if<HistoryResponse>(&*poll))
//     auto landed = lane::apply_history_answer(cx, *answer);  // fold, then the marks
//
// The merge lands the records of a poll answer as peers' rows; those whose
// text travels as a blob stay owed until the fetch, after publish, brings
// it. Every writing step is one transaction on the vault's shared history
// connection, and reports what it did to the data root's disk-full latch.
// Code that needs one step includes that step's header alone.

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
#include "client/features/sync/drive/history_lane/bind.hpp"
#include "client/features/sync/drive/history_lane/context.hpp"
#include "client/features/sync/drive/history_lane/merge.hpp"
#include "client/features/sync/drive/history_lane/publish.hpp"
#include "client/features/sync/drive/history_lane/sweep.hpp"
#include "client/features/sync/drive/history_lane/transfer.hpp"

namespace nolvi::features::sync::drive::history_lane {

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

}  // namespace nolvi::features::sync::drive::history_lane
