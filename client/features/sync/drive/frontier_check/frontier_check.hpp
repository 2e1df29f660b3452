#pragma once

// The frontier check: at the end of a round this device asks the relay,
// at the change cursor it last applied, for the frontier of every live
// page of the vault, and proves that the relay holds exactly the
// frontiers the device expects. A proof becomes the page claim the
// heartbeat attests to the device's siblings; any disagreement gives no
// claim (logged once with its reason) and never fails the round.
//
//   auto guard = run::session::lock_relay_client(relay);
//   relay_client::RelayScope scope{**guard, budget, write_capability, root};
//   auto claim = frontier_check::check_frontier(scope, db, "work", vault, actor,
//                                               {live, reports, confirmed, coordinates, page_map});
//   // *claim: a claim, or none when the relay disagreed; an error when the
//   // check could not be finished.
//
// On the way the check raises the vault's confirmed-through marks to what
// the relay has shown it holds of this device's frames; those marks stay
// even when the check later does not pass.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/records.hpp"
#include "client/features/sync/relay_client/batch.hpp"

namespace nolvi::features::sync::drive::frontier_check {

inline constexpr std::string_view kTarget =
    "nolvi_client_lib::features::sync::drive::frontier_check";
inline constexpr std::string_view kDidNotPass =
    "the frontier check did not pass; the vault attests no page claim this round";

// Pages asked in one exchange at first; a short answer halves it, and the
// check gives up once a chunk below 9 still comes back short.
inline constexpr std::size_t kFirstChunk = 128;
inline constexpr std::size_t kLastChunk = 8;

// What the frontier leg gathers for the check.
struct CheckInputs {
  // The live pages of the registry view; the registry's own id is skipped.
  std::set<db::PageId> live;
  // Per page its local frontier with this device's own coordinate.
  std::map<db::PageId, db::VersionVector> reports;
  // Per page the highest own seq the relay has attested holding.
  std::map<db::PageId, std::uint64_t> confirmed;
  // The registry page's frontier the view was folded at.
  db::VersionVector registry_coordinates;
  // The registry view's digest, as the heartbeat reads it off the claim.
  std::vector<std::uint8_t> page_map;
};

// A claim when the relay holds exactly the expected frontier of every live
// page at the stored change cursor; none (after one warning) when it does
// not; an error when the store or the exchange failed.
Result<std::optional<state::PageClaim>> check_frontier(const relay_client::RelayScope& relay,
                                                       db::SyncDb& db, std::string_view local_id,
                                                       const db::VaultId& vault, db::ActorId actor,
                                                       CheckInputs inputs);

}  // namespace nolvi::features::sync::drive::frontier_check
