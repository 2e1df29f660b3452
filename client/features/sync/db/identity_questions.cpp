// Identity questions and pending move sources. A question stands at a path
// whose register is a tombstone while a file is found there: the user rules
// whether the file is the deleted page, a new page, or unwanted, and the
// sync round carries the ruling out. Each write is one autocommit
// statement; page ids are checked after the lock is given back.

#include <sqlite3.h>

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

}  // namespace

Result<void> SyncDb::record_pending_identity(std::string_view vault_id, std::string_view path,
                                             const PageId& page) {
  if (auto r = registry::check_path(path); !r) return r;
  return with_conn_write(vault_id, [&](Connection& conn) {
    // The first recording wins: a standing question keeps its page, and a
    // ruled one is not reopened.
    return rows::run(conn,
                     "INSERT INTO sync_pending_identity (path, page) VALUES (?1, ?2)\n"
                     "             ON CONFLICT(path) DO NOTHING",
                     {path, page});
  });
}

Result<std::vector<std::pair<std::string, PageId>>> SyncDb::unruled_pending_identities(
    std::string_view vault_id) {
  using Raw = std::pair<std::string, Bytes>;
  auto raw = with_conn(vault_id, [&](Connection& conn) {
    return rows::collect<Raw>(
        conn, "SELECT path, page FROM sync_pending_identity WHERE ruled IS NULL ORDER BY path", {},
        [](sqlstore::Statement& st) -> Result<Raw> {
          auto path = rows::read_required_text(st, 0);
          if (!path) return std::unexpected(std::move(path.error()));
          auto page = rows::read_required_blob(st, 1);
          if (!page) return std::unexpected(std::move(page.error()));
          return Raw{std::move(*path), std::move(*page)};
        });
  });
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::vector<std::pair<std::string, PageId>> questions;
  questions.reserve(raw->size());
  for (auto& [path, blob] : *raw) {
    auto page = connection::page_id_from_blob(blob);
    if (!page) return std::unexpected(std::move(page.error()));
    questions.emplace_back(std::move(path), *page);
  }
  return questions;
}

Result<bool> SyncDb::rule_pending_identity(std::string_view vault_id, std::string_view path,
                                           IdentityRuling ruling) {
  if (auto r = registry::check_path(path); !r) return std::unexpected(std::move(r.error()));
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<bool> {
    // A compare-and-set: of two rulings sent for one question only the
    // first finds it unruled.
    if (auto r = rows::run(conn,
                           "UPDATE sync_pending_identity SET ruled = ?2\n"
                           "             WHERE path = ?1 AND ruled IS NULL",
                           {path, identity_ruling_label(ruling)});
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    return sqlite3_changes64(conn.handle()) == 1;
  });
}

Result<void> SyncDb::delete_pending_identity(std::string_view vault_id, std::string_view path) {
  if (auto r = registry::check_path(path); !r) return r;
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn, "DELETE FROM sync_pending_identity WHERE path = ?1", {path});
  });
}

Result<std::set<std::string>> SyncDb::pending_move_sources(std::string_view vault_id) {
  auto paths = with_conn(vault_id, [&](Connection& conn) {
    return rows::collect<std::string>(
        conn, "SELECT from_path FROM sync_pending_moves", {},
        [](sqlstore::Statement& st) { return rows::read_required_text(st, 0); });
  });
  if (!paths) return std::unexpected(std::move(paths.error()));
  return std::set<std::string>(std::make_move_iterator(paths->begin()),
                               std::make_move_iterator(paths->end()));
}

}  // namespace nolvi::features::sync::db
