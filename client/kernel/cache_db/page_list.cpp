/*
 * Gives callers a vault's page paths and titles as one shared, read-only list, read through the
 * vault's recovering connection.
 */
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/cache_db/kept.hpp"

namespace nolvi::kernel::cache_db {

Result<std::shared_ptr<const PageNames>> CacheDb::page_names(std::string_view vault_id,
                                                             const std::filesystem::path& root) {
  using Names = std::shared_ptr<const PageNames>;
  return with_conn_recovering(vault_id, root, [&](sqlstore::Connection& conn) -> Result<Names> {
    // The list is kept with the connection, so the query in the lambda runs again only once the
    // store has changed.
    return kept_read<PageNames>(conn, [](sqlstore::Connection& c) -> Result<Names> {
      auto pages = list_page_titles(c);
      if (!pages) return std::unexpected(std::move(pages.error()));
      return std::make_shared<const PageNames>(std::move(*pages));
    });
  });
}

}  // namespace nolvi::kernel::cache_db
