#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "client/kernel/config/app_state.hpp"

// The vault registry's three entries of the configuration file: the open
// vaults (`[[vaults]]`), and the vaults the user closed (the root array
// `closed_vault_ids` and `[[closed_vaults]]`).
//
// An entry may be written as a table of an array of tables, as an inline
// table inside an inline array, or as an array of its strings in field
// order:
//
//   [[vaults]]
//   id = "e71fa2190541574b"
//   name = "Work"
//   path = "/home/u/Work"
//
//   vaults = [{ id = "...", name = "Work", path = "/home/u/Work" }]
//   vaults = [["...", "Work", "/home/u/Work"]]
//
// Every field is a required string; other keys of an entry are ignored. A
// missing key gives an empty list; anything else that does not fit makes the
// whole reader fail, naming the key and the problem.
namespace nolvi::kernel::config {

struct Vault {
  std::string id;
  std::string name;
  std::string path;  // as written: a relative path stays relative
  bool operator==(const Vault&) const = default;
};

struct ClosedVault {
  std::string id;
  std::string path;
  bool operator==(const ClosedVault&) const = default;
};

struct VaultsSection {
  static constexpr std::string_view key = "vaults";
  std::vector<Vault> vaults;
  static ReadResult<VaultsSection> read(const toml::node* node);
};

struct ClosedVaultIdsSection {
  static constexpr std::string_view key = "closed_vault_ids";
  std::vector<std::string> ids;
  static ReadResult<ClosedVaultIdsSection> read(const toml::node* node);
};

struct ClosedVaultsSection {
  static constexpr std::string_view key = "closed_vaults";
  std::vector<ClosedVault> vaults;
  static ReadResult<ClosedVaultsSection> read(const toml::node* node);
};

// The vaults in file order, each path as written (no base folder applied).
// Fails with Config "config lock poisoned", or Config with the reader's
// message when the list does not read.
Result<std::vector<Vault>> vaults(AppState& state);
Result<std::vector<std::string>> closed_vault_ids(AppState& state);
Result<std::vector<ClosedVault>> closed_vaults(AppState& state);

// Removes the first `id` from the root array `closed_vault_ids` of a
// document being edited, the other ids kept in their order; nothing without
// the key. A value that is not an array: Config "`closed_vault_ids` is not
// an array".
Result<void> remove_closed_vault_id(Document& doc, std::string_view id);

// A configured path as a folder: a relative one is joined onto `base` when
// given, and returned unchanged otherwise.
std::filesystem::path absolutize_root(const std::filesystem::path& path,
                                      const std::optional<std::filesystem::path>& base);

}  // namespace nolvi::kernel::config
