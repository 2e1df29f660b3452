#pragma once
// The batch exchange's values read from a request's JSON tree: byte
// arrays, ids, version vectors, frame kinds and envelopes, each refused
// with the sentence that names what was wrong. The relay reads requests
// with these; what a device writes for them is `TextWriter`'s text.
//
//   auto e = exchange::read_envelope(json);
//   if (!e) return malformed(e.error());  // "an envelope's nonce must be ..."
//
// A member that is absent reads as null.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sync-protocol/bytes.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::sync_protocol::exchange {

using Json = nlohmann::ordered_json;

template <class T>
using Read = std::expected<T, std::string>;

// `o`'s member `name`, or null.
const Json& member(const Json& o, const char* name);

// A number below 2^64.
std::optional<std::uint64_t> read_u64(const Json& v);

// An array of exactly `n` numbers 0 to 255 (any length when n is 0).
template <class Out>
bool read_byte_array(const Json& v, std::size_t n, Out& out) {
  if (!v.is_array() || (n != 0 && v.size() != n)) return false;
  if constexpr (requires { out.resize(0); }) out.resize(v.size());
  std::size_t i = 0;
  for (const Json& b : v) {
    if (!b.is_number_unsigned() || b.get<std::uint64_t>() > 255) return false;
    out[i++] = static_cast<std::uint8_t>(b.get<std::uint64_t>());
  }
  return true;
}

// A sealed value's "nonce" (24 bytes) and "ciphertext" (any length);
// `whose` opens the sentence ("an envelope's").
template <class NonceBytes>
Read<bool> read_sealed(const Json& v, std::string_view whose, NonceBytes& nonce,
                       Bytes& ciphertext) {
  if (!read_byte_array(member(v, "nonce"), 24, nonce)) {
    return std::unexpected(std::string(whose) + " nonce must be 24 numbers from 0 to 255");
  }
  if (!read_byte_array(member(v, "ciphertext"), 0, ciphertext)) {
    return std::unexpected(std::string(whose) + " ciphertext must be numbers from 0 to 255");
  }
  return true;
}

// 16 bytes; `what` names the value in the sentence.
Read<Id16> read_id(const Json& v, const char* what);

// Actors as decimal keys, counters as numbers; null is none.
Read<std::optional<VersionVector>> read_vector(const Json& v, const char* what);

Read<FrameKind> read_kind(const Json& v);

Read<Envelope> read_envelope(const Json& v);

}  // namespace nolvi::sync_protocol::exchange
