// Reading ahead for a pass over the registered paths: the rows its
// per-path and per-page questions would read one statement at a time,
// read for a range of paths in a few statements, and served while the
// store holds what they read (under the read snapshot they were read in,
// or a later one that finds the store unchanged since).

#include <sqlite3.h>

#include <algorithm>

#include "client/features/sync/db/sync_db.hpp"
#include "sqlstore/read_snapshot.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

constexpr std::string_view kRegistrySql =
    "SELECT path, page_id FROM page_registry WHERE path BETWEEN ?1 AND ?2";
constexpr std::string_view kRegistersSql =
    "SELECT path, blob FROM sync_page_registers WHERE path BETWEEN ?1 AND ?2";
constexpr std::string_view kQuestionsSql =
    "SELECT path, page, ruled FROM sync_pending_identity WHERE path BETWEEN ?1 AND ?2";
// A path in transition is one an intent names as its path or its
// destination.
constexpr std::string_view kMovingSql =
    "SELECT path FROM sync_transition_intents WHERE path BETWEEN ?1 AND ?2\n"
    "UNION ALL SELECT dest FROM sync_transition_intents WHERE dest BETWEEN ?1 AND ?2";

// The facts of the pages the range's registry rows name.
const std::string& pages_sql() {
  static const std::string sql =
      "SELECT r.path, r.page_id,\n"
      "       (SELECT adopted_hash FROM sync_adoptions WHERE page = r.page_id),\n"
      "       " +
      baselines::state_columns("r.page_id") +
      "\n  FROM page_registry r WHERE r.path BETWEEN ?1 AND ?2";
  return sql;
}

// Runs `sql` over the range from `first` to `last` (?1 and ?2), handing
// each row whose key `key_of` reads from its first column to `take`;
// false when a statement failed.
template <class Bound, class KeyOf, class Take>
bool each_keyed_row(Connection& conn, std::string_view sql, const Bound& first, const Bound& last,
                    KeyOf key_of, Take take) {
  auto st = rows::prepare_bound(conn, sql, {first, last});
  if (!st) return false;
  while (true) {
    auto row = (*st)->step();
    if (!row) return false;
    if (!*row) return true;
    if (auto key = key_of(**st)) take(**st, std::move(*key));
  }
}

// The same over a range of paths.
template <class Take>
bool each_row(Connection& conn, std::string_view sql, std::string_view first, std::string_view last,
              Take take) {
  return each_keyed_row(
      conn, sql, first, last,
      [](sqlstore::Statement& st) -> std::optional<std::string> {
        if (st.column_type(0) != SQLITE_TEXT) return std::nullopt;
        return st.column_text(0).value_or("");
      },
      take);
}

// The pages of a range of ids that have a baseline, and their checkpoint
// rows, as has_baseline and gc_cut_floor ask for one page.
constexpr std::string_view kBaselinePagesSql =
    "SELECT page FROM sync_baselines WHERE page BETWEEN ?1 AND ?2";
constexpr std::string_view kGcRowsSql =
    "SELECT page, cut, floor FROM sync_gc WHERE page BETWEEN ?1 AND ?2";

// The same over a range of page ids, for the rows keyed by a page id (a
// row of another key can't be found by a page's own question either).
template <class Take>
bool each_page_row(Connection& conn, std::string_view sql, const PageId& first, const PageId& last,
                   Take take) {
  return each_keyed_row(
      conn, sql, first, last,
      [](sqlstore::Statement& st) -> std::optional<PageId> {
        if (st.column_type(0) != SQLITE_BLOB) return std::nullopt;
        auto id = connection::page_id_from_blob(st.column_blob(0).value_or(Bytes()));
        return id ? std::optional(*id) : std::nullopt;
      },
      take);
}

// The store's data version as this connection sees it; none when it
// could not be read.
std::optional<std::int64_t> store_data_version(Connection& conn) {
  auto st = conn.prepare_cached("PRAGMA data_version");
  if (!st) return std::nullopt;
  auto row = (*st)->step();
  if (!row || !*row || (*st)->column_type(0) != SQLITE_INTEGER) return std::nullopt;
  return (*st)->column_int64(0);
}

}  // namespace

const SyncDb::ReadAhead::PathRow* SyncDb::ReadAhead::path(std::string_view p) const {
  static const PathRow kNone;
  if (p < first || p > last) return nullptr;
  auto it = paths.find(std::string(p));
  if (it == paths.end()) return &kNone;
  return it->second.whole ? &it->second : nullptr;
}

const SyncDb::ReadAhead::PageRow* SyncDb::ReadAhead::page(const PageId& id) const {
  auto it = pages.find(id);
  return it == pages.end() ? nullptr : &it->second;
}

bool SyncDb::read_ahead_holds(std::string_view vault_id, Connection& conn) {
  if (!read_ahead_ || read_ahead_->vault_id != vault_id) return false;
  const std::uint64_t snapshot = sqlstore::read_snapshot_number(conn);
  if (snapshot == 0) return false;
  ReadAheads& held = *read_ahead_;
  if (snapshot == held.snapshot) return true;
  // A later read snapshot: what was read still holds when the store's
  // mark is the one it was read under. The data version is read under the
  // snapshot's shared lock, which keeps every other writer out until the
  // snapshot ends.
  const auto mark = store_mark(vault_id, conn);
  if (!mark || *mark != held.mark) {
    read_ahead_.reset();
    return false;
  }
  held.snapshot = snapshot;
  return true;
}

SyncDb::ReadAheads* SyncDb::read_ahead_for_read(std::string_view vault_id, Connection& conn) {
  const std::uint64_t snapshot = sqlstore::read_snapshot_number(conn);
  if (snapshot == 0) return nullptr;
  if (!read_ahead_) {
    const auto mark = store_mark(vault_id, conn);
    if (!mark) return nullptr;
    ReadAheads& fresh = read_ahead_.emplace();
    fresh.vault_id = std::string(vault_id);
    fresh.mark = *mark;
    fresh.snapshot = snapshot;
  }
  return &*read_ahead_;
}

// What was read holds while this connection changed no row of the fact
// tables, nor a row the update hook did not name, and no other connection
// committed.
std::optional<SyncDb::StoreMark> SyncDb::store_mark(std::string_view vault_id, Connection& conn) {
  const RowWatch* watch = row_watch(vault_id);
  if (!watch) return std::nullopt;
  auto version = store_data_version(conn);
  if (!version) return std::nullopt;
  return StoreMark{conn.handle(), watch->facts, conn.total_changes() - watch->seen, *version};
}

std::optional<SyncDb::StoreMark> SyncDb::every_row_mark(std::string_view vault_id,
                                                        Connection& conn) {
  const RowWatch* watch = row_watch(vault_id);
  if (!watch) return std::nullopt;
  auto version = store_data_version(conn);
  if (!version) return std::nullopt;
  return StoreMark{conn.handle(), watch->seen, conn.total_changes() - watch->seen, *version};
}

const SyncDb::ReadAhead* SyncDb::read_ahead_on(std::string_view vault_id, Connection& conn) {
  if (!read_ahead_holds(vault_id, conn)) return nullptr;
  return read_ahead_->current;
}

// The page facts cost a dozen index searches a page, and only some passes
// ask for them: they are read for the whole range when first asked.
const SyncDb::ReadAhead::PageRow* SyncDb::read_ahead_page(std::string_view vault_id,
                                                          Connection& conn, const PageId& page) {
  if (read_ahead_on(vault_id, conn) == nullptr) return nullptr;
  ReadAhead& ahead = *read_ahead_->current;
  if (!ahead.pages_read) {
    ahead.pages_read = true;
    const bool read =
        each_row(conn, pages_sql(), ahead.first, ahead.last,
                 [&](sqlstore::Statement& st, const std::string&) {
                   auto blob = st.column_type(1) == SQLITE_BLOB ? st.column_blob(1) : std::nullopt;
                   auto id = blob ? connection::page_id_from_blob(*blob) : Result<PageId>();
                   const int adopted = st.column_type(2);
                   if (!blob || !id || (adopted != SQLITE_INTEGER && adopted != SQLITE_NULL))
                     return;
                   ReadAhead::PageRow& facts = ahead.pages[*id];
                   if (adopted == SQLITE_INTEGER) facts.adopted = st.column_int64(2);
                   facts.baseline = st.column_type(3) != SQLITE_NULL;
                   facts.digest = baselines::state_digest(st, 3);
                   facts.merge = baselines::merge_digest(st, 3);
                 });
    if (!read) ahead.pages.clear();
  }
  return ahead.page(page);
}

void SyncDb::read_ahead(std::string_view vault_id, std::span<const std::string> paths,
                        std::size_t at) {
  if (at >= paths.size()) return;
  const std::string_view first = paths[at];
  const std::string_view last = paths[std::min(paths.size(), at + kReadAheadPaths) - 1];
  (void)run(vault_id, Form::Read, [&](Connection& conn) -> Result<void> {
    if (read_ahead_holds(vault_id, conn)) {
      // The range read last, or any other kept, that holds the path.
      ReadAheads& held = *read_ahead_;
      if (held.current && first >= held.current->first && first <= held.current->last) return {};
      if (auto it = held.ranges.upper_bound(first); it != held.ranges.begin()) {
        --it;
        if (first <= it->second.last) {
          held.current = &it->second;
          return {};
        }
      }
    } else {
      read_ahead_.reset();
    }
    if (last < first) return {};
    ReadAheads* kept = read_ahead_for_read(vault_id, conn);
    if (kept == nullptr) return {};
    ReadAheads& held = *kept;
    held.current = nullptr;
    if (held.ranges.size() >= kReadAheadRanges) held.ranges.clear();
    ReadAhead ahead;
    ahead.first = std::string(first);
    ahead.last = std::string(last);
    const bool read =
        each_row(conn, kRegistrySql, first, last,
                 [&](sqlstore::Statement& st, std::string path) {
                   ReadAhead::PathRow& row = ahead.paths[std::move(path)];
                   auto blob = st.column_type(1) == SQLITE_BLOB ? st.column_blob(1) : std::nullopt;
                   auto id = blob ? connection::page_id_from_blob(*blob) : Result<PageId>();
                   if (!blob || !id) {
                     row.whole = false;
                     return;
                   }
                   row.page = *id;
                 }) &&
        each_row(conn, kRegistersSql, first, last,
                 [&](sqlstore::Statement& st, std::string path) {
                   ReadAhead::PathRow& row = ahead.paths[std::move(path)];
                   if (st.column_type(1) != SQLITE_BLOB) {
                     row.whole = false;
                     return;
                   }
                   row.reg = st.column_blob(1).value_or(Bytes());
                 }) &&
        each_row(conn, kQuestionsSql, first, last,
                 [&](sqlstore::Statement& st, std::string path) {
                   ReadAhead::PathRow& row = ahead.paths[std::move(path)];
                   const int ruled = st.column_type(2);
                   if (st.column_type(1) != SQLITE_BLOB ||
                       (ruled != SQLITE_NULL && ruled != SQLITE_TEXT)) {
                     row.whole = false;
                     return;
                   }
                   row.question.emplace(st.column_blob(1).value_or(Bytes()), st.column_text(2));
                 }) &&
        each_row(conn, kMovingSql, first, last, [&](sqlstore::Statement&, std::string path) {
          ahead.paths[std::move(path)].moving = true;
        });
    // A read that failed leaves every call to the store, which meets the
    // failure itself.
    if (read) held.current = &(held.ranges[ahead.first] = std::move(ahead));
    return {};
  });
}

const SyncDb::PagesAhead* SyncDb::pages_ahead_on(std::string_view vault_id, Connection& conn,
                                                 const PageId& page) {
  if (!read_ahead_holds(vault_id, conn)) return nullptr;
  const PagesAhead* ahead = read_ahead_->pages_current;
  return ahead != nullptr && ahead->holds(page) ? ahead : nullptr;
}

void SyncDb::read_ahead_pages(std::string_view vault_id, std::span<const PageId> pages,
                              std::size_t at) {
  if (at >= pages.size()) return;
  const PageId& page = pages[at];
  // The relay walks its pages in id order, but the range is taken from
  // the pages themselves: any order only widens it.
  const auto window = pages.subspan(at, std::min(pages.size() - at, kReadAheadPaths));
  const auto [first, last] = std::ranges::minmax(window);
  (void)run(vault_id, Form::Read, [&](Connection& conn) -> Result<void> {
    if (read_ahead_holds(vault_id, conn)) {
      ReadAheads& held = *read_ahead_;
      if (held.pages_current && held.pages_current->holds(page)) return {};
      if (auto it = held.page_ranges.upper_bound(page); it != held.page_ranges.begin()) {
        --it;
        if (it->second.holds(page)) {
          held.pages_current = &it->second;
          return {};
        }
      }
    } else {
      read_ahead_.reset();
    }
    ReadAheads* kept = read_ahead_for_read(vault_id, conn);
    if (kept == nullptr) return {};
    ReadAheads& held = *kept;
    held.pages_current = nullptr;
    if (held.page_ranges.size() >= kReadAheadRanges) held.page_ranges.clear();
    PagesAhead ahead;
    ahead.first = first;
    ahead.last = last;
    const bool read =
        each_page_row(
            conn, kBaselinePagesSql, first, last,
            [&](sqlstore::Statement&, const PageId& id) { ahead.baselines.insert(id); }) &&
        each_page_row(conn, kGcRowsSql, first, last,
                      [&](sqlstore::Statement& st, const PageId& id) {
                        PagesAhead::GcRow& row = ahead.gc[id];
                        if (st.column_type(1) != SQLITE_BLOB || st.column_type(2) != SQLITE_BLOB) {
                          row.whole = false;
                          return;
                        }
                        row.cut_floor = {st.column_blob(1).value_or(Bytes()),
                                         st.column_blob(2).value_or(Bytes())};
                      });
    if (read) held.pages_current = &(held.page_ranges[first] = std::move(ahead));
    return {};
  });
}

Result<bool> SyncDb::has_baseline_ahead(std::string_view vault_id, const PageId& page) {
  std::optional<bool> stored;
  auto asked = with_conn(vault_id, [&](Connection& conn) -> Result<void> {
    if (const PagesAhead* ahead = pages_ahead_on(vault_id, conn, page))
      stored = ahead->baselines.contains(page);
    return {};
  });
  if (!asked) return std::unexpected(std::move(asked.error()));
  if (stored) return *stored;
  return has_baseline(vault_id, page);
}

}  // namespace nolvi::features::sync::db
