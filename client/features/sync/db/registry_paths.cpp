// The page registry as the sync round and the status read and grow it:
// every registered path, the baselines no path holds any more, a path's
// first registration, the register that carries out a user's ruling on an
// identity question, and each live path with whether this device still owes
// the relay frames of its page.

#include <sodium.h>
#include <sqlite3.h>

#include "client/features/sync/db/sync_db.hpp"
#include "client/kernel/capture/clock.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

constexpr std::string_view kUpsertRegistryRow =
    "INSERT INTO page_registry (path, page_id) VALUES (?1, ?2)\n"
    "             ON CONFLICT(path) DO UPDATE SET page_id = excluded.page_id";

// Assembled around the shared condition, so the flags and the push can
// never disagree on which frames are owed.
const std::string& unshipped_flags_query() {
  static const std::string query =
      "SELECT r.path, s.blob, EXISTS (\n"
      "    SELECT 1 FROM sync_frames f\n"
      "    LEFT JOIN sync_confirmed c ON c.page = f.page AND c.actor = f.actor\n"
      "    WHERE f.page = r.page_id AND f.actor = ?1 AND\n"
      "    " +
      std::string(kUnconfirmedOwnFrame) +
      "\n"
      ") FROM page_registry r LEFT JOIN sync_page_registers s ON s.path = r.path";
  return query;
}

// The page ids of stored blobs, in order; the first of the wrong length
// fails the whole list.
Result<std::vector<PageId>> collect_page_ids(const std::vector<Bytes>& blobs) {
  std::vector<PageId> ids;
  ids.reserve(blobs.size());
  for (const Bytes& blob : blobs) {
    auto id = connection::page_id_from_blob(blob);
    if (!id) return std::unexpected(std::move(id.error()));
    ids.push_back(*id);
  }
  return ids;
}

// Reads the path's page id inside the caller's hold of the lock.
Result<std::optional<Bytes>> stored_page_id(Connection& conn, std::string_view path) {
  return rows::first_blob(conn, "SELECT page_id FROM page_registry WHERE path = ?1", {path});
}

}  // namespace

namespace rows {

Result<std::string> read_required_text(sqlstore::Statement& st, int column) {
  if (st.column_type(column) != SQLITE_TEXT) {
    return std::unexpected(connection::store_error(st.invalid_column_type(column)));
  }
  return st.column_text(column).value_or("");
}

}  // namespace rows

Result<std::vector<std::string>> SyncDb::registry_paths(std::string_view vault_id) {
  return with_conn(vault_id, [&](Connection& conn) {
    return rows::collect<std::string>(
        conn, "SELECT path FROM page_registry ORDER BY path", {},
        [](sqlstore::Statement& st) { return rows::read_required_text(st, 0); });
  });
}

Result<std::vector<PageId>> SyncDb::orphan_baseline_pages(std::string_view vault_id) {
  auto blobs = with_conn(vault_id, [&](Connection& conn) {
    return rows::collect<Bytes>(
        conn,
        "SELECT b.page FROM sync_baselines b\n"
        "    LEFT JOIN page_registry r ON r.page_id = b.page\n"
        "    WHERE r.page_id IS NULL ORDER BY b.page",
        {}, [](sqlstore::Statement& st) { return rows::read_required_blob(st, 0); });
  });
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  return collect_page_ids(*blobs);
}

Result<PageId> SyncDb::ensure_page_id(std::string_view vault_id, std::string_view path) {
  if (auto r = registry::check_path(path); !r) return std::unexpected(std::move(r.error()));
  // Drawn before the store is touched; unused when the path has an id.
  PageId fresh{};
  randombytes_buf(fresh.data(), fresh.size());
  auto stored = with_conn_write(vault_id, [&](Connection& conn) -> Result<std::optional<Bytes>> {
    // The lookup and the registration share this hold and this
    // transaction: with the lookup in a hold of its own, a second caller
    // could register the path in between and have its id replaced.
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(connection::store_error(tx.error()));
    auto found = stored_page_id(conn, path);
    if (!found || *found) return found;
    if (auto r = rows::run(conn, "INSERT INTO page_registry (path, page_id) VALUES (?1, ?2)",
                           {path, fresh});
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    if (auto r = tx->commit(); !r) return std::unexpected(connection::store_error(r.error()));
    return std::optional<Bytes>();
  });
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return fresh;
  return connection::page_id_from_blob(**stored);
}

Result<void> SyncDb::write_ruled_register(std::string_view vault_id, std::string_view path,
                                          bool map_path, const UnstampedRegister& reg) {
  for (std::string_view p : {path, std::string_view(reg.path)}) {
    if (auto r = registry::check_path(p); !r) return r;
  }
  const std::uint64_t now = options_.wall_clock_ms
                                ? options_.wall_clock_ms()
                                : static_cast<std::uint64_t>(kernel::capture::now_ms());
  const RegisterChange change{reg.path, reg.floor, now, reg.actor, reg.page, reg.removed};
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(connection::store_error(tx.error()));
    if (map_path) {
      if (auto r = rows::run(conn, kUpsertRegistryRow, {path, reg.page}); !r) return r;
    }
    auto stamped = connection::stamp_register(conn, change);
    if (!stamped) return std::unexpected(std::move(stamped.error()));
    const Bytes blob = sync_mappings_wire::codec::encode_register(*stamped);
    if (auto r = rows::run(conn,
                           "INSERT INTO sync_page_registers (path, blob) VALUES (?1, ?2)\n"
                           "             ON CONFLICT(path) DO UPDATE SET blob = excluded.blob",
                           {path, blob});
        !r) {
      return r;
    }
    // The question goes with the register that answers it.
    if (auto r = rows::run(conn, "DELETE FROM sync_pending_identity WHERE path = ?1", {path}); !r) {
      return r;
    }
    if (auto r = tx->commit(); !r) return std::unexpected(connection::store_error(r.error()));
    return {};
  });
}

Result<std::vector<std::pair<std::string, bool>>> SyncDb::registry_with_unshipped_flags(
    std::string_view vault_id, ActorId actor) {
  struct Row {
    std::string path;
    std::optional<Bytes> blob;
    bool unshipped = false;
  };
  auto read = with_conn(vault_id, [&](Connection& conn) {
    return rows::collect<Row>(
        conn, unshipped_flags_query(), {static_cast<std::int64_t>(actor)},
        [](sqlstore::Statement& st) -> Result<Row> {
          auto path = rows::read_required_text(st, 0);
          if (!path) return std::unexpected(std::move(path.error()));
          auto blob = rows::read_blob_column(st, 1);
          if (!blob) return std::unexpected(std::move(blob.error()));
          if (st.column_type(2) != SQLITE_INTEGER) {
            return std::unexpected(connection::store_error(st.invalid_column_type(2)));
          }
          return Row{std::move(*path), std::move(*blob), st.column_int64(2) != 0};
        });
  });
  if (!read) return std::unexpected(std::move(read.error()));
  std::vector<std::pair<std::string, bool>> listed;
  listed.reserve(read->size());
  for (Row& row : *read) {
    // Only a register that decodes as a tombstone hides its path: a damaged
    // one must not make a page vanish from the status.
    if (row.blob) {
      auto reg = sync_mappings_wire::codec::decode_register(*row.blob);
      if (reg && reg->removed) continue;
    }
    listed.emplace_back(std::move(row.path), row.unshipped);
  }
  return listed;
}

}  // namespace nolvi::features::sync::db
