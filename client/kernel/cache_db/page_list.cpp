#include "client/kernel/cache_db/cache_db.hpp"

namespace nolvi::kernel::cache_db {

Result<std::vector<PageRef>> CacheDb::page_list(std::string_view vault_id,
                                                const std::filesystem::path& root) {
  return with_conn_recovering(vault_id, root, &load_page_names);
}

}  // namespace nolvi::kernel::cache_db
