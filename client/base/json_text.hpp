#pragma once

// The pieces of JSON text reading that the strict reader (json_strict.hpp)
// shares with other one-pass readers of JSON: a code point appended as
// UTF-8, and the length of the well-formed UTF-8 sequence at a position.
// (A \u escape's digits are read by text/hex.hpp.)

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nolvi::base::json_strict {

void append_utf8(std::string& out, std::uint32_t cp);
// The length of the well-formed UTF-8 sequence at s[i] (no overlong forms,
// no surrogates), or 0 when the bytes there are not one.
std::size_t utf8_sequence(std::string_view s, std::size_t i);

}  // namespace nolvi::base::json_strict
