/*
 * Maps a vault id to its store folder or configured path, and decides whether the id is known. An
 * id becomes part of a store path only after is_store_folder_name accepts it. It then counts as
 * known if its folder exists or, failing that, the configuration lists it. Both path lookups and
 * the known-vault check refuse an id with the same error, built in one place.
 */
#include <sys/stat.h>

#include "client/base/ascii.hpp"
#include "client/base/echo.hpp"
#include "client/kernel/cache_db/known_vault.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/kernel/fs/names.hpp"

namespace nolvi::kernel::cache_db {
namespace {

CommandError unknown_vault(std::string_view vault_id) {
  return CommandError::vault("unknown vault: " + base::echoed(vault_id));
}

}  // namespace

// The capture inbox's name is taken in any letter case, since the data
// root may sit on a file system that ignores case.
bool is_store_folder_name(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 3 keeps the NUL in the set, since a view built from the bare literal would
  // end before it. An id such as "/x" must not get through: joining an absolute path would replace
  // the data root.
  if (id.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) return false;
  if (!fs::is_storable_name(id)) return false;
  return !base::ascii_iequals(id, "inbox");
}

Result<std::filesystem::path> vault_store_dir(const std::filesystem::path& data_root,
                                              std::string_view vault_id) {
  if (!is_store_folder_name(vault_id)) return std::unexpected(unknown_vault(vault_id));
  return data_root / std::string(vault_id);
}

Result<std::filesystem::path> cache_db_path(const std::filesystem::path& data_root,
                                            std::string_view vault_id) {
  auto dir = vault_store_dir(data_root, vault_id);
  if (!dir) return dir;
  return *dir / std::string(kStoreName);
}

Result<void> require_known_vault(const std::filesystem::path& store_dir, std::string_view vault_id,
                                 const ConfiguredVaultLookup& is_configured) {
  struct stat st {};
  // stat follows links, so a link to a folder counts. Any failure, or a plain file, falls through
  // to the configuration; a folder found here succeeds without reading it.
  if (::stat(store_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  auto listed = is_configured(vault_id);
  if (!listed) return std::unexpected(std::move(listed.error()));
  if (!*listed) return std::unexpected(unknown_vault(vault_id));
  return {};
}

Result<std::filesystem::path> configured_vault_path(config::AppState& state,
                                                    std::string_view vault_id) {
  auto listed = config::vaults(state);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // An id that can't name a store folder (the capture inbox's among them)
  // is no vault's, whatever the file lists.
  if (is_store_folder_name(vault_id)) {
    for (const config::Vault& v : *listed) {
      // If two entries share an id, the first one listed wins.
      if (v.id == vault_id)
        return config::absolutize_root(v.path, state.config_path().parent_path());
    }
  }
  return std::unexpected(unknown_vault(vault_id));
}

Result<void> check_known_vault(const std::filesystem::path& data_root, config::AppState& state,
                               std::string_view vault_id) {
  auto dir = vault_store_dir(data_root, vault_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return require_known_vault(*dir, vault_id, configured_vaults(state));
}

ConfiguredVaultLookup configured_vaults(config::AppState& state) {
  return [&state](std::string_view vault_id) -> Result<bool> {
    // The list is fetched on each call, not kept from when the lookup was made.
    auto list = config::vaults(state);
    if (!list) return std::unexpected(std::move(list.error()));
    for (const config::Vault& v : *list) {
      if (v.id == vault_id) return true;
    }
    return false;
  };
}

}  // namespace nolvi::kernel::cache_db
