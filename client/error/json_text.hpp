#pragma once

#include <algorithm>
#include <string>
#include <string_view>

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

// Appends `text` as a JSON string to a reply written as text: plain
// printable ASCII as it is, anything else as the JSON library writes it
// (bad UTF-8 replaced), so the text is what dumping the value would give.
inline void append_json_string(std::string& out, std::string_view text) {
  const bool plain = std::all_of(text.begin(), text.end(), [](char c) {
    return c >= 0x20 && c < 0x7f && c != '"' && c != '\\';
  });
  if (plain) {
    out += '"';
    out += text;
    out += '"';
    return;
  }
  out += compact_text(nlohmann::ordered_json(std::string(text)));
}

}  // namespace nolvi
