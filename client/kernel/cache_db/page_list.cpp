#include "client/kernel/cache_db/cache_db.hpp"

namespace nolvi::kernel::cache_db {

Result<std::shared_ptr<const PageNames>> CacheDb::page_names(std::string_view vault_id,
                                                             const std::filesystem::path& root) {
  using Names = std::shared_ptr<const PageNames>;
  return with_conn_recovering(vault_id, root, [&](sqlstore::Connection& conn) -> Result<Names> {
    // One read transaction: the data version read is that of the list read.
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(to_command_error(tx.error()));
    // The first read takes the transaction's snapshot of the file, and with
    // it the version of what the other connections committed.
    if (auto header = conn.query_text("PRAGMA schema_version"); !header) {
      return std::unexpected(to_command_error(header.error()));
    }
    unsigned int version = 0;
    const bool versioned = sqlite3_file_control(conn.handle(), "main", SQLITE_FCNTL_DATA_VERSION,
                                                &version) == SQLITE_OK;
    auto kept = kept_names_.find(std::string(vault_id));
    if (versioned && kept != kept_names_.end() && kept->second.data_version == version) {
      return kept->second.names;
    }
    auto pages = list_page_titles(conn);
    if (!pages) return std::unexpected(std::move(pages.error()));
    if (auto done = tx->commit(); !done) return std::unexpected(to_command_error(done.error()));
    auto names = std::make_shared<const PageNames>(std::move(*pages));
    if (versioned) {
      kept_names_.insert_or_assign(std::string(vault_id), KeptNames{version, names});
    } else {
      kept_names_.erase(std::string(vault_id));
    }
    return names;
  });
}

}  // namespace nolvi::kernel::cache_db
