// Pending adoptions: a page seeded from the relay's snapshot over a local
// file whose bytes differed remembers those bytes' hash beside the seeded
// baseline until the outbound leg finds the file matching its projection.
// The baseline and the adoption row always change in one transaction.

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

// The page's baseline replaced by `baseline`, then the `adoption`
// statement run with `params`, all or nothing.
Result<void> baseline_with(Connection& conn, const PageId& page,
                           std::span<const std::uint8_t> baseline, std::string_view adoption,
                           std::initializer_list<rows::Param> params) {
  auto tx = sqlstore::Transaction::begin(conn);
  if (!tx) return std::unexpected(connection::store_error(tx.error()));
  if (auto r = baselines::upsert(conn, page, baseline); !r) return r;
  if (auto r = rows::run(conn, adoption, params); !r) return r;
  if (auto r = tx->commit(); !r) return std::unexpected(connection::store_error(r.error()));
  return {};
}

}  // namespace

Result<void> SyncDb::record_adoption(std::string_view vault_id, const PageId& page,
                                     std::span<const std::uint8_t> baseline,
                                     std::uint64_t adopted_hash) {
  // The hash keeps its 64 bits in the signed column: one of 2^63 or more
  // (the empty file's among them) is stored negative.
  const auto stored = static_cast<std::int64_t>(adopted_hash);
  return with_conn_write(vault_id, [&](Connection& conn) {
    return baseline_with(conn, page, baseline,
                         "INSERT INTO sync_adoptions (page, adopted_hash) VALUES (?1, ?2)\n"
                         "             ON CONFLICT(page) DO UPDATE SET adopted_hash = "
                         "excluded.adopted_hash",
                         {page, stored});
  });
}

Result<void> SyncDb::settle_adoption(std::string_view vault_id, const PageId& page,
                                     std::span<const std::uint8_t> baseline) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return baseline_with(conn, page, baseline, "DELETE FROM sync_adoptions WHERE page = ?1",
                         {page});
  });
}

}  // namespace nolvi::features::sync::db
