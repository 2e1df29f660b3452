// The push leg: own frames out in chunks, the answers applied, then owed
// snapshots, compaction and the registry push, and the late-effects pass.

#include <algorithm>
#include <cassert>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/page/page.hpp"
#include "client/features/sync/drive/registry/registry.hpp"
#include "client/features/sync/drive/run/push/push.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "sync-protocol/assets.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::drive::run::push {
namespace {

using exchange::push::kLogTarget;
using exchange::push::RegistryIntake;
using exchange::push::send_push;
using leg::LegEnd;
using leg::RoundContext;
using leg::RoundState;

// The relay's coordinates of one page: what it holds and its prune floor.
struct Coordinates {
  relay_client::VersionVector server_vv;
  relay_client::VersionVector prune_floor;
};

exchange::PageContext page_context(const RoundContext& ctx) {
  return exchange::PageContext{ctx.vault, ctx.device_actor, ctx.generation_key};
}

std::uint64_t own_held(const RoundState& st) {
  return st.replica ? leg::frames_payload_estimate(*st.replica) : 0;
}

std::uint32_t clamp32(std::uint64_t n) { return n > UINT32_MAX ? UINT32_MAX : std::uint32_t(n); }

db::FailureReason failure_reason(relay_client::UploadRefusalReason reason) {
  using R = relay_client::UploadRefusalReason;
  switch (reason) {
    case R::Equivocation: return db::FailureReason::Equivocation;
    case R::Gap: return db::FailureReason::Gap;
    case R::Quota: return db::FailureReason::Quota;
    case R::Mismatch: return db::FailureReason::Mismatch;
    case R::Other: break;
  }
  return db::FailureReason::Other;
}

// The registry news a withheld push brings, taken into the round's
// replica and news.
RegistryIntake round_intake(RoundContext& ctx, RoundState& st) {
  return RegistryIntake{[&ctx, &st](std::span<const sync_protocol::Envelope> frames) {
                          return registry::accept_served_registry_frames(
                              *st.replica, ctx.inputs.sync_db, ctx.inputs.local_id,
                              ctx.generation_key, frames);
                        },
                        [&st](registry::IntakeReport news) { st.news.absorb(std::move(news)); }};
}

// The resident map and then the relay client, with a write capability
// derived for the hold alone; all given up (the capability wiped) in the
// reverse order however `work` ends.
template <class F>
Result<void> with_held(RoundContext& ctx, RoundState& st, F&& work) {
  state::SyncState& sync_state = ctx.inputs.state;
  auto map = sync_state.residency.lock();
  if (map.poisoned()) return std::unexpected(state::lock_poisoned_error());
  state::PageMap& pages = exchange::vault_page_map(*map, ctx.inputs.local_id);
  const exchange::ResidencyPair pair =
      exchange::residency_elsewhere(sync_state, ctx.inputs.local_id, *map, own_held(st));
  auto guard = run::session::lock_relay_client(ctx.inputs.relay);
  if (!guard) return std::unexpected(std::move(guard.error()));
  sync_protocol::Key capability = sync_protocol::derive::write_capability(ctx.generation_key);
  Result<void> out;
  {
    relay_client::RoundRelay round(**guard, ctx.budget, capability, ctx.root_id);
    out = work(round, pages, pair);
  }
  capability.wipe();
  return out;
}

// Re-asks the pages the push answer withheld coordinates of; the
// coordinates of those the exchange answered in full.
Result<std::map<db::PageId, Coordinates>> reask_stragglers(
    RoundContext& ctx, relay_client::RoundRelay& round, const relay_client::BatchResponse& answer,
    const std::set<db::PageId>& truncated) {
  std::vector<relay_client::PageRequest> bare;
  for (const relay_client::PageResult& result : answer.pages) {
    if (result.page == db::kRegistryPage || !truncated.contains(result.page)) continue;
    bare.emplace_back().page = result.page;
  }
  std::map<db::PageId, Coordinates> out;
  if (bare.empty()) return out;
  auto exchanged = batch::exchange_batch(round, ctx.inputs.sync_db, ctx.inputs.local_id, ctx.vault,
                                         std::move(bare));
  if (!exchanged) return std::unexpected(std::move(exchanged.error()));
  for (relay_client::PageResult& result : exchanged->results) {
    if (exchanged->truncated.contains(result.page)) continue;
    out[result.page] = Coordinates{std::move(result.server_vv), std::move(result.prune_floor)};
  }
  return out;
}

// The pushed pages that were not resident, restored without their merge
// engine for the push alone.
using PushViews = std::map<db::PageId, replica::PageReplica>;

// Whether applying the result needs the page's merge state: a straggler
// whose compaction is adopted.
bool adopts_compaction(const relay_client::PageResult& result) {
  const auto* straggler =
      result.upload ? std::get_if<relay_client::upload_outcome::Straggler>(&*result.upload)
                    : nullptr;
  return straggler != nullptr && straggler->compaction_ref.has_value();
}

// One page result of a push answer, applied to the page's replica and the
// store.
Result<void> apply_push_result(RoundContext& ctx, relay_client::RoundRelay& round,
                               state::PageMap& pages, PushViews& views,
                               const relay_client::PageResult& result,
                               const std::map<db::PageId, db::VersionVector>& reports,
                               const std::set<db::PageId>& truncated,
                               const std::map<db::PageId, Coordinates>& stragglers,
                               std::vector<db::PageId>& owed) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  const db::PageId& page = result.page;
  if (result.report_acked) {
    if (auto sent = reports.find(page); sent != reports.end()) {
      if (auto r = db.store_report(local, page, sent->second); !r) return r;
    }
  }
  if (!result.has_snapshot) owed.push_back(page);
  replica::PageReplica* found = nullptr;
  if (auto resident = pages.find(page); resident != pages.end()) {
    found = &resident->second;
  } else if (auto view = views.find(page); view != views.end()) {
    found = &view->second;
    if (adopts_compaction(result)) {
      // The adoption rebuilds the merge state: the page is restored in full.
      views.erase(view);
      auto loaded = exchange::load_resident_page(pages, db, local, page_context(ctx), page);
      if (!loaded) return std::unexpected(std::move(loaded.error()));
      found = *loaded;
    }
  }
  if (found == nullptr) return {};
  replica::PageReplica& replica = *found;
  replica::note_relay_advisory(replica, result.advisory);

  const auto* refused =
      result.upload ? std::get_if<relay_client::upload_outcome::Refused>(&*result.upload) : nullptr;
  if (refused) {
    std::optional<std::string> sentence;
    if (refused->reason == relay_client::UploadRefusalReason::Other && result.sentence) {
      sentence = sync_protocol::assets::truncate_256(*result.sentence);
    }
    if (auto r = db.record_page_failure(
            local, page, failure_reason(refused->reason),
            sentence ? std::optional<std::string_view>(*sentence) : std::nullopt);
        !r) {
      return r;
    }
  }

  Coordinates coordinates;
  if (truncated.contains(page)) {
    auto pair = stragglers.find(page);
    // Asked again in a later round.
    if (pair == stragglers.end()) return {};
    coordinates = pair->second;
  } else {
    coordinates = Coordinates{result.server_vv, result.prune_floor};
  }
  if (auto r =
          db.note_compaction_republish(local, page, coordinates.prune_floor, coordinates.server_vv);
      !r) {
    return r;
  }

  if (!result.upload || refused) return {};
  if (std::holds_alternative<relay_client::upload_outcome::Ok>(*result.upload)) {
    if (auto r = batch::confirm_relay_holdings(replica, db, local, coordinates.server_vv); !r)
      return r;
    // The next sweep need not rebuild the page to learn that the relay
    // holds what was just pushed.
    if (auto r =
            exchange::note_pushed_in_step(ctx.inputs.state, local, replica, coordinates.server_vv);
        !r)
      return r;
    return db.clear_page_failure(local, page);
  }
  const auto& straggler = std::get<relay_client::upload_outcome::Straggler>(*result.upload);
  if (!straggler.compaction_ref) {
    log::debug(kLogTarget, kStragglerWithoutRef,
               {{"local_id", local}, {"page", db::page_id_debug(page)}});
    return {};
  }
  auto adopted =
      replica::adopt_relay_compaction(round.scope(), db, replica, ctx.generation_key, local,
                                      batch::compaction_ref_of(*straggler.compaction_ref));
  if (!adopted) {
    if (leg::is_round_scoped(adopted.error())) return std::unexpected(std::move(adopted.error()));
    log::warn(kLogTarget, kStragglerUnfetched,
              {{"local_id", local},
               {"page", db::page_id_debug(page)},
               {"error", adopted.error().message()}});
    return db.mark_page_failed(local, page);
  }
  return batch::confirm_relay_holdings(replica, db, local, coordinates.server_vv);
}

// The weight of the pages one push chunk loads or changes, kept out of the
// map's running sum while the chunk works on them: `before` takes a page
// out (once a chunk, ahead of any change to it), `after` puts every page
// the chunk named back in as it is then, resident or not. Pages the chunk
// does not name are left as they were, so the sum stays that of the
// whole map.
class ChunkWeight {
 public:
  ChunkWeight(const state::PageMap& pages, std::uint64_t& map_bytes)
      : pages_(pages), map_bytes_(map_bytes) {}

  void before(const db::PageId& page) {
    if (!named_.insert(page).second) return;
    if (auto it = pages_.find(page); it != pages_.end())
      map_bytes_ -= std::min(map_bytes_, exchange::resident_size(it->second));
  }

  void after() {
    for (const db::PageId& page : named_) {
      if (auto it = pages_.find(page); it != pages_.end()) {
        const std::uint64_t size = exchange::resident_size(it->second);
        map_bytes_ = size > kMax - map_bytes_ ? kMax : map_bytes_ + size;
      }
    }
    named_.clear();
    assert(map_bytes_ == exchange::resident_total(pages_));
  }

 private:
  static constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  const state::PageMap& pages_;
  std::uint64_t& map_bytes_;
  std::set<db::PageId> named_;
};

// Stages 1 and 2: the pages with unconfirmed own frames pushed chunk by
// chunk, each answer applied; the pages the relay holds no snapshot of
// come back in `owed`.
Result<void> push_pages(RoundContext& ctx, RoundState& st, std::vector<db::PageId>& owed) {
  return with_held(
      ctx, st,
      [&](relay_client::RoundRelay& round, state::PageMap& pages,
          const exchange::ResidencyPair& pair) -> Result<void> {
        db::SyncDb& db = ctx.inputs.sync_db;
        const std::string& local = ctx.inputs.local_id;
        auto armed = db.cursor(local);
        if (!armed) return std::unexpected(std::move(armed.error()));
        auto todo = pages_to_push(db, local, ctx.device_actor);
        if (!todo) return std::unexpected(std::move(todo.error()));
        const RegistryIntake intake = round_intake(ctx, st);
        const exchange::PageContext context = page_context(ctx);
        // Until an eviction first takes a page (`load_page_frames`).
        bool room = true;
        // What the map weighs, kept chunk by chunk: a chunk loads and
        // changes only the pages it pushes and those its answers name, so
        // each is weighed before and after the chunk instead of every
        // resident page being weighed again at each chunk's end.
        std::uint64_t map_bytes = exchange::resident_total(pages);
        ChunkWeight weight(pages, map_bytes);

        for (std::size_t at = 0; at < todo->size(); at += kPushChunk) {
          const std::size_t end = std::min(todo->size(), at + kPushChunk);
          std::vector<relay_client::PageRequest> requests;
          // The push reads and confirms only a page's own frames, forest
          // and confirmation: once the map is full, a page not resident is
          // not rebuilt for it.
          PushViews views;
          for (std::size_t i = at; i < end; ++i) weight.before((*todo)[i]);
          for (std::size_t i = at; i < end; ++i) {
            std::optional<replica::PageReplica> view;
            auto loaded =
                exchange::load_page_frames(pages, db, local, context, (*todo)[i], view, room);
            if (!loaded) return std::unexpected(std::move(loaded.error()));
            const replica::PageReplica& replica = **loaded;
            if (replica.outbound.empty()) continue;
            relay_client::PageRequest& request = requests.emplace_back();
            request.page = replica.page;
            request.report = replica::replica_have(replica);
            request.upload = replica.outbound;
            if (view) views.emplace(view->page, std::move(*view));
          }
          auto slices = exchange::chunking::split_into_slices(db, local, std::move(requests));
          if (!slices) return std::unexpected(std::move(slices.error()));
          // The answers of the chunk's slices commit together, once the
          // last is applied: a chunk's answers take one flush of the store
          // instead of one each. Each answer is still applied before the
          // next slice goes out. A failed commit leaves the store as before
          // the chunk's first answer: the replicas that took an answer in
          // memory leave the map, and the next round restores them and
          // pushes again what the store has not seen confirmed, as it does
          // after a crash before the commit. The open batch holds the
          // store's write lock across the later slices' relay calls; that
          // stalls no one: another thread's call on the vault commits the
          // batch first, and a reader of the store (a rollback journal) is
          // not blocked by a reserved lock.
          std::optional<db::SyncDb::WriteBatch> batch;
          std::vector<db::PageId> answered;
          auto commit_answers = [&]() -> Result<void> {
            if (!batch) return {};
            auto committed = batch->commit();
            batch.reset();
            if (!committed) {
              for (const db::PageId& page : answered) {
                pages.erase(page);
                views.erase(page);
              }
            }
            answered.clear();
            return committed;
          };
          // A step of a slice that fails before its answer is applied ends
          // the chunk with what the earlier answers wrote committed; a
          // failed commit is met first, as it was when it came first.
          auto stop_before_applying = [&](CommandError error) -> Result<void> {
            if (auto committed = commit_answers(); !committed) return committed;
            return std::unexpected(std::move(error));
          };
          // Registry news a withheld push brings commits on its own, as it
          // did when every answer committed before the next slice: the
          // answers before it commit first.
          const RegistryIntake chunk_intake{
              [&](std::span<const sync_protocol::Envelope> frames)
                  -> Result<registry::IntakeReport> {
                if (auto committed = commit_answers(); !committed)
                  return std::unexpected(std::move(committed.error()));
                return intake.accept(frames);
              },
              intake.absorb};
          while (auto slice = slices->next()) {
            std::map<db::PageId, db::VersionVector> reports;
            for (const relay_client::PageRequest& request : *slice) {
              if (request.report) reports[request.page] = *request.report;
            }
            auto sent = send_push(round, ctx.vault, local, std::move(*slice), *armed, chunk_intake);
            if (!sent) return stop_before_applying(std::move(sent.error()));
            *armed = sent->armed;
            const relay_client::BatchResponse& answer = sent->answer;
            const std::set<db::PageId> truncated(answer.truncated.begin(), answer.truncated.end());
            // Stored before the confirmations below commit: the snapshots
            // stay owed past a round that stops before it serves them.
            std::vector<db::PageId> unserved;
            for (const relay_client::PageResult& result : answer.pages)
              if (!result.has_snapshot && result.page != db::kRegistryPage)
                unserved.push_back(result.page);
            if (auto r = db.owe_snapshots(local, unserved); !r)
              return stop_before_applying(std::move(r.error()));
            auto stragglers = reask_stragglers(ctx, round, answer, truncated);
            if (!stragglers) return stop_before_applying(std::move(stragglers.error()));
            if (!batch) batch.emplace(db.batch_writes(local));
            for (const relay_client::PageResult& result : answer.pages) {
              weight.before(result.page);
              answered.push_back(result.page);
            }
            Result<void> applied;
            for (const relay_client::PageResult& result : answer.pages) {
              applied = apply_push_result(ctx, round, pages, views, result, reports, truncated,
                                          *stragglers, owed);
              if (!applied) break;
            }
            // A page pushed from its stored rows keeps no replica: what the
            // answer moved of its confirmation commits with the answer. Its
            // view stays until the chunk ends, since a page of many frames
            // goes out over several slices and each answer applies to it.
            for (const relay_client::PageResult& result : answer.pages) {
              auto view = views.find(result.page);
              if (view == views.end()) continue;
              if (applied) applied = exchange::flush_page_confirmations(view->second, db, local);
            }
            if (!applied) {
              (void)commit_answers();
              return applied;
            }
          }
          if (auto committed = commit_answers(); !committed) return committed;
          weight.after();
          const std::size_t held = pages.size();
          if (auto r = exchange::evict_resident_pages(pair, db, local, pages, {}, map_bytes); !r)
            return r;
          room = room && pages.size() >= held;
        }
        return {};
      });
}

// Stage 3: the owed snapshots served under the relay client alone.
Result<void> serve_snapshots(RoundContext& ctx, RoundState& st) {
  auto guard = run::session::lock_relay_client(ctx.inputs.relay);
  if (!guard) return std::unexpected(std::move(guard.error()));
  sync_protocol::Key capability = sync_protocol::derive::write_capability(ctx.generation_key);
  Result<void> out;
  {
    relay_client::RoundRelay round(**guard, ctx.budget, capability, ctx.root_id);
    auto armed = ctx.inputs.sync_db.cursor(ctx.inputs.local_id);
    if (!armed) {
      out = std::unexpected(std::move(armed.error()));
    } else {
      const std::vector<db::PageId> owed(st.unsettled_set.begin(), st.unsettled_set.end());
      out = exchange::snapshots::serve_owed_snapshots(
          round, ctx.inputs.sync_db, ctx.inputs.local_id, ctx.inputs.state, ctx.vault,
          ctx.generation_key, *armed, owed, round_intake(ctx, st));
    }
  }
  capability.wipe();
  return out;
}

// Stages 4 and 5: compaction, then the registry frames this device owes.
Result<void> compact_and_push_registry(RoundContext& ctx, RoundState& st) {
  return with_held(
      ctx, st,
      [&](relay_client::RoundRelay& round, state::PageMap& pages,
          const exchange::ResidencyPair&) -> Result<void> {
        db::SyncDb& db = ctx.inputs.sync_db;
        const std::string& local = ctx.inputs.local_id;
        auto armed = db.cursor(local);
        if (!armed) return std::unexpected(std::move(armed.error()));
        if (auto r = exchange::compaction::run_compaction(round, db, local, pages, ctx.vault,
                                                          ctx.device_actor, ctx.generation_key,
                                                          *armed, round_intake(ctx, st));
            !r) {
          return r;
        }
        std::vector<std::uint64_t> journaled = std::move(st.journaled);
        st.journaled.clear();
        registry::RegistryLane lane{round, db, local, ctx.vault, ctx.generation_key, *armed};
        return db.collect_registry_frames(registry::registry_push(lane, st.news), ctx.device_actor,
                                          ctx.generation_key, local, std::move(journaled),
                                          *st.replica);
      });
}

// Stages 1 to 5; `gone` set when a boundary found the vault gone.
Result<void> run_stages(RoundContext& ctx, RoundState& st, bool& gone) {
  std::vector<db::PageId> owed;
  if (auto r = push_pages(ctx, st, owed); !r) return r;
  st.unsettled_set.insert(owed.begin(), owed.end());

  auto at_boundary = [&]() -> Result<bool> {
    auto stop = leg::boundary(ctx, own_held(st));
    if (!stop) return std::unexpected(std::move(stop.error()));
    gone = *stop;
    return gone;
  };
  auto stop = at_boundary();
  if (!stop) return std::unexpected(std::move(stop.error()));
  if (*stop) return {};
  if (auto r = serve_snapshots(ctx, st); !r) return r;
  auto& [synced, total] = st.progress;
  for (std::size_t i = 0; i < st.unsettled_set.size(); ++i) {
    synced = clamp32(std::min<std::uint64_t>(total, std::uint64_t{synced} + 1));
    ctx.inputs.state.report_progress(ctx.inputs.local_id, synced, total,
                                     ctx.inputs.callbacks.progress);
  }
  stop = at_boundary();
  if (!stop) return std::unexpected(std::move(stop.error()));
  if (*stop) return {};
  if (auto r = compact_and_push_registry(ctx, st); !r) return r;
  stop = at_boundary();
  if (!stop) return std::unexpected(std::move(stop.error()));
  return {};
}

}  // namespace

Result<std::vector<db::PageId>> pages_to_push(db::SyncDb& db, std::string_view vault_id,
                                              db::ActorId actor) {
  const std::string sql = fmt::format(
      "SELECT DISTINCT f.page FROM sync_frames f LEFT JOIN sync_confirmed c ON c.page = f.page "
      "AND c.actor = f.actor WHERE f.actor = ?1 AND f.page != ?2 AND {} ORDER BY f.page",
      db::kUnconfirmedOwnFrame);
  return db.with_conn(vault_id, [&](sqlstore::Connection& conn) {
    return db::rows::collect<db::PageId>(
        conn, sql, {static_cast<std::int64_t>(actor), db::kRegistryPage},
        [](sqlstore::Statement& st) -> Result<db::PageId> {
          auto bytes = db::rows::read_required_blob(st, 0);
          if (!bytes) return std::unexpected(std::move(bytes.error()));
          return db::rows::exact_bytes<16>(*bytes, "sync_frames.page is not 16 bytes");
        });
  });
}

Result<LegEnd> push_leg(RoundContext& ctx, RoundState& st) {
  if (!st.replica) {
    auto restored = drive::registry::restore_registry_replica(
        ctx.inputs.sync_db, ctx.inputs.local_id, ctx.vault, ctx.inputs.folder, ctx.device_actor,
        ctx.generation_key);
    if (!restored) return std::unexpected(std::move(restored.error()));
    st.replica.emplace(std::move(*restored));
  }
  bool gone = false;
  Result<void> stages = run_stages(ctx, st, gone);

  // Stage 6, always: the late-effects pass over the round's news.
  Result<void> late;
  auto held = with_held(
      ctx, st,
      [&](relay_client::RoundRelay& round, state::PageMap& pages,
          const exchange::ResidencyPair& pair) -> Result<void> {
        page::EffectsContext fx{ctx, round, *st.replica, st.page_failures, st.journaled, st.news};
        fx.pages = &pages;
        fx.pair = pair;
        late = page::run_late_effects(round, ctx.inputs.sync_db, ctx.inputs.local_id,
                                      ctx.generation_key, *st.replica, fx, st.news,
                                      st.page_failures, !ctx.inputs.second_flag);
        return {};
      });
  if (!held) return std::unexpected(std::move(held.error()));
  if (!stages) return std::unexpected(std::move(stages.error()));
  if (gone) {
    (void)ctx.inputs.state.clear_progress(ctx.inputs.local_id);
    return LegEnd::Stop;
  }
  if (!late) return std::unexpected(std::move(late.error()));
  return LegEnd::Continue;
}

}  // namespace nolvi::features::sync::drive::run::push
