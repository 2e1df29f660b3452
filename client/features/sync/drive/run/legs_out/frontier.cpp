// The frontier leg: the frontier check while the heartbeat demands one,
// and the round's close-out.

#include <chrono>
#include <optional>
#include <utility>

#include "client/base/log.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/frontier_check/frontier_check.hpp"
#include "client/features/sync/drive/heartbeat/heartbeat.hpp"
#include "client/features/sync/drive/run/legs_out/legs_out.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "sync-mappings-wire/registers.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::features::sync::drive::run::legs_out {
namespace {

namespace codec = sync_mappings_wire::codec;

// The round-mark kind that leaves the vault without a mark.
constexpr std::uint8_t kEndOfRound = 4;

// What the check reads of the vault: the registry view at the registry
// page's coordinates, the report rows and the confirmed marks.
Result<frontier_check::CheckInputs> gather_inputs(leg::RoundContext& ctx) {
  // Reads the coordinates first and folds the registry at exactly those, so the live ids, the
  // digest and the coordinates handed to the check all describe one state of the registry.
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  frontier_check::CheckInputs in;
  auto coordinates = db.page_report_coordinates(local, ctx.device_actor);
  if (!coordinates) return std::unexpected(std::move(coordinates.error()));
  auto view = heartbeat::fold_registry_at(db, local, ctx.vault, ctx.generation_key, *coordinates);
  if (!view) return std::unexpected(std::move(view.error()));
  in.live = codec::unflagged_ids(*view);
  const auto digest = codec::register_map_digest(*view);
  in.page_map.assign(digest.begin(), digest.end());
  // Moved only now, because the fold above still needed them.
  in.registry_coordinates = std::move(*coordinates);
  auto reports = db.shared_report_rows(local, ctx.device_actor);
  if (!reports) return std::unexpected(std::move(reports.error()));
  in.reports = **reports;
  // The marks come back signed; the cast below turns a stored -1 into 18446744073709551615 instead
  // of rejecting it.
  auto confirmed = db.confirmed_for_actor(local, ctx.device_actor);
  if (!confirmed) return std::unexpected(std::move(confirmed.error()));
  // Stored signed with the same bits as the unsigned mark.
  for (const auto& [page, through] : *confirmed)
    in.confirmed.emplace(page, static_cast<std::uint64_t>(through));
  return in;
}

// The page claim of a check that passed; none when it did not, or could
// not be run (logged once).
std::optional<state::PageClaim> frontier_claim(leg::RoundContext& ctx) {
  // The lambda gathers each way the check can fail into one result, so a single log line below
  // covers them. A check that ran but gave no claim is a success holding an empty optional, and is
  // not logged here.
  auto claim = [&]() -> Result<std::optional<state::PageClaim>> {
    // Gathered before the relay client is locked, so the lock is not held during these database
    // reads.
    auto in = gather_inputs(ctx);
    if (!in) return std::unexpected(std::move(in.error()));
    // Held for the check alone; the capability goes with the scope.
    auto guard = session::lock_relay_client(ctx.inputs.relay);
    if (!guard) return std::unexpected(std::move(guard.error()));
    // The scope refers to the locked client, so the guard is declared before it and outlives it.
    relay_client::RelayScope scope{**guard, ctx.budget,
                                   sync_protocol::derive::write_capability(ctx.generation_key),
                                   ctx.root_id};
    return frontier_check::check_frontier(scope, ctx.inputs.sync_db, ctx.inputs.local_id, ctx.vault,
                                          ctx.device_actor, std::move(*in));
  }();
  if (claim) return std::move(*claim);
  log::warn(kTarget, kCheckIncomplete,
            {{"local_id", ctx.inputs.local_id},
             {"vault", sync_protocol::hex_lower(ctx.vault)},
             {"error", claim.error().message()}});
  return std::nullopt;
}

// A wall clock given in the inputs wins over the system clock. A system time before the epoch
// becomes 0; cast directly, -5 would wrap to a huge unsigned value.
std::uint64_t now_ms(const leg::RoundInputs& inputs) {
  if (inputs.wall_ms) return inputs.wall_ms();
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The vault's status after the round: synced now, with the round's page
// failures summed up in its last error.
Result<void> close_entry(leg::RoundContext& ctx, const leg::RoundState& st) {
  // Picks the one failure that the status shows. The last one with an unstorable name wins,
  // otherwise the last of the list: for plain, unstorable, plain it is the second, for plain,
  // plain also the second.
  const auto& failures = st.page_failures;
  const state::PageFailure* chosen = nullptr;
  for (const auto& f : failures) {
    if (f.name_unstorable) chosen = &f;
  }
  if (!chosen && !failures.empty()) chosen = &failures.back();
  // Taken before the lock, so a supplied clock function does not run while the entries are held.
  const std::uint64_t now = now_ms(ctx.inputs);

  auto entries = ctx.inputs.state.entries.lock();
  if (entries.poisoned()) return std::unexpected(state::lock_poisoned_error());
  auto it = entries->find(ctx.inputs.local_id);
  // A vault without an entry gets a default one, which the lines below fill in.
  if (it == entries->end())
    it = entries->emplace(ctx.inputs.local_id, state::VaultSyncEntry{}).first;
  state::VaultSyncEntry& e = it->second;
  // Set even when pages failed: the time says that the round reached its end, not that each page
  // synced.
  e.last_sync_ms = now;
  if (chosen) {
    e.last_error = chosen->path + ": " + chosen->detail;
    e.last_error_spec = state::SyncErrorSpec::from_page_failure(*chosen);
    e.last_error_trace_id = chosen->trace_id;
    // Counts list entries, not distinct pages, so registry notices and the asset leg's failures
    // add to it as well.
    e.failed_pages = static_cast<std::uint32_t>(failures.size());
  } else {
    e.last_error.reset();
    e.last_error_spec.reset();
    e.last_error_trace_id.reset();
    e.failed_pages = 0;
    // Cleared only by a round without failures; otherwise the flag keeps its value.
    e.offers_reset = false;
  }
  e.recovering = false;
  e.progress.reset();
  return {};
}

}  // namespace

// Asks the four tables in turn and stops at the first yes. A lookup that fails counts as a no and
// the next table is still asked, so four failed lookups give false.
bool heartbeat_demands_vault(state::SyncState& state, std::string_view local_id) {
  using Test = Result<bool> (state::SyncState::*)(std::string_view);
  for (Test test : {&state::SyncState::vault_demand_in_first_table,
                    &state::SyncState::vault_demand_in_second_table,
                    &state::SyncState::vault_demand_in_third_table,
                    &state::SyncState::vault_demand_in_fourth_table}) {
    auto named = (state.*test)(local_id);
    if (named && *named) return true;
  }
  return false;
}

// Stores the claim, closes the vault's entry and then trims what is resident. A check that could
// not be run does not fail the leg, but an error from storing the claim or closing the entry does.
Result<void> run_frontier_leg(leg::RoundContext& ctx, leg::RoundState& st,
                              const db::RegistryReplica* replica) {
  state::SyncState& sync_state = ctx.inputs.state;
  const std::string& local = ctx.inputs.local_id;

  std::optional<state::PageClaim> claim;
  if (heartbeat_demands_vault(sync_state, local)) claim = frontier_claim(ctx);
  // Called on each run, with an empty claim when nothing demanded a check or the check gave none.
  if (auto r = sync_state.store_claim(local, std::move(claim)); !r) return r;

  const std::uint32_t total = st.progress.second;
  // Reports the total as done, for example 12 of 12, before close_entry resets the entry's
  // progress.
  sync_state.report_progress(local, total, total, ctx.inputs.callbacks.progress);
  if (auto r = close_entry(ctx, st); !r) return r;
  sync_state.set_round_mark(local, kEndOfRound);

  // The replica's estimated payload goes into the eviction as already held; without a replica that
  // is 0.
  const std::uint64_t held = replica ? drive::leg::frames_payload_estimate(*replica) : 0;
  // The entry is closed and the round mark set by now, so a failed eviction is only logged.
  if (auto r = drive::exchange::evict_to_residency_budget(sync_state, ctx.inputs.sync_db, held);
      !r) {
    log::warn(kTarget, kEvictionSkipped, {{"local_id", local}, {"error", r.error().message()}});
  }
  return {};
}

Result<leg::LegEnd> frontier_leg(leg::RoundContext& ctx, leg::RoundState& st) {
  // The pointer refers to the replica inside the round state and is null when the round has none.
  if (auto r = run_frontier_leg(ctx, st, st.replica ? &*st.replica : nullptr); !r)
    return std::unexpected(std::move(r.error()));
  return leg::LegEnd::Continue;
}

}  // namespace nolvi::features::sync::drive::run::legs_out
