/*
 * Checks the hex readers against tables that pair an input with the result expected, so a new edge
 * case is one more row. The digit reader is tried on all 256 byte values, and the readers of
 * longer texts on wrong lengths, signs, prefixes and overflow. SCOPED_TRACE puts the failing row's
 * input into the message.
 */
#include "text/hex.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string_view>

namespace nolvi::text {
namespace {

TEST(HexDigitValue, EveryByteReadsAsItsDigitOrNone) {
  for (int b = 0; b < 256; ++b) {
    // Where char is signed, bytes from 128 up turn negative here, fall outside the ranges below
    // and so expect -1.
    const char c = static_cast<char>(b);
    int lower = -1;
    if (c >= '0' && c <= '9') lower = c - '0';
    if (c >= 'a' && c <= 'f') lower = c - 'a' + 10;
    // For 'B' this gives 11 while lower stays -1; for 'b' both are 11.
    const int any = (c >= 'A' && c <= 'F') ? c - 'A' + 10 : lower;
    SCOPED_TRACE(b);
    EXPECT_EQ(hex_digit_value(c), any);
    EXPECT_EQ(hex_digit_value(c, HexLetters::LowerOnly), lower);
  }
}

TEST(ParseHexBytes, TakesExactlyTwoDigitsAByte) {
  using Two = std::optional<std::array<std::uint8_t, 2>>;
  struct Case {
    std::string_view text;
    Two any;
    Two lower;
  };
  // The row with an embedded NUL passes its length, 4, because a view built from the bare literal
  // would end at the NUL and test a one-character text.
  const Case cases[] = {
      {"00ff", Two{{0x00, 0xff}}, Two{{0x00, 0xff}}},
      {"a0B1", Two{{0xa0, 0xb1}}, std::nullopt},  // an uppercase letter
      {"FFFF", Two{{0xff, 0xff}}, std::nullopt},
      {"00f", std::nullopt, std::nullopt},    // one digit short
      {"00fff", std::nullopt, std::nullopt},  // one too many
      {"", std::nullopt, std::nullopt},
      {"0g00", std::nullopt, std::nullopt},
      {"+0ff", std::nullopt, std::nullopt},  // no sign, no prefix
      {"0x0f", std::nullopt, std::nullopt},
      {" 0ff", std::nullopt, std::nullopt},
      {std::string_view("0\0ff", 4), std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_hex_bytes<2>(c.text), c.any);
    EXPECT_EQ(parse_hex_bytes<2>(c.text, HexLetters::LowerOnly), c.lower);
  }
  // With no bytes to fill, the empty text is a success holding an empty array, not a failure.
  EXPECT_EQ(parse_hex_bytes<0>(""), (std::array<std::uint8_t, 0>{}));
  EXPECT_EQ(parse_hex_bytes<0>("0"), std::nullopt);
}

TEST(ParseHexU64, OptionalPlusThenDigitsThatFitSixtyFourBits) {
  struct Case {
    std::string_view text;
    std::optional<std::uint64_t> value;
  };
  // Overflow goes by value, not by digit count: 22 digits that are mostly zeros give 1, while a 1
  // and sixteen zeros need a 65th bit and give none.
  const Case cases[] = {
      {"00000000ABCDEF01", 0xABCDEF01u},
      {"ffffffffffffffff", UINT64_MAX},
      {"+1f", 0x1Fu},
      {"+00ff", 255},
      {"0000000000000000000001", 1},  // leading zeros, beyond sixteen digits
      {"0", 0},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"0x1F", std::nullopt},
      {"1 ", std::nullopt},
      {" 1", std::nullopt},
      {"g", std::nullopt},
      {"10000000000000000", std::nullopt},  // 2^64
      {"1ffffffffffffffff", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_hex_u64(c.text), c.value);
  }
}

TEST(PercentByteAt, APercentAndTwoDigitsOfEitherCase) {
  struct Case {
    std::string_view text;
    std::size_t at;
    std::optional<std::uint8_t> byte;
  };
  const Case cases[] = {
      {"%41", 0, 0x41},          {"x%aF", 1, 0xAF},
      {"%00", 0, 0x00},          {"%4", 0, std::nullopt},  // cut short
      {"%4g", 0, std::nullopt},                            // not hex
      {"A41", 0, std::nullopt},                            // no "%"
      {"%41", 1, std::nullopt},                            // not at the "%"
      {"%41", 3, std::nullopt},                            // past the end
      {"%+41", 0, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(percent_byte_at(c.text, c.at), c.byte);
  }
}

}  // namespace
}  // namespace nolvi::text
