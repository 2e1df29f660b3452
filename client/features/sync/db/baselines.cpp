// A page's ingestion baseline: how its text last lined up with the blocks
// of its merge state. One row per page, replaced whole by every ingestion;
// a page without one has never been seeded on this device.

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

}  // namespace

namespace baselines {

Result<void> upsert(Connection& conn, const PageId& page, std::span<const std::uint8_t> encoded) {
  return rows::run(conn,
                   "INSERT INTO sync_baselines (page, blob) VALUES (?1, ?2)\n"
                   "                 ON CONFLICT(page) DO UPDATE SET blob = excluded.blob",
                   {page, encoded});
}

}  // namespace baselines

Result<std::optional<Bytes>> SyncDb::load_baseline(std::string_view vault_id, const PageId& page) {
  return with_conn(vault_id, [&](Connection& conn) {
    return rows::first_blob(conn, "SELECT blob FROM sync_baselines WHERE page = ?1", {page});
  });
}

Result<std::optional<Baseline>> SyncDb::load_decoded_baseline(std::string_view vault_id,
                                                              const PageId& page) {
  auto bytes = load_baseline(vault_id, page);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  if (!*bytes) return std::optional<Baseline>();
  auto decoded = sync_mappings_wire::codec::decode_baseline(**bytes);
  if (!decoded) {
    return std::unexpected(CommandError::sync("corrupt page mapping for page " +
                                              page_id_debug(page) + ": " + decoded.error().text()));
  }
  return std::optional<Baseline>(std::move(*decoded));
}

Result<void> SyncDb::store_baseline(std::string_view vault_id, const PageId& page,
                                    const Baseline& baseline) {
  const Bytes encoded = sync_mappings_wire::codec::encode_baseline(baseline);
  return with_conn_write(vault_id,
                         [&](Connection& conn) { return baselines::upsert(conn, page, encoded); });
}

}  // namespace nolvi::features::sync::db
