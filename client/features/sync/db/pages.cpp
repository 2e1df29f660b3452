// Forgetting a page, the marks of purges in flight, the change cursor and
// the lookup of a path's stored register.

#include <sqlite3.h>

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

// Every table that holds a page's own sync state. The page's registry
// rows, collection checkpoint, confirmations and pending obligations stay:
// they outlive the page's content on this device.
constexpr std::string_view kForgetStatements[] = {
    "DELETE FROM sync_frames WHERE page = ?1",         "DELETE FROM sync_frontier WHERE page = ?1",
    "DELETE FROM sync_baselines WHERE page = ?1",      "DELETE FROM sync_reports WHERE page = ?1",
    "DELETE FROM sync_failures WHERE page = ?1",       "DELETE FROM sync_declined WHERE page = ?1",
    "DELETE FROM sync_part_sessions WHERE page = ?1",  "DELETE FROM sync_adoptions WHERE page = ?1",
    "DELETE FROM sync_owed_snapshots WHERE page = ?1", "DELETE FROM sync_on_disk WHERE page = ?1",
};

// Runs one statement with the page bound to ?1.
Result<void> run_for_page(Connection& conn, std::string_view sql, const PageId& page) {
  // This takes the same few steps as rows::run, returning at the first one that fails. The SQL
  // must use ?1 for the page and no other parameter, since nothing else is bound here.
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(connection::store_error(st.error()));
  if (auto r = (*st)->bind_blob(1, page); !r) {
    return std::unexpected(connection::store_error(r.error()));
  }
  if (auto r = (*st)->run(); !r) return std::unexpected(connection::store_error(r.error()));
  return {};
}

}  // namespace

// Runs the deletes of kForgetStatements inside one transaction, so a page is forgotten whole or
// not at all. A page with no rows is not an error, because a DELETE that matches nothing succeeds.
// The page's purge mark is not in that list: it stays until clear_pending_purge removes it.
Result<void> SyncDb::forget_page(std::string_view vault_id, const PageId& page) {
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(connection::store_error(tx.error()));
    for (std::string_view sql : kForgetStatements) {
      // Returning here skips the commit below, which is what keeps a half-forgotten page, say
      // frames gone but frontier left, from being stored.
      if (auto r = run_for_page(conn, sql, page); !r) return r;
    }
    if (auto r = tx->commit(); !r) return std::unexpected(connection::store_error(r.error()));
    return {};
  });
}

// Marking a page twice is harmless: OR IGNORE skips a row the table refuses as a duplicate, and
// the earlier mark keeps its place in the order pending_purges reads.
Result<void> SyncDb::add_pending_purge(std::string_view vault_id, const PageId& page) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return run_for_page(conn, "INSERT OR IGNORE INTO sync_pending_purges (page) VALUES (?1)", page);
  });
}

Result<void> SyncDb::clear_pending_purge(std::string_view vault_id, const PageId& page) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return run_for_page(conn, "DELETE FROM sync_pending_purges WHERE page = ?1", page);
  });
}

// Reads up to `limit` marks without removing them, so the same pages come back on the next call
// until clear_pending_purge is called for them. A limit of 0 gives an empty list, and SQLite takes
// a negative one as no limit.
Result<std::vector<PageId>> SyncDb::pending_purges(std::string_view vault_id, std::int64_t limit) {
  return with_conn(vault_id, [&](Connection& conn) -> Result<std::vector<PageId>> {
    // SQLite normally gives a new row a rowid above the existing ones, so this order puts the
    // oldest marks first and a small limit cannot starve them.
    auto st = conn.prepare_cached("SELECT page FROM sync_pending_purges ORDER BY rowid LIMIT ?1");
    if (!st) return std::unexpected(connection::store_error(st.error()));
    if (auto r = (*st)->bind(1, limit); !r) {
      return std::unexpected(connection::store_error(r.error()));
    }
    std::vector<PageId> pages;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(connection::store_error(row.error()));
      if (!*row) return pages;
      // SQLite would convert a value of another type without complaint, so the type is checked
      // before the read. One bad row fails the whole call, and the pages gathered so far are
      // dropped.
      if ((*st)->column_type(0) != SQLITE_BLOB) {
        return std::unexpected(connection::store_error((*st)->invalid_column_type(0)));
      }
      auto page = connection::page_id_from_blob((*st)->column_blob(0).value_or(Bytes()));
      if (!page) return std::unexpected(std::move(page.error()));
      pages.push_back(*page);
    }
  });
}

// The one row with id 0 holds the cursor. Without it the answer is 0, the same as after
// reset_change_cursor, so callers cannot tell a new store from a reset one. A stored -1 would read
// back as 18446744073709551615.
Result<std::uint64_t> SyncDb::cursor(std::string_view vault_id) {
  return with_conn(vault_id, [](Connection& conn) -> Result<std::uint64_t> {
    auto st = conn.prepare_cached("SELECT through FROM sync_cursor WHERE id = 0");
    if (!st) return std::unexpected(connection::store_error(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    if (!*row) return std::uint64_t{0};
    if ((*st)->column_type(0) != SQLITE_INTEGER) {
      return std::unexpected(connection::store_error((*st)->invalid_column_type(0)));
    }
    // Stored as a signed integer with the same bits.
    return static_cast<std::uint64_t>((*st)->column_int64(0));
  });
}

namespace rows {

Result<std::optional<Bytes>> blob_for_path(Connection& conn, std::string_view sql,
                                           std::string_view path) {
  return first_blob(conn, sql, {path});
}

// Looks at the first row only, so a query that can match several needs its own ORDER BY. An empty
// optional means that no row matched; a failed read of column 0 comes back as an error instead.
Result<std::optional<Bytes>> first_blob(Connection& conn, std::string_view sql,
                                        std::initializer_list<Param> params) {
  auto st = prepare_bound(conn, sql, params);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(connection::store_error(row.error()));
  if (!*row) return std::optional<Bytes>();
  auto blob = read_required_blob(**st, 0);
  if (!blob) return std::unexpected(std::move(blob.error()));
  return std::optional<Bytes>(std::move(*blob));
}

// The answer is whether a row came back, whatever its columns hold. A SELECT COUNT(*) would
// therefore give true even for a count of 0; has_frames_after passes SELECT 1 with a LIMIT for
// this reason.
Result<bool> any_row(Connection& conn, std::string_view sql, std::initializer_list<Param> params) {
  auto st = prepare_bound(conn, sql, params);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(connection::store_error(row.error()));
  return *row;
}

}  // namespace rows

Result<std::optional<Bytes>> SyncDb::load_page_register_blob(std::string_view vault_id,
                                                             std::string_view sql,
                                                             std::string_view path) {
  return with_conn(vault_id, [&](Connection& conn) -> Result<std::optional<Bytes>> {
    // The read-ahead can stand in for kPageRegisterSql alone, so the SQL text is compared first
    // and any other query goes to the database. A path it has no row for also falls through to the
    // query; a row it does have is final, whatever its `reg` holds.
    if (const ReadAhead* ahead = read_ahead_on(vault_id, conn); ahead && sql == kPageRegisterSql) {
      if (const ReadAhead::PathRow* row = ahead->path(path)) return row->reg;
    }
    return rows::blob_for_path(conn, sql, path);
  });
}

}  // namespace nolvi::features::sync::db
