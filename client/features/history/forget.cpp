#include <algorithm>
#include <limits>
#include <set>

#include <fmt/format.h>

#include "client/features/history/bind/bind.hpp"
#include "client/features/history/db/prune.hpp"
#include "client/features/history/db/sql.hpp"
#include "client/features/history/history.hpp"

namespace nolvi::features::history {
namespace {

namespace sql = db::sql;
using capture::PageId;
using capture::Plane;

const std::string& deleted_member_sql() {
  static const std::string text = fmt::format(
      "SELECT 1 FROM history_pages q WHERE q.id IN ({}) AND q.retired_path IS NOT NULL LIMIT 1",
      capture::alias_group_members_sql());
  return text;
}

constexpr std::string_view kOtherPlanes =
    "SELECT plane, MAX(minted_at_ms) FROM history_records WHERE page = ?1 AND plane <> ?2 GROUP BY "
    "plane ORDER BY plane";

constexpr std::string_view kClearLabels =
    "UPDATE history_pages SET retired_path = NULL, retired_at_ms = NULL, display_path = NULL, "
    "mark_content = NULL, mark_provenance = NULL, mark_source_page = NULL, mark_source_actor = "
    "NULL, mark_source_seq = NULL WHERE id = ?1";

Result<bool> has_row(sqlstore::Connection& conn, std::string_view text, const PageId& page) {
  auto st = sql::prepare(conn, text);
  if (!st) return std::unexpected(st.error());
  if (auto b = sql::lift(st->bind_blob(1, page)); !b) return std::unexpected(b.error());
  return sql::lift(st->step());
}

// The planes other than the current one that hold records of the page,
// in plane order, each with the latest minting time of the page there.
Result<std::vector<std::pair<Plane, std::int64_t>>> other_planes(sqlstore::Connection& conn,
                                                                 const PageId& page,
                                                                 const Plane& current) {
  auto st = sql::prepare(conn, kOtherPlanes);
  if (!st) return std::unexpected(st.error());
  if (auto b = sql::lift(st->bind_blob(1, page)); !b) return std::unexpected(b.error());
  if (auto b = sql::lift(st->bind_blob(2, current)); !b) return std::unexpected(b.error());
  std::vector<std::pair<Plane, std::int64_t>> out;
  for (;;) {
    auto row = sql::lift(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto plane = st->column_blob(0).value_or(std::vector<std::uint8_t>{});
    const std::int64_t latest = st->column_int64(1);
    if (plane.size() != 16 || latest < 0) continue;
    Plane p{};
    std::copy(plane.begin(), plane.end(), p.begin());
    out.emplace_back(p, latest);
  }
  return out;
}

struct Forgetting {
  std::uint32_t forgotten = 0;
  std::set<PageId> seen;  // ascending bytewise
  bool degraded = false;
  bool unavailable = false;
};

// Forgets every page of `page`'s group not forgotten yet in this call;
// false when the group's forgets could not be recorded properly on a
// synced vault (the caller then abandons the whole call).
Result<bool> forget_group(sqlstore::Connection& conn, const PageId& page, const ForgetScope& scope,
                          Forgetting& state) {
  auto group = capture::alias_group(conn, page);
  if (!group) return std::unexpected(group.error());
  const Plane& current = scope.capture.plane;
  for (const PageId& member : *group) {
    if (!state.seen.insert(member).second) continue;
    std::vector<std::pair<Plane, std::int64_t>> former;
    if (scope.mode == 0) {
      auto found = other_planes(conn, member, current);
      if (!found) return std::unexpected(found.error());
      former = std::move(*found);
    }
    auto degraded =
        bind::mint_forget(conn, member, scope.capture, current, scope.capture.shared, scope.now_ms);
    if (!degraded) return std::unexpected(degraded.error());
    bool member_degraded = *degraded;
    // Later than everything of the page on that plane, so the forget
    // covers all of it wherever that plane's records are judged.
    for (const auto& [plane, latest] : former) {
      const std::int64_t after =
          latest == std::numeric_limits<std::int64_t>::max() ? latest : latest + 1;
      auto d = bind::mint_forget(conn, member, scope.capture, plane, 2, after);
      if (!d) return std::unexpected(d.error());
      member_degraded = member_degraded || *d;
    }
    // A forget other devices can't be told of would leave them keeping
    // what this device deletes.
    if (scope.mode == 1 && member_degraded) return false;
    state.degraded = state.degraded || member_degraded;
    auto clear = sql::prepare(conn, kClearLabels);
    if (!clear) return std::unexpected(clear.error());
    if (auto b = sql::lift(clear->bind_blob(1, member)); !b) return std::unexpected(b.error());
    if (auto r = sql::lift(clear->run()); !r) return std::unexpected(r.error());
  }
  return true;
}

// The whole forget in one transaction on the writer connection.
Result<Forgetting> forget_in(sqlstore::Connection& conn, std::span<const PageId> pages,
                             const ForgetScope& scope) {
  Forgetting state;
  auto tx = sql::lift(sqlstore::Transaction::begin(conn));
  if (!tx) return std::unexpected(tx.error());
  auto count = [&] {
    if (state.forgotten < std::numeric_limits<std::uint32_t>::max()) ++state.forgotten;
  };
  for (const PageId& page : pages) {
    // Its group was forgotten by an earlier id of this call, which also
    // cleared the labels the test below reads.
    if (state.seen.contains(page)) {
      count();
      continue;
    }
    auto deleted = has_row(conn, deleted_member_sql(), page);
    if (!deleted) return std::unexpected(deleted.error());
    if (!*deleted) continue;
    auto live = alias_group_is_live(conn, page);
    if (!live) return std::unexpected(live.error());
    if (*live) continue;
    auto recorded = forget_group(conn, page, scope, state);
    if (!recorded) return std::unexpected(recorded.error());
    if (!*recorded) {
      Forgetting abandoned;
      abandoned.unavailable = true;
      return abandoned;  // rolled back
    }
    count();
  }
  if (state.forgotten == 0) return Forgetting{};  // rolled back
  const thin::PruneScope prune_scope{scope.mode, scope.capture.plane};
  const std::vector<PageId> forgotten(state.seen.begin(), state.seen.end());
  if (auto applied = thin::apply_forgets(conn, forgotten, prune_scope); !applied) {
    return std::unexpected(applied.error());
  }
  if (auto pruned = db::prune::prune_history(conn, prune_scope); !pruned) {
    return std::unexpected(pruned.error());
  }
  if (auto c = sql::lift(tx->commit()); !c) return std::unexpected(c.error());
  db::prune::reclaim_free_pages(conn);
  return state;
}

}  // namespace

ForgetScope forget_scope(db::HistoryDb& db, kernel::account::AccountStore* account,
                         std::string_view vault_id) {
  ForgetScope scope;
  scope.capture = capture::capture_plane(db, account, vault_id, false);
  scope.now_ms = capture::now_ms();
  if (scope.capture.account_store == nullptr) {
    scope.mode = 2;
  } else {
    scope.mode = scope.capture.plane == Plane{} ? 0 : 1;
  }
  return scope;
}

Result<ForgetOutcome> forget_pages(db::HistoryDb& db, std::string_view vault_id,
                                   std::span<const PageId> pages, const ForgetScope& scope) {
  if (scope.mode == 2) return ForgetOutcome{true, 0};
  bool changed = false;
  auto outcome = [&]() -> Result<Forgetting> {
    auto held = sql::hold_existing(db, vault_id, true);
    if (!held) return std::unexpected(held.error());
    if (!*held) return Forgetting{};
    sqlstore::Connection& conn = (*held)->conn();
    const std::int64_t before = conn.total_changes();
    auto done = forget_in(conn, pages, scope);
    changed = conn.total_changes() != before;
    return done;
  }();
  if (outcome && outcome->degraded && scope.mode == 0) db.set_no_coordinate(vault_id, true);
  if (!outcome || changed) db.exhaustion().observe_data_root_result(outcome);
  if (!outcome) return std::unexpected(outcome.error());
  return ForgetOutcome{outcome->unavailable, outcome->forgotten};
}

Result<std::optional<bool>> forget_page(db::HistoryDb& db, std::string_view vault_id,
                                        const PageId& page, const ForgetScope& scope) {
  auto outcome = forget_pages(db, vault_id, std::span<const PageId>(&page, 1), scope);
  if (!outcome) return std::unexpected(outcome.error());
  if (outcome->unavailable) return std::optional<bool>();
  return std::optional<bool>(outcome->forgotten != 0);
}

}  // namespace nolvi::features::history
