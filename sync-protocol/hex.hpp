#pragma once
// Text forms of ids, digests and numbers, and their strict parsers.

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "sync-protocol/bytes.hpp"
#include "text/hex.hpp"

namespace nolvi::sync_protocol {

// Two lowercase hexadecimal digits per byte, in byte order.
using nolvi::text::hex_lower;

namespace session {
std::string id_hex(const Id16& id);
}

namespace merkle {
std::string digest_hex(const Digest& digest);
std::string key_hex(const std::array<std::uint8_t, 32>& key);
}  // namespace merkle

namespace trace {
// Exactly two characters of 0-9 or a-f.
std::optional<std::uint8_t> parse_hex_byte(std::string_view text);
// Exactly sixteen characters of 0-9 or a-f; the bytes keep the text's order.
std::optional<std::array<std::uint8_t, 8>> parse_hex_u64(std::string_view text);
// Whether any of the remaining dash-separated fields is empty.
bool any_empty_field(std::span<const std::string_view> fields);
}  // namespace trace

namespace relay {
// The value only when `text` is exactly the canonical decimal text of a u32.
std::optional<std::uint32_t> parse_canonical_u32(std::string_view text);
}  // namespace relay

}  // namespace nolvi::sync_protocol
