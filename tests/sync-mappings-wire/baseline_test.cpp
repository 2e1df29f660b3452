#include "sync-mappings-wire/baseline.hpp"

#include <gtest/gtest.h>

#include "sync-protocol/fixture.hpp"

namespace nolvi::sync_mappings_wire {
namespace {

using sync_protocol::Bytes;
using sync_protocol::testing::from_hex;

Baseline sample() {
  Baseline b;
  b.blocks = {{1, "heading:1", "Title", std::nullopt, 0, "# ", "\n"},
              {2, "bullet", "caf\xC3\xA9", 1, 1, "  - ", "\n"}};
  b.spans = {{1, "# Title\n", "Title", "heading:1", std::nullopt},
             {2, "  - caf\xC3\xA9\n", "caf\xC3\xA9", "bullet", 1}};
  b.observed = {{7, {100, 2}}, {300, {5, 0}}};
  return b;
}

TEST(BaselineCodec, RoundTripsInTheCurrentFormat) {
  Bytes bytes = codec::encode_baseline(sample());
  EXPECT_EQ(bytes[0], 0x02);
  EXPECT_EQ(codec::decode_baseline(bytes), sample());
  EXPECT_EQ(codec::encode_baseline(Baseline{}), from_hex("02 00 00 00"));
  bytes.push_back(0x42);  // ignored
  EXPECT_EQ(codec::decode_baseline(bytes), sample());
}

TEST(BaselineCodec, FormatOneUpgrades) {
  Baseline old = sample();
  old.observed.clear();
  Bytes current = codec::encode_baseline(old);
  // Format 1 is the same without the observed map.
  Bytes v1(current.begin(), current.end() - 1);
  v1[0] = 0x01;
  auto decoded = codec::decode_baseline(v1);
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(*decoded, old);
  EXPECT_TRUE(decoded->observed.empty());
  Bytes rewritten = codec::encode_baseline(*decoded);
  EXPECT_EQ(rewritten[0], 0x02);
  EXPECT_EQ(rewritten.back(), 0x00);  // an observed count of 0
}

TEST(BaselineCodec, ObservedKeepsTheLastValueOfARepeatedKey) {
  auto decoded = codec::decode_baseline(from_hex("02 00 00 02 07 01 00 07 09 03"));
  ASSERT_TRUE(decoded.has_value());
  EXPECT_EQ(decoded->observed, (std::map<sync_engine::ActorId, sync_engine::Hlc>{{7, {9, 3}}}));
}

TEST(BaselineCodec, Refusals) {
  Bytes good = codec::encode_baseline(sample());
  const sync_protocol::testing::Refusal cases[] = {
      {"empty", {}, "unsupported blob version None"},
      {"format 3", from_hex("03 00 00 00"), "unsupported blob version Some(3)"},
      {"cut", Bytes(good.begin(), good.end() - 1), "blob payload does not decode"},
      {"parent tag 2", from_hex("02 01 01 00 00 02"), "blob payload does not decode"},
      // 2^40 blocks announced with three bytes left: refused without
      // reserving room for them.
      {"hostile count", from_hex("02 80 80 80 80 80 20 00 00 00"), "blob payload does not decode"},
  };
  sync_protocol::testing::expect_refusals(cases,
                                          [](const Bytes& b) { return codec::decode_baseline(b); });
}

}  // namespace
}  // namespace nolvi::sync_mappings_wire
