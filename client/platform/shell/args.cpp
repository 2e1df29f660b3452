/*
 * Turns the arguments of a call into typed values or into the refusal text the caller receives.
 * member finds a key in the parsed body and the typed readers build on it; their complaints are
 * worded by describe, invalid_type and unknown_variant, then wrapped by refusal with the key and
 * command. take_bytes empties a byte list out of the call, while member_as_written goes back to
 * the source text to keep repeated keys.
 */
#include "client/platform/shell/args.hpp"

#include "client/base/base64.hpp"

namespace nolvi::platform::shell::args {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    // dump keeps the quotes and escapes, so the text a reads as: string "a".
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array:
    // A binary value is a byte list that was written as an array, so it is described as one.
    case Json::value_t::binary: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

std::string unknown_variant(std::string_view found, std::span<const std::string_view> expected) {
  std::string list;
  if (expected.empty()) {
    list = "there are no variants";
  } else if (expected.size() == 1) {
    list = fmt::format("expected `{}`", expected[0]);
  } else if (expected.size() == 2) {
    list = fmt::format("expected `{}` or `{}`", expected[0], expected[1]);
  } else {
    list = "expected one of ";
    for (std::size_t i = 0; i < expected.size(); ++i) {
      list += fmt::format("{}`{}`", i == 0 ? "" : ", ", expected[i]);
    }
  }
  return fmt::format("unknown variant `{}`, {}", found, list);
}

// With names {"a", "b"}, both "b" and {"b":null} give 1. The key is checked before its value, so
// {"x":5} is an unknown variant, while {"b":5} is an invalid type: integer `5`, expected unit
// variant.
std::expected<std::size_t, std::string> read_variant(const Json& v,
                                                     std::span<const std::string_view> names) {
  auto by_name = [&](std::string_view name) -> std::expected<std::size_t, std::string> {
    for (std::size_t i = 0; i < names.size(); ++i) {
      if (names[i] == name) return i;
    }
    return std::unexpected(unknown_variant(name, names));
  };
  if (v.is_string()) return by_name(v.get_ref<const std::string&>());
  if (v.is_object()) {
    // An empty object is refused here too, so begin() below does point at a member.
    if (v.size() != 1)
      return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto it = v.begin();
    auto index = by_name(it.key());
    if (!index) return index;
    if (!it.value().is_null()) return std::unexpected(invalid_type(it.value(), "unit variant"));
    return index;
  }
  return std::unexpected(invalid_type(v, "string or map"));
}

Refusal refusal(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::string duplicate_field(std::string_view name) {
  return fmt::format("duplicate field `{}`", name);
}

std::expected<const Json*, Refusal> member(const Invocation& call, std::string_view key) {
  const Json* body = std::get_if<Json>(&call.body);
  if (body == nullptr) {
    return std::unexpected(refusal(
        call.command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    call.command, key)));
  }
  // A JSON body that is no object counts as one without the key, so required reports a missing key
  // and optional reads none.
  if (!body->is_object()) return static_cast<const Json*>(nullptr);
  auto it = body->find(key);
  if (it == body->end()) return static_cast<const Json*>(nullptr);
  // The pointer leads into call.body and holds only until that body is changed, moved or
  // destroyed.
  return &*it;
}

std::expected<std::vector<std::uint8_t>, Refusal> take_bytes(Invocation& call,
                                                             std::string_view key) {
  if (Json* body = std::get_if<Json>(&call.body); body != nullptr && body->is_object()) {
    auto it = body->find(key);
    if (it != body->end() && it->is_binary()) {
      std::vector<std::uint8_t>& bytes = it->get_binary();
      // Moving leaves the call's own list without its content, so this key should be read once.
      return std::move(bytes);
    }
    // Base64, bare or in the shape of a byte answer.
    const Json* text = nullptr;
    if (it != body->end() && it->is_string()) {
      text = &*it;
    } else if (it != body->end() && it->is_object() && it->size() == 1) {
      // {"bytes":"AQI="} gives the bytes 1 and 2. An object with a second member is not taken as
      // this form and falls through to required, which refuses a map.
      if (auto inner = it->find("bytes"); inner != it->end() && inner->is_string()) {
        text = &*inner;
      }
    }
    if (text != nullptr) {
      auto bytes = base::unbase64(text->get_ref<const std::string&>());
      if (!bytes) {
        // Refused here, since falling through would complain of the string's type instead of its
        // content.
        return std::unexpected(refusal(call.command, key,
                                       "invalid value: a string that is not base64 (the "
                                       "standard alphabet with its padding), expected bytes"));
      }
      return std::move(*bytes);
    }
  }
  // Takes what is left: arrays of numbers, read one by one (300 is refused as no u8), and the
  // refusals for a missing key, a wrong type or a raw bytes body.
  return required<std::vector<std::uint8_t>>(call, key);
}

namespace {

namespace strict = base::json_strict;

// A parsed body in the written form; its objects can't hold a key twice.
strict::Value to_written(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return strict::Value(v.get<bool>());
    case Json::value_t::number_unsigned: return strict::Value(v.get<std::uint64_t>());
    case Json::value_t::number_integer: return strict::Value(v.get<std::int64_t>());
    case Json::value_t::number_float: return strict::Value(v.get<double>());
    case Json::value_t::string: return strict::Value(v.get<std::string>());
    case Json::value_t::binary: {
      strict::Array items;
      items.reserve(v.get_binary().size());
      // Spelled out as numbers, so a reader of the written form sees the array the caller wrote.
      for (std::uint8_t b : v.get_binary()) items.push_back(strict::Value(std::uint64_t{b}));
      return strict::Value(std::move(items));
    }
    case Json::value_t::array: {
      strict::Array items;
      items.reserve(v.size());
      for (const Json& item : v) items.push_back(to_written(item));
      return strict::Value(std::move(items));
    }
    case Json::value_t::object: {
      strict::Object members;
      members.reserve(v.size());
      for (const auto& el : v.items()) members.push_back({el.key(), to_written(el.value())});
      return strict::Value(std::move(members));
    }
    default: return strict::Value();
  }
}

// The last member named `key`, as a parsed body keeps it.
const strict::Value* last_member(const strict::Value& object, std::string_view key) {
  const strict::Object* members = object.as_object();
  // A value that is no object reads as one without the key.
  if (members == nullptr) return nullptr;
  // Searched from the end: in {"k":1,"k":2} the 2 is found.
  for (auto it = members->rbegin(); it != members->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

}  // namespace

std::expected<std::optional<base::json_strict::Value>, Refusal> member_as_written(
    const Invocation& call, std::string_view key) {
  // The parsed body decides first whether the key is there, so absence and a raw bytes body are
  // answered just as for member. Only the value itself may come from the source, which is parsed
  // anew on each call.
  auto parsed = member(call, key);
  if (!parsed) return std::unexpected(parsed.error());
  if (*parsed == nullptr) return std::nullopt;
  if (!call.source.empty()) {
    // The source read the parsed body; a reader that disagrees with it
    // (it never should) leaves the parsed body to answer.
    if (auto whole = strict::parse(call.source)) {
      const strict::Value* args = last_member(*whole, "args");
      const strict::Value* value = args != nullptr ? last_member(*args, key) : nullptr;
      // Returned as a copy, because value points into whole, which ends with this block.
      if (value != nullptr) return *value;
    }
  }
  // Reached when the source is empty, fails to parse or lacks the member. Keys given twice can't
  // be recovered here, as the parsed body holds each once.
  return to_written(**parsed);
}

}  // namespace nolvi::platform::shell::args
