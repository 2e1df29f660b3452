// Relay purges a superseding request left half done. Its marker row is
// written before the relay purge, so a process killed between the relay's
// wipe and the local one leaves the page here; each one is replayed from
// its first step, and the marker goes only when every step succeeded.

#include <string>
#include <utility>
#include <vector>

#include "client/base/log.hpp"
#include "client/features/sync/drive/page/effects_internal.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"

namespace nolvi::features::sync::drive::page {
namespace {

// Steps 1 to 8 of one replay; the first failure ends it.
Result<void> replay_purge(EffectsContext& fx, const db::PageId& page) {
  leg::RoundContext& ctx = fx.round;
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;

  auto path = db.path_for_page(local, page);
  if (!path) return std::unexpected(std::move(path.error()));
  std::vector<std::uint64_t> journaled;
  if (*path) {
    // The supersede died before its re-mint: the path gets its new page
    // now, so the purge below never leaves it without one.
    auto minted =
        db.mint_page_identity(local, fx.replica, ctx.generation_key, **path, ctx.device_actor);
    if (!minted) return std::unexpected(std::move(minted.error()));
    journaled = std::move(minted->journaled);
    log::info(kLogTarget, kPurgeReminted,
              {{"local_id", local},
               {"old", db::page_id_debug(page)},
               {"new", db::page_id_debug(minted->page)}});
  }

  registry::RegistryLane lane{fx.relay, db, local, ctx.vault, ctx.generation_key, std::nullopt};
  if (auto shipped =
          db.collect_registry_frames(registry::registry_push(lane, fx.report), ctx.device_actor,
                                     ctx.generation_key, local, std::move(journaled), fx.replica);
      !shipped) {
    return shipped;
  }
  // Another device must learn the path's new page before the old one
  // disappears from the relay, or it would keep syncing into nothing.
  if (auto held =
          registry::check_registry_acknowledged(lane, ctx.device_actor, fx.replica, fx.report);
      !held) {
    return held;
  }
  const relay_client::RelayScope& scope = fx.relay.scope();
  if (auto purged = relay_client::purge_page(scope.client, ctx.vault, scope.bound_root,
                                             scope.write_capability, page);
      !purged) {
    return purged;
  }
  ctx.budget.purged = true;
  if (auto forgot = db.forget_page(local, page); !forgot) return forgot;
  return db.clear_pending_purge(local, page);
}

}  // namespace

Result<void> replay_pending_purges(EffectsContext& fx) {
  const std::string& local = fx.round.inputs.local_id;
  auto marks = fx.round.inputs.sync_db.pending_purges(local, kEffectCap + 1);
  if (!marks) return std::unexpected(std::move(marks.error()));
  take_cap(fx, marks->size(), kPurgeCapTaken);
  const std::size_t count = std::min(marks->size(), kEffectCap);
  for (std::size_t i = 0; i < count; ++i) {
    const db::PageId& page = (*marks)[i];
    auto replayed = replay_purge(fx, page);
    if (replayed) continue;
    const CommandError& error = replayed.error();
    const std::string shown = db::page_id_debug(page);
    if (leg::is_round_scoped(error)) {
      log::warn(kLogTarget, kPurgeRoundScoped,
                {{"local_id", local}, {"page", shown}, {"error", error.message()}});
      return replayed;
    }
    log::warn(kLogTarget, kPurgeRetried,
              {{"local_id", local}, {"page", shown}, {"error", error.message()}});
    fx.failures.push_back(state::PageFailure::from_message(
        "(purge " + shown + ")", std::string(kPurgeIncomplete) + error.message(), error));
  }
  return {};
}

}  // namespace nolvi::features::sync::drive::page
