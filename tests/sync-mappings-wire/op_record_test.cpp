/*
 * Pins the exact bytes of an encoded operation and checks that decoding gives the same operation
 * back. A payload is one format byte followed by a record: clock, actor, op variant and the op's
 * fields. The payload decoder looks at the format byte first and reports whether it was the older
 * format, while encode_op_record and decode_op_record handle the bare record, so records can
 * follow one another in one buffer. Format 1 bytes must keep reading, and malformed bytes must
 * fail with a fixed message.
 */
#include "sync-mappings-wire/op_record.hpp"

#include <gtest/gtest.h>

#include "sync-protocol/fixture.hpp"

namespace nolvi::sync_mappings_wire {
namespace {

using namespace sync_engine;
using sync_protocol::Bytes;
using sync_protocol::testing::from_hex;

// The logical clock is fixed at 0, so it shows as a single 00 between the physical clock and the
// actor in the hex below.
OpRecord record(std::uint64_t physical, ActorId actor, Op op) {
  return OpRecord{OpId{Hlc{physical, 0}, actor}, std::move(op)};
}

TEST(OpRecordCodec, ExamplePayloads) {
  Bytes set_type = codec::encode_op_payload(record(300, 7, SetType{3, "rule"}));
  // 02 is the format, AC 02 the varint for 300 (0x2C with the continuation bit set, then 2 x 128),
  // 00 the logical clock, 07 the actor, 03 the variant, 03 the block and 04 the length of the
  // kind.
  EXPECT_EQ(set_type, from_hex("02 AC 02 00 07 03 03 04 72 75 6C 65"));

  Bytes insert = codec::encode_op_payload(
      record(301, 7, InsertText{3, ElemId{7, 42}, std::nullopt, Side::Right, U'x'}));
  // After variant 04 and block 03 come the element id (07 2A), 00 for no anchor, 01 for the right
  // side, and the character as a length and its UTF-8 bytes.
  EXPECT_EQ(insert, from_hex("02 AD 02 00 07 04 03 07 2A 00 01 01 78"));

  Bytes e_acute = codec::encode_op_payload(
      record(301, 7, InsertText{3, ElemId{7, 42}, std::nullopt, Side::Right, U'\u00E9'}));
  // The length counts bytes, not characters: U+00E9 is one character written in two.
  EXPECT_EQ(Bytes(e_acute.end() - 3, e_acute.end()), from_hex("02 C3 A9"));

  for (const Bytes* b : {&set_type, &insert, &e_acute}) {
    auto back = codec::decode_op_payload(*b);
    ASSERT_TRUE(back.has_value());
    EXPECT_FALSE(back->legacy);
    EXPECT_EQ(codec::encode_op_payload(back->record), *b);
  }
}

TEST(OpRecordCodec, EveryOpRoundTrips) {
  Pos pos{{{Pos::MIDDLE, 7}, {0, 300}}};
  // DeleteFrontier::of({}) is a recorded frontier without entries and must survive format 2,
  // unlike unrecorded(). The last record puts UINT64_MAX in both clock parts, the actor and the
  // block, where a varint takes its full ten bytes.
  std::vector<OpRecord> records = {
      record(1, 7, CreateBlock{1, Parent::root(), pos, "paragraph"}),
      record(2, 7, CreateBlock{2, Parent::of(1), Pos{}, ""}),
      record(3, 7, MoveBlock{2, Parent::of(99), pos}),
      record(4, 7, MoveBlock{2, Parent::trash(), Pos::trash()}),
      record(5, 7, DeleteBlock{2, DeleteFrontier::of({{3, Hlc{9, 1}}, {8, Hlc{1, 0}}})}),
      record(5, 7, DeleteBlock{2, DeleteFrontier::of({})}),
      record(6, 7, SetType{1, "heading:2"}),
      record(7, 7, InsertText{1, ElemId{7, 1}, ElemId{0, 5}, Side::Left, U'\U0001F600'}),
      record(8, 7, DeleteText{1, ElemId{3, 1ull << 62}}),
      OpRecord{OpId{Hlc{UINT64_MAX, UINT64_MAX}, UINT64_MAX}, SetType{UINT64_MAX, "\xC3\xA9"}},
  };
  for (const auto& r : records) {
    Bytes payload = codec::encode_op_payload(r);
    auto back = codec::decode_op_payload(payload);
    ASSERT_TRUE(back.has_value()) << back.error().text();
    EXPECT_EQ(back->record, r);
    EXPECT_FALSE(back->legacy);

    // The cursor readers take records one after another.
    Bytes two;
    codec::encode_op_record(r, two);
    codec::encode_op_record(r, two);
    sync_protocol::compact::Reader reader(two);
    EXPECT_EQ(codec::decode_op_record(reader), r);
    EXPECT_EQ(codec::decode_op_record(reader), r);
    // Two reads must use up exactly what two writes appended, so a reader that takes a byte too
    // few or too many fails here.
    EXPECT_TRUE(reader.at_end());
  }
}

TEST(OpRecordCodec, FormatOneDeleteBlockUpgrades) {
  // id {clock {5, 0}, actor 7}, variant 2, block 9 and nothing more.
  auto v1 = codec::decode_op_payload(from_hex("01 05 00 07 02 09"));
  ASSERT_TRUE(v1.has_value());
  EXPECT_TRUE(v1->legacy);
  // The old bytes end at the block id, so the decoder marks the frontier unrecorded instead of
  // passing it off as recorded and empty.
  EXPECT_EQ(v1->record, record(5, 7, DeleteBlock{9, DeleteFrontier::unrecorded()}));

  // Format 1 reads the other ops as format 2 does.
  Bytes set_type = codec::encode_op_payload(record(300, 7, SetType{3, "rule"}));
  set_type[0] = 0x01;
  auto legacy = codec::decode_op_payload(set_type);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_TRUE(legacy->legacy);
  EXPECT_EQ(legacy->record, record(300, 7, SetType{3, "rule"}));

  // The same delete written in the current format with no recorded frontier
  // is refused.
  auto current = codec::decode_op_payload(from_hex("02 05 00 07 02 09 00"));
  ASSERT_FALSE(current.has_value());
  EXPECT_EQ(current.error().text(), "blob payload does not decode");
  // Inside a cursor (a snapshot's buffered list) it reads.
  Bytes inner = from_hex("05 00 07 02 09 00");
  sync_protocol::compact::Reader reader(inner);
  EXPECT_EQ(codec::decode_op_record(reader),
            record(5, 7, DeleteBlock{9, DeleteFrontier::unrecorded()}));
}

TEST(OpRecordCodec, Refusals) {
  // A missing or unknown format byte is reported with its value; once the format is accepted, any
  // fault in these bodies gives one common message. The length 5 character has five bytes present,
  // so its length is at fault and not a cut. The refused digit 80 80 80 80 10 is 16 x 2^28 = 2^32.
  const sync_protocol::testing::Refusal cases[] = {
      {"empty", {}, "unsupported blob version None"},
      {"format 3", from_hex("03 01 00 07 03 03 00"), "unsupported blob version Some(3)"},
      {"format byte alone", from_hex("02"), "blob payload does not decode"},
      {"op variant 6", from_hex("02 01 00 07 06 03"), "blob payload does not decode"},
      {"side 2", from_hex("02 01 00 07 04 03 07 2A 00 02 01 78"), "blob payload does not decode"},
      {"anchor tag 2", from_hex("02 01 00 07 04 03 07 2A 02 01 01 78"),
       "blob payload does not decode"},
      {"char of length 0", from_hex("02 01 00 07 04 03 07 2A 00 01 00"),
       "blob payload does not decode"},
      {"char of length 5", from_hex("02 01 00 07 04 03 07 2A 00 01 05 F0 9F 98 80 78"),
       "blob payload does not decode"},
      {"two characters", from_hex("02 01 00 07 04 03 07 2A 00 01 02 78 79"),
       "blob payload does not decode"},
      {"not UTF-8", from_hex("02 01 00 07 04 03 07 2A 00 01 01 FF"),
       "blob payload does not decode"},
      {"surrogate", from_hex("02 01 00 07 04 03 07 2A 00 01 03 ED A0 80"),
       "blob payload does not decode"},
      {"parent variant 3", from_hex("02 01 00 07 01 03 03 00"), "blob payload does not decode"},
      {"pos digit past u32", from_hex("02 01 00 07 01 03 00 01 80 80 80 80 10 07"),
       "blob payload does not decode"},
      {"frontier variant 2", from_hex("02 01 00 07 02 09 02"), "blob payload does not decode"},
      {"cut record", from_hex("02 01 00 07 03 03 04 72 75"), "blob payload does not decode"},
  };
  sync_protocol::testing::expect_refusals(
      cases, [](const Bytes& b) { return codec::decode_op_payload(b); });
  // A pos digit of 2^32 - 1 is the largest that reads.
  auto max_digit = codec::decode_op_payload(from_hex("02 01 00 07 01 03 00 01 FF FF FF FF 0F 07"));
  ASSERT_TRUE(max_digit.has_value());
  EXPECT_EQ(std::get<MoveBlock>(max_digit->record.op).pos.elems[0].digit, UINT32_MAX);
}

}  // namespace
}  // namespace nolvi::sync_mappings_wire
