/*
 * Checks the conversions between bytes and text. Ids and digests must print as lowercase hex with
 * two digits for each byte, while the parsers must refuse every text that is not in the one exact
 * form they accept. A refusal is an empty optional, which the loops over bad inputs test for.
 */
#include "sync-protocol/hex.hpp"

#include <gtest/gtest.h>

namespace nolvi::sync_protocol {
namespace {

TEST(HexTexts, IdsAndDigests) {
  Id16 zero{};
  EXPECT_EQ(session::id_hex(zero), std::string(32, '0'));
  Id16 seq{};
  // Bytes 0 to 15 differ from each other, so a reversed order or a dropped leading zero (0x0a
  // printed as "a") shows.
  for (int i = 0; i < 16; ++i) seq[i] = static_cast<std::uint8_t>(i);
  EXPECT_EQ(session::id_hex(seq), "000102030405060708090a0b0c0d0e0f");
  Digest d{};
  d[0] = 0xAB;
  d[31] = 0xFF;
  const std::string text = merkle::digest_hex(d);
  EXPECT_EQ(text.size(), 64u);
  EXPECT_EQ(text.substr(0, 2), "ab");
  EXPECT_EQ(text.substr(62), "ff");
  EXPECT_EQ(merkle::key_hex(d), text);
}

TEST(TraceParsers, StrictLowercaseHex) {
  EXPECT_EQ(trace::parse_hex_byte("0a"), 0x0a);
  EXPECT_EQ(trace::parse_hex_byte("ff"), 0xff);
  for (const char* bad : {"0A", "a", "0a0", "", "g0", "-1"})
    EXPECT_FALSE(trace::parse_hex_byte(bad)) << bad;
  auto v = trace::parse_hex_u64("00f067aa0ba902b7");
  ASSERT_TRUE(v);
  EXPECT_EQ((*v)[0], 0x00);
  EXPECT_EQ((*v)[1], 0xf0);
  EXPECT_EQ((*v)[7], 0xb7);
  // Fifteen digits are one short of eight bytes, and the next line has the right length in
  // capitals.
  EXPECT_FALSE(trace::parse_hex_u64("00f067aa0ba902b"));
  EXPECT_FALSE(trace::parse_hex_u64("00F067AA0BA902B7"));
  const std::string_view fields[] = {"00", "abc", ""};
  EXPECT_TRUE(trace::any_empty_field(fields));
  // The first two fields, "00" and "abc", leave out the empty third one.
  EXPECT_FALSE(trace::any_empty_field(std::span(fields).first(2)));
}

TEST(CanonicalU32, OnlyTheCanonicalTextHasAValue) {
  EXPECT_EQ(relay::parse_canonical_u32("2"), 2u);
  EXPECT_EQ(relay::parse_canonical_u32("0"), 0u);
  // This is 2^32 - 1, the largest value. The bad list holds the number one above it and a run of
  // nines that would overflow 64 bits too.
  EXPECT_EQ(relay::parse_canonical_u32("4294967295"), 4294967295u);
  for (const char* bad : {"+2", "02", "-2", "4294967296", "", "+", "-", "007", "+7", "1 ",
                          "99999999999999999999999"}) {
    EXPECT_FALSE(relay::parse_canonical_u32(bad)) << bad;
  }
}

}  // namespace
}  // namespace nolvi::sync_protocol
