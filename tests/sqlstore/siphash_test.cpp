/*
 * Checks the hash behind migration checksums in three steps. Known vectors pin the core, split
 * writes must give the same hash as one write, and a migration's checksum must equal the same
 * bytes hashed by hand. Each step rests on the one before it.
 */
#include "sqlstore/siphash.hpp"

#include <string>

#include <gtest/gtest.h>

#include "sqlstore/migration.hpp"

namespace nolvi::sqlstore {
namespace {

constexpr std::uint64_t kK0 = 0x0706050403020100ULL;
constexpr std::uint64_t kK1 = 0x0f0e0d0c0b0a0908ULL;

std::string counting_bytes(std::size_t n) {
  std::string s;
  for (std::size_t i = 0; i < n; ++i) s.push_back(static_cast<char>(i));
  return s;
}

// The reference vectors of SipHash-2-4 (key 00..0f, message 00..len-1)
// check the shared core; SipHash-1-3 differs only in its round counts.
TEST(SipHash, ReferenceVectorsOfTwoFour) {
  struct Case {
    std::size_t len;
    std::uint64_t hash;
  };
  for (const Case& c : {Case{0, 0x726fdb47dd0e0e31ULL}, Case{1, 0x74f839c593dc67fdULL},
                        Case{7, 0xab0200f58b01d137ULL}, Case{8, 0x93f5f5799a932462ULL},
                        Case{15, 0xa129ca6149be45e5ULL}}) {
    SipHasher24 h(kK0, kK1);
    h.write(counting_bytes(c.len));
    EXPECT_EQ(h.finish(), c.hash) << "length " << c.len;
  }
}

TEST(SipHash, WritesInPiecesHashAsTheirConcatenation) {
  std::string all = counting_bytes(37);
  SipHasher13 whole(0, 0);
  whole.write(all);
  // SipHash consumes eight-byte words, so the cuts fall at, just before and just after a word's
  // end. A cut at 7 makes the second write complete a word that the first began; a cut at 0 makes
  // the first write empty.
  for (std::size_t cut : {0, 1, 7, 8, 9, 36}) {
    SipHasher13 parts(0, 0);
    parts.write(std::string_view(all).substr(0, cut));
    parts.write(std::string_view(all).substr(cut));
    EXPECT_EQ(parts.finish(), whole.finish()) << "cut at " << cut;
  }
}

TEST(MigrationChecksum, CoversNameVersionAndText) {
  Migration m{1, "cache", "CREATE TABLE t (a);"};
  SipHasher13 h(0, 0);
  h.write("cache");
  h.write_u8(0xff);
  // The version goes in as four little-endian bytes, so 1 is 01 00 00 00. The length is given
  // because a view built from the literal alone would end at the first zero byte.
  h.write(std::string_view("\x01\x00\x00\x00", 4));
  h.write("CREATE TABLE t (a);");
  h.write_u8(0xff);
  EXPECT_EQ(m.checksum(), h.finish());

  Migration other_name = m;
  other_name.name = "cachf";
  Migration other_version = m;
  other_version.version = 2;
  Migration other_text = m;
  other_text.sql += " ";
  EXPECT_NE(other_name.checksum(), m.checksum());
  EXPECT_NE(other_version.checksum(), m.checksum());
  EXPECT_NE(other_text.checksum(), m.checksum());
}

}  // namespace
}  // namespace nolvi::sqlstore
