#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "client/base/json_strict.hpp"

namespace nolvi {

// A text as it goes into a JSON value. Texts that are not valid UTF-8 (a
// path on Linux may hold any bytes) get U+FFFD in place of the bad bytes, so
// that whoever writes the value out can never fail on them.
inline std::string json_text(std::string_view text) {
  return base::json_strict::to_valid_utf8(text);
}

// Compact JSON text (no spaces).
template <class J>
std::string compact_text(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace nolvi
