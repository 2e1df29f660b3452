/*
 * Prints ids, digests and keys as hexadecimal, and parses hexadecimal and decimal text strictly.
 * The hexadecimal work is left to the text helpers, while parse_canonical_u32 scans the digits
 * itself.
 */
#include "sync-protocol/hex.hpp"

#include <algorithm>
#include <string>

#include "text/hex.hpp"

namespace nolvi::sync_protocol {

std::string session::id_hex(const Id16& id) { return hex_lower(id); }
std::string merkle::digest_hex(const Digest& digest) { return hex_lower(digest); }
std::string merkle::key_hex(const std::array<std::uint8_t, 32>& key) { return hex_lower(key); }

std::optional<std::uint8_t> trace::parse_hex_byte(std::string_view text) {
  // Capital letters are refused: "0a" gives 10, "0A" gives nothing.
  auto b = nolvi::text::parse_hex_bytes<1>(text, nolvi::text::HexLetters::LowerOnly);
  if (!b) return std::nullopt;
  return (*b)[0];
}

std::optional<std::array<std::uint8_t, 8>> trace::parse_hex_u64(std::string_view text) {
  return nolvi::text::parse_hex_bytes<8>(text, nolvi::text::HexLetters::LowerOnly);
}

bool trace::any_empty_field(std::span<const std::string_view> fields) {
  return std::any_of(fields.begin(), fields.end(), [](std::string_view f) { return f.empty(); });
}

std::optional<std::uint32_t> relay::parse_canonical_u32(std::string_view text) {
  if (text.empty() || text == "+" || text == "-") return std::nullopt;
  std::string_view digits = text.front() == '+' ? text.substr(1) : text;
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Testing after each digit keeps the 64-bit value from overflowing, however long the text is.
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  // Printing the value again rejects other spellings of the same number: "007" and "+7" both scan
  // as 7 but differ from "7".
  if (std::to_string(value) != text) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace nolvi::sync_protocol
