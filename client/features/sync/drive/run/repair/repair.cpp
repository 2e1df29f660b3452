// The repair and onboarding leg: each page of the two sets asked about
// once, drained, checked against the relay's summary and entered into or
// cleared from the durable failures set.

#include <algorithm>
#include <functional>
#include <optional>
#include <set>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/exchange/drain/drain.hpp"
#include "client/features/sync/drive/page_write/page_write.hpp"
#include "client/features/sync/drive/run/repair/repair.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "client/features/sync/relay_client/blob_fetch.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::drive::run::repair {
namespace {

using leg::LegEnd;
using leg::RoundContext;
using leg::RoundState;
using Failures = std::vector<std::pair<db::PageId, CommandError>>;

enum class Lane : std::uint8_t { Repair, Onboard };

std::uint32_t clamp32(std::uint64_t n) { return n > UINT32_MAX ? UINT32_MAX : std::uint32_t(n); }

exchange::PageContext page_context(const RoundContext& ctx) {
  return exchange::PageContext{ctx.vault, ctx.device_actor, ctx.generation_key};
}

// The first exchange's requests: a repair page asks from what its replica
// holds (a page that won't load is left to the drain, which records why);
// an onboarding page asks from nothing, with its snapshot.
Result<std::vector<relay_client::PageRequest>> first_requests(RoundContext& ctx,
                                                              state::PageMap& pages,
                                                              const exchange::ResidencyPair& pair,
                                                              const std::vector<db::PageId>& list,
                                                              Lane lane) {
  std::vector<relay_client::PageRequest> out;
  exchange::WalkResidency residency(pair, pages);
  for (const db::PageId& page : list) {
    relay_client::PageRequest request;
    request.page = page;
    if (lane == Lane::Onboard) {
      request.have = relay_client::VersionVector{};
      request.want_snapshot = true;
      out.push_back(std::move(request));
      continue;
    }
    // A request needs only what the page holds: once the map is full, a
    // page not resident is not rebuilt for it, which would evict the pages
    // whose answers come first. Its answer restores it in full.
    std::optional<replica::PageReplica> view;
    residency.before(page);
    auto loaded = exchange::load_page_frames(pages, ctx.inputs.sync_db, ctx.inputs.local_id,
                                             page_context(ctx), page, view, residency.has_room());
    residency.after(page);
    if (loaded) {
      request.have = replica::replica_have(**loaded);
      out.push_back(std::move(request));
    } else if (leg::is_round_scoped(loaded.error())) {
      return std::unexpected(std::move(loaded.error()));
    }
    if (auto ok = residency.evict(ctx.inputs.sync_db, ctx.inputs.local_id, {}); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
  }
  return out;
}

// One answer's store writes, held in the vault's write batch. A failed
// commit loses them all: the vault's resident replicas leave the map,
// since they may hold what the store does not.
class AnswerCommit {
 public:
  AnswerCommit(db::SyncDb& db, std::string_view vault_id, state::PageMap& pages)
      : writes_(db.batch_writes(vault_id)), pages_(pages) {}
  AnswerCommit(const AnswerCommit&) = delete;
  AnswerCommit& operator=(const AnswerCommit&) = delete;
  ~AnswerCommit() { (void)commit(); }

  Result<void> commit() {
    if (!writes_) return {};
    Result<void> committed = writes_->commit();
    writes_.reset();
    if (!committed) pages_.clear();
    return committed;
  }

 private:
  std::optional<db::SyncDb::WriteBatch> writes_;
  state::PageMap& pages_;
};

// The pages of a turn seated without their engines, whose replicas stand
// for the seeds of their stored baselines (`replica::PageReplica::seed_owed`)
// while nothing reads their merge state: their frame-less answers, the
// walk's evictions and the keeping of their projections read none. Each is
// given up as an eviction gives a replica up (its confirmations written
// first) before an answer with frames or a compaction is applied to it,
// and once the turn's first exchanges are through, so that the drain, the
// descent and the legs after the turn find the page restored from the
// store as any evicted page is. Whatever is left on a way out is given up
// then.
class OwedSeats {
 public:
  OwedSeats(db::SyncDb& db, std::string_view vault_id, state::PageMap& pages)
      : db_(db), vault_id_(vault_id), pages_(pages) {}
  OwedSeats(const OwedSeats&) = delete;
  OwedSeats& operator=(const OwedSeats&) = delete;
  ~OwedSeats() {
    for (const db::PageId& page : std::exchange(owed_, {})) (void)give_up(page, {});
  }

  std::set<db::PageId>& pages() { return owed_; }

  // Gives the page's replica up when it is one seated without its engine;
  // `leaving` sees it first, as the walk's eviction callback does.
  Result<void> give_up(const db::PageId& page,
                       const std::function<void(exchange::PageReplica&)>& leaving) {
    owed_.erase(page);
    auto it = pages_.find(page);
    if (it == pages_.end() || !it->second.seed_owed) return {};
    auto flushed = exchange::flush_page_confirmations(it->second, db_, vault_id_);
    if (leaving) leaving(it->second);
    // Seated from a replica that held only stored rows and given frame-less
    // answers since, it keeps no applied actor for the map to take over.
    pages_.erase(it);
    return flushed;
  }

  Result<void> give_up_all(const std::function<void(exchange::PageReplica&)>& leaving) {
    Result<void> out;
    for (const db::PageId& page : std::exchange(owed_, {})) {
      if (auto ok = give_up(page, leaving); !ok && out) out = std::move(ok);
    }
    return out;
  }

 private:
  db::SyncDb& db_;
  std::string_view vault_id_;
  state::PageMap& pages_;
  std::set<db::PageId> owed_;
};

// The bytes of snapshots one blob read may announce: the blobs fetched
// together are held until they are seated.
constexpr std::uint64_t kBlobStageBytes = 16 * 1024 * 1024;

// The blob stage of one onboarding answer: each snapshot reference the
// answer gave, fetched (the references sharing blob reads, as many as
// announce up to kBlobStageBytes together) and seated. A reference the
// relay contradicts fails its page; any other failure of the fetch ends
// the leg, with the pages seated before it staying seated. A page is
// seated once per turn however often the answer lists it, and only a page
// this turn asked about.
Result<void> blob_stage(onboard::LaneContext& lane, relay_client::RoundRelay& round,
                        const exchange::drain::DrainEntries& entries, std::set<db::PageId>& seated,
                        const relay_client::BatchResponse& answer) {
  std::vector<std::pair<db::PageId, relay_client::BlobRef>> refs;
  for (const relay_client::PageResult& result : answer.pages) {
    auto ref = onboard::snapshot_blob_ref(result);
    if (!ref || !entries.contains(ref->page) || lane.done.contains(ref->page)) continue;
    if (!seated.insert(ref->page).second) continue;
    refs.emplace_back(ref->page, std::move(ref->ref));
  }
  for (std::size_t from = 0; from < refs.size();) {
    std::size_t to = from;
    std::uint64_t bytes = 0;
    while (to < refs.size() &&
           (to == from || (to - from < relay_client::kBlobReadBatch &&
                           bytes + refs[to].second.total_len <= kBlobStageBytes))) {
      bytes += refs[to].second.total_len;
      ++to;
    }
    auto fetched = relay_client::fetch_page_blobs(round.scope(), lane.round.vault,
                                                  std::span(refs).subspan(from, to - from));
    if (!fetched) return std::unexpected(std::move(fetched.error()));
    from = to;
    for (relay_client::PageBlob& got : *fetched) {
      if (!got.blob) {
        if (!onboard::is_reference_failure(got.blob.error())) {
          return std::unexpected(std::move(got.blob.error()));
        }
        lane.done.insert(got.page);
        lane.failures.emplace_back(got.page, std::move(got.blob.error()));
        continue;
      }
      if (auto ok = onboard::seat_fetched_snapshot(lane, got.page, std::move(*got.blob)); !ok) {
        return ok;
      }
    }
  }
  return {};
}

// Enters every failed page into the durable failures set (logged first)
// and clears the set of every page of the list that came through.
Result<void> record_outcomes(RoundContext& ctx, const std::vector<db::PageId>& list,
                             const Failures& failures, Lane lane) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  std::set<db::PageId> failed;
  for (const auto& [page, error] : failures) {
    const std::string shown = db::page_id_debug(page);
    if (lane == Lane::Repair) {
      log::warn(kLogTarget, kRepairFailed,
                {{"local_id", local}, {"page", shown}, {"error", error.message()}});
    } else {
      auto path = db.path_for_page(local, page);
      if (!path) return std::unexpected(std::move(path.error()));
      const std::string name = path->value_or(std::string(onboard::kNoRegisteredPath));
      log::warn(onboard::kLogTarget, onboard::kOnboardFailed,
                {{"local_id", local}, {"page", shown}, {"name", name}, {"error", error.message()}});
    }
    if (auto ok = db.mark_page_failed(local, page); !ok) return ok;
    failed.insert(page);
  }
  std::vector<db::PageId> through;
  for (const db::PageId& page : list) {
    if (!failed.contains(page)) through.push_back(page);
  }
  return db.clear_page_failures(local, through);
}

// What the leg keeps for the projection leg of the pages its first
// exchanges settled, as the walk evicts their replicas: their projections
// (`kept`), worked out at the eviction and kept once the rows they came
// from are committed. A page of an answer in which another page failed,
// or that failed later in its turn, is left out: its replica may not be
// what the store holds (a failed adoption drops the frames of the pages
// before it and leaves their replicas resident).
struct Keeping {
  page_write::KeptProjections& kept;
  // Worked out at evictions, waiting for the answer's commit.
  std::vector<page_write::KeptProjections::Held> leaving;

  void leaves(exchange::PageReplica& replica, db::SyncDb& db, std::string_view vault_id) {
    if (!kept.may_keep(replica.page) || !kept.has_room()) return;
    if (auto held = page_write::work_out_kept(replica, db, vault_id))
      leaving.push_back(std::move(*held));
  }
  void not_sure(std::span<const db::PageId> pages) {
    kept.refuse(pages);
    std::erase_if(leaving, [&](const page_write::KeptProjections::Held& held) {
      return !kept.may_keep(held.page);
    });
  }
};

// One turn over a list of pages, under the resident map and the relay
// client: the pages share each exchange, as many as a slice takes. A page
// the leg settled whose replica the first exchanges' walk evicts leaves
// its projection in `keeping`.
Result<void> work_pages(RoundContext& ctx, relay_client::RoundRelay& round, state::PageMap& pages,
                        const exchange::ResidencyPair& pair, const std::vector<db::PageId>& list,
                        Lane lane, Keeping& keeping) {
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  const exchange::PageContext context = page_context(ctx);
  const std::string_view label = lane == Lane::Repair ? kRepairCursor : onboard::kOnboardCursor;

  auto requests = first_requests(ctx, pages, pair, list, lane);
  if (!requests) return std::unexpected(std::move(requests.error()));
  exchange::drain::DrainEntries entries;
  for (const db::PageId& p : list) entries[p];
  std::set<db::PageId> done;
  exchange::drain::DrainState drained;
  std::set<db::PageId> seated;
  // The first exchanges' evictions rank from the leg's first tick, as the
  // boundary's do: the pages earlier turns settled (kept as they go) leave
  // before the turn's own, which wait to be applied (an onboarding answer
  // seats all its snapshots before it applies any page). Ranked from the
  // turn's start, each seat would evict the page seated before it, to be
  // rebuilt from the store when its result is applied.
  exchange::ResidencyPair from_leg = pair;
  from_leg.walk_from = ctx.leg_from;
  exchange::WalkResidency residency(from_leg, pages);
  OwedSeats owed(db, local, pages);
  onboard::LaneContext lane_context{ctx,  from_leg,    pages, residency, drained.failures,
                                    done, owed.pages()};
  const auto leaves = [&](exchange::PageReplica& replica) { keeping.leaves(replica, db, local); };
  residency.on_evict(leaves);

  auto slices = exchange::chunking::split_into_slices(db, local, std::move(*requests));
  if (!slices) return std::unexpected(std::move(slices.error()));
  // The answers' store writes (the seated snapshots, the frames and
  // frontiers, the compaction notes) commit together once the turn's
  // first exchanges are worked through: one commit for the turn's pages
  // rather than one for each slice of them. Nothing leaves the device on
  // the strength of them before that (the later slices' requests were
  // made before the first was sent), so a crash in between loses only
  // this turn's answers: its pages are asked about again by the next
  // round, from what the store holds.
  AnswerCommit writes(db, local, pages);
  while (auto slice = slices->next()) {
    const relay_client::BatchRequest request{ctx.vault, relay_client::batch_mode::Targeted{},
                                             std::move(*slice), std::nullopt, std::nullopt};
    auto answer = relay_client::post_sync_batch(round.scope(), request);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (auto ok = relay_client::check_batch_answer(*answer); !ok) return ok;
    const std::set<db::PageId> truncated(answer->truncated.begin(), answer->truncated.end());
    if (lane == Lane::Onboard) {
      if (auto ok = blob_stage(lane_context, round, entries, seated, *answer); !ok) return ok;
    }
    exchange::drain::HeldAnswer held(db, local, pages);
    std::vector<db::PageId> settled_here;
    bool failed_here = false;
    for (relay_client::PageResult& result : answer->pages) {
      const db::PageId q = result.page;
      if (truncated.contains(q) || done.contains(q)) continue;
      // A page answered again reads what the store holds of it, and so does
      // an adoption, which rebuilds its page from the stored frames. Stored
      // through the hold, a failure takes the answer's pages so far out of
      // the map, since their replicas would be ahead of the store.
      if (held.holds(q) || result.compaction_ref) {
        if (auto ok = held.commit(); !ok) return ok;
      }
      if (auto ok = db.note_compaction_republish(local, q, result.prune_floor, result.server_vv);
          !ok) {
        return ok;
      }
      auto entry = entries.find(q);
      if (entry == entries.end()) {
        return std::unexpected(CommandError::sync(fmt::format(
            "relay answered page {}, which this lane never asked about", db::page_id_debug(q))));
      }
      residency.before(q);
      // A page seated without its engine takes a frame-less answer as it
      // is; frames or a compaction are applied to it restored from the store.
      Result<void> given_up;
      if (!result.download.empty() || result.compaction_ref) given_up = owed.give_up(q, {});
      auto loaded = given_up ? exchange::load_resident_page(pages, db, local, context, q)
                             : Result<exchange::PageReplica*>(std::unexpected(given_up.error()));
      if (!loaded) {
        residency.after(q);
        if (leg::is_round_scoped(loaded.error())) return std::unexpected(std::move(loaded.error()));
        done.insert(q);
        drained.failures.emplace_back(q, std::move(loaded.error()));
        failed_here = true;
        continue;
      }
      auto applied = exchange::drain::apply_page_result(
          round, db, local, pages, context, q, **loaded, entry->second, result, label, &held);
      residency.after(q);
      const db::PageId in_use[] = {q};
      if (auto ok = residency.evict(db, local, in_use); !ok) return ok;
      if (!applied) {
        if (leg::is_round_scoped(applied.error()))
          return std::unexpected(std::move(applied.error()));
        done.insert(q);
        drained.failures.emplace_back(q, std::move(applied.error()));
        failed_here = true;
      } else if (*applied) {
        done.insert(q);
        exchange::drain::note_settled(drained, pages, q, std::move(result.summary));
        keeping.kept.allow(q);
        settled_here.push_back(q);
      }
    }
    if (failed_here) keeping.not_sure(settled_here);
    if (auto ok = held.commit(); !ok) return ok;
  }
  if (auto ok = owed.give_up_all(leaves); !ok) return ok;
  if (auto ok = writes.commit(); !ok) return ok;
  keeping.kept.keep(db, local, std::exchange(keeping.leaving, {}));
  // Past the first exchanges the drain's own walk evicts, and keeps none.
  residency.on_evict({});

  std::vector<db::PageId> pending;
  for (const db::PageId& p : list) {
    if (!done.contains(p)) pending.push_back(p);
  }
  auto after = exchange::drain::drain_pages(round, db, local, pages, pair, context, ctx.vault,
                                            std::move(pending), std::move(entries),
                                            std::move(drained), label);
  if (!after) return std::unexpected(std::move(after.error()));
  auto diverged = exchange::drain::descend_divergent_pages(
      round, db, local, ctx.vault, context, pair, pages, after->settled, after->in_step);
  if (!diverged) return std::unexpected(std::move(diverged.error()));
  Failures failures = std::move(after->failures);
  for (auto& failure : *diverged) failures.push_back(std::move(failure));
  std::vector<db::PageId> failed;
  for (const auto& [page, error] : failures) failed.push_back(page);
  keeping.not_sure(failed);
  return record_outcomes(ctx, list, failures, lane);
}

// Takes the resident map and then the relay client for the turn, with a
// write capability derived for it alone; all three are given up (the
// capability wiped) in the reverse order on every way out.
Result<void> page_turn(RoundContext& ctx, std::uint64_t own_held,
                       const std::vector<db::PageId>& list, Lane lane, Keeping& keeping) {
  state::SyncState& sync_state = ctx.inputs.state;
  auto map = sync_state.residency.lock();
  if (map.poisoned()) return std::unexpected(state::lock_poisoned_error());
  state::PageMap& pages = exchange::vault_page_map(*map, ctx.inputs.local_id);
  const exchange::ResidencyPair pair =
      exchange::residency_elsewhere(sync_state, ctx.inputs.local_id, *map, own_held);
  auto guard = run::session::lock_relay_client(ctx.inputs.relay);
  if (!guard) return std::unexpected(std::move(guard.error()));
  sync_protocol::Key capability = sync_protocol::derive::write_capability(ctx.generation_key);
  Result<void> turn;
  {
    relay_client::RoundRelay round(**guard, ctx.budget, capability, ctx.root_id);
    turn = work_pages(ctx, round, pages, pair, list, lane, keeping);
  }
  capability.wipe();
  return turn;
}

}  // namespace

Result<LegEnd> run_repair_leg(RoundContext& ctx, RoundState& st) {
  state::SyncState& sync_state = ctx.inputs.state;
  const std::string& local = ctx.inputs.local_id;
  const state::ProgressSink& sink = ctx.inputs.callbacks.progress;

  auto paths = ctx.inputs.sync_db.registry_paths(local);
  if (!paths) return std::unexpected(std::move(paths.error()));
  const std::uint32_t total = clamp32(paths->size());
  std::set<db::PageId> counted = st.ingest_set;
  counted.insert(st.onboard_set.begin(), st.onboard_set.end());
  counted.insert(st.unsettled_set.begin(), st.unsettled_set.end());
  std::uint32_t synced = total > counted.size() ? clamp32(total - counted.size()) : 0;
  st.progress = {synced, total};
  sync_state.report_progress(local, synced, total, sink);

  // The sets are walked as they stood when the leg began.
  const std::pair<Lane, std::set<db::PageId>> lanes[] = {{Lane::Repair, st.ingest_set},
                                                         {Lane::Onboard, st.onboard_set}};
  // The first turn takes one page, so a round whose budget or vault runs
  // out learns it after one page's work; each turn after takes twice as
  // many, up to the largest turn.
  std::size_t turn_pages = 1;
  // The projections kept of evicted pages count in the residency budget
  // beside the replicas, up to three quarters of it: the rest is left to
  // the replicas the turns and the projection leg have in use.
  std::uint64_t budget = 0;
  {
    auto guard = sync_state.residency_budget.lock();
    budget = *guard;
  }
  st.kept_projections = page_write::KeptProjections(budget - budget / 4);
  Keeping keeping{st.kept_projections, {}};
  // At the boundary after a turn, the rows of its answers committed, what
  // the budget evicts of the pages it settled is kept at once.
  const exchange::KeepOnEviction keep_at_boundary = [&](std::string_view vault,
                                                        exchange::PageReplica& replica) {
    return vault == local ? st.kept_projections.keep_evicted(replica, ctx.inputs.sync_db, local)
                          : std::size_t{0};
  };
  // The registry replica the leg counts as held: no turn changes it, so
  // its estimate (a walk over every register) is made once.
  const std::uint64_t own_held = st.replica ? leg::frames_payload_estimate(*st.replica) : 0;
  for (const auto& [lane, set] : lanes) {
    for (auto from = set.begin(); from != set.end();) {
      // A turn's pages: the next ones in page order, the registry's own
      // page left out (it is never caught up here; it still counts).
      std::vector<db::PageId> list;
      std::size_t counted_pages = 0;
      for (; from != set.end() && counted_pages < turn_pages; ++from, ++counted_pages) {
        if (*from != db::PageId{}) list.push_back(*from);
      }
      if (!list.empty()) {
        if (auto turn = page_turn(ctx, own_held + st.kept_projections.bytes(), list, lane, keeping);
            !turn) {
          return std::unexpected(std::move(turn.error()));
        }
      }
      for (std::size_t n = 0; n < counted_pages; ++n) {
        synced = clamp32(std::min<std::uint64_t>(total, std::uint64_t{synced} + 1));
        st.progress = {synced, total};
        sync_state.report_progress(local, synced, total, sink);
      }
      turn_pages = std::min(turn_pages * 2, kTurnPages);
      // A map found poisoned here is met and logged by the boundary's own pass.
      (void)exchange::evict_to_residency_budget(sync_state, ctx.inputs.sync_db,
                                                own_held + st.kept_projections.bytes(),
                                                ctx.leg_from, keep_at_boundary);
      auto gone = leg::boundary(ctx, own_held + st.kept_projections.bytes());
      if (!gone) return std::unexpected(std::move(gone.error()));
      if (*gone) return LegEnd::Stop;
    }
  }

  if (st.cursor_committed) {
    if (auto marked = sync_state.note_stream_mark(local); !marked) {
      return std::unexpected(std::move(marked.error()));
    }
  }
  return LegEnd::Continue;
}

}  // namespace nolvi::features::sync::drive::run::repair
