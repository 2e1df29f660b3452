#pragma once

// The round's push leg: every page holding own frames the relay has not
// confirmed is pushed in chunks of 64 pages, each chunk cut into the
// slices the relay accepts, and each page's answer applied (the report it
// acknowledged, its advisory, a refusal entered into the durable failures
// set, confirmations, a straggler's compaction adopted). Then the
// snapshots the relay is owed are served, the vault's pages compacted, the
// registry frames this device owes pushed, and the round's late-effects
// pass run, always, even after a failure.
//
//   legs[LegSlot::Push] = run::push::push_leg;
//   auto end = run::push::push_leg(ctx, st);   // Stop: the vault went away mid-leg
//
// Runs on the sync worker thread. The resident page map is taken before
// the relay client; neither is held across a boundary, where the round
// may run out of time or find the vault gone.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/leg/leg.hpp"

namespace nolvi::features::sync::drive::run::push {

// Pages whose replicas are loaded before their requests go out.
inline constexpr std::size_t kPushChunk = 64;

inline constexpr std::string_view kStragglerWithoutRef =
    "the relay withheld a straggler's compaction ref against its response coordinate cap; the "
    "page re-asks next round";
inline constexpr std::string_view kStragglerUnfetched =
    "a straggler's compaction record could not be fetched; the page isolates un-confirmed";

// The vault's pages, registry page left out, holding an own frame above
// the confirmed point or above an armed re-ship floor below it; ascending.
Result<std::vector<db::PageId>> pages_to_push(db::SyncDb& db, std::string_view vault_id,
                                              db::ActorId actor);

// The leg; Stop when the vault stopped being the round's vault at a
// boundary (its progress cleared).
Result<leg::LegEnd> push_leg(leg::RoundContext& ctx, leg::RoundState& st);

}  // namespace nolvi::features::sync::drive::run::push
