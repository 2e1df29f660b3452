/*
 * Reads the export options from strict JSON and answers questions about them. read_options accepts
 * the record as an array in field order or as an object, and hands each field to read_field, which
 * uses read_ids for the enumerations and read_paths for the asset list. The first error ends the
 * reading and is returned as text, so a caller gets either complete options or a message.
 */
#include <algorithm>

#include <fmt/format.h>

#include "client/features/export/export.hpp"

namespace nolvi::features::page_export {

namespace json = base::json_strict;
namespace args = platform::shell::args;

// The enumerator's value is the index into the table, so the names must stand in the order of the
// enumeration. read_ids relies on the same order in the other direction.
std::string_view capability_name(Capability c) {
  return kCapabilityNames[static_cast<std::size_t>(c)];
}

bool ExportOptions::has(Capability c) const {
  return std::ranges::find(capabilities, c) != capabilities.end();
}

bool ExportOptions::has(ExportOption o) const {
  return std::ranges::find(options, o) != options.end();
}

// Compares the whole path exactly, so it must be spelled as it was in the request.
bool ExportOptions::includes(std::string_view asset_path) const {
  return std::ranges::find(included_assets, asset_path) != included_assets.end();
}

namespace {

// An id as a string, or as {"id": null}.
std::expected<std::size_t, std::string> read_id(const json::Value& v,
                                                std::span<const std::string_view> names) {
  auto by_name = [&](std::string_view name) -> std::expected<std::size_t, std::string> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(args::unknown_variant(name, names));
  };
  if (const std::string* s = v.as_string()) return by_name(*s);
  if (const json::Object* o = v.as_object()) {
    // The size is tested first because front() needs at least one member.
    if (o->size() != 1) {
      return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    }
    auto index = by_name(o->front().key);
    if (!index) return index;
    if (!o->front().value.is_null()) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected unit variant", json::describe(o->front().value)));
    }
    return index;
  }
  return std::unexpected(
      fmt::format("invalid type: {}, expected string or map", json::describe(v)));
}

// Turns positions in names into enumerators by a plain cast. Order and repeats in the input are
// kept.
template <class E>
std::expected<std::vector<E>, std::string> read_ids(const json::Value& v,
                                                    std::span<const std::string_view> names) {
  const json::Array* items = v.as_array();
  if (items == nullptr) {
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
  }
  std::vector<E> out;
  out.reserve(items->size());
  for (const json::Value& item : *items) {
    auto index = read_id(item, names);
    if (!index) return std::unexpected(std::move(index.error()));
    out.push_back(static_cast<E>(*index));
  }
  return out;
}

std::expected<std::vector<std::string>, std::string> read_paths(const json::Value& v) {
  const json::Array* items = v.as_array();
  if (items == nullptr) {
    return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json::describe(v)));
  }
  std::vector<std::string> out;
  out.reserve(items->size());
  for (const json::Value& item : *items) {
    const std::string* s = item.as_string();
    if (s == nullptr) {
      return std::unexpected(
          fmt::format("invalid type: {}, expected a string", json::describe(item)));
    }
    out.push_back(*s);
  }
  return out;
}

// The position here is the index read_field switches on and the place in the array form, so
// reordering this list changes both.
constexpr std::array<std::string_view, 3> kFields = {"capabilities", "options", "included_assets"};

// Field `i` of the record from its value.
std::expected<void, std::string> read_field(ExportOptions& out, std::size_t i,
                                            const json::Value& v) {
  if (i == 0) {
    auto caps = read_ids<Capability>(v, kCapabilityNames);
    if (!caps) return std::unexpected(std::move(caps.error()));
    out.capabilities = std::move(*caps);
  } else if (i == 1) {
    auto opts = read_ids<ExportOption>(v, kOptionNames);
    if (!opts) return std::unexpected(std::move(opts.error()));
    out.options = std::move(*opts);
  } else {
    auto paths = read_paths(v);
    if (!paths) return std::unexpected(std::move(paths.error()));
    out.included_assets = std::move(*paths);
  }
  return {};
}

}  // namespace

std::expected<ExportOptions, std::string> read_options(const json::Value& value) {
  ExportOptions out;
  if (const json::Array* items = value.as_array()) {
    // The array form has no names to match, so it must have exactly one element for each field.
    // The 3 in the message is written out and has to follow the size of kFields.
    if (items->size() != kFields.size()) {
      return std::unexpected(fmt::format(
          "invalid length {}, expected struct ExportOptions with 3 elements", items->size()));
    }
    for (std::size_t i = 0; i < kFields.size(); ++i) {
      if (auto r = read_field(out, i, (*items)[i]); !r) return std::unexpected(r.error());
    }
    return out;
  }
  const json::Object* members = value.as_object();
  if (members == nullptr) {
    return std::unexpected(
        fmt::format("invalid type: {}, expected struct ExportOptions", json::describe(value)));
  }
  std::array<bool, kFields.size()> seen{};
  for (const json::Member& m : *members) {
    auto at = std::ranges::find(kFields, m.key);
    // Unknown members are skipped without an error, whereas unknown ids inside a field are
    // refused.
    if (at == kFields.end()) continue;
    auto i = static_cast<std::size_t>(at - kFields.begin());
    // The test comes before the field is read, so a repeated field is an error and can't replace
    // the first value.
    if (seen[i]) return std::unexpected(args::duplicate_field(m.key));
    seen[i] = true;
    if (auto r = read_field(out, i, m.value); !r) return std::unexpected(r.error());
  }
  // All three fields are required, even when empty: {"capabilities": [], "options": []} fails with
  // "missing field `included_assets`".
  for (std::size_t i = 0; i < kFields.size(); ++i) {
    if (!seen[i]) return std::unexpected(fmt::format("missing field `{}`", kFields[i]));
  }
  return out;
}

}  // namespace nolvi::features::page_export
