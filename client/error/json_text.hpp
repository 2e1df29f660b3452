#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace nolvi {

// Compact JSON text (no spaces). Texts that are not valid UTF-8 (a path on
// Linux may hold any bytes) are written with U+FFFD in place of the bad
// bytes instead of failing the write.
template <class J>
std::string compact_text(const J& value) {
  return value.dump(-1, ' ', false, J::error_handler_t::replace);
}

}  // namespace nolvi
