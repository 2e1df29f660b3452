#include "client/platform/shell/args.hpp"

namespace nolvi::platform::shell::args {

std::string describe(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    default: return "value";
  }
}

std::string invalid_type(const Json& value, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(value), expected);
}

Refusal refusal(std::string_view command, std::string_view key, std::string_view reason) {
  return fmt::format("invalid args `{}` for command `{}`: {}", key, command, reason);
}

std::expected<const Json*, Refusal> member(const Invocation& call, std::string_view key) {
  const Json* body = std::get_if<Json>(&call.body);
  if (body == nullptr) {
    return std::unexpected(refusal(
        call.command, key,
        fmt::format("command {} expected a value for key {} but the IPC call used a bytes payload",
                    call.command, key)));
  }
  if (!body->is_object()) return static_cast<const Json*>(nullptr);
  auto it = body->find(key);
  if (it == body->end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

}  // namespace nolvi::platform::shell::args
