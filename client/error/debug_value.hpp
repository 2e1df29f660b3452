#pragma once

// The debug form of one plain value an error carries (a text, an optional
// text, a count, a flag, a voice reason or one of the error enums), the one
// form both an error's own fields and an error description's values show
// it in:
//
//   std::visit([](const auto& v) { return debug_value(v); }, field);   // "\"a\"", "3", "App"

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>

#include <fmt/format.h>

#include "client/base/debug_quote.hpp"
#include "client/error/error_enums.hpp"
#include "client/error/voice_reason_description.hpp"

namespace nolvi {

template <class T>
std::string debug_value(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return base::debug_quote(v);
  } else if constexpr (std::is_same_v<T, std::optional<std::string>>) {
    return base::debug_quote_optional(v);
  } else if constexpr (std::is_same_v<T, std::uint64_t>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<T, VoiceReasonSpec>) {
    return v.debug();
  } else {
    return std::string(enum_name(v));
  }
}

}  // namespace nolvi
