/*
 * Decides which recorded versions are left out of a page's list because another record already
 * stands for them. is_hidden does this for revisions, with one rule for projections and another
 * for repeated copies, and checkpoint_listed builds on it for named versions. The checks compare
 * content hashes across the whole alias group of the page. They only read, and a failed query is
 * returned as an error rather than taken as hidden or visible.
 */
#include "client/features/history/commands/list.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "client/features/history/db/reads.hpp"
#include "client/features/history/db/sql.hpp"
#include "client/features/history/timeline/timeline.hpp"

namespace nolvi::features::history::list {
namespace {

namespace sql = db::sql;
using db::Blob;
using db::decode::ContentRef;

using sql::blob_of;

// The actor is bound as bytes, the form in which the column holds it.
Blob actor_param(std::uint64_t actor) { return blob_of(capture::actor_blob(actor)); }

// Whether a LIMIT 1 query over `params` finds a row.
Result<bool> any_row(sqlstore::Connection& conn, std::string_view text,
                     const std::vector<db::Param>& params) {
  auto st = sql::lift(conn.prepare_cached(text));
  if (!st) return std::unexpected(st.error());
  if (auto b = db::bind_all(**st, params); !b) return std::unexpected(b.error());
  // One step is enough: the answer is whether there is a row, and its value is not read.
  return sql::lift((*st)->step());
}

// Finds a revision, itself no projection, with the same content by one given actor. With ?4 set to
// 1, own rows stored under the actor in ?5 count as well. COALESCE takes the hash of held content
// or, where that is NULL, the hash of the blob.
const std::string& projection_by_actor_sql() {
  static const std::string text = fmt::format(
      "SELECT 1 FROM history_records WHERE page IN ({}) AND kind = 'revision' AND revision_kind "
      "<> 'projection' AND (actor = ?2 OR (?4 AND own = 1 AND actor = ?5)) AND "
      "COALESCE(content, blob_sha) = ?3 LIMIT 1",
      capture::alias_group_members_sql());
  return text;
}

// Used when a projection names no actors: any revision of the same plane that is not own and has
// the same content then counts.
const std::string& projection_by_plane_sql() {
  static const std::string text = fmt::format(
      "SELECT 1 FROM history_records WHERE page IN ({}) AND plane = ?2 AND kind = 'revision' AND "
      "own = 0 AND COALESCE(content, blob_sha) = ?3 LIMIT 1",
      capture::alias_group_members_sql());
  return text;
}

// The unary pluses keep the planner on the page index (one moment of the
// page): without statistics it would walk the whole plane's key range, or
// every revision of the page, for each revision checked.
const std::string& earlier_copy_sql() {
  // The strict comparison of (actor, seq) lets just one of several equal copies stay visible. For
  // one actor with copies at seq 4 and 9, 9 is hidden by 4, while 4 finds nothing smaller. A test
  // for merely different rows would hide both.
  static const std::string text = fmt::format(
      "SELECT 1 FROM history_records WHERE page IN ({}) AND +plane = ?2 AND +kind = 'revision' "
      "AND revision_kind <> 'projection' AND shown_at_ms = ?3 AND COALESCE(content, blob_sha) = "
      "?4 AND (+actor, +seq) < (?5, ?6) LIMIT 1",
      capture::alias_group_members_sql());
  return text;
}

// The same for one page of the group at a time.
constexpr std::string_view kEarlierCopyInPage =
    "SELECT 1 FROM history_records WHERE page = ?1 AND +plane = ?2 AND +kind = 'revision' AND "
    "revision_kind <> 'projection' AND shown_at_ms = ?3 AND COALESCE(content, blob_sha) = ?4 AND "
    "(+actor, +seq) < (?5, ?6) LIMIT 1";

// The rows have no set order, because checkpoint_listed only asks whether one of them is visible.
const std::string& revisions_shown_at_sql() {
  static const std::string text =
      fmt::format("SELECT {} WHERE r.page IN ({}) AND +r.kind = 'revision' AND r.shown_at_ms = ?2",
                  db::kRecordSelect, capture::alias_group_members_sql());
  return text;
}

bool is_projection(const db::decode::HistoryRevision& revision) {
  // A kind held as another alternative of the variant counts as no projection, so the rule for
  // copies applies to it.
  const auto* kind = std::get_if<capture::RevisionKind>(&revision.revision_kind);
  return kind != nullptr && *kind == capture::RevisionKind::Projection;
}

}  // namespace

std::optional<capture::ContentHash> content_hash(const ContentRef& content) {
  // Only these two kinds give a hash to compare; for the others the result is empty, whatever the
  // field holds.
  if (content.kind == ContentRef::Kind::Present || content.kind == ContentRef::Kind::Owed) {
    return content.hash;
  }
  return std::nullopt;
}

bool contents_match(const std::optional<capture::ContentHash>& a,
                    const std::optional<capture::ContentHash>& b) {
  // Two missing hashes match, but a missing one never matches a present one.
  return a == b;
}

Result<bool> is_hidden(sqlstore::Connection& conn, const db::decode::HistoryRevision& revision,
                       std::span<const std::uint64_t> machine_actors) {
  // The empty group selects the queries that gather the alias group themselves, with the same rule
  // for hiding.
  return is_hidden(conn, revision, machine_actors, {});
}

Result<bool> is_hidden(sqlstore::Connection& conn, const db::decode::HistoryRevision& revision,
                       std::span<const std::uint64_t> machine_actors,
                       std::span<const capture::PageId> group) {
  const Blob page = blob_of(revision.head.page);
  const Blob plane = blob_of(revision.head.plane);
  // `group` must hold every page of the alias group, or an earlier copy on a page left out would
  // be missed. Projections take the path below even when a group is given.
  if (!group.empty() && !is_projection(revision)) {
    // The group's pages one by one: the statement then uses the page index
    // directly instead of gathering the group for every revision asked.
    const auto hash = content_hash(revision.content);
    // Without a hash there is nothing to compare, so such a revision is never hidden.
    if (!hash) return false;
    for (const capture::PageId& member : group) {
      auto found = any_row(conn, kEarlierCopyInPage,
                           {blob_of(member), plane, revision.head.minted_at_ms, blob_of(*hash),
                            actor_param(revision.head.actor), revision.head.seq});
      // An error ends the loop just as a hit does; only a clear no moves on to the next page.
      if (!found || *found) return found;
    }
    return false;
  }
  if (is_projection(revision)) {
    // A projection whose content is not held stays visible, even if its hash is known.
    if (revision.content.kind != ContentRef::Kind::Present) return false;
    const Blob hash = blob_of(revision.content.hash);
    if (revision.actors.empty()) {
      return any_row(conn, projection_by_plane_sql(), {page, plane, hash});
    }
    for (std::uint64_t actor : revision.actors) {
      // One matching actor is enough to hide the projection. For an actor of this machine the
      // query also accepts own rows stored under actor 0.
      const bool mine =
          std::find(machine_actors.begin(), machine_actors.end(), actor) != machine_actors.end();
      auto found =
          any_row(conn, projection_by_actor_sql(),
                  {page, actor_param(actor), hash, std::int64_t{mine ? 1 : 0}, actor_param(0)});
      if (!found || *found) return found;
    }
    return false;
  }
  const auto hash = content_hash(revision.content);
  if (!hash) return false;
  return any_row(conn, earlier_copy_sql(),
                 {page, plane, revision.head.minted_at_ms, blob_of(*hash),
                  actor_param(revision.head.actor), revision.head.seq});
}

// A checkpoint is listed only if it is the current state of its id, has a label and is the one
// chosen for its moment and content. Even then it is left out when a visible revision has that
// same moment and content. `states` should come from current_checkpoints, whose result has one
// entry for each id.
Result<bool> checkpoint_listed(std::span<const db::decode::HistoryCheckpoint> states,
                               db::HistoryDb& db, std::string_view vault_id,
                               const capture::PageId& page,
                               const db::decode::HistoryCheckpoint& checkpoint) {
  auto same = [&](const db::decode::HistoryCheckpoint& other) {
    return other.head.actor == checkpoint.head.actor && other.head.seq == checkpoint.head.seq;
  };
  const auto current = std::find_if(states.begin(), states.end(), [&](const auto& state) {
    return state.checkpoint_id == checkpoint.checkpoint_id;
  });
  // An older record of a renamed checkpoint fails here, because the current state has another
  // actor or seq.
  if (current == states.end() || !same(*current) || !checkpoint.label) return false;
  const auto named =
      timeline::named_checkpoint_at(states, checkpoint.named_at_ms, checkpoint.content);
  // Two checkpoints with different ids can name the same moment and content; only the one chosen
  // by named_checkpoint_at goes on.
  if (!named || !same(*named)) return false;

  const auto machine_actors = db.health_snapshot(vault_id).machine_actors;
  auto held = sql::hold_existing(db, vault_id, false);
  if (!held) return std::unexpected(held.error());
  // Without a store there is no revision that could take the checkpoint's place.
  if (!*held) return true;
  sqlstore::Connection& conn = (*held)->conn();
  auto st = sql::prepare(conn, revisions_shown_at_sql());
  if (!st) return std::unexpected(st.error());
  auto rows = db::collect_record_rows(*st, {blob_of(page), checkpoint.named_at_ms});
  if (!rows) return std::unexpected(rows.error());
  const auto wanted = content_hash(checkpoint.content);
  for (auto& row : *rows) {
    auto revision = db::decode::decode_revision(std::move(row));
    // A revision that does not decode cannot stand for the checkpoint, so it is passed over and
    // does not fail the call.
    if (!revision || !contents_match(content_hash(revision->content), wanted)) continue;
    auto hidden = is_hidden(conn, *revision, machine_actors);
    if (!hidden) return std::unexpected(hidden.error());
    // A hidden revision does not count, since leaving out the checkpoint as well could remove the
    // version from the list altogether.
    if (!*hidden) return false;
  }
  return true;
}

}  // namespace nolvi::features::history::list
