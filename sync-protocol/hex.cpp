#include "sync-protocol/hex.hpp"

#include <algorithm>
#include <string>

namespace nolvi::sync_protocol {

namespace {
constexpr char DIGITS[] = "0123456789abcdef";

int lower_hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Parses exactly 2*N lowercase hexadecimal digits.
template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_lower_hex(std::string_view text) {
  if (text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = lower_hex_value(text[2 * i]);
    const int lo = lower_hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}
}  // namespace

std::string hex_lower(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(DIGITS[b >> 4]);
    out.push_back(DIGITS[b & 15]);
  }
  return out;
}

std::string session::id_hex(const Id16& id) { return hex_lower(id); }
std::string merkle::digest_hex(const Digest& digest) { return hex_lower(digest); }
std::string merkle::key_hex(const std::array<std::uint8_t, 32>& key) { return hex_lower(key); }

std::optional<std::uint8_t> trace::parse_hex_byte(std::string_view text) {
  auto b = parse_lower_hex<1>(text);
  if (!b) return std::nullopt;
  return (*b)[0];
}

std::optional<std::array<std::uint8_t, 8>> trace::parse_hex_u64(std::string_view text) {
  return parse_lower_hex<8>(text);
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
    if (value > 0xFFFFFFFFull) return std::nullopt;
  }
  if (std::to_string(value) != text) return std::nullopt;
  return static_cast<std::uint32_t>(value);
}

}  // namespace nolvi::sync_protocol
