/*
 * Turns bytes into lowercase hex digits and reads digits back. The readers all go through
 * hex_digit_value, so they agree on what a digit is, and they turn its -1 into false or an empty
 * optional.
 */
#include "text/hex.hpp"

#include <limits>

namespace nolvi::text {

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

int hex_digit_value(char c, HexLetters letters) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (letters == HexLetters::AnyCase && c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool read_hex_bytes(std::string_view text, std::span<std::uint8_t> out, HexLetters letters) {
  // This check also keeps the indexes 2 * i and 2 * i + 1 below inside text, and turns away odd
  // lengths.
  if (text.size() != 2 * out.size()) return false;
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = hex_digit_value(text[2 * i], letters);
    const int lo = hex_digit_value(text[2 * i + 1], letters);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return true;
}

std::optional<std::uint64_t> parse_hex_u64(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    const int d = hex_digit_value(c);
    if (d < 0) return std::nullopt;
    // Tested before the shift, which would drop the top four bits. For a 1 and sixteen zeros,
    // value is 2^60 after sixteen digits, above the limit of 2^60 - 1, so the last digit gives
    // none.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> 4)) return std::nullopt;
    value = (value << 4) | static_cast<std::uint64_t>(d);
  }
  return value;
}

std::optional<std::uint8_t> percent_byte_at(std::string_view text, std::size_t p) {
  if (p + 2 >= text.size() || text[p] != '%') return std::nullopt;
  const int hi = hex_digit_value(text[p + 1]);
  const int lo = hex_digit_value(text[p + 2]);
  if (hi < 0 || lo < 0) return std::nullopt;
  return static_cast<std::uint8_t>(hi * 16 + lo);
}

}  // namespace nolvi::text
