// The onboarding lane's snapshots: a page result's snapshot reference, and
// the fetched snapshot seated as the page's baseline.

#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/run/repair/repair.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/features/sync/relay_client/client.hpp"

namespace nolvi::features::sync::drive::run::repair::onboard {

std::optional<SnapshotBlobRef> snapshot_blob_ref(const relay_client::PageResult& result) {
  if (!result.snapshot_ref) return std::nullopt;
  return SnapshotBlobRef{result.page, *result.snapshot_ref};
}

bool is_reference_failure(const CommandError& error) {
  const CommandError& inner = relay_client::untraced(error);
  if (inner.kind() != CommandError::Kind::Sync || !inner.text()) return false;
  const std::string& text = *inner.text();
  const auto holds = [&](std::string_view start, std::string_view part) {
    return text.starts_with(start) && text.find(part) != std::string::npos;
  };
  return holds("relay served page ", " a blob that contradicts the ref it was issued under") ||
         holds("note ", " times while it was downloading") ||
         holds("relay offered page ", " bytes, more than Nolvi takes");
}

Result<void> seat_fetched_snapshot(LaneContext& lane, const db::PageId& page,
                                   std::optional<relay_client::FetchedBlob> outcome) {
  if (!outcome) return {};
  // Twice a blob's length counts as held while it is seated.
  const relay_client::InFlightHold held(2 * static_cast<std::int64_t>(outcome->bytes.size()));
  leg::RoundContext& ctx = lane.round;
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  auto fail = [&](CommandError error) -> Result<void> {
    if (leg::is_round_scoped(error)) return std::unexpected(std::move(error));
    lane.done.insert(page);
    lane.failures.emplace_back(page, std::move(error));
    return {};
  };

  lane.residency.before(page);
  auto loaded = exchange::load_resident_page(
      lane.pages, db, local, exchange::PageContext{ctx.vault, ctx.device_actor, ctx.generation_key},
      page);
  if (!loaded) {
    lane.residency.after(page);
    return fail(std::move(loaded.error()));
  }
  // The replica travels through a slot: a seating that leaves its engine
  // unlike the store empties it, and the page leaves the map.
  std::optional<replica::PageReplica> slot(std::move(**loaded));
  lane.pages.erase(page);
  auto seated = onboarding::seat_relay_baseline(slot, ctx.generation_key, db, local, outcome->bytes,
                                                outcome->ref.nonce, onboarding::SeatEngine::Owed);
  if (slot) {
    if (slot->seed_owed) lane.owed.insert(page);
    lane.pages.insert_or_assign(page, std::move(*slot));
  }
  lane.residency.after(page);
  const db::PageId in_use[] = {page};
  if (auto ok = lane.residency.evict(db, local, in_use); !ok) return ok;
  if (!seated) return fail(std::move(seated.error()));
  return {};
}

}  // namespace nolvi::features::sync::drive::run::repair::onboard
