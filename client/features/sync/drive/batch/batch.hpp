#pragma once

// What a sync round does with the relay's batch answers beyond reading
// them (the relay client judges a verdict, finds a page's result and
// fetches its blob): send any number of page requests as one targeted
// exchange, confirm a page's own frames from what the relay holds, and
// recognise two relay refusals in an error. The batch rounds, page ingest
// and page adoption share them:
//
//   auto exchanged = drive::batch::exchange_batch(round, db, vault_id, vault, std::move(requests));
//   drive::batch::confirm_relay_holdings(replica, db, vault_id, result->server_vv);
//   if (drive::batch::is_vault_replaced(exchanged.error())) return start_over();

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/relay_client/batch.hpp"
#include "client/features/sync/relay_client/round_relay.hpp"
#include "client/features/sync/replica/replica.hpp"

namespace nolvi::features::sync::drive::batch {

// The page results of every slice of one targeted exchange, in slice order,
// and each page id some slice's answer had no room for, once.
struct ExchangeResult {
  std::vector<relay_client::PageResult> results;
  std::set<relay_client::Id16> truncated;
};

// Sends `requests` in "targeted" mode, cut into the slices the relay
// accepts, one after another. The first failure (slicing, transport, or a
// verdict other than "ok") ends the exchange and drops what earlier slices
// answered: no partial result.
Result<ExchangeResult> exchange_batch(relay_client::RoundRelay& round, db::SyncDb& db,
                                      std::string_view vault_id, const relay_client::Id16& vault,
                                      std::vector<relay_client::PageRequest> requests);

// The same, answering only the page results.
Result<std::vector<relay_client::PageResult>> exchange_batch_results(
    relay_client::RoundRelay& round, db::SyncDb& db, std::string_view vault_id,
    const relay_client::Id16& vault, std::vector<relay_client::PageRequest> requests);

// Confirms the page's own frames the relay's `served` vector holds, never
// beyond the last one written: raises `through` (marking it unsaved),
// drops the outbound frames at or below it, and writes the confirmation
// while it is unsaved. Once the relay holds every own frame, a re-ship
// floor is cleared in memory and then in the store. A failed write keeps
// the raised point (and the unsaved mark for the confirmation).
Result<void> confirm_relay_holdings(replica::PageReplica& replica, db::SyncDb& db,
                                    std::string_view vault_id,
                                    const relay_client::VersionVector& served);

// Whether the innermost error is the relay's word that the vault's copy
// was replaced, or that an upload session expired.
bool is_vault_replaced(const CommandError& error);
bool is_upload_expired(const CommandError& error);

// The protocol's form of a compaction the relay names, on a page result or
// a straggler verdict.
replica::drain::CompactionRef compaction_ref_of(const relay_client::BlobRef& served);

}  // namespace nolvi::features::sync::drive::batch
