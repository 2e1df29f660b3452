// The pages that owe the relay their snapshot. A device that seeds a page
// (or learns from a push answer that the relay holds none) marks it before
// that state commits, and the mark goes only once the relay took the
// snapshot, so a round that stops first leaves the page to the next one.

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {

Result<std::vector<PageId>> SyncDb::owed_snapshots(std::string_view vault_id) {
  auto blobs = with_conn(vault_id, [](sqlstore::Connection& conn) {
    return rows::collect<Bytes>(
        conn, "SELECT page FROM sync_owed_snapshots ORDER BY page", {},
        [](sqlstore::Statement& st) { return rows::read_required_blob(st, 0); });
  });
  if (!blobs) return std::unexpected(std::move(blobs.error()));
  return collect_page_ids(*blobs);
}

Result<void> SyncDb::owe_snapshots(std::string_view vault_id, std::span<const PageId> pages) {
  if (pages.empty()) return {};
  const auto owe = [](sqlstore::Connection& conn, const PageId& page) {
    return rows::run(conn, "INSERT OR IGNORE INTO sync_owed_snapshots (page) VALUES (?1)",
                     {std::span<const std::uint8_t>(page)});
  };
  return with_conn_write(vault_id, [&](sqlstore::Connection& conn) -> Result<void> {
    // One statement is all or nothing by itself: a new page's ingest marks
    // its page alone, every page of a first upload, and a transaction (a
    // savepoint inside the leg's write batch) around it adds two
    // statements to each.
    if (pages.size() == 1) return owe(conn, pages.front());
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(connection::store_error(tx.error()));
    for (const PageId& page : pages) {
      if (auto r = owe(conn, page); !r) return r;
    }
    if (auto r = tx->commit(); !r) return std::unexpected(connection::store_error(r.error()));
    return {};
  });
}

Result<void> SyncDb::settle_owed_snapshot(std::string_view vault_id, const PageId& page) {
  return with_conn_write(vault_id, [&](sqlstore::Connection& conn) {
    return rows::run(conn, "DELETE FROM sync_owed_snapshots WHERE page = ?1",
                     {std::span<const std::uint8_t>(page)});
  });
}

}  // namespace nolvi::features::sync::db
