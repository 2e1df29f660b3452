#include "client/base/private_dirs.hpp"

#include "sqlstore/store.hpp"

namespace nolvi::base {

// The stores create their folders the same way; one routine serves both.
std::error_code create_private_dirs(const std::filesystem::path& folder) {
  auto made = sqlstore::create_private_dirs(folder);
  if (made) return {};
  return {made.error().os_errno(), std::generic_category()};
}

}  // namespace nolvi::base
