#include "client/kernel/config/vaults.hpp"

namespace nolvi::kernel::config {

ReadResult<VaultsSection> VaultsSection::read(const toml::node* node) {
  auto list = list_of<Vault>(node, [](const toml::node& item) -> ReadResult<Vault> {
    const auto* table = item.as_table();
    if (table == nullptr) return std::unexpected(invalid_type(item, "struct Vault"));
    Vault v;
    for (auto [field, key] : {std::pair{&v.id, "id"}, {&v.name, "name"}, {&v.path, "path"}}) {
      auto text = required_string(*table, key);
      if (!text) return std::unexpected(text.error());
      *field = std::move(*text);
    }
    return v;
  });
  if (!list) return std::unexpected(std::move(list.error()));
  return VaultsSection{std::move(*list)};
}

Result<std::vector<Vault>> vaults(AppState& state) {
  auto section = read_section<VaultsSection>(state);
  if (!section) return std::unexpected(std::move(section.error()));
  return std::move(section->vaults);
}

}  // namespace nolvi::kernel::config
