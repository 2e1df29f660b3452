// The facts a page write checks under the file write lock, read together:
// two statements of their own would each take the store's lock and look
// for a hot journal, twice a page (at the staging and at the install).

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {

Result<SyncDb::PathWriteFacts> SyncDb::path_write_facts(std::string_view vault_id,
                                                        std::string_view path) {
  // Not answered from a read-ahead: the write lock's check reads the store
  // as it is at that moment, not as a mark judges it unchanged.
  return with_conn(vault_id, [&](sqlstore::Connection& conn) -> Result<PathWriteFacts> {
    auto st = rows::prepare_bound(
        conn,
        "SELECT (SELECT blob FROM sync_page_registers WHERE path = ?1) AS blob,\n"
        "       EXISTS (SELECT 1 FROM sync_transition_intents WHERE path = ?1 OR dest = ?1)\n"
        "         AS moving",
        {path});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    if (!*row) return PathWriteFacts{};
    auto reg = rows::read_blob_column(**st, 0);
    if (!reg) return std::unexpected(std::move(reg.error()));
    return PathWriteFacts{std::move(*reg), (*st)->column_int64(1) != 0};
  });
}

}  // namespace nolvi::features::sync::db
