/*
 * Works out the state of each asset in a vault, adds up totals, writes both as JSON and logs the
 * totals when they change. gather_asset_states does the reading: it joins the stored rows with the
 * paths now in flight and with what this device still owes, then hands the list to count_totals.
 * The status command and log_totals_if_changed both go through it, so they count alike. The only
 * state kept between calls is TotalsMemory, which holds the last totals seen per vault.
 */
#include <sys/stat.h>

#include <algorithm>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "client/base/log.hpp"
#include "client/features/sync/asset_status/asset_status.hpp"

namespace nolvi::features::sync::asset_status {

namespace lane = drive::assets::lane;

// Each entry lands in one bucket, so total equals the sum of the other seven counts.
AssetTotals count_totals(std::span<const AssetStatus> entries) {
  AssetTotals t;
  for (const AssetStatus& e : entries) {
    ++t.total;
    switch (e.state) {
      // A loaded asset that is still owed upward or held is counted as pending. Three loaded
      // entries with one owed_up give loaded 2 and pending 1, while the entry itself still says
      // Loaded in the list.
      case AssetState::Loaded: ++(e.owed_up || e.held ? t.pending : t.loaded); break;
      case AssetState::Missing: ++t.missing; break;
      case AssetState::Pending: ++t.pending; break;
      case AssetState::Transferring: ++t.transferring; break;
      case AssetState::Failed: ++t.failed; break;
      case AssetState::LocalOnly: ++t.local_only; break;
      case AssetState::Removed: ++t.removed; break;
    }
  }
  return t;
}

// The ordered JSON type keeps the keys in the order they are added here.
nlohmann::ordered_json write_totals(const AssetTotals& t) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["total"] = t.total;
  out["loaded"] = t.loaded;
  out["missing"] = t.missing;
  out["pending"] = t.pending;
  out["transferring"] = t.transferring;
  out["failed"] = t.failed;
  out["local_only"] = t.local_only;
  out["removed"] = t.removed;
  return out;
}

nlohmann::ordered_json write_reply(const AssetStatusReply& reply) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["vault_id"] = reply.vault_id;
  nlohmann::ordered_json assets = nlohmann::ordered_json::array();
  for (const AssetStatus& s : reply.assets) assets.push_back(lane::write_asset_status(s));
  out["assets"] = std::move(assets);
  out["totals"] = write_totals(reply.totals);
  return out;
}

Result<AssetStatusReply> gather_asset_states(db::SyncDb& db, kernel::sync_status::SyncState* state,
                                             std::string_view vault_id,
                                             std::optional<std::uint64_t> actor) {
  std::set<std::string, std::less<>> in_flight;
  // Without a sync state the set stays empty, so no asset is reported as being in flight.
  if (state != nullptr) {
    auto progress = state->asset_progress(vault_id);
    if (!progress) return std::unexpected(std::move(progress.error()));
    in_flight = std::move(*progress);
  }
  AssetStatusReply reply;
  // Set before the early return below, so even the empty reply names its vault.
  reply.vault_id = std::string(vault_id);

  // A status read writes no store: a vault that never synced has no rows.
  auto db_path = db::connection::sync_db_path(db.data_root(), vault_id);
  if (!db_path) return std::unexpected(std::move(db_path.error()));
  struct stat st {};
  if (::stat(db_path->c_str(), &st) != 0) return reply;

  auto rows = db.asset_rows(vault_id);
  if (!rows) return std::unexpected(std::move(rows.error()));
  // Sorted by path for a steady list; rows that compare equal keep the order the store gave them.
  std::stable_sort(rows->begin(), rows->end(), db::AssetRow::path_before);
  auto intents = db.asset_intents(vault_id);
  if (!intents) return std::unexpected(std::move(intents.error()));
  std::optional<db::AssetSets> sets;
  if (actor) {
    // The sets are built from the same rows and intents read above, so each row is classified
    // against the data it came from.
    auto gathered = db::AssetSets::gather(db, vault_id, *rows, *intents, *actor);
    if (!gathered) return std::unexpected(std::move(gathered.error()));
    sets = std::move(*gathered);
  }

  reply.assets.reserve(rows->size());
  for (const db::AssetRow& row : *rows) {
    // Without an actor each row is classed as Nothing, so missing identity shows as no debt and
    // not as an error.
    const lane::AssetClass owes =
        sets ? lane::classify_asset_row(*sets, row) : lane::AssetClass::Nothing;
    // In-flight transfers are known by path and not by asset id, so rows that share a path would
    // all show as in flight.
    reply.assets.push_back(lane::asset_status_entry(row, in_flight.contains(row.path), owes));
  }
  // Counted from the finished entries, so the list and the totals in one reply describe the same
  // reading.
  reply.totals = count_totals(reply.assets);
  return reply;
}

// A failed gathering is logged at debug level and leaves the memory alone, so the next good
// reading is compared with the last good one.
void log_totals_if_changed(TotalsMemory& memory, db::SyncDb& db,
                           kernel::sync_status::SyncState* state, std::string_view vault_id,
                           std::optional<std::uint64_t> actor) {
  auto gathered = gather_asset_states(db, state, vault_id, actor);
  if (!gathered) {
    log::debug(kLogTarget, "asset totals unavailable",
               {{"local_id", vault_id}, {"error", gathered.error().message()}});
    return;
  }
  const AssetTotals totals = gathered->totals;
  bool changed = false;
  {
    // The lock covers only the lookup and update; the store reads before and the logging after run
    // without it.
    auto held = memory.last.lock();
    auto it = held->find(vault_id);
    // The first reading of a vault counts as a change even when every total is zero.
    if (it == held->end()) {
      held->emplace(std::string(vault_id), totals);
      changed = true;
    } else {
      // The comparison has to come before the overwrite, or no change would ever be seen.
      changed = it->second != totals;
      it->second = totals;
    }
  }
  if (!changed) return;
  log::info(kLogTarget, "asset totals changed",
            {{"local_id", vault_id},
             {"total", totals.total},
             {"loaded", totals.loaded},
             {"pending", totals.pending},
             {"transferring", totals.transferring},
             {"failed", totals.failed},
             {"missing", totals.missing},
             {"removed", totals.removed},
             {"local_only", totals.local_only}});
}

}  // namespace nolvi::features::sync::asset_status
