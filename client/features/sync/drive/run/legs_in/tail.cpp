// The inbound leg's tail: what the register intake left, the durable
// failures, contest losers, the round's page effects and the page files
// that have no identity yet.

#include <algorithm>
#include <iterator>
#include <set>
#include <string_view>
#include <utility>

#include "client/base/log.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"
#include "client/features/sync/drive/run/stretch/stretch.hpp"
#include "client/kernel/capture/clock.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/walk.hpp"

namespace nolvi::features::sync::drive::run::legs_in {
namespace {

using leg::RoundContext;
using leg::RoundState;

// The most new pages whose registrations share one commit.
constexpr std::size_t kRegisteredTogether = 512;

void add_registry_notice(std::vector<state::PageFailure>& failures, std::string text) {
  failures.push_back(state::PageFailure{std::string(page::kRegistryNoticePath), std::move(text),
                                        std::nullopt, false});
}

Result<void> note_superseded(RoundContext& ctx, const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    if (auto r = state::note_revived_page(ctx.inputs.state, ctx.inputs.local_id, path, 1); !r) {
      return r;
    }
    log::info(kLegsInTarget, page::kLocalDeleteSuperseded,
              {{"local_id", ctx.inputs.local_id}, {"path", path}});
  }
  return {};
}

void move_onto(std::vector<std::uint64_t>& to, std::vector<std::uint64_t>& from) {
  to.insert(to.end(), from.begin(), from.end());
  from.clear();
}

// One application of the page effects over `displacements`; what they
// journal lands in `journaled` first, then on the round's list.
Result<void> apply_once(RoundContext& ctx, RoundState& st, TailContext& tc,
                        std::vector<std::uint64_t>& journaled,
                        std::vector<registry::Displacement> displacements) {
  auto cursor = ctx.inputs.sync_db.cursor(ctx.inputs.local_id);
  if (!cursor) return std::unexpected(std::move(cursor.error()));
  page::EffectsContext fx{ctx, tc.relay, tc.replica, st.page_failures, journaled, tc.round_report};
  fx.displacements = std::move(displacements);
  fx.pages = tc.pages;
  fx.pair = tc.pair;
  fx.notes_off_device = &st.notes_off_device;
  auto applied = page::apply_page_effects(fx);
  move_onto(tc.journaled, journaled);
  return applied;
}

// The vault's note paths in byte order, as the file tree lists them:
// nothing hidden or inside a hidden folder, no path that cannot be text.
// (The files feature's listing sits above sync and cannot be called here.)
Result<std::vector<std::string>> note_paths(const std::filesystem::path& root) {
  std::vector<std::string> paths;
  auto walked = kernel::fs::walk_tree(root, [&](const kernel::fs::WalkEntry& entry) {
    if (entry.name.starts_with('.')) return kernel::fs::Descend::Skip;
    if (entry.type != kernel::fs::EntryType::File) return kernel::fs::Descend::Into;
    if (auto rel = kernel::fs::note_rel_of(entry.rel)) paths.push_back(std::move(*rel));
    return kernel::fs::Descend::Into;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::sort(paths.begin(), paths.end());
  return paths;
}

// The page files without an identity get one, with a fresh live register.
Result<void> register_new_pages(RoundContext& ctx, RoundState& st) {
  const std::string& local = ctx.inputs.local_id;
  db::SyncDb& db = ctx.inputs.sync_db;
  // A pending move's source is the page that is moving, not a new one.
  auto moving = db.pending_move_sources(local);
  if (!moving) return std::unexpected(std::move(moving.error()));
  auto notes = note_paths(ctx.inputs.folder);
  if (!notes) return std::unexpected(std::move(notes.error()));
  // The paths with an identity, read at once rather than one by one: the
  // loop registers only paths of the listing, each met once.
  auto registered = db.registry_paths(local);
  if (!registered) return std::unexpected(std::move(registered.error()));
  const std::set<std::string_view> known(registered->begin(), registered->end());
  // The identities and registers of a stretch of pages commit together: a
  // vault's first round registers every page it holds, and a commit of
  // each would flush the store twice a page. A crash before a commit
  // loses only the stretch's registrations, whose files the next round
  // finds without an identity again. A failed commit sets the stretch's
  // pages aside for the round, so nothing later takes them for registered.
  stretch::PageStretch stretch(ctx, {kLegsInTarget, kRoundScopedIngest, kRegistrationFailed},
                               stretch::Dropped::StretchPages, true);
  // The stretch's pages count as registered once their commit held.
  std::vector<std::pair<std::string, db::PageId>> held;
  auto commit = [&]() -> Result<void> {
    if (auto r = stretch.commit(st); !r) return r;
    for (auto& [path, page] : held) {
      if (st.skipped_paths.contains(path)) continue;
      st.registered_pages.insert(page);
      st.new_page_paths.push_back(std::move(path));
    }
    held.clear();
    return {};
  };
  for (const std::string& path : *notes) {
    if (st.skipped_paths.contains(path) || moving->contains(path)) continue;
    if (known.contains(path)) continue;
    if (run::prep::defers_journal_identity(ctx.inputs.history, ctx.inputs.folder, local, path)) {
      continue;
    }
    if (stretch.size() >= kRegisteredTogether) {
      if (auto r = commit(); !r) return r;
    }
    stretch.begin(path);
    auto page = db.ensure_page_id(local, path);
    Result<void> registered = page ? register_new_page(ctx, path, *page)
                                   : Result<void>(std::unexpected(std::move(page.error())));
    if (!registered) {
      log::warn(kLegsInTarget, kRegistrationFailed,
                {{"path", path}, {"error", registered.error().message()}});
      st.skipped_paths.insert(path);
      st.page_failures.push_back(state::PageFailure::from_error(path, registered.error()));
      continue;
    }
    held.emplace_back(path, *page);
  }
  return commit();
}

}  // namespace

Result<void> register_new_page(RoundContext& ctx, std::string_view path, const db::PageId& page) {
  const std::int64_t now = kernel::capture::now_ms();
  const db::RegisterChange change{
      .path = std::string(path),
      .floor = {},
      .now_ms = ctx.inputs.wall_ms ? ctx.inputs.wall_ms()
                                   : static_cast<std::uint64_t>(std::max<std::int64_t>(now, 0)),
      .actor = ctx.device_actor,
      .page = page,
      .removed = false};
  return leg::put_fresh_register(ctx.inputs.sync_db, ctx.inputs.local_id, change);
}

Result<void> apply_page_effects(RoundContext& ctx, RoundState& st, TailContext& tc) {
  if (auto r = apply_once(ctx, st, tc, tc.leg.journaled, std::move(tc.leg.displacements)); !r) {
    return r;
  }
  tc.leg.displacements.clear();
  std::vector<db::PageRegister> refused = std::move(tc.leg.refused);
  tc.leg.refused.clear();
  while (!refused.empty()) {
    auto again = registry::reapply_refused(tc.replica, ctx.inputs.sync_db, ctx.inputs.local_id,
                                           ctx.generation_key, refused);
    if (!again) return std::unexpected(std::move(again.error()));
    // A pass that applied nothing would apply nothing again.
    if (again->refused.size() == refused.size()) break;
    if (!tc.cursor_is_zero) {
      if (auto r = note_superseded(ctx, again->superseded_deletes); !r) return r;
    }
    for (std::string& text : again->refusals)
      add_registry_notice(st.page_failures, std::move(text));
    if (auto r = apply_once(ctx, st, tc, again->journaled, std::move(again->displacements)); !r) {
      return r;
    }
    refused = std::move(again->refused);
  }
  return {};
}

Result<bool> run_tail(RoundContext& ctx, RoundState& st, TailContext& tc) {
  const std::string& local = ctx.inputs.local_id;
  db::SyncDb& db = ctx.inputs.sync_db;
  if (auto r = ctx.inputs.state.clear_vault_verdicts(local); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // A window intake saw every register afresh: nothing it reports is news
  // of a delete lost to a peer.
  if (!tc.cursor_is_zero) {
    if (auto r = note_superseded(ctx, tc.leg.superseded_deletes); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  for (const std::string& text : tc.leg.refusals) add_registry_notice(st.page_failures, text);

  auto failed = db.failed_pages(local);
  if (!failed) return std::unexpected(std::move(failed.error()));
  for (const db::PageId& page : *failed) {
    if (page == db::PageId{}) continue;
    auto based = db.has_baseline(local, page);
    if (!based) return std::unexpected(std::move(based.error()));
    (*based ? st.ingest_set : st.onboard_set).insert(page);
  }

  // Nothing below may write into a folder that is no longer the vault.
  if (ctx.inputs.callbacks.witness_probe) {
    if (auto r = ctx.inputs.callbacks.witness_probe(ctx.inputs.folder); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }

  if (auto r = run::prep::converge_contest_losers(ctx, tc.replica); !r) {
    log::warn(kLegsInTarget, kLoserConvergeFailed,
              {{"local_id", local}, {"error", r.error().message()}});
  }

  if (auto r = apply_page_effects(ctx, st, tc); !r) {
    // Effects decided earlier in the round are worked off before the leg
    // ends, or they would be lost with it.
    move_onto(tc.round_report.journaled, tc.journaled);
    page::EffectsContext fx{ctx,          tc.relay,       tc.replica, st.page_failures,
                            tc.journaled, tc.round_report};
    fx.pages = tc.pages;
    fx.pair = tc.pair;
    fx.notes_off_device = &st.notes_off_device;
    leg::log_late_effects_failure(
        local, page::run_late_effects(tc.relay, db, local, ctx.generation_key, tc.replica, fx,
                                      tc.round_report, st.page_failures, !tc.cursor_is_zero));
    return std::unexpected(std::move(r.error()));
  }

  if (auto r = register_new_pages(ctx, st); !r) return std::unexpected(std::move(r.error()));
  return false;
}

}  // namespace nolvi::features::sync::drive::run::legs_in
