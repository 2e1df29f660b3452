/*
 * Checks the snapshot codec and how frame ops reach the engine. A snapshot is built through a real
 * engine or filled in by hand, encoded, decoded and compared, so a field lost on the way shows as
 * an inequality. The helper for the earlier format writes that layout itself, since the encoder
 * under test produces format 2. The last test goes further: it rebuilds an engine from the decoded
 * snapshot and compares the bytes of that engine's own snapshot.
 */
#include "sync-mappings-wire/snapshot.hpp"

#include <gtest/gtest.h>

#include "sync-engine/scenarios.hpp"
#include "sync-mappings-wire/wire_types.hpp"
#include "sync-protocol/fixture.hpp"
#include "sync-protocol/validate.hpp"

namespace nolvi::sync_mappings_wire {
namespace {

using namespace sync_engine;
using sync_protocol::Bytes;
using sync_protocol::testing::from_hex;

// The clock's second part stays 0, so ops of one actor are told apart by physical time alone.
OpRecord rec(ActorId actor, std::uint64_t physical, Op op) {
  return OpRecord{OpId{Hlc{physical, 0}, actor}, std::move(op)};
}

// A snapshot with every list filled, made by a real engine: texts (one
// character outside the basic plane), a deleted block, per-block frontiers
// and a buffered op.
Snapshot rich_snapshot() {
  // EXPECT is used in this helper because the ASSERT macros need a function that returns void.
  Engine e = std::move(*Engine::create(1));
  EXPECT_TRUE(e.commit_local(
      1, CreateBlock{1, Parent::root(), *Pos::between(std::nullopt, std::nullopt, 1), "p"}));
  EXPECT_TRUE(e.commit_local(2, CreateBlock{2, Parent::root(), Pos::head(1), "heading:1"}));
  EXPECT_TRUE(e.splice(3, 1, 0, 0, "a\xC3\xA9\xF0\x9F\x98\x80"));
  // Offsets count characters: the text so far is three characters in seven bytes, and deleting one
  // at offset 1 takes the two-byte character in the middle.
  EXPECT_TRUE(e.splice(4, 1, 1, 1, ""));
  EXPECT_TRUE(e.receive(rec(5, 10, CreateBlock{3, Parent::of(1), Pos::head(5), "p"}), 1, true));
  EXPECT_TRUE(e.commit_local(11, DeleteBlock{2, DeleteFrontier::of({{5, {10, 0}}})}));
  // No element {5, 40} was inserted into block 1, so this delete has to wait and fills the
  // buffered list.
  EXPECT_TRUE(e.receive(rec(5, 12, DeleteText{1, {5, 40}}), 1, true));
  return e.snapshot();
}

// The earlier format, written by hand: no move frontiers, format-1 buffered
// records, no per-block frontiers.
Bytes format1(const Snapshot& s) {
  wire::Writer w(SNAPSHOT_FORMAT_V1);
  // The values carry no names, so the order of these calls is itself the format and must not
  // change.
  w.u64(s.actor);
  wire::write_hlc(w, s.clock);
  w.u64(s.counter);
  w.count(s.applied.size());
  for (const auto& id : s.applied) wire::write_op_id(w, id);
  w.count(s.moves.size());
  for (const auto& m : s.moves) {
    wire::write_op_id(w, m.id);
    w.u64(m.block);
    wire::write_parent(w, m.parent);
    wire::write_pos(w, m.pos);
  }
  w.count(s.types.size());
  for (const auto& t : s.types) wire::write_type_entry(w, t);
  w.count(s.texts.size());
  for (const auto& t : s.texts) wire::write_text_entry(w, t);
  w.count(s.buffered.size());
  for (const auto& b : s.buffered) {
    // The delete record is the one that differs in this format, so it is written by hand; other
    // ops share the current record writer.
    if (const auto* del = std::get_if<DeleteBlock>(&b.op)) {
      wire::write_op_id(w, b.id);
      w.variant(2);
      w.u64(del->block);  // format 1: the block alone
    } else {
      wire::write_op_record(w, b);
    }
  }
  return w.take();
}

TEST(SnapshotCodec, RoundTrips) {
  Snapshot s = rich_snapshot();
  ASSERT_FALSE(s.buffered.empty());
  ASSERT_FALSE(s.frontiers.empty());
  Bytes bytes = codec::encode_snapshot(s);
  EXPECT_EQ(bytes[0], 0x02);
  auto decoded = codec::decode_compaction(bytes);
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_TRUE(decoded->format2);
  EXPECT_EQ(decoded->snapshot, s);
  bytes.push_back(0x00);  // ignored
  EXPECT_EQ(codec::decode_compaction(bytes)->snapshot, s);
  // An empty snapshot is the format byte, four zeros for the actor, the two clock parts and the
  // counter, then a zero count for each of the six lists.
  EXPECT_EQ(codec::encode_snapshot(Snapshot{}), from_hex("02 00 00 00 00 00 00 00 00 00 00"));
}

TEST(SnapshotCodec, FormatOneUpgrades) {
  Snapshot s;
  s.actor = 4;
  s.clock = {20, 1};
  s.counter = 3;
  s.applied = {OpId{{1, 0}, 4}, OpId{{2, 0}, 4}, OpId{{3, 0}, 4}, OpId{{4, 0}, 4}};
  // format1() drops both frontiers, so the decoder has to supply them: none for an ordinary move,
  // unrecorded for a move to the trash. The values here are already the upgraded ones, which lets
  // whole snapshots be compared below.
  s.moves = {
      MoveEntry{OpId{{1, 0}, 4}, 1, Parent::root(), Pos::head(4), std::nullopt},
      MoveEntry{OpId{{2, 0}, 4}, 1, Parent::trash(), Pos::trash(), DeleteFrontier::unrecorded()}};
  s.types = {TypeEntry{1, "p", OpId{{1, 0}, 4}}};
  s.texts = {TextEntry{1, {TextElem{{4, 0}, std::nullopt, Side::Right, U'\u00E9', true}}}};
  s.buffered = {rec(4, 3, DeleteBlock{7, DeleteFrontier::unrecorded()}),
                rec(4, 4, InsertText{1, {4, 2}, ElemId{9, 9}, Side::Right, U'q'})};

  auto decoded = codec::decode_compaction(format1(s));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
  EXPECT_FALSE(decoded->format2);
  EXPECT_EQ(decoded->snapshot.moves[0].frontier, std::nullopt);
  EXPECT_EQ(decoded->snapshot.moves[1].frontier, DeleteFrontier::unrecorded());
  EXPECT_TRUE(decoded->snapshot.frontiers.empty());
  EXPECT_EQ(decoded->snapshot, s);

  // Written again it is format 2 and reads back unchanged.
  auto again = codec::decode_compaction(codec::encode_snapshot(decoded->snapshot));
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->format2);
  EXPECT_EQ(again->snapshot, s);
}

TEST(SnapshotCodec, Refusals) {
  Snapshot one_move;
  one_move.actor = 1;
  one_move.moves = {MoveEntry{OpId{{1, 0}, 1}, 1, Parent::root(), Pos{}, std::nullopt}};
  Bytes bad_presence = codec::encode_snapshot(one_move);
  // The move's frontier presence byte follows its empty pos.
  ASSERT_EQ(bad_presence[12], 0x00);
  bad_presence[12] = 0x02;
  Bytes good = codec::encode_snapshot(rich_snapshot());
  const sync_protocol::testing::Refusal cases[] = {
      {"empty", {}, "unsupported blob version None"},
      {"format 3", from_hex("03 00"), "unsupported blob version Some(3)"},
      {"presence byte 2", bad_presence, "blob payload does not decode"},
      {"cut", Bytes(good.begin(), good.end() - 1), "blob payload does not decode"},
      // 2^40 applied ids announced with three bytes left.
      {"hostile count", from_hex("02 01 00 00 00 80 80 80 80 80 20 00 00 00"),
       "blob payload does not decode"},
  };
  sync_protocol::testing::expect_refusals(
      cases, [](const Bytes& b) { return codec::decode_compaction(b); });
}

TEST(FrameOps, ReachTheEngineWithTheirWriteFlag) {
  // A format-1 op is integrated but not counted as a write into its block.
  Engine current = std::move(*Engine::create(9));
  Engine legacy = std::move(*Engine::create(9));
  OpRecord create = rec(5, 1, CreateBlock{1, Parent::root(), Pos::head(5), "p"});
  OpRecord set = rec(5, 2, SetType{1, "heading:2"});
  for (Engine* e : {&current, &legacy})
    ASSERT_TRUE(apply_frame_op(*e, FrameOp{create, false}, 100));
  ASSERT_TRUE(apply_frame_op(current, FrameOp{set, false}, 100));
  ASSERT_TRUE(apply_frame_op(legacy, FrameOp{set, true}, 100));
  // The type changes in both engines; the flag affects the frontier checked next.
  EXPECT_EQ(current.type_of(1)->kind, "heading:2");
  EXPECT_EQ(legacy.type_of(1)->kind, "heading:2");
  ASSERT_NE(current.frontier_of(1), nullptr);
  EXPECT_EQ(current.frontier_of(1)->at(5), (Hlc{2, 0}));
  // Both engines took the create with the flag off, so a missing entry for actor 5 also shows that
  // creating a block is not a write into it.
  EXPECT_TRUE(legacy.frontier_of(1) == nullptr || !legacy.frontier_of(1)->contains(5));
  // The floor lifts the clock.
  EXPECT_GE(current.clock().physical, 100u);
}

// Snapshot -> encode -> decode -> validate -> rebuild -> snapshot gives the
// same bytes, for every convergence scenario, at every step of a delivery
// in reverse order (which leaves ops buffered on the way).
TEST(SnapshotCodec, ScenarioSnapshotsSurviveTheRoundTrip) {
  // Keeps the test honest: without it, scenarios that stopped buffering would leave the buffered
  // list untested and still pass.
  bool saw_buffered = false;
  for (const auto& scenario : sync_engine::testing::scenarios()) {
    SCOPED_TRACE(scenario.name);
    const std::vector<OpRecord> ops = scenario.ops();
    Engine e = sync_engine::testing::make(99);
    for (auto it = ops.rbegin(); it != ops.rend(); ++it) {
      ASSERT_TRUE(e.receive(*it, sync_engine::testing::FLOOR, true));
      Snapshot s = e.snapshot();
      saw_buffered |= !s.buffered.empty();
      Bytes bytes = codec::encode_snapshot(s);
      auto decoded = codec::decode_compaction(bytes);
      ASSERT_TRUE(decoded.has_value()) << decoded.error().text();
      ASSERT_TRUE(decoded->format2);
      auto valid = sync_protocol::validate::check_snapshot(decoded->snapshot);
      ASSERT_TRUE(valid.has_value()) << valid.error().text();
      auto rebuilt = Engine::from_snapshot(99, decoded->snapshot);
      ASSERT_TRUE(rebuilt.has_value()) << rebuilt.error().message;
      // Comparing bytes also requires the rebuilt engine to list its contents in the same order.
      EXPECT_EQ(codec::encode_snapshot(rebuilt->snapshot()), bytes);
    }
    EXPECT_TRUE(e.buffered().empty());
    scenario.outcome(e);
  }
  EXPECT_TRUE(saw_buffered);
}

}  // namespace
}  // namespace nolvi::sync_mappings_wire
