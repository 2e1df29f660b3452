#pragma once

// Hexadecimal text: the one writer of bytes as lowercase digits, and the one
// reader behind every id, hash, stored number and %XX escape the core and
// the relay take back from text, so that what counts as a digit, a length or
// an overflow is the same everywhere.
//
//   std::string hex = text::hex_lower(digest);           // two digits a byte
//   auto id = text::parse_hex_bytes<16>(field);          // 32 digits, either case
//   auto digest = text::parse_hex_bytes<32>(field, text::HexLetters::LowerOnly);
//   auto hash = text::parse_hex_u64(stored);             // "+"? digits, <= 64 bits

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nolvi::text {

// Two lowercase digits a byte, in byte order.
std::string hex_lower(std::span<const std::uint8_t> bytes);

// Which letters are digits: a-f and A-F, or only a-f for forms that are
// written in lowercase and must be read back exactly as written.
enum class HexLetters : std::uint8_t { AnyCase, LowerOnly };

// The digit's value (0 to 15), or -1 for a character that is none.
int hex_digit_value(char c, HexLetters letters = HexLetters::AnyCase);

// Fills `out` from exactly 2 * out.size() digits, two a byte in order; false
// (with `out` unspecified) for another length or a character that is no digit.
bool read_hex_bytes(std::string_view text, std::span<std::uint8_t> out,
                    HexLetters letters = HexLetters::AnyCase);

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> parse_hex_bytes(
    std::string_view text, HexLetters letters = HexLetters::AnyCase) {
  std::array<std::uint8_t, N> out{};
  if (!read_hex_bytes(text, out, letters)) return std::nullopt;
  return out;
}

// An optional "+" and then one or more digits of either case (leading zeros
// allowed, any count of them); none when nothing follows or the value takes
// more than 64 bits.
std::optional<std::uint64_t> parse_hex_u64(std::string_view text);

// The byte a "%" and two digits of either case at text[p] stand for, or none
// when text[p] is no "%" or fewer than two digits follow it.
std::optional<std::uint8_t> percent_byte_at(std::string_view text, std::size_t p);

}  // namespace nolvi::text
