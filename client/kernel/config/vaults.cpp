/*
 * Reads the vault lists of the configuration into records, and takes a closed id out of a document
 * under edit. The public list readers go through `section_list`, while the `read` of a section
 * turns its node into the list and fails as a whole on the first bad entry. Entries with named
 * fields pass through `string_fields`, which accepts both the table and the array spelling. The
 * removal works on the caller's document directly and is more lenient about items than the readers
 * are.
 */
#include "client/kernel/config/vaults.hpp"

#include <array>

#include <fmt/format.h>

namespace nolvi::kernel::config {
namespace {

constexpr std::string_view kClosedIdsShape = "`closed_vault_ids` is not an array";

// The string fields `keys` of one entry, in that order, from a table (of an
// array of tables, or inline) or from an array of exactly that many strings.
template <std::size_t N>
ReadResult<std::array<std::string, N>> string_fields(const toml::node& item,
                                                     std::string_view record,
                                                     const std::array<const char*, N>& keys) {
  std::array<std::string, N> out;
  if (const auto* table = item.as_table()) {
    for (std::size_t i = 0; i < N; ++i) {
      auto text = required_string(*table, keys[i]);
      if (!text) return std::unexpected(text.error());
      out[i] = std::move(*text);
    }
    return out;
  }
  if (const auto* array = item.as_array()) {
    // Position is all that tells the fields apart here, so the length must match exactly: `["a",
    // "b"]` for a `Vault` gives "invalid length 2, expected struct Vault with 3 elements". The
    // check also keeps `get(i)` below within the array.
    if (array->size() != N) {
      return std::unexpected(ReadError{fmt::format("invalid length {}, expected struct {} with {} "
                                                   "elements",
                                                   array->size(), record, N),
                                       item.source().begin});
    }
    for (std::size_t i = 0; i < N; ++i) {
      const auto* s = array->get(i)->as_string();
      if (s == nullptr) return std::unexpected(invalid_type(*array->get(i), "a string"));
      out[i] = s->get();
    }
    return out;
  }
  return std::unexpected(invalid_type(item, fmt::format("struct {}", record)));
}

// The member pointer fixes both the section type `S` and the list type returned, so a public
// reader needs to name nothing but the member.
template <SectionRecord S>
auto section_list(AppState& state, auto S::*member)
    -> Result<std::remove_cvref_t<decltype(std::declval<S>().*member)>> {
  auto section = read_section<S>(state);
  if (!section) return std::unexpected(std::move(section.error()));
  return std::move((*section).*member);
}

}  // namespace

ReadResult<VaultsSection> VaultsSection::read(const toml::node* node) {
  auto list = list_of<Vault>(node, [](const toml::node& item) -> ReadResult<Vault> {
    // The order of these keys is the order of the array spelling and of the indexes moved out
    // below; a change to one must be made in the others.
    auto f = string_fields<3>(item, "Vault", {"id", "name", "path"});
    if (!f) return std::unexpected(std::move(f.error()));
    return Vault{std::move((*f)[0]), std::move((*f)[1]), std::move((*f)[2])};
  });
  if (!list) return std::unexpected(std::move(list.error()));
  return VaultsSection{std::move(*list)};
}

ReadResult<ClosedVaultIdsSection> ClosedVaultIdsSection::read(const toml::node* node) {
  auto list = string_list(node);
  if (!list) return std::unexpected(std::move(list.error()));
  return ClosedVaultIdsSection{std::move(*list)};
}

ReadResult<ClosedVaultsSection> ClosedVaultsSection::read(const toml::node* node) {
  auto list = list_of<ClosedVault>(node, [](const toml::node& item) -> ReadResult<ClosedVault> {
    auto f = string_fields<2>(item, "ClosedVault", {"id", "path"});
    if (!f) return std::unexpected(std::move(f.error()));
    return ClosedVault{std::move((*f)[0]), std::move((*f)[1])};
  });
  if (!list) return std::unexpected(std::move(list.error()));
  return ClosedVaultsSection{std::move(*list)};
}

std::filesystem::path absolutize_root(const std::filesystem::path& path,
                                      const std::optional<std::filesystem::path>& base) {
  if (path.is_absolute() || !base) return path;
  // For example, "Work" with the base "/home/u" becomes "/home/u/Work".
  return *base / path;
}

Result<std::vector<Vault>> vaults(AppState& state) {
  return section_list(state, &VaultsSection::vaults);
}

Result<std::vector<std::string>> closed_vault_ids(AppState& state) {
  return section_list(state, &ClosedVaultIdsSection::ids);
}

Result<std::vector<ClosedVault>> closed_vaults(AppState& state) {
  return section_list(state, &ClosedVaultsSection::vaults);
}

Result<void> remove_closed_vault_id(Document& doc, std::string_view id) {
  auto root = doc.root();
  auto value = root.get("closed_vault_ids");
  if (!value) return {};
  // An array that `written_inline` turns down is refused with the same error as a value that is no
  // array, before anything is changed.
  if (!value->is_array() || !root.written_inline("closed_vault_ids")) {
    return std::unexpected(CommandError::config(std::string(kClosedIdsShape)));
  }
  // The edit is made on a copy, so the document keeps its value unless an id matched and `set` is
  // called.
  toml::array ids = *value->as_array();
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const auto* s = ids.get(i)->as_string();
    // Items that are not strings are passed over and stay in the list, where `string_list` would
    // fail on them.
    if (s == nullptr || s->get() != id) continue;
    // Returning right after the first match means `i` is not used once the items have shifted.
    // Duplicates stay: removing "a" from ["a", "b", "a"] leaves ["b", "a"].
    ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(i));
    if (!root.set("closed_vault_ids", ids))
      return std::unexpected(CommandError::config(std::string(kClosedIdsShape)));
    return {};
  }
  return {};
}

}  // namespace nolvi::kernel::config
