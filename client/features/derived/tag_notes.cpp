#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <tuple>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/derived/derived.hpp"
#include "client/features/files/files.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/db/sql.hpp"
#include "client/kernel/fs/vault_path.hpp"

// Tagged blocks dated by their notes. History dates a note when it knows
// when the note's current content came into being; a projection (a page
// the sync round wrote from other devices' edits) is traced back to the
// peer's own revision of that content, as long as nothing else was on the
// page in between. The file's modification time dates the rest.
namespace nolvi::features::derived::tag_notes {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::derived";

namespace hdb = history::db;
namespace sql = history::db::sql;
using hdb::decode::ContentRef;
using hdb::decode::HistoryRevision;
using history::capture::ContentHash;
using history::capture::PageId;
using history::capture::RevisionKind;
using Json = nlohmann::ordered_json;
using Kind = HistoryVerdict::Kind;

// The newest revision of one page id, of the mark's content when ?2 is
// bound.
const std::string& latest_sql() {
  static const std::string text = fmt::format(
      "SELECT {} WHERE r.page = ?1 AND r.kind = 'revision' AND (?2 IS NULL OR "
      "COALESCE(r.content, r.blob_sha) = ?2) ORDER BY r.shown_at_ms DESC, r.actor DESC, "
      "r.seq DESC LIMIT 1",
      hdb::kRecordSelect);
  return text;
}

// The peer's own revision of the content, by the actors the projection
// merged: the actor itself, or this device's local-only rows when the actor
// is one this machine has used.
constexpr std::string_view kOriginByActorSql =
    "SELECT r.shown_at_ms, r.revision_kind FROM history_records r WHERE r.page = ?1 AND "
    "r.kind = 'revision' AND r.revision_kind <> 'projection' AND "
    "COALESCE(r.content, r.blob_sha) = ?2 AND r.shown_at_ms <= ?3 AND "
    "(r.actor = ?4 OR (?5 AND r.own = 1 AND r.actor = ?6)) ORDER BY r.shown_at_ms DESC LIMIT 1";
// With no actors named: a shared revision of the projection's own plane.
constexpr std::string_view kOriginByPlaneSql =
    "SELECT r.shown_at_ms, r.revision_kind FROM history_records r WHERE r.page = ?1 AND "
    "r.kind = 'revision' AND r.revision_kind <> 'projection' AND "
    "COALESCE(r.content, r.blob_sha) = ?2 AND r.shown_at_ms <= ?3 AND r.own = 0 AND "
    "r.plane = ?4 ORDER BY r.shown_at_ms DESC LIMIT 1";
// Whether other content was on the page strictly between two times.
constexpr std::string_view kChangedBetweenSql =
    "SELECT 1 FROM history_records r WHERE r.page = ?1 AND r.kind = 'revision' AND "
    "COALESCE(r.content, r.blob_sha) IS NOT ?2 AND r.shown_at_ms > ?3 AND r.shown_at_ms < ?4 "
    "LIMIT 1";

enum class Dating : std::uint8_t { Exact, Bounded, TraceBack };

Dating dating_of(std::optional<RevisionKind> kind) {
  if (!kind) return Dating::Exact;  // an unrecognised label
  switch (*kind) {
    case RevisionKind::Projection: return Dating::TraceBack;
    case RevisionKind::External:
    case RevisionKind::Adopted: return Dating::Bounded;
    default: return Dating::Exact;
  }
}

Dating dating_of(const hdb::decode::StoredRevisionKind& kind) {
  const RevisionKind* known = std::get_if<RevisionKind>(&kind);
  return dating_of(known ? std::optional(*known) : std::nullopt);
}

std::uint64_t time_of(const HistoryRevision& r) {
  return static_cast<std::uint64_t>(r.head.minted_at_ms);
}

// Revisions compare by (time, actor, seq), each as unsigned.
auto order_key(const HistoryRevision& r) {
  return std::tuple(time_of(r), r.head.actor, static_cast<std::uint64_t>(r.head.seq));
}

HistoryVerdict verdict(Dating dating, std::uint64_t at_ms) {
  return {dating == Dating::Bounded ? Kind::Bounded : Kind::Exact, at_ms};
}

hdb::Blob blob(std::span<const std::uint8_t> bytes) { return sql::blob_of(bytes); }

// The newest revision across the alias group, of the mark's content when
// there is a mark.
Result<std::optional<HistoryRevision>> latest_revision(sqlstore::Connection& conn,
                                                       const std::vector<PageId>& group,
                                                       const std::optional<ContentHash>& mark) {
  auto st = sql::lift(conn.prepare_cached(latest_sql()));
  if (!st) return std::unexpected(st.error());
  std::optional<HistoryRevision> best;
  for (const PageId& id : group) {
    if (auto r = sql::lift((*st)->reset()); !r) return std::unexpected(r.error());
    const hdb::Param content = mark ? hdb::Param(blob(*mark)) : hdb::Param(std::monostate{});
    if (auto b = hdb::bind_all(**st, {blob(id), content}); !b) return std::unexpected(b.error());
    auto row = hdb::next_record_row(**st);
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    auto revision = hdb::decode::decode_revision(std::move(**row));
    if (revision && (!best || order_key(*revision) > order_key(*best))) best = std::move(revision);
  }
  return best;
}

struct Origin {
  std::int64_t at_ms = 0;
  std::string revision_kind;
};

// Steps one origin query and keeps its row when strictly newer.
Result<void> keep_newer(sqlstore::Statement& st, const std::vector<hdb::Param>& params,
                        std::optional<Origin>& kept) {
  if (auto r = sql::lift(st.reset()); !r) return std::unexpected(r.error());
  if (auto b = hdb::bind_all(st, params); !b) return std::unexpected(b.error());
  auto row = sql::lift(st.step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return {};
  const std::int64_t at = st.column_int64(0);
  if (kept && at <= kept->at_ms) return {};
  kept = Origin{at, st.column_text(1).value_or("")};
  return {};
}

// Where the projection's content first came from: the newest non-projection
// revision of it at or before the projection, by the actors it merged (or,
// naming none, on its plane).
Result<std::optional<Origin>> find_origin(sqlstore::Connection& conn,
                                          const std::vector<PageId>& group,
                                          const HistoryRevision& projection,
                                          const ContentHash& content, std::int64_t until,
                                          std::span<const std::uint64_t> machine_actors) {
  std::optional<Origin> kept;
  const bool by_actor = !projection.actors.empty();
  auto cached = sql::lift(conn.prepare_cached(by_actor ? kOriginByActorSql : kOriginByPlaneSql));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement* st = &**cached;
  if (!by_actor) {
    for (const PageId& id : group) {
      auto done =
          keep_newer(*st, {blob(id), blob(content), until, blob(projection.head.plane)}, kept);
      if (!done) return std::unexpected(done.error());
    }
    return kept;
  }
  const auto local_actor = history::capture::actor_blob(0);
  for (std::uint64_t actor : projection.actors) {
    const bool this_machine =
        std::find(machine_actors.begin(), machine_actors.end(), actor) != machine_actors.end();
    for (const PageId& id : group) {
      auto done =
          keep_newer(*st,
                     {blob(id), blob(content), until, blob(history::capture::actor_blob(actor)),
                      std::int64_t{this_machine ? 1 : 0}, blob(local_actor)},
                     kept);
      if (!done) return std::unexpected(done.error());
    }
  }
  return kept;
}

// Whether any id of the group held other content strictly between the two
// times.
Result<bool> changed_between(sqlstore::Connection& conn, const std::vector<PageId>& group,
                             const ContentHash& content, std::int64_t after, std::int64_t before) {
  auto cached = sql::lift(conn.prepare_cached(kChangedBetweenSql));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement* st = &**cached;
  for (const PageId& id : group) {
    if (auto r = sql::lift(st->reset()); !r) return std::unexpected(r.error());
    if (auto b = hdb::bind_all(*st, {blob(id), blob(content), after, before}); !b) {
      return std::unexpected(b.error());
    }
    auto row = sql::lift(st->step());
    if (!row) return std::unexpected(row.error());
    if (*row) return true;
  }
  return false;
}

// A projection dated by the revision it was traced to, or by itself when
// the trace finds nothing or the content changed in between.
Result<HistoryVerdict> trace_projection(sqlstore::Connection& conn,
                                        const std::vector<PageId>& group,
                                        const HistoryRevision& latest,
                                        const std::optional<ContentHash>& mark,
                                        std::span<const std::uint64_t> machine_actors) {
  const HistoryVerdict itself{Kind::Exact, time_of(latest)};
  std::optional<ContentHash> content = mark;
  if (!content && (latest.content.kind == ContentRef::Kind::Present ||
                   latest.content.kind == ContentRef::Kind::Owed)) {
    content = latest.content.hash;
  }
  if (!content) return itself;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto until = static_cast<std::int64_t>(std::min(time_of(latest), kMax));
  auto origin = find_origin(conn, group, latest, *content, until, machine_actors);
  if (!origin) return std::unexpected(origin.error());
  if (!*origin) return itself;
  auto changed = changed_between(conn, group, *content, (*origin)->at_ms, until);
  if (!changed) return std::unexpected(changed.error());
  if (*changed) return itself;
  return verdict(dating_of(history::capture::revision_kind_from_label((*origin)->revision_kind)),
                 static_cast<std::uint64_t>((*origin)->at_ms));
}

std::optional<std::uint64_t> modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1'000'000;
}

}  // namespace

Json to_json(const std::vector<TagNote>& notes) {
  Json out = Json::array();
  for (const TagNote& note : notes) {
    Json entry = Json::object();
    entry["hit"] = kernel::cache_db::to_json(note.hit);
    entry["changed_at_ms"] = note.changed_at_ms ? Json(*note.changed_at_ms) : Json(nullptr);
    out.push_back(std::move(entry));
  }
  return out;
}

namespace {

// Whether the store holds any alias. Most hold none, and then every page is
// a group of its own: a run dating many notes asks once instead of once a
// note. A failure to tell counts as aliases held.
bool any_alias(sqlstore::Connection& conn) {
  auto found = conn.query_text("SELECT EXISTS (SELECT 1 FROM history_aliases)");
  return !found || !*found || **found != "0";
}

Result<HistoryVerdict> date_note(sqlstore::Connection& conn, std::string_view rel_path,
                                 std::span<const std::uint64_t> machine_actors, bool aliases) {
  auto page = history::capture::page_id_for_path(conn, rel_path);
  if (!page) return std::unexpected(page.error());
  if (!*page) return HistoryVerdict{};
  auto mark = history::capture::read_page_mark(conn, **page);
  if (!mark) return std::unexpected(mark.error());
  const std::optional<ContentHash> content = *mark ? std::optional((*mark)->content) : std::nullopt;
  auto group = aliases ? history::capture::alias_group(conn, **page)
                       : Result<std::vector<PageId>>(std::vector<PageId>{**page});
  if (!group) return std::unexpected(group.error());
  auto latest = latest_revision(conn, *group, content);
  if (!latest) return std::unexpected(latest.error());
  if (!*latest) return HistoryVerdict{};
  const Dating dating = dating_of((*latest)->revision_kind);
  if (dating != Dating::TraceBack) return verdict(dating, time_of(**latest));
  return trace_projection(conn, *group, **latest, content, machine_actors);
}

}  // namespace

Result<HistoryVerdict> date_note(sqlstore::Connection& conn, std::string_view rel_path,
                                 std::span<const std::uint64_t> machine_actors) {
  return date_note(conn, rel_path, machine_actors, true);
}

std::unordered_map<std::string, HistoryVerdict> date_by_history(history::db::HistoryDb* history,
                                                                std::string_view vault_id,
                                                                std::vector<std::string> paths) {
  std::unordered_map<std::string, HistoryVerdict> verdicts;
  if (!history) return verdicts;
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  const auto machine_actors = history->health_snapshot(vault_id).machine_actors;

  auto unavailable = [&](const CommandError& error) {
    log::warn(kTarget, kHistoryUnavailable, {{"vault_id", vault_id}, {"error", error.message()}});
    return std::unordered_map<std::string, HistoryVerdict>{};
  };
  auto held = sql::hold_existing(*history, vault_id, false);
  if (!held) return unavailable(held.error());
  if (!*held) return verdicts;  // no history store: nothing to date by
  sqlstore::Connection& conn = (*held)->conn();
  // Only reads, in one snapshot: rolled back when the phase ends.
  auto tx = sql::lift(sqlstore::Transaction::begin(conn));
  if (!tx) return unavailable(tx.error());
  const bool aliases = any_alias(conn);
  for (const std::string& path : paths) {
    auto dated = date_note(conn, path, machine_actors, aliases);
    if (!dated) {
      log::warn(kTarget, kNoteUndated, {{"path", path}, {"error", dated.error().message()}});
      continue;
    }
    if (dated->kind != Kind::Undated) verdicts.emplace(path, *dated);
  }
  return verdicts;
}

std::optional<FileStamp> file_stamp(const std::filesystem::path& root, std::string_view rel_path) {
  // O_PATH opens the entry itself; the open refuses a link anywhere in the
  // path, the last component included.
  auto fd = kernel::fs::open_in_vault(root, rel_path, O_PATH);
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) return std::nullopt;
  // Where the open can't refuse a link by itself it opens the link: only a
  // plain file is a note.
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  auto modified = modified_ms(st);
  if (!modified) return std::nullopt;
  return FileStamp{*modified, static_cast<std::uint64_t>(st.st_size)};
}

std::optional<std::uint64_t> changed_at(const std::optional<FileStamp>& file,
                                        const HistoryVerdict& verdict) {
  const std::optional<std::uint64_t> file_ms =
      file ? std::optional(file->modified_ms) : std::nullopt;
  if (file && file->size > kHistoryDatedBytes) return file_ms;
  switch (verdict.kind) {
    case Kind::Exact: return verdict.at_ms;
    case Kind::Bounded: return file_ms ? std::min(verdict.at_ms, *file_ms) : verdict.at_ms;
    case Kind::Undated: break;
  }
  return file_ms;
}

void sort_newest_first(std::vector<TagNote>& notes) {
  std::stable_sort(notes.begin(), notes.end(), [](const TagNote& a, const TagNote& b) {
    if (a.changed_at_ms.has_value() != b.changed_at_ms.has_value()) {
      return a.changed_at_ms.has_value();
    }
    if (a.changed_at_ms != b.changed_at_ms) return *a.changed_at_ms > *b.changed_at_ms;
    if (a.hit.rel_path != b.hit.rel_path) return a.hit.rel_path < b.hit.rel_path;
    return a.hit.seq < b.hit.seq;
  });
}

Result<std::vector<TagNote>> tag_notes(platform::shell::App& app, kernel::config::AppState& state,
                                       kernel::cache_db::CacheDb& cache, IndexState& index,
                                       std::string_view vault_id, std::string_view tag) {
  auto root = reconciled_vault_root(app, state, cache, index, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto hits = cache.with_conn_recovering(
      vault_id, *root, [&](sqlstore::Connection& conn) { return links::tagged_blocks(conn, tag); });
  if (!hits) return std::unexpected(std::move(hits.error()));

  std::vector<std::string> paths;
  for (const BlockHit& hit : *hits) paths.push_back(hit.rel_path);
  auto history = app.states().try_get<history::db::HistoryDb>();
  const auto verdicts = date_by_history(history.get(), vault_id, std::move(paths));

  // Each note's file is read once, however many of its blocks are hits.
  std::unordered_map<std::string, std::optional<std::uint64_t>> dates;
  std::vector<TagNote> notes;
  notes.reserve(hits->size());
  for (BlockHit& hit : *hits) {
    auto [it, fresh] = dates.try_emplace(hit.rel_path);
    if (fresh) {
      auto found = verdicts.find(hit.rel_path);
      it->second = changed_at(file_stamp(*root, hit.rel_path),
                              found == verdicts.end() ? HistoryVerdict{} : found->second);
    }
    notes.push_back(TagNote{std::move(hit), it->second});
  }
  sort_newest_first(notes);
  return notes;
}

}  // namespace nolvi::features::derived::tag_notes
