/*
 * Decides which page id a path's history belongs to, and keeps the mark stored in each page's row.
 * A claim tries the page live at the path, then the newest marked page retired from it, then the
 * id derived from sync, and mints an id when none of them fits. write_page_mark then stores what
 * was observed and can use the ClaimedRow filled by the claim instead of reading the row again. No
 * function here opens a transaction, so a claim and its mark stand or fall together only inside
 * the caller's.
 */
#include <sodium.h>

#include <algorithm>

#include <fmt/format.h>

#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/sql.hpp"
#include "sync-protocol/history_frame.hpp"

namespace nolvi::features::history::capture {
namespace {

namespace sql = db::sql;
namespace frame = sync_protocol::history_frame;

// These name the value in id16_from_blob's error, as in "history page id: expected 16 bytes, found
// 0".
constexpr std::string_view kPageIdLabel = "history page id";
constexpr std::string_view kClassMemberLabel = "history class member";

// The members of ?1's alias group: its canonical id and every alias of it.
constexpr std::string_view kGroupMembers =
    "SELECT COALESCE((SELECT canonical FROM history_aliases WHERE alias = ?1), ?1) UNION SELECT "
    "alias FROM history_aliases WHERE canonical = COALESCE((SELECT canonical FROM "
    "history_aliases WHERE alias = ?1), ?1)";

Result<PageId> read_id(const sqlstore::Statement& st, int column, std::string_view label) {
  // A NULL column is passed on as an empty span, which id16_from_blob refuses, so a missing id is
  // an error and not an id of zeros.
  const auto bytes = st.column_blob(column);
  return id16_from_blob(
      bytes ? std::span<const std::uint8_t>(*bytes) : std::span<const std::uint8_t>(), label);
}

// Runs a statement that returns no rows.
Result<void> run(sqlstore::Statement& st) { return sql::lift(st.run()); }

// A page's mark, as `mark_at` reads it from the row.
constexpr std::string_view kMarkColumns =
    "mark_content, mark_provenance, mark_source_page, mark_source_actor, mark_source_seq";

// The mark in the row's `kMarkColumns`, from column `first` on.
std::optional<PageMark> mark_at(const sqlstore::Statement& st, int first) {
  const auto content = st.column_blob(first);
  // A mark of another width is no mark: it asserts nothing this build can
  // check bytes against.
  if (!content || content->size() != 32) return std::nullopt;
  PageMark mark;
  std::copy(content->begin(), content->end(), mark.content.begin());

  std::optional<RestoreSource> source;
  // Offsets follow the order of `kMarkColumns`. With `first` = 2, as in bind_synced_page, the
  // content is column 2, the label 3 and the source 4 to 6; a change to that list has to be made
  // here too.
  const auto source_page = st.column_blob(first + 2);
  const auto source_actor = st.column_blob(first + 3);
  // SQLite reads a NULL integer as 0, so the column's type is asked for separately.
  const bool has_seq = st.column_type(first + 4) != SQLITE_NULL;
  const std::int64_t seq = st.column_int64(first + 4);
  // A source counts only when all three parts are present and well formed. Otherwise it stays
  // empty, and from_label reads a restore label without a source as observed.
  if (source_page && source_page->size() == 16 && source_actor && source_actor->size() == 8 &&
      has_seq && seq > 0) {
    RestoreSource s;
    std::copy(source_page->begin(), source_page->end(), s.page.begin());
    // The fixed-extent span requires exactly 8 bytes, which the size check above has established.
    s.actor = actor_from_blob(std::span<const std::uint8_t, 8>(source_actor->data(), 8));
    s.seq = seq;
    source = s;
  }
  const auto label = st.column_text(first + 1);
  mark.provenance = Provenance::from_label(
      label ? std::optional<std::string_view>(*label) : std::nullopt, source);
  return mark;
}

// A row the claim has just inserted: it holds no mark, and no record can
// name it yet (a record's page must be a row of history_pages).
ClaimedRow inserted_row() { return {true, true, std::nullopt}; }
// A row the claim read, with the mark it holds.
ClaimedRow read_row(std::optional<PageMark> mark) { return {false, true, std::move(mark)}; }

using PageAndMark = std::optional<std::pair<PageId, std::optional<PageMark>>>;

// The page and mark of the first row of `text` (a query of the id, then
// `kMarkColumns`, by the path bound as ?1), in one look-up; none without
// a row. Readers look many paths up in one transaction: prepared once.
Result<PageAndMark> page_and_mark_at(sqlstore::Connection& conn, const std::string& text,
                                     std::string_view path) {
  auto cached = sql::lift(conn.prepare_cached(text));
  if (!cached) return std::unexpected(cached.error());
  // `st` points into the statement that `cached` holds, so `cached` has to stay in scope for as
  // long as `st` is used.
  sqlstore::Statement* st = &**cached;
  if (auto b = sql::lift(st->bind(1, path)); !b) return std::unexpected(b.error());
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  // No row is an ordinary answer, kept apart from an error so that callers can go on to their next
  // choice.
  if (!*row) return PageAndMark();
  auto id = read_id(*st, 0, kPageIdLabel);
  if (!id) return std::unexpected(id.error());
  return PageAndMark(std::pair(*id, mark_at(*st, 1)));
}

// The page live at `path` and its mark.
Result<PageAndMark> live_page_with_mark(sqlstore::Connection& conn, std::string_view path) {
  // Built once and kept, which gives prepare_cached the same text on each call. Only the fixed
  // column list is formatted in; the path is bound.
  static const std::string text =
      fmt::format("SELECT id, {} FROM history_pages WHERE path = ?1", kMarkColumns);
  return page_and_mark_at(conn, text, path);
}

Result<void> insert_fresh(sqlstore::Connection& conn, std::string_view path, const Mint& mint,
                          PageId& out) {
  // `out` is set before the insert and holds the new id even when the insert fails, so it means
  // something only on success.
  out = mint();
  return insert_page(conn, out, path);
}

}  // namespace

// A missing label, an unknown one and a restore without a usable source all become observed, the
// kind that claims the least.
Provenance Provenance::from_label(std::optional<std::string_view> label,
                                  std::optional<RestoreSource> source) {
  if (label == frame::provenance_text(frame::Provenance::Kind::Recovery)) return recovery();
  if (label == frame::provenance_text(frame::Provenance::Kind::Restore) && source) {
    return restore(*source);
  }
  return observed();
}

// Takes its texts from the same function that from_label compares with, so a stored label reads
// back as the kind that wrote it, given a source for a restore.
std::string_view Provenance::label() const {
  switch (kind) {
    case Kind::Restore: return frame::provenance_text(frame::Provenance::Kind::Restore);
    case Kind::Recovery: return frame::provenance_text(frame::Provenance::Kind::Recovery);
    case Kind::Observed: break;
  }
  return frame::provenance_text(frame::Provenance::Kind::Observed);
}

// The id is drawn at random and owes nothing to the path, so claiming the same path twice does not
// lead to the same minted id.
PageId mint_page_id() {
  PageId id{};
  randombytes_buf(id.data(), id.size());
  return id;
}

Result<PageId> id16_from_blob(std::span<const std::uint8_t> bytes, std::string_view label) {
  // The width is checked before the copy, because std::copy would write past the end of the id for
  // a longer blob.
  if (bytes.size() != 16) {
    return std::unexpected(
        sql::io_other(fmt::format("{}: expected 16 bytes, found {}", label, bytes.size())));
  }
  PageId id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

// Reports live pages only. A retired page that a claim would bring back still answers none here.
Result<std::optional<PageId>> page_id_for_path(sqlstore::Connection& conn, std::string_view path) {
  auto live = live_page_with_mark(conn, path);
  if (!live) return std::unexpected(live.error());
  if (!*live) return std::optional<PageId>();
  return std::optional<PageId>((*live)->first);
}

// Finds the page that a file reappearing at `path` might continue. Of pages retired at 100 and 200
// the one from 200 is taken; the id settles equal times, which occur because a batch stamps its
// retirements with one time. Rows without mark content are left out, as reuse_verdict would have
// nothing to compare.
Result<std::optional<std::pair<PageId, PageMark>>> resolve_history_page_id(
    sqlstore::Connection& conn, std::string_view path) {
  using Found = std::optional<std::pair<PageId, PageMark>>;
  static const std::string text = fmt::format(
      "SELECT id, {} FROM history_pages WHERE path IS NULL AND retired_path = ?1 AND "
      "mark_content IS NOT NULL ORDER BY retired_at_ms DESC, id DESC LIMIT 1",
      kMarkColumns);
  auto found = page_and_mark_at(conn, text, path);
  if (!found) return std::unexpected(found.error());
  // The query lets through content of a wrong width, which mark_at turns into no mark. That
  // answers no candidate, and because of the LIMIT 1 older retired pages are not tried.
  if (!*found || !(*found)->second) return Found();
  return Found(std::pair((*found)->first, *(*found)->second));
}

// Answers none both for an id without a row and for a row without a readable mark.
Result<std::optional<PageMark>> read_page_mark(sqlstore::Connection& conn, const PageId& page) {
  static const std::string text =
      fmt::format("SELECT {} FROM history_pages WHERE id = ?1", kMarkColumns);
  auto cached = sql::lift(conn.prepare_cached(text));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement* st = &**cached;
  if (auto b = sql::lift(st->bind_blob(1, page)); !b) return std::unexpected(b.error());
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PageMark>();
  return mark_at(*st, 0);
}

// Clears the retired columns in the same UPDATE that sets the path, so the row is not live and
// retired at once. The mark columns are left alone, and callers rely on that when they report the
// mark they read earlier.
Result<void> revive_page_path(sqlstore::Connection& conn, const PageId& page,
                              std::string_view path) {
  auto cached =
      sql::lift(conn.prepare_cached("UPDATE history_pages SET path = ?2, retired_path = NULL, "
                                    "retired_at_ms = NULL WHERE id = ?1"));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement* st = &**cached;
  if (auto b = sql::lift(st->bind_blob(1, page)); !b) return b;
  if (auto b = sql::lift(st->bind(2, path)); !b) return b;
  return run(*st);
}

Result<void> insert_page(sqlstore::Connection& conn, const PageId& page, std::string_view path) {
  auto cached =
      sql::lift(conn.prepare_cached("INSERT INTO history_pages (id, path) VALUES (?1, ?2)"));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement* st = &**cached;
  if (auto b = sql::lift(st->bind_blob(1, page)); !b) return b;
  if (auto b = sql::lift(st->bind(2, path)); !b) return b;
  return run(*st);
}

// Expects that no page is live at `path`, which claim_page_for_path has checked. Take a derived id
// D: without a row it is inserted; with a row that has neither path it takes this one; retired
// from this path it is revived. If D is live at a.md and the claim is for b.md, b.md gets a minted
// id and the claim is ambiguous; if D was retired from a.md, b.md also gets a minted id but the
// claim is not ambiguous.
Result<Claim> bind_synced_page(sqlstore::Connection& conn, std::string_view path,
                               const PageId& derived, const Mint& mint, ClaimedRow* claimed) {
  static const std::string text =
      fmt::format("SELECT path, retired_path, {} FROM history_pages WHERE id = ?1", kMarkColumns);
  auto cached = sql::lift(conn.prepare_cached(text));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement* st = &**cached;
  if (auto b = sql::lift(st->bind_blob(1, derived)); !b) return std::unexpected(b.error());
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());

  ClaimedRow ignored;
  // `seen` refers to a local when the caller passes null, so the branches below can write to it
  // without a check.
  ClaimedRow& seen = claimed != nullptr ? *claimed : ignored;
  if (!*row) {
    if (auto r = insert_page(conn, derived, path); !r) return std::unexpected(r.error());
    seen = inserted_row();
    return Claim{derived, false};
  }
  const auto live = st->column_text(0);
  const auto retired = st->column_text(1);
  // Binding the derived id changes its path only, never its mark.
  seen = read_row(mark_at(*st, 2));
  // The row exists but has never been given a path, or holds none now. There are no retired
  // columns to clear, so a plain path update is enough.
  if (!live && !retired) {
    auto cached_up =
        sql::lift(conn.prepare_cached("UPDATE history_pages SET path = ?2 WHERE id = ?1"));
    if (!cached_up) return std::unexpected(cached_up.error());
    sqlstore::Statement* up = &**cached_up;
    if (auto b = sql::lift(up->bind_blob(1, derived)); !b) return std::unexpected(b.error());
    if (auto b = sql::lift(up->bind(2, path)); !b) return std::unexpected(b.error());
    if (auto r = run(*up); !r) return std::unexpected(r.error());
    return Claim{derived, false};
  }
  // `*retired` can be read here because the branch above has returned when both paths are absent.
  if (!live && *retired == path) {
    if (auto r = revive_page_path(conn, derived, path); !r) return std::unexpected(r.error());
    return Claim{derived, false};
  }
  // Retired from another path, or live at another path: that document is
  // not this one, so the path starts a page of its own. Only a derived id
  // live elsewhere leaves the identity unsettled.
  Claim claim;
  claim.ambiguous = live.has_value();
  if (auto r = insert_fresh(conn, path, mint, claim.page); !r) return std::unexpected(r.error());
  // Replaces what was read from the derived id's row. The claim is now for another row, and
  // write_page_mark would otherwise compare against the wrong page's mark.
  seen = inserted_row();
  return claim;
}

// Only a stated link makes the retired page the same one: a recovery, or a restore whose source is
// this very page. Equal bytes alone are not enough. An observed file whose hash equals the old
// mark gives Ambiguous, and any other content gives Different.
ReuseAnswer reuse_verdict(const PageId& candidate, const PageMark& prior,
                          const Observation& observation) {
  const Provenance& p = observation.provenance;
  if (p.kind == Provenance::Kind::Recovery) return ReuseAnswer::Same;
  if (p.kind == Provenance::Kind::Restore && p.source.page == candidate) return ReuseAnswer::Same;
  return content_address(observation.bytes) == prior.content ? ReuseAnswer::Ambiguous
                                                             : ReuseAnswer::Different;
}

// A live page wins outright: neither the observation nor the derived id is looked at. On success
// `claimed`, if given, describes the row of the page returned, ready for write_page_mark in the
// same transaction.
Result<Claim> claim_page_for_path(sqlstore::Connection& conn, std::string_view path,
                                  const Observation& observation,
                                  const std::optional<PageId>& derived, const Mint& mint,
                                  ClaimedRow* claimed) {
  ClaimedRow ignored;
  ClaimedRow& seen = claimed != nullptr ? *claimed : ignored;
  auto live = live_page_with_mark(conn, path);
  if (!live) return std::unexpected(live.error());
  if (*live) {
    seen = read_row((*live)->second);
    return Claim{(*live)->first, false};
  }

  auto candidate = resolve_history_page_id(conn, path);
  if (!candidate) return std::unexpected(candidate.error());
  if (!*candidate) {
    // The derived id is used only when no marked page was retired from the path. A page retired
    // without a mark can still come back through this call, if its id is the derived one.
    if (derived) return bind_synced_page(conn, path, *derived, mint, claimed);
    Claim claim;
    if (auto r = insert_fresh(conn, path, mint, claim.page); !r) {
      return std::unexpected(r.error());
    }
    seen = inserted_row();
    return claim;
  }

  const auto& [page, prior] = **candidate;
  const ReuseAnswer answer = reuse_verdict(page, prior, observation);
  if (answer == ReuseAnswer::Same) {
    if (auto r = revive_page_path(conn, page, path); !r) return std::unexpected(r.error());
    // Reviving changes the path only: the mark is the one just read.
    seen = read_row(prior);
    return Claim{page, false};
  }
  Claim claim;
  // Ambiguous and Different both start a new page and leave the old one retired; they differ only
  // in this flag.
  claim.ambiguous = answer == ReuseAnswer::Ambiguous;
  if (auto r = insert_fresh(conn, path, mint, claim.page); !r) return std::unexpected(r.error());
  seen = inserted_row();
  return claim;
}

// `claimed` must come from the claim of this same page in this transaction, since its mark stands
// in for a read of the row. Null makes the function read the mark itself.
Result<void> write_page_mark(sqlstore::Connection& conn, const PageId& page,
                             const ContentHash& content, const Provenance& provenance,
                             const ClaimedRow* claimed) {
  PageMark next{content, provenance};
  if (provenance.kind == Provenance::Kind::Restore && provenance.source.page != page) {
    // A restore from another id of the same document states continuity
    // with this page.
    auto group = alias_group(conn, page);
    if (!group) return std::unexpected(group.error());
    if (std::find(group->begin(), group->end(), provenance.source.page) != group->end()) {
      // If pages P and Q share an alias group, a restore from Q written to P is stored with P as
      // its source page; the actor and seq stay as given. A source outside the group keeps its own
      // id.
      next.provenance.source.page = page;
    }
  }
  // The claim of the page in this transaction read its mark already, or
  // inserted the row without one.
  auto current = claimed != nullptr && claimed->mark_known
                     ? Result<std::optional<PageMark>>(claimed->mark)
                     : read_page_mark(conn, page);
  if (!current) return std::unexpected(current.error());
  if (*current) {
    const auto kept = (*current)->provenance.kind;
    // A plain sighting of the same bytes does not weaken a stronger mark. A restore mark with
    // content H stays when H is observed again, and gives way to an observed mark once other
    // content is seen.
    if (kept != Provenance::Kind::Observed && next.provenance.kind == Provenance::Kind::Observed &&
        (*current)->content == next.content) {
      return {};
    }
    // An identical mark is not written again, which also keeps total_changes still for callers
    // that use it to detect a change.
    if (**current == next) return {};
  }
  auto cached = sql::lift(
      conn.prepare_cached("UPDATE history_pages SET mark_content = ?2, mark_provenance = ?3, "
                          "mark_source_page = ?4, mark_source_actor = ?5, mark_source_seq = ?6 "
                          "WHERE id = ?1"));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement* st = &**cached;
  // Binding is one lambda so that store errors are lifted into this module's error type in a
  // single place.
  auto bind = [&]() -> sqlstore::StoreResult<void> {
    if (auto b = st->bind_blob(1, page); !b) return b;
    if (auto b = st->bind_blob(2, next.content); !b) return b;
    if (auto b = st->bind(3, next.provenance.label()); !b) return b;
    if (next.provenance.kind == Provenance::Kind::Restore) {
      const auto actor = actor_blob(next.provenance.source.actor);
      if (auto b = st->bind_blob(4, next.provenance.source.page); !b) return b;
      if (auto b = st->bind_blob(5, actor); !b) return b;
      return st->bind(6, next.provenance.source.seq);
    }
    // The other kinds have no source. Writing NULL also clears the source that an earlier restore
    // left in the row.
    for (int i : {4, 5, 6}) {
      if (auto b = st->bind_null(i); !b) return b;
    }
    return {};
  };
  if (auto b = sql::lift(bind()); !b) return b;
  return run(*st);
}

// With A and B both aliases of C, asking for A, B or C gives the same three ids in the same order.
// A page without aliases is a group of one, itself, because COALESCE falls back to the id asked
// for and UNION drops duplicates.
Result<std::vector<PageId>> alias_group(sqlstore::Connection& conn, const PageId& page) {
  static const std::string text =
      fmt::format("WITH class(id) AS ({}) SELECT id FROM class ORDER BY id", kGroupMembers);
  auto cached = sql::lift(conn.prepare_cached(text));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement* st = &**cached;
  if (auto b = sql::lift(st->bind_blob(1, page)); !b) return std::unexpected(b.error());
  std::vector<PageId> members;
  for (;;) {
    auto row = sql::lift(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    auto id = read_id(*st, 0, kClassMemberLabel);
    if (!id) return std::unexpected(id.error());
    members.push_back(*id);
  }
  return members;
}

// The text is a bare SELECT meant to be placed inside a larger query, as alias_group does; that
// query has to bind the page id as ?1.
std::string_view alias_group_members_sql() { return kGroupMembers; }

}  // namespace nolvi::features::history::capture
