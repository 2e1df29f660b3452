#pragma once

// The round's page-by-page catch-up. The inbound legs leave two sets of
// pages this device must catch up on: pages with a stored baseline (the
// repair set) and pages without one (the onboarding set). The repair and
// onboarding leg works through both, a turn of pages at a time (one page
// the first turn, twice as many each turn after, up to `kTurnPages`): the
// turn's targeted exchanges (for an onboarding page with its snapshot
// asked for, which becomes the page's baseline before any frame is
// applied), the drain of the rest of their frames, the Merkle check of
// each settled page against the relay's summary, and each page's row in
// the durable failures set (`sync_failures`) entered or cleared by its
// outcome. The pages of a turn share the exchanges, as many to a request
// as a slice takes, so a thousand changed pages cost a few dozen
// requests rather than one or more each.
//
//   legs[LegSlot::Repair] = run::repair::run_repair_leg;
//   auto end = repair::run_repair_leg(ctx, st);   // Stop: the vault went away
//
// A failure of one page is logged, recorded and left behind; anything that
// concerns the whole round (a round-scoped relay fault, a store error, a
// poisoned lock, the relay breaking the exchange, the spent budget) ends
// the leg. After each turn the leg reports progress (one report a page of
// the turn, as before), checks the round's budget and that the vault is
// still the round's. A turn that fails midway leaves what its exchanges
// already stored (each page answer's frames and frontier commit
// together); the next round asks again from there.
//
// Runs on the sync worker thread. For each turn it holds the resident page
// map and then the relay client for the whole turn, releasing them in the
// reverse order before it reports progress.

#include <cstdint>
#include <optional>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/leg/leg.hpp"
#include "client/features/sync/relay_client/batch.hpp"

namespace nolvi::features::sync::drive::run::repair {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::batch_round::repair";
inline constexpr std::string_view kRepairCursor = "the repair drain cursor";
// The most pages one turn of the leg works together.
inline constexpr std::size_t kTurnPages = 256;
inline constexpr std::string_view kRepairFailed =
    "targeted repair failed; the page enters the durable failures set";

// Works through the round's repair set, then its onboarding set, in page
// order; at the end, with the round's cursor committed, notes the vault's
// stream mark. Stop when the vault stopped being the round's vault between
// pages (progress cleared, no error).
Result<leg::LegEnd> run_repair_leg(leg::RoundContext& ctx, leg::RoundState& st);

}  // namespace nolvi::features::sync::drive::run::repair

namespace nolvi::features::sync::drive::run::repair::onboard {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::batch_round::onboard";
inline constexpr std::string_view kOnboardCursor = "the onboarding drain cursor";
inline constexpr std::string_view kOnboardFailed =
    "onboarding failed; the page enters the durable failures set";
inline constexpr std::string_view kNoRegisteredPath = "<no registered path>";

// The reference of a page result's snapshot, as the relay sent it.
struct SnapshotBlobRef {
  db::PageId page{};
  relay_client::BlobRef ref;
};

// None for a result without a snapshot reference.
std::optional<SnapshotBlobRef> snapshot_blob_ref(const relay_client::PageResult& result);

// What seating a snapshot works in: one page's turn of the onboarding lane.
struct LaneContext {
  leg::RoundContext& round;
  const exchange::ResidencyPair& pair;
  state::PageMap& pages;
  // The turn's weight of the map and eviction candidates.
  exchange::WalkResidency& residency;
  // The turn's failures, and the pages that failed or settled.
  std::vector<std::pair<db::PageId, CommandError>>& failures;
  std::set<db::PageId>& done;
  // The pages seated without their engines (`onboarding::SeatEngine::Owed`),
  // which the turn gives up before anything reads their merge state.
  std::set<db::PageId>& owed;
};

// Seats one fetched snapshot (none: the relay's slot holds no record under
// the reference, and the page goes on like any other) as the page's
// baseline, without building its engine where the seat can leave it to a
// restore (the page then joins `LaneContext::owed`). A page whose replica won't load or whose
// snapshot won't seat fails on its own; a round-scoped error or a failed eviction is returned and
// ends the leg.
Result<void> seat_fetched_snapshot(LaneContext& lane, const db::PageId& page,
                                   std::optional<relay_client::FetchedBlob> outcome);

// Whether an error of the blob fetch concerns its one reference (the
// relay served a blob that contradicts it, the page's blob kept moving, or
// the reference announced more than a page blob holds) rather than the
// whole fetch.
bool is_reference_failure(const CommandError& error);

}  // namespace nolvi::features::sync::drive::run::repair::onboard
