/*
 * Merges the alias groups of the history pages bound to one sync page, then copies forgets between
 * the members so that a forget on one reaches the others. The alias rewrite, the minted forgets
 * and the pruning share one transaction, and a flag returned beside the outcome decides whether it
 * commits. Reclaiming free pages and recording a degraded mint wait until that transaction has
 * ended. bind_note turns a join that didn't happen into a warning, and bind_dissolved_duplicate
 * reports its failures through the log alone.
 */
#include "client/base/log.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"

// Joining every history page of one note into one alias group, with
// forgets kept consistent across the group.
namespace nolvi::features::sync::drive::history_lane::bind {
namespace {

namespace capture = history::capture;
namespace sql = history::db::sql;
using history::db::HistoryDb;

// Binds `a` to ?1 and, when given, `b` to ?2. A text that names ?2 needs `b`, or SQLite reads that
// parameter as NULL.
Result<void> run_page(sqlstore::Connection& conn, std::string_view text, const PageId& a,
                      const std::optional<PageId>& b = std::nullopt) {
  auto st = sql::prepare(conn, text);
  if (!st) return std::unexpected(st.error());
  if (auto r = sql::lift(st->bind_blob(1, a)); !r) return r;
  if (b) {
    if (auto r = sql::lift(st->bind_blob(2, *b)); !r) return r;
  }
  return sql::lift(st->run());
}

// The latest forget on `plane` among the other members of `page`'s group.
Result<std::optional<std::int64_t>> latest_other_forget(sqlstore::Connection& conn,
                                                        const PageId& page,
                                                        const capture::Plane& plane) {
  std::string text =
      "SELECT MAX(minted_at_ms) FROM history_records WHERE kind = 'forget' AND plane = ?2 AND "
      "page IN (";
  text += capture::alias_group_members_sql();
  text += ") AND page <> ?1";
  auto st = sql::prepare(conn, text);
  if (!st) return std::unexpected(st.error());
  if (auto r = sql::lift(st->bind_blob(1, page)); !r) return std::unexpected(r.error());
  if (auto r = sql::lift(st->bind_blob(2, plane)); !r) return std::unexpected(r.error());
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  // MAX without GROUP BY yields one row even when nothing matches, holding NULL. The type check
  // keeps that apart from a forget minted at 0.
  if (!*row || st->column_type(0) == SQLITE_NULL) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>(st->column_int64(0));
}

// The bound is inclusive: a forget of the page's own minted exactly at `since` counts, so joining
// the same pages again doesn't mint a second one.
Result<bool> forgotten_since(sqlstore::Connection& conn, const PageId& page,
                             const capture::Plane& plane, std::int64_t since) {
  auto st = sql::prepare(conn,
                         "SELECT 1 FROM history_records WHERE kind = 'forget' AND plane = ?2 AND "
                         "page = ?1 AND minted_at_ms >= ?3 LIMIT 1");
  if (!st) return std::unexpected(st.error());
  if (auto r = sql::lift(st->bind_blob(1, page)); !r) return std::unexpected(r.error());
  if (auto r = sql::lift(st->bind_blob(2, plane)); !r) return std::unexpected(r.error());
  if (auto r = sql::lift(st->bind(3, since)); !r) return std::unexpected(r.error());
  return sql::lift(st->step());
}

// Carries `degraded` out of the transaction body, since join_bound_pages can act on it only after
// the commit.
struct JoinRun {
  JoinOutcome outcome;
  bool degraded = false;
};

// The bool beside the run tells in_transaction whether to commit. No bound pages, or a degraded
// mint under a real root, gives false, and the alias rewrite is then rolled back with the rest.
Result<std::pair<JoinRun, bool>> join_in(sqlstore::Connection& conn, const Id16& generation,
                                         const Id16& page_id, const CaptureContext& cx) {
  auto bound = bound_pages(conn, generation, page_id);
  if (!bound) return std::unexpected(bound.error());
  if (bound->empty()) return std::pair(JoinRun{Joined{}, false}, false);

  // A bound page may already share a group with pages that aren't bound here. Taking whole groups
  // keeps those members, and the set drops ids reached twice.
  std::set<PageId> members;
  for (const PageId& page : *bound) {
    auto group = capture::alias_group(conn, page);
    if (!group) return std::unexpected(group.error());
    members.insert(group->begin(), group->end());
  }
  const std::vector<PageId> ids = sorted_ids(members);
  // Old rows must go before new ones are written. With groups (B→A) and (D→C) being joined, a
  // leftover D→C would still name C as canonical beside the new C→A.
  for (const PageId& id : ids) {
    if (auto r =
            run_page(conn, "DELETE FROM history_aliases WHERE alias = ?1 OR canonical = ?1", id);
        !r) {
      return std::unexpected(r.error());
    }
  }
  // The smallest id becomes canonical, so the same members give the same rows whatever order they
  // were bound in. Ids A, B, C give B→A and C→A; a single id gives no row.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    if (auto r = run_page(conn, "INSERT INTO history_aliases (alias, canonical) VALUES (?1, ?2)",
                          ids[i], ids.front());
        !r) {
      return std::unexpected(r.error());
    }
  }

  const capture::Plane& plane = cx.capture.plane;
  Joined joined;
  bool degraded = false;
  // Runs after the alias rewrite so that the lookup sees the joined group. With forgets at 100 on
  // A, 250 on B and none on C, A and C are each minted one at 250, while B is covered by its own.
  for (const PageId& id : ids) {
    auto latest = latest_other_forget(conn, id, plane);
    if (!latest) return std::unexpected(latest.error());
    if (!*latest || **latest < 0) continue;
    auto covered = forgotten_since(conn, id, plane, **latest);
    if (!covered) return std::unexpected(covered.error());
    if (*covered) continue;
    // Minted at the group's time, not now: the forget covers exactly what
    // the other member's forget covered.
    auto minted =
        history::bind::mint_forget(conn, id, cx.capture, plane, cx.capture.shared, **latest);
    if (!minted) return std::unexpected(minted.error());
    degraded = degraded || *minted;
    joined.forgotten.push_back(id);
  }
  // A forget other devices could never learn of would leave them keeping
  // what this device drops.
  if (cx.real_root() && degraded) return std::pair(JoinRun{NotJoined{}, false}, false);

  // Pruning stays inside the transaction, so the new forgets and the removals they cause land
  // together or not at all. Display paths are refreshed after it, from the rows that remain.
  if (!joined.forgotten.empty()) {
    const history::thin::PruneScope scope{static_cast<std::uint8_t>(cx.real_root() ? 1 : 0), plane};
    if (auto r = history::thin::apply_forgets(conn, joined.forgotten, scope); !r) {
      return std::unexpected(r.error());
    }
    if (auto r = history::db::prune::refresh_display_paths(conn); !r) {
      return std::unexpected(r.error());
    }
  }
  return std::pair(JoinRun{std::move(joined), degraded}, true);
}

}  // namespace

std::vector<PageId> sorted_ids(const std::set<PageId>& ids) {
  return std::vector<PageId>(ids.begin(), ids.end());
}

Result<JoinOutcome> join_bound_pages(HistoryDb& history, std::string_view vault_id,
                                     const Id16& generation, const Id16& page_id,
                                     const CaptureContext& capture) {
  if (!capture.known()) return NotJoined{};
  auto run = in_transaction<JoinRun>(history, vault_id, [&](sqlstore::Connection& conn) {
    return join_in(conn, generation, page_id, capture);
  });
  if (!run) return std::unexpected(run.error());
  // The transaction's hold on the writer ended when in_transaction returned, so it is taken again
  // here. Failing to get it is ignored: the join is already committed, and only the space reclaim
  // is skipped.
  if (const auto* joined = std::get_if<Joined>(&run->outcome);
      joined && !joined->forgotten.empty()) {
    if (auto held = hold_writer(history, vault_id)) {
      history::db::prune::reclaim_free_pages(held->conn());
    }
  }
  if (run->degraded && std::holds_alternative<Joined>(run->outcome)) {
    history.set_no_coordinate(vault_id, true);
  }
  return std::move(run->outcome);
}

Result<void> bind_note(const HistoryLaneContext& cx, const Id16& page_id) {
  const CaptureContext capture{
      history::capture::capture_plane(cx.history, &cx.account, cx.vault_id, false),
      cx.clock.now_ms()};
  auto joined = join_bound_pages(cx.history, cx.vault_id, cx.generation, page_id, capture);
  if (!joined) return std::unexpected(joined.error());
  // NotJoined still returns success, so a caller can't tell it from a completed join except
  // through the log.
  if (std::holds_alternative<NotJoined>(*joined)) {
    log::warn(kLaneTarget, kNotJoined, {{"local_id", cx.vault_id}});
  }
  return {};
}

// Best effort: it returns nothing, and an error from the page lookup or the binding becomes a
// warning. A path without a history page is normal and ends silently.
void bind_dissolved_duplicate(HistoryDb& history, kernel::account::AccountStore* account,
                              std::string_view vault_id, const Id16& generation,
                              const Id16& page_id, std::string_view path, std::int64_t now_ms) {
  auto fail = [&](const CommandError& error) {
    log::warn(kLaneTarget, kDuplicateUnbound,
              {{"local_id", vault_id}, {"path", path}, {"error", error.message()}});
  };
  auto page = history.page_id_at_path(vault_id, path);
  if (!page) return fail(page.error());
  if (!*page) return;
  auto bound = record_binding(history, account, vault_id, generation, page_id, **page, now_ms);
  if (!bound) fail(bound.error());
}

}  // namespace nolvi::features::sync::drive::history_lane::bind
