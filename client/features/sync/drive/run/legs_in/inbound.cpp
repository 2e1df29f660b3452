// The inbound leg: the relay's news about the vault since the change
// cursor (or its whole registry window), the sweep when one is due, and
// the leg's tail.

#include <algorithm>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/exchange/limits.hpp"

namespace nolvi::features::sync::drive::run::legs_in {
namespace {

using leg::LegEnd;
using leg::RoundContext;
using leg::RoundState;

const db::PageId kRegistryPage{};

using PageIdSet = std::unordered_set<db::PageId, db::PageIdHash>;

bool listed(const std::vector<relay_client::Id16>& ids, const db::PageId& page) {
  return std::ranges::find(ids, page) != ids.end();
}

// What one poll hands the rest of the leg.
struct PollEnd {
  registry::IntakeReport report;
  bool over_advanced = false;
};

// The sets and the commit a poll's "ok" answer gathers.
struct Gathered {
  std::set<db::PageId> ingest;
  std::set<db::PageId> onboard;
  std::set<db::PageId> unsettled;
  std::set<db::PageId> downloaded;
  db::IngestBatch batch;
};

// The leg's hold of the resident map, the relay client and the write
// capability, and the poll's own inputs.
struct Leg {
  RoundContext& ctx;
  RoundState& st;
  db::RegistryReplica& replica;
  relay_client::RoundRelay& relay;
  state::PageMap& pages;
  const exchange::ResidencyPair& pair;
};

// The history plane's cursor, when this device shares the vault's
// history; a failed read only leaves the plane out of this poll.
std::optional<std::uint64_t> read_history_cursor(RoundContext& ctx) {
  if (!ctx.root_key || !ctx.root_id || !ctx.inputs.history) return std::nullopt;
  auto cursor =
      history_lane::history_cursor(*ctx.inputs.history, ctx.inputs.local_id, *ctx.root_id);
  if (!cursor) {
    log::warn(kLegsOutTarget, kHistoryCursorUnread,
              {{"local_id", ctx.inputs.local_id}, {"error", cursor.error().message()}});
    return std::nullopt;
  }
  return *cursor;
}

// The pending reports, in page-id order.
Result<std::vector<std::pair<db::PageId, relay_client::VersionVector>>> pending_reports(
    RoundContext& ctx) {
  db::SyncDb& db = ctx.inputs.sync_db;
  auto rows = db.shared_report_rows(ctx.inputs.local_id, ctx.device_actor);
  if (!rows) return std::unexpected(std::move(rows.error()));
  auto acked = db.shared_acked_reports(ctx.inputs.local_id, ctx.device_actor);
  if (!acked) return std::unexpected(std::move(acked.error()));
  std::vector<std::pair<db::PageId, relay_client::VersionVector>> out;
  for (const auto& [page, report] : **rows) {
    if (auto it = (*acked)->find(page); it != (*acked)->end() && it->second == report) continue;
    out.emplace_back(page, report);
  }
  return out;
}

// The first slice of the items, the probe cursor moved past its
// last probe before anything is sent.
Result<std::vector<relay_client::PageRequest>> first_slice(
    RoundContext& ctx, std::vector<relay_client::PageRequest> items) {
  if (items.empty()) return items;
  auto slices =
      exchange::chunking::split_into_slices(ctx.inputs.sync_db, ctx.inputs.local_id, items);
  if (!slices) return std::unexpected(std::move(slices.error()));
  std::vector<relay_client::PageRequest> slice =
      slices->next().value_or(std::vector<relay_client::PageRequest>{});
  for (auto it = slice.rbegin(); it != slice.rend(); ++it) {
    if (it->report) continue;
    if (auto r = ctx.inputs.sync_db.set_probe_after(ctx.inputs.local_id, it->page); !r)
      return std::unexpected(std::move(r.error()));
    break;
  }
  return slice;
}

// Whether a result that served nothing leaves nothing to check: the relay
// holds nothing, or no more than the device reported holding.
bool nothing_to_catch_up(const relay_client::PageResult& result,
                         const std::map<db::PageId, relay_client::VersionVector>& reported) {
  if (result.server_vv.empty()) return true;
  auto it = reported.find(result.page);
  return it != reported.end() && it->second.covers(result.server_vv);
}

// What one page result other than the registry's tells this device.
Result<void> take_result(Leg& leg, const relay_client::PageResult& result, bool truncated,
                         const std::map<db::PageId, relay_client::VersionVector>& reported,
                         Gathered& out) {
  RoundContext& ctx = leg.ctx;
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  const db::PageId& page = result.page;
  if (auto it = reported.find(page); result.report_acked && it != reported.end())
    out.batch.acked.push_back({page, it->second});
  if (truncated) return {};
  if (auto it = leg.pages.find(page); it != leg.pages.end()) {
    // The advisory is stored with the next confirmation, the one below
    // among them.
    replica::note_relay_advisory(it->second, result.advisory);
    if (auto r = batch::confirm_relay_holdings(it->second, db, local, result.server_vv); !r)
      return r;
    if (auto r = db.note_compaction_republish(local, page, result.prune_floor, result.server_vv);
        !r)
      return r;
  }
  if (!result.has_snapshot) out.unsettled.insert(page);
  if (result.download.empty() && nothing_to_catch_up(result, reported)) return {};
  auto based = has_baseline(db, local, page);
  if (!based) return std::unexpected(std::move(based.error()));
  if (result.download.empty()) {
    // Nothing served, and the relay holds more than this device reported:
    // the frames above what the device holds may all be pruned into the
    // relay's compaction, and no later poll serves them. The repair lane
    // asks with what the replica holds, which brings the compaction.
    if (!*based) return {};
    auto resident = exchange::load_resident_page(
        leg.pages, db, local,
        exchange::PageContext{ctx.vault, ctx.device_actor, ctx.generation_key}, page);
    if (!resident) return std::unexpected(std::move(resident.error()));
    if (!downloads_cover_served(**resident, result.server_vv, {})) out.ingest.insert(page);
    return {};
  }
  out.downloaded.insert(page);
  if (!*based) {
    out.onboard.insert(page);
    return {};
  }
  auto resident = exchange::load_resident_page(
      leg.pages, db, local, exchange::PageContext{ctx.vault, ctx.device_actor, ctx.generation_key},
      page);
  if (!resident) return std::unexpected(std::move(resident.error()));
  replica::PageReplica& replica = **resident;
  replica::note_relay_advisory(replica, result.advisory);
  if (!downloads_cover_served(replica, result.server_vv, result.download)) {
    out.ingest.insert(page);
    return {};
  }
  auto applied = apply_downloaded_frames(replica, ctx.generation_key, result.download);
  if (!applied) {
    // The replica took frames the store will not hold: it is restored
    // from the store when next needed.
    leg.pages.erase(page);
    return std::unexpected(std::move(applied.error()));
  }
  out.batch.received.push_back(std::move(*applied));
  return {};
}

// Where a page the relay changed, and this poll did not settle,
// goes next.
Result<void> place(RoundContext& ctx, const db::PageId& page, Gathered& out) {
  auto based = has_baseline(ctx.inputs.sync_db, ctx.inputs.local_id, page);
  if (!based) return std::unexpected(std::move(based.error()));
  (*based ? out.ingest : out.onboard).insert(page);
  return {};
}

bool settled(const Gathered& out, const db::PageId& page) {
  return out.downloaded.contains(page) || out.ingest.contains(page) || out.onboard.contains(page);
}

// The page results and changes of an "ok" answer gathered into `out`,
// and the poll's commit.
Result<void> gather_pages(Leg& leg, const relay_client::BatchResponse& answer,
                          std::uint64_t through,
                          const std::map<db::PageId, relay_client::VersionVector>& reported,
                          Gathered& out) {
  RoundContext& ctx = leg.ctx;
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  out.batch.through = static_cast<std::int64_t>(through);
  const std::set<db::PageId> truncated(answer.truncated.begin(), answer.truncated.end());
  auto fail = [&](CommandError error) -> Result<void> {
    for (const auto& received : out.batch.received) leg.pages.erase(received.page);
    return std::unexpected(std::move(error));
  };
  for (const relay_client::PageResult& result : answer.pages) {
    if (result.page == kRegistryPage) continue;
    if (auto r = take_result(leg, result, truncated.contains(result.page), reported, out); !r)
      return fail(std::move(r.error()));
  }
  for (const relay_client::Id16& page : answer.snapshot_gaps.pages) {
    if (page != kRegistryPage) out.unsettled.insert(page);
  }
  for (const relay_client::ChangedPage& changed : answer.changed) {
    const db::PageId& page = changed.page;
    if (page == kRegistryPage || settled(out, page) || truncated.contains(page)) continue;
    // A page new to sync reaches the relay as its snapshot alone, with no
    // frames to count: it is news to a device without its baseline.
    if (changed.server_vv.empty()) {
      auto based = has_baseline(db, local, page);
      if (!based) return fail(std::move(based.error()));
      if (!*based) out.onboard.insert(page);
      continue;
    }
    relay_client::VersionVector device;
    if (auto it = reported.find(page); it != reported.end()) {
      device = it->second;
    } else {
      auto acked = db.last_acked(local, page);
      if (!acked) return fail(std::move(acked.error()));
      if (*acked) device = std::move(**acked);
    }
    if (!served_goes_beyond(changed.server_vv, device)) continue;
    if (auto r = place(ctx, page, out); !r) return fail(std::move(r.error()));
  }
  for (const db::PageId& page : truncated) {
    if (page == kRegistryPage || settled(out, page)) continue;
    if (auto r = place(ctx, page, out); !r) return fail(std::move(r.error()));
  }

  if (auto r = db.commit_ingest(local, out.batch); !r) return fail(std::move(r.error()));
  return {};
}

// Reads an "ok" answer and commits it; the report's `unreadable` flag set means
// nothing was committed.
Result<void> take_answer(Leg& leg, relay_client::BatchResponse& answer, std::uint64_t cursor,
                         const std::map<db::PageId, relay_client::VersionVector>& reported,
                         registry::IntakeReport& report) {
  RoundContext& ctx = leg.ctx;
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  const std::uint64_t through = answer.through.value_or(cursor);
  leg.st.poll_cut =
      answer.changed.size() >= sync_protocol::exchange::kChangedLimit || !answer.truncated.empty();

  // Without registry news there is nothing to accept, and no frontier of
  // the registry stream to store (it would be reported as pending).
  auto served = registry::served_registry_frames(answer.pages);
  if (served) {
    auto accepted = registry::accept_served_registry_frames(leg.replica, db, local,
                                                            ctx.generation_key, served->frames);
    if (!accepted) return std::unexpected(std::move(accepted.error()));
    report = std::move(*accepted);
    if (report.unreadable) return {};
  }
  if ((served && served->next) || listed(answer.truncated, kRegistryPage)) {
    auto drained = fetch_registry_window(leg.relay.scope(), db, ctx.vault, ctx.generation_key,
                                         local, leg.replica, [&] { return check_round_time(ctx); });
    if (!drained) {
      log::warn(kPollTarget, kWindowDrainFailed,
                {{"local_id", local}, {"error", drained.error().message()}});
    } else {
      report.absorb(std::move(*drained));
      if (report.unreadable) return {};
    }
  }

  // The answer's rows commit together: the confirmations and advisories
  // its results move, each a write of its own, and the poll's commit of
  // frames, frontiers, reports and the cursor flush the store once, not
  // once a page. A crash before the commit loses them all, cursor among
  // them, so the next poll asks again from where the store stands. A
  // failed commit leaves the store without confirmations that replicas in
  // memory took: those leave the map and are restored from the store.
  Gathered out;
  {
    auto writes = db.batch_writes(local);
    Result<void> taken = gather_pages(leg, answer, through, reported, out);
    if (auto committed = writes.commit(); !committed) {
      for (const relay_client::PageResult& result : answer.pages) leg.pages.erase(result.page);
      if (taken) return committed;
    }
    if (!taken) return taken;
  }
  leg.st.cursor_committed = true;

  leg.st.asset_answer = std::move(answer.assets);
  leg.st.history_answer = std::move(answer.history);
  leg.st.ingest_set.insert(out.ingest.begin(), out.ingest.end());
  leg.st.onboard_set.insert(out.onboard.begin(), out.onboard.end());
  leg.st.unsettled_set.insert(out.unsettled.begin(), out.unsettled.end());
  return {};
}

// One poll: the request built, sent, and its answer read and committed.
Result<PollEnd> poll(Leg& leg) {
  RoundContext& ctx = leg.ctx;
  db::SyncDb& db = ctx.inputs.sync_db;
  const std::string& local = ctx.inputs.local_id;
  PollEnd end;

  const std::optional<std::uint64_t> history_after = read_history_cursor(ctx);
  auto cursor = db.cursor(local);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  auto pending = pending_reports(ctx);
  if (!pending) return std::unexpected(std::move(pending.error()));
  std::vector<relay_client::PageRequest> items = poll_items_from_reports(*pending);

  auto orphans = db.orphan_baseline_pages(local);
  if (!orphans) return std::unexpected(std::move(orphans.error()));
  auto after = db.probe_after(local);
  if (!after) return std::unexpected(std::move(after.error()));
  PageIdSet reported_ids;
  for (const auto& [page, vv] : *pending) reported_ids.insert(page);
  std::vector<db::PageId> probes = rotate_after(std::move(*orphans), *after);
  std::erase_if(probes, [&](const db::PageId& p) { return reported_ids.contains(p); });
  append_probe_items(items, probes);

  auto slice = first_slice(ctx, std::move(items));
  if (!slice) return std::unexpected(std::move(slice.error()));
  std::map<db::PageId, relay_client::VersionVector> reported;
  for (const relay_client::PageRequest& item : *slice) {
    if (item.report) reported.emplace(item.page, *item.report);
  }

  auto asset_cursor = db.asset_cursor(local);
  if (!asset_cursor) return std::unexpected(std::move(asset_cursor.error()));
  relay_client::BatchRequest request;
  request.vault = ctx.vault;
  request.mode = relay_client::batch_mode::Poll{*cursor};
  request.pages = std::move(*slice);
  request.assets.emplace().after =
      static_cast<std::uint64_t>(std::max<std::int64_t>(asset_cursor->value_or(0), 0));
  if (history_after) request.history.emplace().after = *history_after;

  auto answer = relay_client::post_sync_batch(leg.relay.scope(), request);
  if (!answer) return std::unexpected(std::move(answer.error()));
  using V = relay_client::BatchVerdict;
  switch (answer->verdict) {
    case V::Ok: break;
    case V::CursorOverAdvanced:
      if (auto r = db.reset_change_cursor(local); !r) return std::unexpected(std::move(r.error()));
      leg.st.asset_answer.reset();
      leg.st.history_answer.reset();
      leg.st.history_asked = false;
      end.over_advanced = true;
      return end;
    case V::ForeignVault:
      return std::unexpected(
          CommandError::sync("relay reports this vault is owned by another account"));
    case V::PushWithheld:
      return std::unexpected(CommandError::sync(
          "the relay gave an answer that doesn't fit the request (push_withheld on a poll)"));
    case V::Refused:
      return std::unexpected(relay_client::fault::unrecognised_refusal(answer->sentence));
    case V::WriteRefused: return std::unexpected(CommandError::write_refused());
  }
  leg.st.history_asked = request.history.has_value();
  if (auto r = take_answer(leg, *answer, *cursor, reported, end.report); !r)
    return std::unexpected(std::move(r.error()));
  return end;
}

// The registry window or the poll, the sweep when due and the tail, under
// the leg's holds.
Result<bool> run_held(Leg& leg, bool cursor_is_zero) {
  RoundContext& ctx = leg.ctx;
  RoundState& st = leg.st;
  const std::string& local = ctx.inputs.local_id;
  registry::IntakeReport report;
  bool sweep_due = ctx.inputs.sweep_due;
  if (cursor_is_zero) {
    auto window =
        fetch_registry_window(leg.relay.scope(), ctx.inputs.sync_db, ctx.vault, ctx.generation_key,
                              local, leg.replica, [&] { return check_round_time(ctx); });
    if (!window) return std::unexpected(std::move(window.error()));
    report = std::move(*window);
    sweep_due = true;
  } else {
    auto polled = poll(leg);
    if (!polled) return std::unexpected(std::move(polled.error()));
    report = std::move(polled->report);
    if (polled->over_advanced) sweep_due = true;
  }

  auto stop_unreadable = [&]() -> Result<bool> {
    auto end = unreadable_key_stop(ctx.inputs.state, local, ctx.vault, leg.relay.scope().client);
    if (!end) return std::unexpected(std::move(end.error()));
    return *end == LegEnd::Stop;
  };
  if (report.unreadable) return stop_unreadable();

  if (sweep_due) {
    auto swept = run_sweep(ctx, st, leg.relay, leg.replica, leg.pair, leg.pages);
    if (!swept) return std::unexpected(std::move(swept.error()));
    auto closed = close_sweep(ctx, leg.relay, leg.replica, *swept, report, st.news);
    if (!closed) return std::unexpected(std::move(closed.error()));
    if (*closed == LegEnd::Stop) return true;
  }

  TailContext tc{leg.relay,    leg.replica,    report,     st.news,
                 st.journaled, cursor_is_zero, &leg.pages, leg.pair};
  return run_tail(ctx, st, tc);
}

}  // namespace

std::vector<relay_client::PageRequest> poll_items_from_reports(
    const std::vector<std::pair<db::PageId, relay_client::VersionVector>>& reports) {
  std::vector<relay_client::PageRequest> items;
  items.reserve(reports.size());
  for (const auto& [page, report] : reports) {
    relay_client::PageRequest& item = items.emplace_back();
    item.page = page;
    item.report = report;
  }
  return items;
}

std::vector<db::PageId> rotate_after(std::vector<db::PageId> pages,
                                     const std::optional<db::PageId>& after) {
  if (!after) return pages;
  auto first = std::ranges::upper_bound(pages, *after);
  std::rotate(pages.begin(), first, pages.end());
  return pages;
}

void append_probe_items(std::vector<relay_client::PageRequest>& items,
                        const std::vector<db::PageId>& probes) {
  for (const db::PageId& page : probes) items.emplace_back().page = page;
}

bool served_goes_beyond(const relay_client::VersionVector& relay,
                        const relay_client::VersionVector& device) {
  return relay.exceeds(device);
}

bool downloads_cover_served(const replica::PageReplica& replica,
                            const relay_client::VersionVector& relay,
                            std::span<const sync_protocol::Envelope> frames) {
  if (relay.counter(replica.actor) >= replica.next_seq) return false;
  // Own frames below the next own seq are all held here. Another actor's
  // frames count only as far as they continue what the page holds (with
  // the frames it holds back): a frame past a gap is held back, not
  // applied, so the highest seq served proves nothing. The relay leaves
  // such a gap when it pruned the frames below its compaction's floor.
  relay_client::VersionVector raised = replica::replica_have(replica);
  std::set<std::pair<std::uint64_t, std::uint64_t>> served;
  for (const sync_protocol::Envelope& frame : frames) served.emplace(frame.actor, frame.seq);
  for (const auto& [at, held] : replica.held_back) served.insert(at);
  for (const auto& [actor, seq] : served) {
    if (actor == replica.actor) continue;
    const std::uint64_t held = raised.counter(actor);
    if (seq == held + 1) raised.counts[actor] = seq;
  }
  return raised.covers(relay);
}

Result<db::ReceivedPage> apply_downloaded_frames(replica::PageReplica& replica,
                                                 const sync_protocol::Key& key,
                                                 std::span<const sync_protocol::Envelope> frames) {
  std::vector<db::FrameRow> applied;
  for (const sync_protocol::Envelope& frame : frames) {
    if (auto r = replica::apply_relay_frames(replica, key, frame, applied); !r)
      return std::unexpected(std::move(r.error()));
  }
  db::ReceivedPage out;
  out.page = replica.page;
  out.frontier = replica.frontier;
  out.frames.reserve(applied.size());
  for (db::FrameRow& row : applied)
    out.frames.push_back({row.actor, row.seq, std::move(row.frame)});
  return out;
}

Result<bool> run_inbound(RoundContext& ctx, RoundState& st, db::RegistryReplica& replica,
                         bool cursor_is_zero) {
  state::SyncState& sync_state = ctx.inputs.state;
  const std::string& local = ctx.inputs.local_id;
  auto map = sync_state.residency.lock();
  if (map.poisoned()) return std::unexpected(state::lock_poisoned_error());
  const exchange::ResidencyPair pair =
      exchange::residency_elsewhere(sync_state, local, *map, leg::frames_payload_estimate(replica));
  state::PageMap& pages = exchange::vault_page_map(*map, local);
  auto guard = run::session::lock_relay_client(ctx.inputs.relay);
  if (!guard) return std::unexpected(std::move(guard.error()));
  sync_protocol::Key capability = sync_protocol::derive::write_capability(ctx.generation_key);
  Result<bool> out;
  {
    relay_client::RoundRelay relay(**guard, ctx.budget, capability, ctx.root_id);
    Leg leg{ctx, st, replica, relay, pages, pair};
    out = run_held(leg, cursor_is_zero);
  }
  capability.wipe();
  return out;
}

Result<LegEnd> inbound_leg(RoundContext& ctx, RoundState& st) {
  // The driver restores the replica before this leg.
  if (!st.replica)
    return std::unexpected(CommandError::sync("registry replica not restored before the poll"));
  auto stop = run_inbound(ctx, st, *st.replica, st.cursor == 0);
  if (!stop) return std::unexpected(std::move(stop.error()));
  return *stop ? LegEnd::Stop : LegEnd::Continue;
}

}  // namespace nolvi::features::sync::drive::run::legs_in
