#pragma once

#include <string>
#include <vector>

#include "client/kernel/config/app_state.hpp"

// The configured vaults: the array of tables `vaults` of the configuration
// file.
namespace nolvi::kernel::config {

struct Vault {
  std::string id;
  std::string name;
  std::string path;  // as written: a relative path stays relative
};

struct VaultsSection {
  static constexpr std::string_view key = "vaults";
  std::vector<Vault> vaults;
  static ReadResult<VaultsSection> read(const toml::node* node);
};

// The vaults in file order; a missing `vaults` key gives none.
Result<std::vector<Vault>> vaults(AppState& state);

}  // namespace nolvi::kernel::config
