/*
 * Finds where a page's history begins and answers the origin and probe commands. The oldest
 * revision that decodes and is not hidden comes from a walk over the page's alias group;
 * origin_coordinate then looks for a listed named version that stands before it.
 * history_origin_body turns the winner into a single row, while the probe asks just whether the
 * path is bound to a page. The read connection is released between these steps, because
 * checkpoint_listed takes it itself.
 */
#include <algorithm>
#include <tuple>

#include "client/features/history/commands/commands.hpp"
#include "client/features/history/commands/label.hpp"
#include "client/features/history/commands/list.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/db/sql.hpp"

namespace nolvi::features::history::list {
namespace {

namespace sql = db::sql;
using db::decode::HistoryCheckpoint;
using db::decode::HistoryRevision;

// Has no LIMIT, since it is not known beforehand how many of the oldest records are hidden or do
// not decode. The walk simply stops being read at the first one that shows.
const MemberQuery& oldest_first_query() {
  static const MemberQuery query = MemberQuery::oldest_first("r.kind = 'revision'");
  return query;
}

// The order of shown records, every part compared as unsigned.
using Position = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
Position position(std::int64_t stamp, std::uint64_t actor, std::int64_t seq) {
  return {static_cast<std::uint64_t>(stamp), actor, static_cast<std::uint64_t>(seq)};
}
// A checkpoint is placed by its named_at_ms, a revision by its minted_at_ms; actor and then seq
// settle equal moments.
Position position(const HistoryCheckpoint& cp) {
  return position(cp.named_at_ms, cp.head.actor, cp.head.seq);
}

struct FoundFirst {
  bool has_store = false;
  // None when the vault has no store, the path is bound to no page, or the walk finds no shown
  // revision. history_origin_body answers null to all three.
  std::optional<HistoryRevision> revision;
};

// The page bound to the path and its first shown revision, read in one
// transaction.
Result<FoundFirst> first_at_path(db::HistoryDb& db, std::string_view vault_id,
                                 std::string_view rel_path,
                                 std::span<const std::uint64_t> machine_actors) {
  auto held = sql::hold_existing(db, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return FoundFirst{};
  sqlstore::Connection& conn = (*held)->conn();
  // Only reads: rolled back when it ends.
  auto tx = sql::lift(sqlstore::Transaction::begin(conn));
  if (!tx) return std::unexpected(tx.error());
  auto bound = capture::page_id_for_path(conn, rel_path);
  if (!bound) return std::unexpected(bound.error());
  if (!*bound) return FoundFirst{true, std::nullopt};
  auto first = first_visible_revision(conn, **bound, machine_actors);
  if (!first) return std::unexpected(first.error());
  return FoundFirst{true, std::move(*first)};
}

}  // namespace

// Works on the connection it is given, so it can run inside the caller's transaction, as
// first_at_path does. A record that does not decode is passed over, while a failed read ends the
// search with an error instead of reporting a later revision as the first.
Result<std::optional<HistoryRevision>> first_visible_revision(
    sqlstore::Connection& conn, const capture::PageId& page,
    std::span<const std::uint64_t> machine_actors) {
  using Found = std::optional<HistoryRevision>;
  auto group = capture::alias_group(conn, page);
  if (!group) return std::unexpected(group.error());
  auto walk = GroupWalk::open(conn, oldest_first_query(), *group, {});
  if (!walk) return std::unexpected(walk.error());
  for (;;) {
    auto row = walk->next();
    if (!row) return std::unexpected(row.error());
    if (!*row) return Found();
    auto revision = db::decode::decode_revision(std::move(**row));
    if (!revision) continue;
    auto hidden = is_hidden(conn, *revision, machine_actors);
    if (!hidden) return std::unexpected(hidden.error());
    if (!*hidden) return Found(std::move(*revision));
  }
}

Result<OriginInfo> origin_coordinate(db::HistoryDb& db, std::string_view vault_id,
                                     const capture::PageId& page) {
  const auto machine_actors = db.health_snapshot(vault_id).machine_actors;
  std::optional<HistoryRevision> first;
  {
    auto held = sql::hold_existing(db, vault_id, false);
    if (!held) return std::unexpected(held.error());
    if (*held) {
      auto found = first_visible_revision((*held)->conn(), page, machine_actors);
      if (!found) return std::unexpected(found.error());
      first = std::move(*found);
    }
  }
  auto states = label::current_checkpoints(db, vault_id, page);
  if (!states) return std::unexpected(states.error());

  // Named versions strictly before the first shown revision, or all of them when no revision
  // shows. With the first revision at 500 and names at 300, 400 and 600, the one at 600 is
  // dropped. If 300 is then not listed and 400 is, the origin is the name at 400.
  std::vector<HistoryCheckpoint> candidates;
  for (const auto& state : *states) {
    if (!first ||
        position(state) < position(first->head.minted_at_ms, first->head.actor, first->head.seq)) {
      candidates.push_back(state);
    }
  }
  // Sorted so that the first listed candidate is also the oldest, and the loop can stop there.
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return position(a) < position(b); });
  OriginInfo info;
  for (const auto& candidate : candidates) {
    auto listed = checkpoint_listed(*states, db, vault_id, page, candidate);
    if (!listed) return std::unexpected(listed.error());
    if (*listed) {
      info.has_origin = true;
      info.actor = candidate.head.actor;
      info.seq = candidate.head.seq;
      break;
    }
  }
  // No older name is listed, so the revision itself is the origin. With neither, has_origin keeps
  // its default and the coordinate is not set.
  if (!info.has_origin && first) {
    info.has_origin = true;
    info.actor = first->head.actor;
    info.seq = first->head.seq;
  }
  // Moved last, because the loop above still passes the states to checkpoint_listed.
  info.current_checkpoints = std::move(*states);
  return info;
}

Result<Json> history_origin_body(const Sources& sources, std::string_view vault_id,
                                 std::string_view rel_path, std::int64_t now) {
  db::HistoryDb& db = sources.db;
  if (auto dir = commands::resolve_vault_store(db.data_root(), vault_id, sources.lookup); !dir) {
    return std::unexpected(std::move(dir.error()));
  }
  const DeviceContext devices = device_context(sources.account, &db, sources.sync, vault_id);
  const auto machine_actors = db.health_snapshot(vault_id).machine_actors;
  auto found = first_at_path(db, vault_id, rel_path, machine_actors);
  if (!found) return std::unexpected(found.error());
  if (!found->revision) return Json(nullptr);
  const HistoryRevision& revision = *found->revision;

  // Formed with the revision's own page, a member of the same alias group.
  const capture::PageId& page = revision.head.page;
  auto origin = origin_coordinate(db, vault_id, page);
  if (!origin) return std::unexpected(origin.error());
  // Starts as the revision and is replaced when the origin's actor and seq match a current
  // checkpoint. If the origin is the revision, no checkpoint takes its place and the row describes
  // the revision.
  std::vector<ListEntry> entry{revision};
  if (origin->has_origin) {
    for (const auto& state : origin->current_checkpoints) {
      if (state.head.actor == origin->actor && state.head.seq == origin->seq) {
        entry = {state};
        break;
      }
    }
  }
  const auto rows = timeline::build_rows(page, entry, *origin, devices, now);
  return write_row_json(rows.front());
}

Result<Json> history_page_probe_body(const Sources& sources, std::string_view vault_id,
                                     std::string_view rel_path) {
  db::HistoryDb& db = sources.db;
  if (auto dir = commands::resolve_vault_store(db.data_root(), vault_id, sources.lookup); !dir) {
    return std::unexpected(std::move(dir.error()));
  }
  auto page = db.page_id_at_path(vault_id, rel_path);
  if (!page) return std::unexpected(page.error());
  Json out = Json::object();
  // Decided by the path's binding to a page alone; no record is read or tested for being hidden.
  out["has_history"] = page->has_value();
  out["disabled_spec"] = page->has_value() ? Json(nullptr) : Json{{"kind", "no_saved_versions"}};
  return out;
}

}  // namespace nolvi::features::history::list
