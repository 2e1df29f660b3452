#pragma once

// Relay records read whole in tests: a reader's fault text without its
// byte offset, for tables of cases that name the exact text.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "client/features/sync/relay_client/wire_reader.hpp"

namespace nolvi::features::sync::relay_client::testing {

// The answer's fault text without the byte offset, or "" when it read.
template <class T>
std::string fault_of(const std::expected<T, std::string>& r) {
  if (r) return "";
  const auto at = r.error().rfind(" at byte ");
  return r.error().substr(0, at);
}

// Reads a whole text as T: its fault text, or "".
template <class T>
std::function<std::string(std::string_view)> reader() {
  return [](std::string_view text) { return fault_of(relay_wire::read_whole<T>(text)); };
}

}  // namespace nolvi::features::sync::relay_client::testing
