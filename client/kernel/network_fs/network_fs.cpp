#include "client/kernel/network_fs/network_fs.hpp"

#include "client/base/echo.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/kernel/config/warnings.hpp"
#include "client/kernel/paths.hpp"

namespace nolvi::kernel::network_fs {
namespace {

// The folder of a configured vault, as written in the vault list.
Result<std::string> vault_folder(config::AppState& state, const std::string& id) {
  auto list = config::vaults(state);
  if (!list) return std::unexpected(std::move(list.error()));
  for (auto& v : *list)
    if (v.id == id) return std::move(v.path);
  return std::unexpected(CommandError::vault("unknown vault: " + base::echoed(id)));
}

}  // namespace

Result<void> dismiss_network_warning(config::AppState& state,
                                     const std::optional<std::string>& vault_id) {
  std::string folder;
  if (vault_id) {
    auto found = vault_folder(state, *vault_id);
    if (!found) return std::unexpected(std::move(found.error()));
    folder = std::move(*found);
  } else {
    folder = paths::data_dir().string();
  }
  return config::dismiss_root(state, config::kDismissedNetworkRoots, folder);
}

}  // namespace nolvi::kernel::network_fs
