#pragma once

// The outbound side of a round's end. Here: the frontier leg, the round's
// last. While the heartbeat holds a fork-detection demand on the vault it
// gathers the vault's registry view and report coordinates, runs the
// frontier check with the relay and leaves the resulting page claim (or
// its absence) where the heartbeat's next attestation takes it. Then it
// closes the round in the sync state: the final progress, the last sync
// time, the last error and failed-page count, the round mark, and the
// resident pages evicted down to their budget.
//
//   legs[LegSlot::Frontier] = legs_out::frontier_leg;   // the driver's last entry
//   auto done = legs_out::run_frontier_leg(ctx, st, replica);  // the round's result
//
// A frontier check that cannot run or does not pass costs the vault its
// claim and nothing else: the round still succeeds. Only a poisoned
// heartbeat or entries lock fails the leg.

#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/run/round/round.hpp"
#include "client/features/sync/drive/state/state.hpp"

namespace nolvi::features::sync::drive::run::legs_out {

inline constexpr std::string_view kTarget =
    "nolvi_client_lib::features::sync::drive::run::legs_out";
inline constexpr std::string_view kCheckIncomplete = "the frontier check did not complete";
inline constexpr std::string_view kEvictionSkipped =
    "residency eviction skipped at the round boundary";

// Whether one of the heartbeat's four demand tables names the vault, asked
// in table order; a test that fails counts as no and the next is asked.
bool heartbeat_demands_vault(state::SyncState& state, std::string_view local_id);

// The frontier check when a demand stands, then the round's close-out;
// `replica` (none when the round restored none) is counted as held at the
// closing eviction.
Result<void> run_frontier_leg(round::RoundContext& ctx, round::RoundState& st,
                              const db::RegistryReplica* replica);

// The leg as the driver runs it, over the round's own replica.
Result<round::LegEnd> frontier_leg(round::RoundContext& ctx, round::RoundState& st);

}  // namespace nolvi::features::sync::drive::run::legs_out
