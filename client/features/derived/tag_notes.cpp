#include <sys/stat.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <tuple>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/error/json_text.hpp"
#include "client/features/derived/links.hpp"
#include "client/features/derived/tag_notes.hpp"
#include "client/features/files/paths.hpp"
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

// The same row as `latest_sql` (the same filter and order), read narrowly:
// what dating uses, the text columns the full read checks, the content
// row's presence only where a projection without a mark is traced by its
// own content, and whether every other column holds what the full read and
// decode accept without a word. A row that is not plain is read again in
// full, so an odd row is dated, skipped or refused exactly as before. The
// joined content flag needs no check: the content table keeps it 0 or 1.
// The integer range is written as BETWEEN: an IN list of more than two
// values is built into a table at every run of the statement, once a note.
// The mark's content is `{mark}`: the bound ?2 of one page's read, or the
// page row's own mark where all the notes are read at once.
constexpr std::string_view kNarrowColumns =
    "r.minted_at_ms, r.actor, r.seq, r.revision_kind, r.actors, r.plane, r.content, "
    "r.blob_sha, r.content_state, r.path, r.provenance, r.label, "
    "CASE WHEN {mark} IS NULL AND r.revision_kind = 'projection' AND r.content IS NOT NULL THEN "
    "EXISTS (SELECT 1 FROM history_content c WHERE c.hash = r.content) END, "
    "typeof(r.plane) = 'blob' AND length(r.plane) = 16 AND typeof(r.actor) = 'blob' AND "
    "length(r.actor) = 8 AND typeof(r.seq) = 'integer' AND typeof(r.kind) = 'text' AND "
    "typeof(r.page) = 'blob' AND length(r.page) = 16 AND typeof(r.minted_at_ms) = 'integer' AND "
    "typeof(r.at_ms) IN ('integer', 'null') AND typeof(r.own) = 'integer' AND r.own IN (0, 1) AND "
    "typeof(r.shared) = 'integer' AND r.shared BETWEEN 0 AND 2 AND typeof(r.actors) = 'blob' AND "
    "typeof(r.source_page) IN ('blob', 'null') AND typeof(r.source_actor) IN ('blob', 'null') AND "
    "typeof(r.source_seq) IN ('integer', 'null') AND (r.source_page IS NULL OR r.source_actor IS "
    "NULL OR r.source_seq IS NULL OR (length(r.source_page) = 16 AND length(r.source_actor) = 8 "
    "AND r.source_seq >= 1)) AND typeof(r.content) IN ('blob', 'null') AND "
    "typeof(r.checkpoint_id) IN ('blob', 'null') AND typeof(r.generation) IN ('blob', 'null') AND "
    "typeof(r.page_id) IN ('blob', 'null') AND typeof(r.blob_sha) IN ('blob', 'null')";

const std::string& latest_narrow_sql() {
  static const std::string text = fmt::format(
      "SELECT {} FROM history_records r WHERE r.page = ?1 AND r.kind = 'revision' AND (?2 IS NULL "
      "OR COALESCE(r.content, r.blob_sha) = ?2) ORDER BY r.shown_at_ms DESC, r.actor DESC, "
      "r.seq DESC LIMIT 1",
      fmt::format(fmt::runtime(kNarrowColumns), fmt::arg("mark", "?2")));
  return text;
}

// Every note at once, in a store holding no alias: for each path of the
// JSON array ?1 that a page is live at, the same narrow row of that page's
// newest revision (of its mark's content) as `latest_narrow_sql` reads,
// then the path's place in the array, the page id, whether the id and the
// mark are what the one-page read takes without a word (a 16-byte blob;
// none or a 32-byte blob), whether the page has a revision at all, and the
// mark. A page that is not plain is dated on its own, as before.
const std::string& all_latest_narrow_sql() {
  static const std::string text = fmt::format(
      "SELECT {}, j.key, p.id, typeof(p.id) = 'blob' AND length(p.id) = 16 AND (p.mark_content IS "
      "NULL OR (typeof(p.mark_content) = 'blob' AND length(p.mark_content) = 32)), r.rowid IS NOT "
      "NULL, p.mark_content FROM json_each(?1) j CROSS JOIN history_pages p ON p.path = j.value "
      "LEFT JOIN history_records r ON r.rowid = (SELECT x.rowid FROM history_records x WHERE "
      "x.page = p.id AND x.kind = 'revision' AND (p.mark_content IS NULL OR COALESCE(x.content, "
      "x.blob_sha) = p.mark_content) ORDER BY x.shown_at_ms DESC, x.actor DESC, x.seq DESC LIMIT "
      "1)",
      fmt::format(fmt::runtime(kNarrowColumns), fmt::arg("mark", "p.mark_content")));
  return text;
}

// The page live at a path, with its mark, in one look-up.
constexpr std::string_view kLivePageSql =
    "SELECT id, typeof(id) = 'blob', mark_content FROM history_pages WHERE path = ?1";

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

HistoryVerdict verdict(Dating dating, std::uint64_t at_ms) {
  return {dating == Dating::Bounded ? Kind::Bounded : Kind::Exact, at_ms};
}

hdb::Blob blob(std::span<const std::uint8_t> bytes) { return sql::blob_of(bytes); }

// What dating uses of a page id's newest revision.
struct Latest {
  std::uint64_t at_ms = 0;
  std::uint64_t actor = 0;
  std::int64_t seq = 0;
  Dating dating = Dating::Exact;
  std::vector<std::uint64_t> actors;
  history::capture::Plane plane{};
  ContentRef content;

  // Revisions compare by (time, actor, seq), each as unsigned.
  auto order_key() const { return std::tuple(at_ms, actor, static_cast<std::uint64_t>(seq)); }
};

Latest latest_of(HistoryRevision r) {
  return {time_of(r),          r.head.actor, r.head.seq, dating_of(r.revision_kind),
          std::move(r.actors), r.head.plane, r.content};
}

// A text column as the full read takes it: text in UTF-8, or NULL.
bool plain_text(const sqlstore::Statement& st, int column) {
  const int type = st.column_type(column);
  if (type == SQLITE_NULL) return true;
  if (type != SQLITE_TEXT) return false;
  auto text = st.column_view(column);
  return text && base::is_valid_utf8(*text);
}

// The narrow row as the full decode would read it, or none when the row is
// not plain (the full read then decides).
std::optional<Latest> narrow_latest(const sqlstore::Statement& st) {
  if (st.column_int64(13) != 1) return std::nullopt;
  for (int column : {3, 8, 9, 10, 11}) {
    if (!plain_text(st, column)) return std::nullopt;
  }
  auto label = st.column_view(3);
  auto kind = history::capture::revision_kind_from_label(label.value_or(""));
  if (!kind) return std::nullopt;  // an unknown kind is noted by the decode
  auto actors = history::capture::decode_actors(st.column_blob(4).value_or(hdb::Blob{}));
  if (!actors) return std::nullopt;
  Latest l;
  l.at_ms = static_cast<std::uint64_t>(st.column_int64(0));
  const auto actor = st.column_blob(1).value_or(hdb::Blob{});
  l.actor = history::capture::actor_from_blob(std::span<const std::uint8_t, 8>(actor.data(), 8));
  l.seq = st.column_int64(2);
  l.dating = dating_of(std::optional(*kind));
  l.actors = std::move(*actors);
  const auto plane = st.column_blob(5).value_or(hdb::Blob{});
  std::copy_n(plane.begin(), l.plane.size(), l.plane.begin());

  // The content reference as decoded, when a trace reads it.
  const auto state = st.column_view(8).value_or("");
  if (state != "present" && state != "none" && state != "owed") return std::nullopt;
  const auto content = st.column_blob(6);
  if (!content && state == "owed") {
    const auto sha = st.column_blob(7);
    if (!sha || sha->size() != 32) return std::nullopt;
    l.content.kind = ContentRef::Kind::Owed;
    std::copy_n(sha->begin(), 32, l.content.hash.begin());
  } else if (!content) {
    l.content.kind = ContentRef::Kind::NoBytes;
  } else if (content->size() != 32) {
    return std::nullopt;
  } else if (st.column_type(12) == SQLITE_NULL) {
    // Only a traced projection without a mark reads its own content; for
    // any other row the reference is never looked at.
    l.content.kind = ContentRef::Kind::NoBytes;
  } else {
    l.content.kind = st.column_int64(12) == 1 ? ContentRef::Kind::Present : ContentRef::Kind::Gone;
    std::copy_n(content->begin(), 32, l.content.hash.begin());
  }
  return l;
}

// The newest revision of one id, read in full and decoded: the form the
// narrow read stands in for.
Result<std::optional<Latest>> full_latest(sqlstore::Connection& conn, const PageId& id,
                                          const hdb::Param& content) {
  auto st = sql::lift(conn.prepare_cached(latest_sql()));
  if (!st) return std::unexpected(st.error());
  if (auto b = hdb::bind_all(**st, {blob(id), content}); !b) return std::unexpected(b.error());
  auto row = hdb::next_record_row(**st);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Latest>();
  auto revision = hdb::decode::decode_revision(std::move(**row));
  if (!revision) return std::optional<Latest>();
  return std::optional<Latest>(latest_of(std::move(*revision)));
}

// The newest revision across the alias group, of the mark's content when
// there is a mark.
Result<std::optional<Latest>> latest_revision(sqlstore::Connection& conn,
                                              const std::vector<PageId>& group,
                                              const std::optional<ContentHash>& mark) {
  auto st = sql::lift(conn.prepare_cached(latest_narrow_sql()));
  if (!st) return std::unexpected(st.error());
  const hdb::Param content = mark ? hdb::Param(blob(*mark)) : hdb::Param(std::monostate{});
  std::optional<Latest> best;
  for (const PageId& id : group) {
    if (auto r = sql::lift((*st)->reset()); !r) return std::unexpected(r.error());
    if (auto b = hdb::bind_all(**st, {blob(id), content}); !b) return std::unexpected(b.error());
    auto row = sql::lift((*st)->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    std::optional<Latest> found = narrow_latest(**st);
    if (!found) {
      auto full = full_latest(conn, id, content);
      if (!full) return std::unexpected(full.error());
      found = std::move(*full);
    }
    if (found && (!best || found->order_key() > best->order_key())) best = std::move(found);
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
                                          const Latest& projection, const ContentHash& content,
                                          std::int64_t until,
                                          std::span<const std::uint64_t> machine_actors) {
  std::optional<Origin> kept;
  const bool by_actor = !projection.actors.empty();
  auto cached = sql::lift(conn.prepare_cached(by_actor ? kOriginByActorSql : kOriginByPlaneSql));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement* st = &**cached;
  if (!by_actor) {
    for (const PageId& id : group) {
      auto done = keep_newer(*st, {blob(id), blob(content), until, blob(projection.plane)}, kept);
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
                                        const std::vector<PageId>& group, const Latest& latest,
                                        const std::optional<ContentHash>& mark,
                                        std::span<const std::uint64_t> machine_actors) {
  const HistoryVerdict itself{Kind::Exact, latest.at_ms};
  std::optional<ContentHash> content = mark;
  if (!content && (latest.content.kind == ContentRef::Kind::Present ||
                   latest.content.kind == ContentRef::Kind::Owed)) {
    content = latest.content.hash;
  }
  if (!content) return itself;
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  const auto until = static_cast<std::int64_t>(std::min(latest.at_ms, kMax));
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

// The block hit's own JSON, built in place rather than from initializer
// lists, which copy every key and value on the way: a reply holds a hit
// for every tagged block.
Json hit_json(const BlockHit& hit) {
  Json runs = Json::array();
  auto& list = runs.get_ref<Json::array_t&>();
  list.reserve(hit.snippet.size());
  for (const kernel::cache_db::SnippetRun& run : hit.snippet) {
    Json entry = Json::object();
    auto& fields = entry.get_ref<Json::object_t&>();
    fields.reserve(2);
    fields.emplace("text", run.text);
    fields.emplace("highlight", run.highlight);
    list.push_back(std::move(entry));
  }
  Json out = Json::object();
  auto& fields = out.get_ref<Json::object_t&>();
  fields.reserve(5);
  fields.emplace("rel_path", hit.rel_path);
  fields.emplace("title", hit.title);
  fields.emplace("seq", hit.seq);
  fields.emplace("block_type", hit.block_type);
  fields.emplace("snippet", std::move(runs));
  return out;
}

}  // namespace

Json to_json(const std::vector<TagNote>& notes) {
  Json out = Json::array();
  auto& list = out.get_ref<Json::array_t&>();
  list.reserve(notes.size());
  for (const TagNote& note : notes) {
    Json entry = Json::object();
    auto& fields = entry.get_ref<Json::object_t&>();
    fields.reserve(2);
    fields.emplace("hit", hit_json(note.hit));
    fields.emplace("changed_at_ms", note.changed_at_ms ? Json(*note.changed_at_ms) : Json(nullptr));
    list.push_back(std::move(entry));
  }
  return out;
}

std::string to_json_text(const std::vector<TagNote>& notes) {
  std::string out = "[";
  // About what a note with a short block takes, so the text grows once or
  // twice.
  out.reserve(2 + notes.size() * 192);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    if (i > 0) out += ',';
    out += "{\"hit\":";
    kernel::cache_db::append_json_text(out, notes[i].hit);
    out += ",\"changed_at_ms\":";
    out += notes[i].changed_at_ms ? std::to_string(*notes[i].changed_at_ms) : "null";
    out += '}';
  }
  out += ']';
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

struct LivePage {
  PageId id{};
  std::optional<ContentHash> mark;
};

// The page whose live path is `rel_path` and the content its mark names.
Result<std::optional<LivePage>> live_page(sqlstore::Connection& conn, std::string_view rel_path) {
  auto cached = sql::lift(conn.prepare_cached(kLivePageSql));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement& st = **cached;
  if (auto b = sql::lift(st.bind(1, rel_path)); !b) return std::unexpected(b.error());
  auto row = sql::lift(st.step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<LivePage>();
  const auto id_bytes = st.column_blob(0);
  auto id = history::capture::id16_from_blob(
      id_bytes ? std::span<const std::uint8_t>(*id_bytes) : std::span<const std::uint8_t>(),
      "history page id");
  if (!id) return std::unexpected(id.error());
  LivePage page{*id, std::nullopt};
  if (st.column_int64(1) != 1) {
    // An id stored as other than a blob is found by its bytes, as the
    // mark is read everywhere else.
    auto mark = history::capture::read_page_mark(conn, page.id);
    if (!mark) return std::unexpected(mark.error());
    if (*mark) page.mark = (*mark)->content;
    return std::optional<LivePage>(page);
  }
  // A mark of another width is no mark.
  const auto content = st.column_blob(2);
  if (content && content->size() == 32) {
    page.mark.emplace();
    std::copy(content->begin(), content->end(), page.mark->begin());
  }
  return std::optional<LivePage>(page);
}

// The verdict of a note from its group's newest revision.
Result<HistoryVerdict> verdict_of(sqlstore::Connection& conn, const std::vector<PageId>& group,
                                  const Latest& latest, const std::optional<ContentHash>& mark,
                                  std::span<const std::uint64_t> machine_actors) {
  if (latest.dating != Dating::TraceBack) return verdict(latest.dating, latest.at_ms);
  return trace_projection(conn, group, latest, mark, machine_actors);
}

Result<HistoryVerdict> date_note(sqlstore::Connection& conn, std::string_view rel_path,
                                 std::span<const std::uint64_t> machine_actors, bool aliases) {
  auto page = live_page(conn, rel_path);
  if (!page) return std::unexpected(page.error());
  if (!*page) return HistoryVerdict{};
  const std::optional<ContentHash>& content = (*page)->mark;
  auto group = aliases ? history::capture::alias_group(conn, (*page)->id)
                       : Result<std::vector<PageId>>(std::vector<PageId>{(*page)->id});
  if (!group) return std::unexpected(group.error());
  auto latest = latest_revision(conn, *group, content);
  if (!latest) return std::unexpected(latest.error());
  if (!*latest) return HistoryVerdict{};
  return verdict_of(conn, *group, **latest, content, machine_actors);
}

}  // namespace

// One statement over all the paths: two look-ups a note, each a statement
// of its own, were most of a run. The notes left alone (see the header)
// are dated one by one, as before, so each odd row is read, refused or
// logged exactly as it always was.
Result<DatedTogether> date_together(sqlstore::Connection& conn,
                                    const std::vector<std::string>& paths,
                                    std::span<const std::uint64_t> machine_actors) {
  DatedTogether out;
  std::vector<std::uint8_t> settled(paths.size(), 0);
  std::string list = "[";
  std::vector<std::size_t> listed;  // the place in `paths` of each array entry
  listed.reserve(paths.size());
  list.reserve(2 + paths.size() * 24);
  for (std::size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    // The array carries valid UTF-8 as it is; any other path is looked
    // up by its own bytes.
    if (path.find('\0') != std::string::npos || !base::is_valid_utf8(path)) continue;
    if (!listed.empty()) list += ',';
    append_json_string(list, path);
    listed.push_back(i);
  }
  list += ']';
  if (!listed.empty()) {
    auto cached = sql::lift(conn.prepare_cached(all_latest_narrow_sql()));
    if (!cached) return std::unexpected(cached.error());
    sqlstore::Statement& st = **cached;
    if (auto r = sql::lift(st.reset()); !r) return std::unexpected(r.error());
    if (auto b = sql::lift(st.bind(1, std::string_view(list))); !b) {
      return std::unexpected(b.error());
    }
    constexpr int kKey = 14, kId = 15, kPlainPage = 16, kFound = 17, kMark = 18;
    // A listed path no page is live at is one history never saw: undated.
    for (const std::size_t at : listed) settled[at] = 1;
    for (;;) {
      auto row = sql::lift(st.step());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      const std::int64_t key = st.column_int64(kKey);
      if (key < 0 || static_cast<std::uint64_t>(key) >= listed.size()) continue;
      const std::size_t at = listed[static_cast<std::size_t>(key)];
      settled[at] = 0;
      if (st.column_int64(kPlainPage) != 1) continue;
      if (st.column_int64(kFound) != 1) {
        settled[at] = 1;  // a live page without a revision: undated
        continue;
      }
      std::optional<Latest> latest = narrow_latest(st);
      if (!latest) continue;
      std::vector<PageId> group(1);
      const auto id_bytes = st.column_blob(kId).value_or(hdb::Blob{});
      std::copy_n(id_bytes.begin(), group[0].size(), group[0].begin());
      std::optional<ContentHash> mark;
      if (const auto m = st.column_blob(kMark); m) {
        mark.emplace();
        std::copy_n(m->begin(), mark->size(), mark->begin());
      }
      auto dated = verdict_of(conn, group, *latest, mark, machine_actors);
      if (!dated) continue;
      if (dated->kind != Kind::Undated) out.verdicts.emplace(paths[at], *dated);
      settled[at] = 1;
    }
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    if (!settled[i]) out.alone.push_back(i);
  }
  return out;
}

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
  std::vector<std::size_t> alone;
  if (auto together =
          aliases ? std::nullopt : std::optional(date_together(conn, paths, machine_actors));
      together && *together) {
    verdicts = std::move((*together)->verdicts);
    alone = std::move((*together)->alone);
  } else {
    // Each note dated alone, in a store with aliases or when the one
    // statement failed (each note's own failure is then told).
    alone.resize(paths.size());
    std::iota(alone.begin(), alone.end(), std::size_t{0});
  }
  for (const std::size_t i : alone) {
    const std::string& path = paths[i];
    auto dated = date_note(conn, path, machine_actors, aliases);
    if (!dated) {
      log::warn(kTarget, kNoteUndated, {{"path", path}, {"error", dated.error().message()}});
      continue;
    }
    if (dated->kind != Kind::Undated) verdicts.emplace(path, *dated);
  }
  return verdicts;
}

namespace {

// A note's stamp through folders a run over many notes keeps open.
std::optional<FileStamp> file_stamp(kernel::fs::EntryStats& stats, std::string_view rel_path) {
  // The entry itself: a link anywhere in the path, the last component
  // included, is no note; nor is anything but a plain file.
  auto st = stats.lstat(rel_path);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  auto modified = modified_ms(*st);
  if (!modified) return std::nullopt;
  return FileStamp{*modified, static_cast<std::uint64_t>(st->st_size)};
}

}  // namespace

std::optional<FileStamp> file_stamp(const std::filesystem::path& root, std::string_view rel_path) {
  kernel::fs::EntryStats stats(root);
  return file_stamp(stats, rel_path);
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

  // Each note's file is read once, however many of its blocks are hits;
  // the vault's folders are opened once for all of them.
  kernel::fs::EntryStats stats(*root);
  std::unordered_map<std::string, std::optional<std::uint64_t>> dates;
  std::vector<TagNote> notes;
  notes.reserve(hits->size());
  for (BlockHit& hit : *hits) {
    auto [it, fresh] = dates.try_emplace(hit.rel_path);
    if (fresh) {
      auto found = verdicts.find(hit.rel_path);
      it->second = changed_at(file_stamp(stats, hit.rel_path),
                              found == verdicts.end() ? HistoryVerdict{} : found->second);
    }
    notes.push_back(TagNote{std::move(hit), it->second});
  }
  sort_newest_first(notes);
  return notes;
}

}  // namespace nolvi::features::derived::tag_notes
