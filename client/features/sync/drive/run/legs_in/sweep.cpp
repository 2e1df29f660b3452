// The sweep over the relay's whole view of a vault, and the re-shipping of
// this device's own frames that it arms.

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/apply.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "client/features/sync/drive/state/state.hpp"

namespace nolvi::features::sync::drive::run::legs_in {

Result<void> reship_own_frames(replica::PageReplica& replica, db::SyncDb& db,
                               std::string_view vault_id,
                               const relay_client::VersionVector& served) {
  const std::uint64_t start = served.counter(replica.actor);
  const std::uint64_t floor = replica.reship_from ? std::min(start, *replica.reship_from) : start;
  if (replica.reship_from != floor) {
    replica.reship_from = floor;
    if (auto r = db.set_reship_from(vault_id, replica.page, replica.actor, floor); !r) return r;
  }
  auto stored = db.frames_after(vault_id, replica.page, replica.actor, floor, -1);
  if (!stored) return std::unexpected(std::move(stored.error()));
  std::set<std::uint64_t> pending;
  for (const auto& frame : replica.outbound) pending.insert(frame.seq);
  for (const auto& bytes : *stored) {
    auto envelope = sync_protocol::decode_envelope(bytes);
    if (!envelope)
      return std::unexpected(
          CommandError::sync("corrupt stored frame: " + envelope.error().text()));
    if (pending.insert(envelope->seq).second) replica.outbound.push_back(std::move(*envelope));
  }
  std::ranges::stable_sort(replica.outbound, {}, &sync_protocol::Envelope::seq);
  return {};
}

namespace {

using leg::RoundContext;
using leg::RoundState;

const db::PageId kRegistryPage{};

// Whether the relay's summary of a stream and the local forest disagree
// for any actor: one side only, or a different entry.
bool summaries_differ(const relay_client::Summary& relay, const sync_protocol::Forest& forest) {
  const std::vector<sync_protocol::RootRecord> roots = forest.roots();
  if (roots.size() != relay.actors.size()) return true;
  return std::ranges::any_of(roots, [&](const sync_protocol::RootRecord& root) {
    auto it = relay.actors.find(root.actor);
    return it == relay.actors.end() ||
           it->second != relay_client::SummaryEntry{root.base, root.end, root.root};
  });
}

CommandError walk_stalled(std::string_view walk, const db::PageId& next,
                          const db::PageId& previous) {
  return CommandError::sync(fmt::format("{} did not advance: the relay returned {} at or behind {}",
                                        walk, db::page_id_debug(next),
                                        db::page_id_debug(previous)));
}

// The sweep's state across its steps.
struct Walk {
  std::optional<std::uint64_t> capture;
  std::optional<db::PageId> page_from;
  bool pages_done = false;
  bool assets_done = false;
  std::optional<std::uint64_t> assets_capture;
  std::optional<relay_client::Id16> assets_from;
  bool history_done = true;
  bool history_walked = false;
  std::optional<std::uint64_t> history_capture;
  std::optional<relay_client::HistoryCoordinate> history_from;
  HistoryKeys relay_keys;
  std::set<db::PageId> served;
  std::vector<db::PageId> behind;
  std::vector<db::PageId> without_baseline;
  std::vector<db::PageId> needs_snapshot;
  bool summary_seen = false;
};

relay_client::BatchRequest step_request(const db::VaultId& vault, const Walk& walk, bool first) {
  relay_client::BatchRequest request;
  request.vault = vault;
  if (first) {
    request.mode = relay_client::batch_mode::SweepStart{};
  } else {
    request.mode = relay_client::batch_mode::SweepContinue{*walk.capture,
                                                           walk.page_from.value_or(db::PageId{})};
  }
  if (!walk.assets_done) {
    relay_client::AssetLaneRequest& assets = request.assets.emplace();
    assets.capture = walk.assets_capture;
    assets.from = walk.assets_from;
  }
  if (!walk.history_done) {
    relay_client::HistoryLaneRequest& history = request.history.emplace();
    history.capture = walk.history_capture;
    if (walk.history_from) {
      history.from =
          relay_client::FrameCoordinate{walk.history_from->actor, walk.history_from->seq};
    }
    history.keys_only = true;
  }
  return request;
}

// Step 1: the history plane is walked only with a snapshot of this
// device's shared keys to hold the relay's listing against.
void snapshot_history(RoundContext& ctx, RoundState& st, Walk& walk) {
  if (!ctx.root_key || !ctx.root_id || !ctx.inputs.history) return;
  auto keys =
      ctx.inputs.history->own_shared_keys(ctx.inputs.local_id, *ctx.root_id, ctx.device_actor);
  if (!keys) {
    log::warn(kLegsOutTarget, kNoSnapshot,
              {{"local_id", ctx.inputs.local_id}, {"error", keys.error().message()}});
    return;
  }
  st.shared_history_keys = std::move(*keys);
  st.shared_history_keys_filled = true;
  walk.history_done = false;
}

// The register plane's step: the served asset registers applied to the
// vault's files, the walk followed to its end, where the plane's capture
// becomes the asset cursor the polls go on from.
Result<void> take_register_plane(RoundContext& ctx, const relay_client::BatchResponse& answer,
                                 Walk& walk) {
  if (!answer.assets)
    return std::unexpected(CommandError::sync("sweep response carries no register plane"));
  const relay_client::AssetResponse& plane = *answer.assets;
  if (!plane.capture)
    return std::unexpected(CommandError::sync("register sweep response carries no capture cursor"));
  leg::RoundInputs& in = ctx.inputs;
  // The walk's pages cover no span of the register's sequence: only the
  // plane's end moves the asset cursor.
  const assets::apply::RegisterPage page{plane.records, std::nullopt};
  std::vector<std::string> kept;
  std::vector<std::string> restored;
  const leg::RoundCallbacks& calls = in.callbacks;
  auto applied = assets::apply::apply_asset_registers(
      in.sync_db, in.write_lock, in.exhaustion, in.local_id, ctx.vault, ctx.generation_key,
      ctx.device_actor, in.folder, page, kept, restored,
      [&calls](const assets::apply::AssetProgress& p) {
        calls.report_asset(p.path, p.transferred, p.total, p.done, 0);
      });
  // What the apply did to the files stands whatever its result, and so do
  // its notices, as in the asset leg.
  if (auto r = assets::apply::raise_notices(in.state, in.local_id, kept, restored); !r)
    return std::unexpected(std::move(r.error()));
  if (!applied) return std::unexpected(std::move(applied.error()));
  walk.assets_capture = plane.capture;
  if (!plane.next) {
    walk.assets_done = true;
    return in.sync_db.set_asset_cursor(in.local_id, static_cast<std::int64_t>(*plane.capture));
  }
  if (walk.assets_from && !(*walk.assets_from < *plane.next))
    return std::unexpected(
        walk_stalled("the register sweep walk cursor", *plane.next, *walk.assets_from));
  walk.assets_from = plane.next;
  return {};
}

Result<void> take_history_plane(const relay_client::BatchResponse& answer, Walk& walk) {
  if (!answer.history)
    return std::unexpected(CommandError::sync("sweep response carries no history plane"));
  const relay_client::HistoryResponse& plane = *answer.history;
  if (!plane.capture) {
    walk.history_done = true;
    return {};
  }
  walk.history_capture = plane.capture;
  note_relay_history_keys(walk.relay_keys, plane.keys);
  if (!plane.next) {
    walk.history_done = true;
    walk.history_walked = true;
    return {};
  }
  if (walk.history_from && *plane.next == *walk.history_from)
    return std::unexpected(
        CommandError::sync("the relay did not advance the history sweep walk cursor"));
  walk.history_from = plane.next;
  return {};
}

// Step 8 for one page other than the registry.
Result<void> take_page(RoundContext& ctx, const relay_client::PageResult& result, bool truncated,
                       state::PageMap& pages, bool room, Walk& walk) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  walk.served.insert(result.page);
  if (!truncated) {
    if (auto r =
            db.note_compaction_republish(local, result.page, result.prune_floor, result.server_vv);
        !r)
      return r;
  }
  auto baseline = db.has_baseline_ahead(local, result.page);
  if (!baseline) return std::unexpected(std::move(baseline.error()));
  if (!*baseline) {
    walk.without_baseline.push_back(result.page);
    return {};
  }
  // A page not resident whose relay side is as a sweep last found it in
  // step: the confirmation would move nothing, and the relay holds nothing
  // of it this device lacks (what changed here since are own frames, which
  // the push leg sends), so its replica is not rebuilt.
  const state::SweptDigest seen = exchange::relay_side_digest(result.summary, result.server_vv);
  if (!truncated && !pages.contains(result.page)) {
    auto same = ctx.inputs.state.page_swept_as(local, result.page, seen);
    if (!same) return std::unexpected(std::move(same.error()));
    if (*same) {
      if (!result.has_snapshot) walk.needs_snapshot.push_back(result.page);
      return {};
    }
  }
  // The sweep holds the page's forest and confirmation against the relay's
  // and re-arms its own frames: once the map is full, a page not resident
  // is not rebuilt for it.
  std::optional<replica::PageReplica> view;
  auto resident = exchange::load_page_frames(
      pages, db, local, exchange::PageContext{ctx.vault, ctx.device_actor, ctx.generation_key},
      result.page, view, room);
  if (!resident) return std::unexpected(std::move(resident.error()));
  replica::PageReplica& replica = **resident;
  if (!truncated) {
    if (auto r = batch::confirm_relay_holdings(replica, db, local, result.server_vv); !r) return r;
  }
  const Standing standing =
      page_standing(result.summary, replica.forest, ctx.device_actor, replica.through);
  if (standing == Standing::Behind) {
    walk.behind.push_back(result.page);
    if (!truncated && result.server_vv.counter(ctx.device_actor) + 1 < replica.next_seq) {
      if (auto r = reship_own_frames(replica, db, local, result.server_vv); !r) return r;
    }
  } else if (standing == Standing::InStep && !truncated && !replica.through_unsaved &&
             !replica.reship_from) {
    // In step, with the confirmation stored: the next sweep that finds the
    // relay side as it is now has nothing to do for the page.
    if (auto noted = ctx.inputs.state.note_page_swept(local, result.page, seen); !noted)
      return noted;
  }
  if (!result.has_snapshot) walk.needs_snapshot.push_back(result.page);
  if (view) return exchange::flush_page_confirmations(*view, db, local);
  return {};
}

// Step 12 for one registered page the relay does not list.
Result<void> take_unknown_page(RoundContext& ctx, state::PageMap& pages, Walk& walk,
                               const db::PageId& id) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  walk.needs_snapshot.push_back(id);
  auto gc = db.gc_cut_floor(local, id);
  if (!gc) return std::unexpected(std::move(gc.error()));
  if (*gc) {
    if (auto r = db.queue_republish(local, id); !r) return r;
  }
  auto own = db.has_frames_after(local, id, ctx.device_actor, 0);
  if (!own) return std::unexpected(std::move(own.error()));
  if (!*own) return {};
  if (auto it = pages.find(id); it != pages.end())
    return reship_own_frames(it->second, db, local, {});
  return db.set_reship_from(local, id, ctx.device_actor, 0);
}

// Step 12: registered pages the relay does not list.
Result<void> take_unknown_pages(RoundContext& ctx, state::PageMap& pages, Walk& walk) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  auto paths = db.registry_paths(local);
  if (!paths) return std::unexpected(std::move(paths.error()));
  // The pages the relay listed are passed over under one read
  // transaction; one it does not list reads its rows in that transaction
  // too, and gives it back before the next page, since it may write.
  std::optional<db::SyncDb::ReadBatch> facts;
  for (std::size_t at = 0; at < paths->size(); ++at) {
    const std::string& path = (*paths)[at];
    if (!facts) facts.emplace(db.batch_reads(local));
    db.read_ahead(local, *paths, at);
    auto page = db.page_id_for_path(local, path);
    if (!page) return std::unexpected(std::move(page.error()));
    if (!*page || **page == kRegistryPage || walk.served.contains(**page)) continue;
    auto taken = take_unknown_page(ctx, pages, walk, **page);
    facts.reset();
    if (!taken) return taken;
  }
  return {};
}

}  // namespace

Standing page_standing(const relay_client::Summary& relay, const sync_protocol::Forest& forest,
                       sync_engine::ActorId own, std::uint64_t confirmed) {
  const std::vector<sync_protocol::RootRecord> roots = forest.roots();
  // An actor the relay lists that holds nothing here.
  for (const auto& [actor, entry] : relay.actors) {
    if (std::ranges::none_of(roots, [&](const auto& root) { return root.actor == actor; }))
      return Standing::Behind;
  }
  bool ahead = false;
  for (const sync_protocol::RootRecord& root : roots) {
    auto it = relay.actors.find(root.actor);
    const relay_client::SummaryEntry local{root.base, root.end, root.root};
    if (it != relay.actors.end() && it->second == local) continue;
    if (root.actor != own) return Standing::Behind;
    // The relay's entry for this device's log, if any, must be a prefix of
    // the local one that reaches at least as far as the confirmed point.
    const sync_protocol::MerkleTree* tree = forest.tree(own);
    if (it == relay.actors.end()) {
      if (confirmed != 0 || tree->base != 0) return Standing::Behind;
    } else {
      const relay_client::SummaryEntry& held = it->second;
      if (held.base != tree->base || held.end < confirmed || held.end < held.base ||
          held.end >= tree->extent()) {
        return Standing::Behind;
      }
      const auto kept = static_cast<std::ptrdiff_t>(held.end - held.base);
      sync_protocol::MerkleTree prefix{tree->base, {}};
      prefix.leaves.assign(tree->leaves.begin(), tree->leaves.begin() + kept);
      if (prefix.root() != held.root) return Standing::Behind;
    }
    ahead = true;
  }
  return ahead ? Standing::OwnAhead : Standing::InStep;
}

void note_relay_history_keys(HistoryKeys& held,
                             std::span<const relay_client::HistoryCoordinate> listed) {
  for (const auto& key : listed) held.emplace(key.actor, key.seq);
}

Result<SweepOutcome> run_sweep(RoundContext& ctx, RoundState& st, relay_client::RoundRelay& relay,
                               db::RegistryReplica& replica,
                               const exchange::ResidencyPair& residency, state::PageMap& pages) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  SweepOutcome out;
  Walk walk;
  snapshot_history(ctx, st, walk);
  // What the vault's page map weighs and its eviction candidates, kept up
  // to date page by page: only the page in hand changes between two
  // evictions.
  exchange::WalkResidency weighed(residency, pages);

  for (bool first = true;; first = false) {
    auto answer =
        relay_client::post_sync_batch(relay.scope(), step_request(ctx.vault, walk, first));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (auto ok = relay_client::check_batch_answer(*answer); !ok)
      return std::unexpected(std::move(ok.error()));
    if (!answer->capture)
      return std::unexpected(CommandError::sync("sweep response carries no capture cursor"));
    walk.capture = answer->capture;
    if (!walk.assets_done) {
      if (auto r = take_register_plane(ctx, *answer, walk); !r) return std::unexpected(r.error());
    }
    if (!walk.history_done) {
      if (auto r = take_history_plane(*answer, walk); !r) return std::unexpected(r.error());
    }
    // Once the page walk ended, a later step's pages are ones already
    // seen: only the history plane is still walking.
    if (!walk.pages_done) {
      // The pages' rows are read under one read transaction, held from
      // page to page while they only read, given back before anything that
      // may write and before the next step's request.
      // The questions every page is asked (its checkpoint, its baseline)
      // are read for a stretch of the answer's pages at once.
      std::optional<db::SyncDb::ReadBatch> facts;
      std::vector<db::PageId> listed;
      for (const relay_client::PageResult& result : answer->pages)
        if (result.page != kRegistryPage) listed.push_back(result.page);
      std::size_t at = 0;
      for (const relay_client::PageResult& result : answer->pages) {
        if (result.page == kRegistryPage) {
          walk.summary_seen = true;
          out.registry_server_vv = result.server_vv;
          if (summaries_differ(result.summary, replica.forest)) out.registry_behind = true;
          continue;
        }
        const bool truncated =
            std::ranges::find(answer->truncated, result.page) != answer->truncated.end();
        weighed.before(result.page);
        if (!facts) facts.emplace(db.batch_reads(local));
        db.read_ahead_pages(local, listed, at++);
        if (auto r = take_page(ctx, result, truncated, pages, weighed.has_room(), walk); !r)
          return std::unexpected(r.error());
        // A page that wrote rows gave the read transaction back: the next
        // page begins another. A resident page that only read keeps it.
        if (!facts->holds()) facts.reset();
        weighed.after(result.page);
        if (weighed.over_budget()) {
          facts.reset();
          if (auto r = weighed.evict(db, local, {}); !r) return std::unexpected(r.error());
        }
      }
      if (!answer->next) {
        walk.pages_done = true;
      } else {
        if (walk.page_from && !(*walk.page_from < *answer->next))
          return std::unexpected(
              walk_stalled("the sweep walk cursor", *answer->next, *walk.page_from));
        walk.page_from = answer->next;
      }
    }
    if (walk.pages_done && walk.assets_done && walk.history_done) break;
  }

  if (!walk.summary_seen && !replica.forest.roots().empty()) out.registry_behind = true;
  if (auto r = take_unknown_pages(ctx, pages, walk); !r) return std::unexpected(r.error());
  if (auto r = db.advance_cursor(local, static_cast<std::int64_t>(*walk.capture)); !r)
    return std::unexpected(r.error());

  st.sweep_done = true;
  if (walk.history_walked) {
    st.relay_history_keys = std::move(walk.relay_keys);
    st.history_capture = walk.history_capture;
    st.relay_history_keys_filled = true;
  }
  st.ingest_set.insert(walk.behind.begin(), walk.behind.end());
  st.onboard_set.insert(walk.without_baseline.begin(), walk.without_baseline.end());
  st.unsettled_set.insert(walk.needs_snapshot.begin(), walk.needs_snapshot.end());
  return out;
}

}  // namespace nolvi::features::sync::drive::run::legs_in
