#pragma once

// The outbound side of a round. Here: the projection leg, which brings
// every registered page file up to date with the page's merged sync state
// once the inbound legs merged the relay's frames and the local edits were
// ingested. A page file is written only over the bytes the round read
// (the ingest record's hash); a file edited since is ingested as a local
// edit and written once more, then left for the next round. On the way
// the leg rules on pending adopt-over decisions: a file that still holds
// the adopted bytes and equals the projection settles the adoption, any
// other file abandons it (the page's sync rows go) and raises the
// decision to the user.
//
//   auto end = legs_out::run_projection_leg(ctx, st);  // Stop: the vault went away
//
// Runs on the sync worker thread. For each page it holds the resident page
// map, and inside it the file write lock; the round's boundary checks run
// between pages, outside both.

#include <functional>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/drive/run/round/round.hpp"

namespace nolvi::features::sync::drive::legs_out {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::run::legs_out";
inline constexpr std::string_view kReadFailed = "page read failed; continuing with the rest";
inline constexpr std::string_view kStale = "projection stale; file changed mid-round";
inline constexpr std::string_view kRoundScoped =
    "round-scoped failure in projection; aborting the round";
inline constexpr std::string_view kPageFailed = "page projection failed; continuing with the rest";

// Called before each write of a page, with its path and the attempt (0,
// then 1 after the file was found changed); tests edit the file here.
using BeforeWrite = std::function<void(std::string_view path, int attempt)>;

// Projects and writes every registered page of the vault in path order.
// Page failures are recorded in `st.page_failures`; a store failure on a
// register, a register that does not decode, a round-scoped error, a spent
// budget and a failed vault-gone check end the leg with the error. Stop
// when the vault went away.
Result<run::round::LegEnd> run_projection_leg(run::round::RoundContext& ctx,
                                              run::round::RoundState& st,
                                              const BeforeWrite& before_write = {});

}  // namespace nolvi::features::sync::drive::legs_out
