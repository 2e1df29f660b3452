#pragma once

#include <concepts>
#include <cstdint>
#include <expected>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "client/base/json_strict.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/call_reader.hpp"
#include "client/platform/shell/invocation.hpp"

// Reading a command's arguments by key. Every failure is the whole refusal
// text the caller receives; the handler answers it and stops before the
// command runs, so a refused call changes nothing.
namespace nolvi::platform::shell::args {

using Refusal = std::string;

// How a JSON value describes itself in a reader's complaint ("integer `5`").
std::string describe(const Json& value);

// "invalid type: {what value is}, expected {expected}"
std::string invalid_type(const Json& value, std::string_view expected);

// "unknown variant `{found}`, expected one of `a`, `b`, `c`" ("expected `a`
// or `b`" for two texts, "expected `a`" for one): a text outside an
// enumeration's list, as every reader of one words it.
std::string unknown_variant(std::string_view found, std::span<const std::string_view> expected);

// A value of an enumeration whose texts are `names`: one of the texts as a
// string, or an object whose single member is named by one and holds null.
// Gives the position of the text in `names`.
std::expected<std::size_t, std::string> read_variant(const Json& value,
                                                     std::span<const std::string_view> names);

// Reads one argument value as T; the error is the reader's own description
// of the problem. Specialise for further types (enumerations of a command).
template <class T>
struct ArgReader;

template <>
struct ArgReader<std::string> {
  static std::expected<std::string, std::string> read(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
  }
};

template <>
struct ArgReader<bool> {
  static std::expected<bool, std::string> read(const Json& v) {
    if (!v.is_boolean()) return std::unexpected(invalid_type(v, "a boolean"));
    return v.get<bool>();
  }
};

template <>
struct ArgReader<Json> {
  static std::expected<Json, std::string> read(const Json& v) { return v; }
};

// A list: each element read as T.
template <class T>
struct ArgReader<std::vector<T>> {
  static std::expected<std::vector<T>, std::string> read(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<T> out;
    out.reserve(v.size());
    for (const Json& item : v) {
      auto value = ArgReader<T>::read(item);
      if (!value) return std::unexpected(std::move(value.error()));
      out.push_back(std::move(*value));
    }
    return out;
  }
};

// "duplicate field `{name}`"
std::string duplicate_field(std::string_view name);

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::same_as<I, std::uint8_t>)
    return "u8";
  else if constexpr (std::same_as<I, std::uint16_t>)
    return "u16";
  else if constexpr (std::same_as<I, std::uint32_t>)
    return "u32";
  else if constexpr (std::same_as<I, std::uint64_t>)
    return "u64";
  else if constexpr (std::same_as<I, std::int8_t>)
    return "i8";
  else if constexpr (std::same_as<I, std::int16_t>)
    return "i16";
  else if constexpr (std::same_as<I, std::int32_t>)
    return "i32";
  else
    return "i64";
}

template <std::integral I>
requires(!std::same_as<I, bool>) struct ArgReader<I> {
  static std::expected<I, std::string> read(const Json& v) {
    constexpr std::string_view name = integer_name<I>();
    if (v.is_number_unsigned()) {
      auto u = v.get<std::uint64_t>();
      if (u > static_cast<std::uint64_t>(std::numeric_limits<I>::max())) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", u, name));
      }
      return static_cast<I>(u);
    }
    if (v.is_number_integer()) {
      auto s = v.get<std::int64_t>();
      if (s < static_cast<std::int64_t>(std::numeric_limits<I>::min()) ||
          (s > 0 && static_cast<std::uint64_t>(s) >
                        static_cast<std::uint64_t>(std::numeric_limits<I>::max()))) {
        return std::unexpected(fmt::format("invalid value: integer `{}`, expected {}", s, name));
      }
      return static_cast<I>(s);
    }
    return std::unexpected(invalid_type(v, name));
  }
};

// A list of bytes: a byte list the call reader kept whole is copied at once.
template <>
struct ArgReader<std::vector<std::uint8_t>> {
  static std::expected<std::vector<std::uint8_t>, std::string> read(const Json& v) {
    if (v.is_binary()) return std::vector<std::uint8_t>(v.get_binary());
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::uint8_t> out;
    out.reserve(v.size());
    for (const Json& item : v) {
      auto value = ArgReader<std::uint8_t>::read(item);
      if (!value) return std::unexpected(std::move(value.error()));
      out.push_back(*value);
    }
    return out;
  }
};

// Reads a value as T. Every reader but the byte list's sees the byte lists
// the call reader kept whole as the arrays they were written as.
template <class T>
std::expected<T, std::string> read_value(const Json& v) {
  if constexpr (!std::same_as<T, std::vector<std::uint8_t>>) {
    if (holds_byte_list(v)) return ArgReader<T>::read(with_plain_byte_lists(v));
  }
  return ArgReader<T>::read(v);
}

// "invalid args `{key}` for command `{command}`: {reason}"
Refusal refusal(std::string_view command, std::string_view key, std::string_view reason);

// The member `key` of the call's arguments: null when the body is JSON and
// the key is absent; a refusal when the body is raw bytes.
std::expected<const Json*, Refusal> member(const Invocation& call, std::string_view key);

// A required argument.
template <class T>
std::expected<T, Refusal> required(const Invocation& call, std::string_view key) {
  auto m = member(call, key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr) {
    return std::unexpected(refusal(
        call.command, key, fmt::format("command {} missing required key {}", call.command, key)));
  }
  auto value = read_value<T>(**m);
  if (!value) return std::unexpected(refusal(call.command, key, value.error()));
  return std::move(*value);
}

// A required list of bytes, taken out of the call: a byte list the call
// reader kept whole is moved rather than copied (a page's bytes run to
// megabytes). Reads as `required<std::vector<std::uint8_t>>` does, and also
// takes the bytes written in base64 (standard alphabet, padded), as a string
// or as {"bytes":"<base64>"}, the form of the channel's byte answers.
std::expected<std::vector<std::uint8_t>, Refusal> take_bytes(Invocation& call,
                                                             std::string_view key);

// An optional argument: absent or JSON null reads as none.
template <class T>
std::expected<std::optional<T>, Refusal> optional(const Invocation& call, std::string_view key) {
  auto m = member(call, key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr || (*m)->is_null()) return std::optional<T>();
  auto value = read_value<T>(**m);
  if (!value) return std::unexpected(refusal(call.command, key, value.error()));
  return std::optional<T>(std::move(*value));
}

// A required argument of an enumeration E whose values are numbered as
// `names` lists their texts.
template <class E>
std::expected<E, Refusal> required_variant(const Invocation& call, std::string_view key,
                                           std::span<const std::string_view> names) {
  auto m = member(call, key);
  if (!m) return std::unexpected(m.error());
  if (*m == nullptr) {
    return std::unexpected(refusal(
        call.command, key, fmt::format("command {} missing required key {}", call.command, key)));
  }
  auto index = holds_byte_list(**m) ? read_variant(with_plain_byte_lists(**m), names)
                                    : read_variant(**m, names);
  if (!index) return std::unexpected(refusal(call.command, key, index.error()));
  return static_cast<E>(*index);
}

// Reads an argument from its value as the caller wrote it, where a parsed
// JSON value would hide a member given twice. Specialise per type.
template <class T>
struct WrittenArgReader;

// The member `key` of the call's arguments as written: every member of its
// objects in text order, repeated keys kept. Read from the call's source
// text when it has one (the top level's last "args" and that object's last
// `key`, the members the parsed body holds), else from the parsed body.
// None when the key is absent; a refusal when the body is raw bytes.
std::expected<std::optional<base::json_strict::Value>, Refusal> member_as_written(
    const Invocation& call, std::string_view key);

// A required argument read from its written form.
template <class T>
std::expected<T, Refusal> required_as_written(const Invocation& call, std::string_view key) {
  auto m = member_as_written(call, key);
  if (!m) return std::unexpected(m.error());
  if (!*m) {
    return std::unexpected(refusal(
        call.command, key, fmt::format("command {} missing required key {}", call.command, key)));
  }
  auto value = WrittenArgReader<T>::read(**m);
  if (!value) return std::unexpected(refusal(call.command, key, value.error()));
  return std::move(*value);
}

// Borrows the registered shared state of type T; `key` is the parameter's
// name, used only in the refusal when nothing of that type is registered.
template <class T>
std::expected<std::shared_ptr<T>, Refusal> state(const Invocation& call, std::string_view key) {
  std::shared_ptr<T> s = call.app == nullptr ? nullptr : call.app->states().template try_get<T>();
  if (!s) {
    return std::unexpected(
        fmt::format("state not managed for field `{}` on command `{}`: it is not registered", key,
                    call.command));
  }
  return s;
}

// As `state`, for handlers that have nothing to do without it: the call is
// rejected with the refusal and null comes back.
template <class T>
std::shared_ptr<T> state_or_reject(Invocation& call, std::string_view key) {
  auto s = state<T>(call, key);
  if (!s) {
    call.reply.reject(s.error());
    return nullptr;
  }
  return *s;
}

}  // namespace nolvi::platform::shell::args
