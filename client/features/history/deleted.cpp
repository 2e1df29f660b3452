/*
 * Lists the deleted pages of a vault and passes fresh deletions on to capture. The list starts
 * from a query that counts surviving revisions per page without a path; rows are then merged by
 * alias group, groups that still have a page at a path are dropped, and the latest retired path
 * becomes the label. The whole gathering runs on the vault's reader connection in one transaction.
 * The retiring functions take the two stores from the app state and hand them over.
 */
#include <algorithm>
#include <map>

#include <fmt/format.h>

#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/sql.hpp"
#include "client/features/history/history.hpp"

namespace nolvi::features::history {
namespace {

namespace sql = db::sql;
using capture::PageId;

// A revision counts unless its page has a forget in the same plane that sorts later by time,
// actor, then seq: with a forget at 120, a revision at 100 is left out and one at 130 counts. The
// retired path may sit on another page of the group, so canonical ids are compared.
constexpr std::string_view kDeletedRows =
    "SELECT p.id, COUNT(r.seq) FROM history_pages p JOIN history_records r ON r.page = p.id "
    "WHERE p.path IS NULL AND r.kind = 'revision' AND EXISTS (SELECT 1 FROM history_pages q "
    "WHERE q.retired_path IS NOT NULL AND COALESCE((SELECT canonical FROM history_aliases WHERE "
    "alias = q.id), q.id) = COALESCE((SELECT canonical FROM history_aliases WHERE alias = p.id), "
    "p.id)) AND NOT EXISTS (SELECT 1 FROM history_records f WHERE f.page = p.id AND f.plane = "
    "r.plane AND f.kind = 'forget' AND (f.shown_at_ms, f.actor, f.seq) > (r.shown_at_ms, "
    "r.actor, r.seq)) GROUP BY p.id";

Result<std::vector<DeletedPage>> list_in(sqlstore::Connection& conn) {
  std::map<PageId, std::uint64_t> groups;  // by key, ascending bytewise
  {
    auto st = sql::prepare(conn, kDeletedRows);
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = sql::lift(st->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const auto bytes = st->column_blob(0).value_or(std::vector<std::uint8_t>{});
      auto id = capture::id16_from_blob(bytes, "history page id");
      if (!id) continue;  // an id of another width names no page
      const auto count = static_cast<std::uint64_t>(std::max<std::int64_t>(st->column_int64(1), 0));
      auto live = alias_group_is_live(conn, *id);
      if (!live) return std::unexpected(live.error());
      // The query checked this page's own path; another page of its group may still have one.
      if (*live) continue;
      auto group = capture::alias_group(conn, *id);
      if (!group) return std::unexpected(group.error());
      const PageId key = group->empty() ? *id : group->front();
      // Pages of one group with 3 and 2 revisions become one entry of 5.
      groups[key] += count;
    }
  }

  std::vector<DeletedPage> out;
  auto label = sql::prepare(
      conn, fmt::format("SELECT retired_path, retired_at_ms FROM history_pages WHERE id IN ({}) "
                        "AND retired_path IS NOT NULL ORDER BY retired_at_ms DESC, id DESC LIMIT 1",
                        capture::alias_group_members_sql()));
  if (!label) return std::unexpected(label.error());
  for (const auto& [key, revisions] : groups) {
    // SQLite refuses new bindings on a stepped statement until it is reset.
    if (auto r = sql::lift(label->reset()); !r) return std::unexpected(r.error());
    if (auto b = sql::lift(label->bind_blob(1, key)); !b) return std::unexpected(b.error());
    auto row = sql::lift(label->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    out.push_back(
        DeletedPage{label->column_text(0).value_or(""), key, label->column_int64(1), revisions});
  }
  std::stable_sort(out.begin(), out.end(), [](const DeletedPage& a, const DeletedPage& b) {
    if (a.retired_at_ms != b.retired_at_ms) return a.retired_at_ms > b.retired_at_ms;
    return a.page_id < b.page_id;
  });
  return out;
}

}  // namespace

// The first row settles it: step answers true as soon as one page of the group has a path.
Result<bool> alias_group_is_live(sqlstore::Connection& conn, const PageId& page) {
  auto st =
      sql::prepare(conn, fmt::format("SELECT 1 FROM history_pages WHERE path IS NOT NULL AND id IN "
                                     "({})",
                                     capture::alias_group_members_sql()));
  if (!st) return std::unexpected(st.error());
  if (auto b = sql::lift(st->bind_blob(1, page)); !b) return std::unexpected(b.error());
  return sql::lift(st->step());
}

// A vault without a store gives an empty list, not an error. `held` is declared before the
// transaction, so it outlives it and keeps the connection locked.
Result<std::vector<DeletedPage>> list_deleted_pages(db::HistoryDb& db, std::string_view vault_id) {
  auto held = sql::hold_existing(db, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::vector<DeletedPage>();
  // One read transaction: the list is read from one state of the store,
  // and the wait for a writer's turn comes once, at its first read.
  sqlstore::Connection& conn = (*held)->conn();
  auto tx = sql::lift(sqlstore::Transaction::begin(conn));
  if (!tx) return std::unexpected(tx.error());
  auto listed = list_in(conn);
  if (!listed) return listed;
  if (auto done = sql::lift(tx->commit()); !done) return std::unexpected(done.error());
  return listed;
}

// No result comes back, so the caller has no error to handle.
void retire_deleted_note(platform::shell::App& app, std::string_view vault_id,
                         std::string_view path) {
  auto db = app.states().try_get<db::HistoryDb>();
  auto slots = app.states().try_get<kernel::recovery::RecoveryStore>();
  capture::retire_after_delete(db.get(), slots.get(), vault_id, path);
}

void retire_deleted_notes(platform::shell::App& app, std::string_view vault_id,
                          std::span<const std::string> paths) {
  auto db = app.states().try_get<db::HistoryDb>();
  auto slots = app.states().try_get<kernel::recovery::RecoveryStore>();
  capture::retire_after_deletes(db.get(), slots.get(), vault_id, paths);
}

}  // namespace nolvi::features::history
