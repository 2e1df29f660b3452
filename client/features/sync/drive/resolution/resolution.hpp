#pragma once

// One page's resolution carried to the relay at once, outside a round's
// batch push: after the user adopts or supersedes a page, and when a page
// effect resolves one. The page's pending own frames go up in a
// single-page push; the relay's verdict is acted on (a straggler's
// compaction adopted); then the page is drained until caught up, and its
// Merkle forest checked against the relay's summary, with a descent where
// they disagree.
//
//   drive::resolution::ResolutionPush push{round, db, "work", vault, context, pair, armed, intake};
//   if (auto ok = drive::resolution::push_page_resolution(push, pages, page); !ok) ...
//
// Runs on the sync worker thread; the caller holds the resident page map
// and the relay client for the whole call. No other lock is taken.

#include <cstdint>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/state/records.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"

namespace nolvi::features::sync::drive::resolution {

// The drain's name for its cursor in its messages.
inline constexpr std::string_view kResolutionCursor = "the repair drain cursor";

struct ResolutionPush {
  relay_client::RoundRelay& round;
  db::SyncDb& db;
  std::string_view vault_id;
  const db::VaultId& vault;
  const exchange::PageContext& context;
  exchange::ResidencyPair pair;
  // The registry sequence the push is armed at, and what a withheld push
  // does with the registry news it brings.
  std::uint64_t armed = 0;
  const exchange::push::RegistryIntake& intake;
};

// Pushes the page's pending frames (none: no push) with its report, then
// drains and checks it. The report is stored when the relay acknowledges
// it. Fails with "relay refused the resolution push for page: {reason}",
// "relay withheld the compaction ref for page {page} on a single-page
// push", or the exchange's, the store's, the drain's or the descent's
// error; a straggler's adoption that fails on the page alone first enters
// the page into the durable failures set.
Result<void> push_page_resolution(const ResolutionPush& push, state::PageMap& pages,
                                  const db::PageId& page);

}  // namespace nolvi::features::sync::drive::resolution
