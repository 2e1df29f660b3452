// The vault folders the worker's bodies look at: the data root's store
// folders and the configured vaults.

#include <sys/stat.h>

#include "client/base/echo.hpp"
#include "client/features/sync/commands/commands.hpp"
#include "client/kernel/config/app_state.hpp"

namespace nolvi::features::sync::commands {

Result<std::vector<std::string>> list_vault_folders(const std::filesystem::path& folder) {
  auto names = list_dir_names(folder);
  if (!names) return std::unexpected(names.error());
  std::vector<std::string> folders;
  for (std::string& name : *names) {
    const std::filesystem::path path = folder / name;
    struct stat st {};
    // lstat: a link to a folder is not one of the data root's folders.
    if (::lstat(path.c_str(), &st) != 0) {
      const int code = errno;
      // Gone between the listing and the look: nothing to list.
      if (code == ENOENT) continue;
      return std::unexpected(CommandError::io(IoError::from_errno(code, path.string())));
    }
    if (S_ISDIR(st.st_mode)) folders.push_back(std::move(name));
  }
  return folders;
}

Result<kernel::config::Vault> find_vault(kernel::config::AppState& state,
                                         std::string_view vault_id) {
  auto list = kernel::config::vaults(state);
  if (!list) return std::unexpected(list.error());
  for (auto& v : *list) {
    if (v.id == vault_id) return std::move(v);
  }
  return std::unexpected(CommandError::vault("unknown vault: " + base::echoed(vault_id)));
}

Result<std::filesystem::path> find_vault_path(kernel::config::AppState& state,
                                              std::string_view vault_id) {
  auto vault = find_vault(state, vault_id);
  if (!vault) return std::unexpected(vault.error());
  return kernel::config::absolutize_root(vault->path, state.config_path().parent_path());
}

}  // namespace nolvi::features::sync::commands
