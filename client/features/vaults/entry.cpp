/*
 * Configured vaults become entries for the front end here: a listed vault is found by id, its path
 * made absolute and probed on disk, and the outcome put into JSON. The way back, from a vault
 * record to the list, goes through commit_vault_entry.
 */
#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "client/base/echo.hpp"
#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/vaults/vaults.hpp"

namespace nolvi::features::vaults {

namespace config = kernel::config;

platform::shell::Json to_json(const VaultEntry& entry) {
  return platform::shell::Json{{"id", entry.id},
                               {"name", entry.name},
                               {"path", entry.path},
                               {"display_path", entry.display_path},
                               {"exists", entry.exists},
                               {"unavailable", entry.unavailable},
                               {"root_on_network", entry.root_on_network}};
}

VaultEntry vault_entry(const Vault& vault, const std::optional<std::filesystem::path>& base) {
  struct stat st {};
  const std::filesystem::path folder = absolutize_root(vault.path, base);
  // stat follows links, so a link to a folder counts; a missing path, a plain file or a folder
  // that can't be reached gives false.
  const bool exists = ::stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  // The last two fields are not given and keep their default, false.
  return VaultEntry{vault.id, vault.name, vault.path, base::utf8_lossy(vault.path), exists};
}

Result<VaultEntry> vault_entry_for(config::AppState& state, std::string_view id) {
  auto listed = config::vaults(state);
  if (!listed) return std::unexpected(std::move(listed.error()));
  auto found =
      std::find_if(listed->begin(), listed->end(), [&](const Vault& v) { return v.id == id; });
  if (found == listed->end()) {
    return std::unexpected(CommandError::vault(fmt::format("unknown vault: {}", base::echoed(id))));
  }
  // The base has to be the configuration file's folder, or a relative path would be probed in the
  // wrong place.
  return vault_entry(*found, state.config_path().parent_path());
}

void put_back_retired_entry(config::AppState& state, const Vault& entry) {
  const Vault text{entry.id, entry.name, base::utf8_lossy(entry.path)};
  if (auto put = commit_vault_entry(state, text); !put) {
    log::warn("nolvi_client_lib::features::vaults",
              "could not put back the registry entry a failed adoption retired",
              {{"error", put.error().message()}});
  }
}

}  // namespace nolvi::features::vaults
