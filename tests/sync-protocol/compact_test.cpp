/*
 * Checks the primitive encodings that the protocol's frames are built from, by writing values with
 * Writer, comparing the exact bytes and reading them back with Reader. Nothing in the bytes names
 * a field or its type, so reads must follow the order of the writes. Reads return either a value
 * or a ReadError, and the tests pin which error each kind of damage gives. Counts taken from input
 * are treated as claims, which must not decide alone how much memory is reserved.
 */
#include "sync-protocol/compact.hpp"

#include <gtest/gtest.h>

namespace nolvi::sync_protocol::compact {
namespace {

// Takes ints so that hex values and characters such as 'a' can share a list; each is cut to its
// low eight bits.
Bytes B(std::initializer_list<int> v) {
  Bytes out;
  for (int b : v) out.push_back(static_cast<std::uint8_t>(b));
  return out;
}

TEST(Varint, SizesAndShortestForms) {
  struct Case {
    std::uint64_t value;
    std::size_t size;
  };
  // A varint byte carries seven bits, so sizes step up after 127 (2^7 - 1) and 16383 (2^14 - 1),
  // and 64 bits need ten bytes.
  const Case cases[] = {{0, 1}, {127, 1}, {128, 2}, {16383, 2}, {16384, 3}, {UINT64_MAX, 10}};
  for (const Case& c : cases) {
    Writer w;
    w.u64(c.value);
    EXPECT_EQ(w.buffer().size(), c.size) << c.value;
    EXPECT_EQ(varint_size(c.value), c.size);
    Reader r(w.buffer());
    EXPECT_EQ(*r.u64(), c.value);
    EXPECT_TRUE(r.at_end());
  }
  Writer w;
  w.u64(UINT64_MAX);
  // Nine bytes hold 63 bits, which leaves a single bit for the tenth.
  EXPECT_EQ(w.buffer().back(), 0x01);
  Writer small;
  for (std::uint64_t v : {0ull, 127ull, 128ull, 300ull}) small.u64(v);
  EXPECT_EQ(small.buffer(), B({0x00, 0x7F, 0x80, 0x01, 0xAC, 0x02}));
}

TEST(Varint, ReaderLimits) {
  // An empty value means the read must fail with the given error; where a value is set, the error
  // is filler and is not compared.
  struct Case {
    Bytes input;
    bool is_u32;
    std::optional<std::uint64_t> value;
    ReadError error;
  };
  // For a u32, four bytes carry 28 bits, so the fifth may add at most 0x0F; 0x10 would set bit 32.
  const Case cases[] = {
      // ten bytes ending 02 overflow a u64
      {B({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x02}),
       false,
       {},
       ReadError::BadVarint},
      // eleven bytes are too long
      {B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x00}),
       false,
       {},
       ReadError::BadVarint},
      // a longer-than-needed form within the width is accepted
      {B({0x80, 0x00}), false, 0, ReadError::Eof},
      {B({0x80}), false, {}, ReadError::Eof},
      {B({}), false, {}, ReadError::Eof},
      {B({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), true, 0xFFFFFFFFu, ReadError::Eof},
      {B({0xFF, 0xFF, 0xFF, 0xFF, 0x10}), true, {}, ReadError::BadVarint},
      {B({0x80, 0x80, 0x80, 0x80, 0x80, 0x00}), true, {}, ReadError::BadVarint},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    Reader r(c.input);
    ReadResult<std::uint64_t> got;
    if (c.is_u32) {
      auto v = r.u32();
      got = v ? ReadResult<std::uint64_t>(*v) : std::unexpected(v.error());
    } else {
      got = r.u64();
    }
    if (c.value) {
      ASSERT_TRUE(got) << "case " << i;
      EXPECT_EQ(*got, *c.value) << "case " << i;
    } else {
      ASSERT_FALSE(got) << "case " << i;
      EXPECT_EQ(got.error(), c.error) << "case " << i;
    }
  }
}

TEST(Reader, OtherKindsRefuseBadBytes) {
  const Bytes two = B({2}), four = B({4}), three = B({3});
  EXPECT_EQ(Reader(two).boolean().error(), ReadError::BadBool);
  EXPECT_EQ(Reader(two).tag().error(), ReadError::BadTag);
  // The argument is the number of variants, not the highest one: with 4, the values 0 to 3 pass
  // and 4 is refused.
  EXPECT_EQ(Reader(four).variant(4).error(), ReadError::BadVariant);
  EXPECT_EQ(*Reader(three).variant(4), 3u);
  // C3 opens a two-byte character and needs a continuation byte from 80 to BF, which 28 is not.
  const Bytes bad_utf8 = B({2, 0xC3, 0x28}), good_utf8 = B({2, 0xC3, 0xA9});
  EXPECT_EQ(Reader(bad_utf8).text().error(), ReadError::BadUtf8);
  EXPECT_EQ(*Reader(good_utf8).text(), "\xC3\xA9");
  const Bytes short_string = B({3, 1, 2}), short_fixed = B({1, 2, 3});
  EXPECT_EQ(Reader(short_string).bytes().error(), ReadError::Eof);
  EXPECT_EQ(Reader(short_fixed).fixed<4>().error(), ReadError::Eof);
  EXPECT_EQ(to_text(ReadError::Eof), "Hit the end of buffer, expected more data");
}

TEST(Reader, HostileCountsReserveNothing) {
  Writer w;
  w.count(1ull << 40);
  w.fixed(B({1, 2, 3}));
  Reader r(w.buffer());
  auto list = r.id16_list();
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error(), ReadError::Eof);

  const Bytes three = B({1, 2, 3});
  Reader probe(three);
  // More items than bytes left reserves nothing, while 3 items with 3 bytes left are granted in
  // full. The large buffer shows the cap of 1 MiB divided by the item size: 2^20 / 16 = 65536.
  EXPECT_EQ(probe.reserve_for(1ull << 40, 16), 0u);
  EXPECT_EQ(probe.reserve_for(3, 16), 3u);
  Bytes big(4 << 20, 0);
  EXPECT_EQ(Reader(big).reserve_for(big.size(), 16), 65536u);
  EXPECT_EQ(Reader(big).reserve_for(big.size(), 1), 1u << 20);
}

TEST(Maps, AscendingOnWriteLaterValueWinsOnRead) {
  Writer w;
  // 300 is given first but 3 is written first, so equal maps give equal bytes.
  w.u64_map({{300, 1}, {3, 10}});
  EXPECT_EQ(w.buffer(), B({0x02, 0x03, 0x0A, 0xAC, 0x02, 0x01}));
  // The count of 2 covers both pairs with key 5; the map read back has one entry, holding the
  // later value 2.
  const Bytes repeated = B({0x02, 0x05, 0x01, 0x05, 0x02});
  Reader r(repeated);
  auto m = r.u64_map();
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::map<std::uint64_t, std::uint64_t>{{5, 2}}));
}

TEST(Optionals, RoundTrip) {
  Writer w;
  w.optional_text(std::nullopt);
  w.optional_text("ab");
  w.optional_u64_map(std::nullopt);
  w.optional_u64_map(std::map<std::uint64_t, std::uint64_t>{{1, 2}});
  // Each absent value is a lone 0. The text is 1, length 2, 'a', 'b'; the map is 1, one pair, key
  // 1, value 2.
  EXPECT_EQ(w.buffer(), B({0, 1, 2, 'a', 'b', 0, 1, 1, 1, 2}));
  Reader r(w.buffer());
  EXPECT_EQ(*r.optional_text(), std::nullopt);
  EXPECT_EQ(*r.optional_text(), "ab");
  EXPECT_EQ(*r.optional_u64_map(), std::nullopt);
  EXPECT_EQ(r.optional_u64_map()->value().at(1), 2u);
  EXPECT_TRUE(r.at_end());
}

}  // namespace
}  // namespace nolvi::sync_protocol::compact
