// The registered-page ingest: every registered page the round has not set
// aside, ingested before the registry replica is restored.

#include "client/base/log.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"

namespace nolvi::features::sync::drive::run::legs_in {

using leg::IngestScratch;
using leg::LegEnd;
using leg::RoundContext;
using leg::RoundState;

Result<bool> ingest_registered_pages(RoundContext& ctx, RoundState& st, IngestScratch& scratch) {
  const std::string& local = ctx.inputs.local_id;
  auto paths = ctx.inputs.sync_db.registry_paths(local);
  if (!paths) return std::unexpected(std::move(paths.error()));
  for (const std::string& path : *paths) {
    if (st.skipped_paths.contains(path)) continue;
    const std::uint64_t loads = replica::access_tick.load();
    if (auto r = ingest_page(ctx, st, path, scratch); !r)
      return std::unexpected(std::move(r.error()));
    // A page the ingest found unchanged loaded no replica, so the resident
    // pages are as the last boundary left them: only the clock is checked,
    // not the residency budget, whose weighing walks every resident page.
    if (replica::access_tick.load() != loads ||
        ctx.inputs.clock() - ctx.budget.started >= ctx.budget.budget) {
      if (auto r = leg::check_elapsed_budget(ctx, 0); !r) {
        return std::unexpected(std::move(r.error()));
      }
    } else if (ctx.inputs.callbacks.serve_requests) {
      ctx.inputs.callbacks.serve_requests();
    }
    // Checked after every page: a replaced vault must not take in the
    // next page's file as its own.
    auto replaced = leg::stop_if_replaced(ctx, kLegsInTarget);
    if (!replaced || *replaced) return replaced;
  }
  return false;
}

Result<LegEnd> ingest_registered_leg(RoundContext& ctx, RoundState& st) {
  auto stop = ingest_registered_pages(ctx, st, st.scratch);
  if (!stop) return std::unexpected(std::move(stop.error()));
  return *stop ? LegEnd::Stop : LegEnd::Continue;
}

}  // namespace nolvi::features::sync::drive::run::legs_in
