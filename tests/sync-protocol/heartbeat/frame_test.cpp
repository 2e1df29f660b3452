// Byte layout of heartbeat frames.
#include <gtest/gtest.h>

#include "sync-protocol/fixture.hpp"
#include "sync-protocol/heartbeat/frame.hpp"

namespace nolvi::sync_protocol {
namespace {

using testing::concat;
using testing::from_hex;
using testing::id_of;

// The two digests have different fills, so a reader that takes them in another order than the
// writer fails the equality check. One record fills its lists and sets the bool, the other leaves
// both empty and false, which covers both ends of each field.
heartbeat::HeartbeatFrame sample_heartbeat() {
  Digest side, front;
  side.fill(0x51);
  front.fill(0x52);
  return {1'700'000'000,
          42,
          {{1, 2}, {300, 4}},
          {{id_of(1), {{1, 5}, {2, 7}}, {{1, 1}}, side, front, true, 9},
           {id_of(2), {}, {}, side, front, false, 0}}};
}

TEST(HeartbeatFrame, RoundTripsAndStartsWithItsVersion) {
  auto frame = sample_heartbeat();
  Bytes bytes = heartbeat::encode_heartbeat(frame);
  EXPECT_EQ(bytes[0], 2);
  EXPECT_EQ(heartbeat::decode_heartbeat(bytes), frame);

  heartbeat::HeartbeatFrame bare{5, std::nullopt, {}, {}};
  // Five bytes: version 2, the time 5, then one zero each for the absent optional and the two
  // empty lists.
  EXPECT_EQ(heartbeat::encode_heartbeat(bare), from_hex("0205000000"));
  EXPECT_EQ(heartbeat::decode_heartbeat(from_hex("0205000000")), bare);
}

TEST(HeartbeatFrame, ReaderRefusesDamage) {
  Bytes good = heartbeat::encode_heartbeat(sample_heartbeat());
  Bytes trailing = good;
  trailing.push_back(0);
  // The first record's `flagged` byte sits 10 bytes before its end
  // (flag_value 9 is one byte), and the second record is 16 + 1 + 1 + 64 + 1 + 1.
  Bytes bad_bool = good;
  std::size_t second_record = 84;
  // The second record starts 84 bytes before the end. One byte before that lies the first record's
  // 9, two bytes before it the bool, whose 1 becomes 2.
  bad_bool[good.size() - second_record - 2] = 2;
  struct Case {
    const char* name;
    Bytes bytes;
  } cases[] = {
      {"one byte after the last record", trailing},
      {"a bool byte of 2", bad_bool},
      {"cut", Bytes(good.begin(), good.end() - 1)},
      {"version 1", concat({{0x01}, Bytes(good.begin() + 1, good.end())})},
      {"empty", {}},
  };
  for (const auto& c : cases)
    EXPECT_FALSE(heartbeat::decode_heartbeat(c.bytes).has_value()) << c.name;
  // Without this check a layout change could move the edit onto another byte, and the bool case
  // would no longer test a bool.
  ASSERT_EQ(good[good.size() - second_record - 2], 1);  // it was the flag
}

}  // namespace
}  // namespace nolvi::sync_protocol
