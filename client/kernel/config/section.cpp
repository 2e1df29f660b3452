/*
 * Turns nodes of a parsed TOML document into typed values, or into a `ReadError` that carries the
 * position of the node at fault. Absence and a wrong type are kept apart: a missing value gives
 * none, an empty list or a null table, while a present value of another kind is an error. The
 * scalar readers share `optional_value`, and the required and u32 readers add their own check to
 * its result.
 */
#include "client/kernel/config/section.hpp"

#include <limits>

#include <fmt/format.h>

namespace nolvi::kernel::config {

std::string_view type_name(toml::node_type type) {
  switch (type) {
    case toml::node_type::string: return "string";
    case toml::node_type::integer: return "integer";
    case toml::node_type::floating_point: return "float";
    case toml::node_type::boolean: return "boolean";
    case toml::node_type::date: return "local date";
    case toml::node_type::time: return "local time";
    case toml::node_type::date_time: return "datetime";
    case toml::node_type::array: return "array";
    case toml::node_type::table: return "table";
    case toml::node_type::none: break;
  }
  return "nothing";
}

ReadError invalid_type(const toml::node& node, std::string_view expected) {
  return ReadError{fmt::format("invalid type: {}, expected {}", type_name(node.type()), expected),
                   node.source().begin};
}

ReadError missing_field(const toml::table& table, std::string_view key) {
  // An absent key has no node of its own to point at, so the position is that of the table around
  // it.
  return ReadError{fmt::format("missing field `{}`", key), table.source().begin};
}

ReadResult<const toml::table*> section_table(const toml::node* node) {
  // Null here is a success, so a caller has to test the pointer as well as the error before using
  // the table.
  if (node == nullptr) return nullptr;
  if (!node->is_table()) return std::unexpected(invalid_type(*node, "a table"));
  return node->as_table();
}

namespace {

template <class T>
ReadResult<std::optional<T>> optional_value(const toml::table& table, std::string_view key,
                                            std::string_view expected) {
  const toml::node* node = table.get(key);
  if (node == nullptr) return std::nullopt;
  // The node must already hold a `T`, nothing is converted: `flag = 1` read as a bool gives
  // "invalid type: integer, expected a boolean".
  const auto* v = node->as<T>();
  if (v == nullptr) return std::unexpected(invalid_type(*node, expected));
  return v->get();
}

}  // namespace

ReadResult<std::string> required_string(const toml::table& table, std::string_view key) {
  auto v = optional_string(table, key);
  if (!v) return std::unexpected(v.error());
  // The outer result tells whether the value read, the inner optional whether the key was there.
  // An empty string is present and passes.
  if (!*v) return std::unexpected(missing_field(table, key));
  return std::move(**v);
}

ReadResult<std::optional<std::string>> optional_string(const toml::table& table,
                                                       std::string_view key) {
  return optional_value<std::string>(table, key, "a string");
}

ReadResult<std::optional<bool>> optional_bool(const toml::table& table, std::string_view key) {
  return optional_value<bool>(table, key, "a boolean");
}

ReadResult<std::optional<std::int64_t>> optional_integer(const toml::table& table,
                                                         std::string_view key) {
  return optional_value<std::int64_t>(table, key, "an integer");
}

ReadResult<std::optional<std::uint32_t>> optional_u32(const toml::table& table,
                                                      std::string_view key) {
  auto value = optional_integer(table, key);
  if (!value) return std::unexpected(value.error());
  if (!*value) return std::nullopt;
  // Checked while still 64 bits wide, because the cast below would wrap: 4294967296 would become 0
  // and -1 would become 4294967295.
  if (**value < 0 || **value > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(
        ReadError{fmt::format("invalid value: integer `{}`, expected u32", **value),
                  table.get(key)->source().begin});
  }
  return static_cast<std::uint32_t>(**value);
}

ReadResult<std::vector<std::string>> string_list(const toml::table& table, std::string_view key) {
  return string_list(table.get(key));
}

ReadResult<std::vector<std::string>> string_list(const toml::node* node) {
  return list_of<std::string>(node, [](const toml::node& item) -> ReadResult<std::string> {
    // One item of another type fails the whole list: `["a", 3]` gives an error placed at the 3,
    // and "a" is dropped with it.
    const auto* s = item.as_string();
    if (s == nullptr) return std::unexpected(invalid_type(item, "a string"));
    return s->get();
  });
}

}  // namespace nolvi::kernel::config
