#pragma once

// Request bodies as the relay reads them: JSON that names no member twice
// in any object (a repeated member is refused, never resolved to the first
// or the last) and nests within a depth bound, read into nlohmann's
// ordered_json.
//
//   auto body = relay::json::parse_strict(req.body);
//   if (!body) return bad_request(body.error());

#include <expected>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace nolvi::relay::json {

using Json = nlohmann::ordered_json;

inline constexpr std::size_t kDepthLimit = 64;

// The document, or a sentence saying why it was refused ("repeated member
// \"email\"", "not JSON", "nested too deeply"). Arrays and objects nest at
// most `max_depth` levels: nothing deeper is ever built.
std::expected<Json, std::string> parse_strict(std::string_view text,
                                              std::size_t max_depth = kDepthLimit);

namespace detail {
// The general builder alone, which parse_strict falls back on for every
// text its plain reader does not take; for tests that hold the two alike.
std::expected<Json, std::string> parse_strict_general(std::string_view text,
                                                      std::size_t max_depth = kDepthLimit);
}  // namespace detail

// Empties a document's arrays and objects from the innermost out, so that
// dropping it frees each element once. nlohmann's own teardown moves every
// element of an array onto a second stack of its own before freeing it,
// which for a body of megabytes of byte values costs more than reading it.
void discard(Json& value);

// Compact text of a value.
std::string dump(const Json& value);

}  // namespace nolvi::relay::json
