#pragma once

// For the recovery tests: the vault registry recovery is handed at
// start-up (the vault module's own functions), and the files of a folder.

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/config/app_state.hpp"

namespace nolvi::features::sync::recovery::testing {

inline VaultRegistry vault_registry() {
  return VaultRegistry{
      .canonicalize = &vaults::canonicalize_lenient,
      .folder_key = &vaults::canonical_root_with_key,
      .refuse_data_root = &vaults::refuse_data_root,
      .default_path = &vaults::default_vault_path,
      .default_location = &vaults::default_vault_location,
      .place = &vaults::place_recovered_vault,
      .register_vault = &vaults::register_vault,
      .unregister = [](kernel::config::AppState& state, std::string_view id) -> Result<void> {
        return kernel::config::commit_document(state,
                                               [&](kernel::config::Document& doc) -> Result<void> {
                                                 auto kept = vaults::keep_unless_id(doc, id);
                                                 if (!kept)
                                                   return std::unexpected(std::move(kept.error()));
                                                 return {};
                                               });
      },
      .parse_vault_id = &vaults::vault_id_from_hex};
}

// The names in `folder`, sorted; none when it does not list.
inline std::vector<std::string> files_of(const std::filesystem::path& folder) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(folder, ec))
    out.push_back(e.path().filename());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace nolvi::features::sync::recovery::testing
