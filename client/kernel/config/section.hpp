#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

// Typed reading of one top-level section of the configuration file.
//
// An owner describes its section with a wrapper record:
//
//   struct Warnings {
//     static constexpr std::string_view key = "warnings";
//     WarningsConfig warnings;
//     static ReadResult<Warnings> read(const toml::node* section);  // null: absent
//   };
//
// `read` gets the node under `key` (null when the file has none, which gives
// the section's defaults) and refuses values of the wrong type, missing
// required members and unknown enumeration words with a `ReadError` placed
// at the offending value.
namespace nolvi::kernel::config {

struct ReadError {
  std::string description;
  toml::source_position where;
};

template <class T>
using ReadResult = std::expected<T, ReadError>;

template <class S>
concept SectionRecord = requires(const toml::node* node) {
  { S::key } -> std::convertible_to<std::string_view>;
  { S::read(node) } -> std::same_as<ReadResult<S>>;
};

// "string", "integer", "array", ... as a reader's message names them.
std::string_view type_name(toml::node_type type);

// "invalid type: {found}, expected {expected}", placed at `node`.
ReadError invalid_type(const toml::node& node, std::string_view expected);
// "missing field `{key}`", placed at `table`.
ReadError missing_field(const toml::table& table, std::string_view key);

// The section as a table: null for an absent section, an error for a value
// of another kind.
ReadResult<const toml::table*> section_table(const toml::node* node);

// Members of a table. An absent optional member gives none (or the empty
// list); a present one must have the right type.
ReadResult<std::string> required_string(const toml::table& table, std::string_view key);
ReadResult<std::optional<std::string>> optional_string(const toml::table& table,
                                                       std::string_view key);
ReadResult<std::optional<bool>> optional_bool(const toml::table& table, std::string_view key);
ReadResult<std::optional<std::int64_t>> optional_integer(const toml::table& table,
                                                         std::string_view key);
// An optional integer that must fit 0..4294967295; outside it "invalid
// value: integer `{n}`, expected u32", placed at the value.
ReadResult<std::optional<std::uint32_t>> optional_u32(const toml::table& table,
                                                      std::string_view key);
// The items of the array at `node` (none when `node` is null), each read by
// `read_item(const toml::node&) -> ReadResult<T>`.
template <class T, class F>
ReadResult<std::vector<T>> list_of(const toml::node* node, F&& read_item) {
  std::vector<T> out;
  if (node == nullptr) return out;
  const auto* array = node->as_array();
  if (array == nullptr) return std::unexpected(invalid_type(*node, "a sequence"));
  for (const auto& item : *array) {
    auto value = read_item(item);
    if (!value) return std::unexpected(std::move(value.error()));
    out.push_back(std::move(*value));
  }
  return out;
}

ReadResult<std::vector<std::string>> string_list(const toml::table& table, std::string_view key);
// The same for the array at `node` (none when `node` is null).
ReadResult<std::vector<std::string>> string_list(const toml::node* node);

}  // namespace nolvi::kernel::config
