#pragma once

// The history sweep: this device's rows of a plane settled against the
// relay's complete key list, the plane's cursor rewound or adopted, and own
// records the relay lost sent again; with it the plane's cursor and the
// draw of this device's next seq.
//
//   auto swept = sweep::sweep_history(cx, listing, shared_keys);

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

}  // namespace nolvi::features::sync::drive::history_lane
