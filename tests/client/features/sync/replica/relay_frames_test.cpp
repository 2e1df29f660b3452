// Frames a relay served, taken into a page's replica.

#include "sync-protocol/validate.hpp"
#include "tests/client/features/sync/replica/support.hpp"

namespace nolvi::features::sync::replica {
namespace {

using namespace test;

// Runs apply_relay_frames over a table of served envelopes, each case against its own replica
// restored from a store that holds own frames 1 and 2. Envelopes go in one by one. The calls
// before the last must succeed, and the last one's result is held against the case's error. The
// rows collected on the way and the replica's counters are then checked together, so a frame that
// is held, skipped or refused must leave no trace in the counts of applied ones.
const Key kKey = key_of(9);

TEST(ApplyRelayFrames, AppliesEachActorsFramesInSeqOrder) {
  const auto own = writer_ops(kOwn, 4);
  const auto other = writer_ops(kOther, 3);
  // Seqs start at 1 and the op vectors at 0, so mine(3) carries own[2]. A seq must stay within the
  // ops written above: 4 for own, 3 for the other actor.
  const auto mine = [&](std::uint64_t seq) { return envelope_of(kKey, kOwn, seq, own[seq - 1]); };
  const auto theirs = [&](std::uint64_t seq) {
    return envelope_of(kKey, kOther, seq, other[seq - 1]);
  };
  // Matches theirs(1) in key, actor, seq and op, so the page alone can cause the refusal.
  Envelope elsewhere = envelope_of(kKey, kOther, 1, other[0], db::test::page(2));
  Envelope register_kind = theirs(1);
  register_kind.kind = sync_protocol::FrameKind::Register;
  // An op written by actor 9; its case seals it in an envelope that names kOther.
  const OpRecord foreign = writer_ops(9, 1)[0];
  const std::string not_ours =
      "sync error: the relay sent a change that doesn't belong to this note, so it wasn't applied";
  using Applied = std::vector<std::pair<ActorId, std::uint64_t>>;
  struct Case {
    const char* name;
    std::vector<Envelope> served;
    Applied applied;
    std::string error = {};  // of the last call; earlier ones succeed
    // The two stored own frames make 3 the seq expected next, so a case that applies no own frame
    // keeps this default.
    std::uint64_t next_seq = 3;
    std::uint64_t frontier = 0;  // kOther's
    std::size_t held = 0;
  };
  const Case cases[] = {
      {"a frame of another page", {elsewhere}, {}, not_ours},
      {"a frame of another kind", {register_kind}, {}, not_ours},
      {"an own frame already applied is skipped", {mine(2)}, {}},
      {"an own frame past the next seq",
       {mine(4)},
       {},
       "sync error: relay served own frame seq 4 out of order (expected 3)"},
      {"the next own frame", {mine(3), mine(4)}, {{kOwn, 3}, {kOwn, 4}}, {}, 5},
      {"frames served 3, 2, 1 wait and are applied 1, 2, 3",
       {theirs(3), theirs(2), theirs(1)},
       {{kOther, 1}, {kOther, 2}, {kOther, 3}},
       {},
       3,
       3},
      {"a frame ahead of a gap waits", {theirs(1), theirs(3)}, {{kOther, 1}}, {}, 3, 1, 1},
      {"duplicates of a held and of an applied frame are skipped",
       {theirs(2), theirs(2), theirs(1), theirs(1), theirs(2)},
       {{kOther, 1}, {kOther, 2}},
       {},
       3,
       2},
      {"a frame sealed under another key",
       {theirs(1), envelope_of(key_of(8), kOther, 2, other[1])},
       {{kOther, 1}},
       "sync error: relay served an unreadable frame: AEAD open rejected",
       3,
       1},
      {"an op minted by another actor than its frame's",
       {envelope_of(kKey, kOther, 1, foreign)},
       {},
       "sync error: relay served an invalid op: " +
           sync_protocol::validate::check_op(foreign, kOther).error().text()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    store_frames(*f.db, frames_of(kKey, kOwn, {own[0], own[1]}));
    auto replica = restored(*f.db, kKey);
    ASSERT_TRUE(replica);
    // Read after the restore, which moves the tick itself, so the later check counts just the
    // served frames.
    const std::uint64_t tick = replica->tick;
    std::vector<FrameRow> applied;
    Result<void> last;
    for (std::size_t i = 0; i < c.served.size(); ++i) {
      // The vector gathers rows across calls, and one call may add several: serving 3, 2, 1 adds
      // none, none, then all three.
      last = apply_relay_frames(*replica, kKey, c.served[i], applied);
      if (i + 1 < c.served.size()) {
        ASSERT_TRUE(last) << last.error().message();
      }
    }
    if (c.error.empty()) {
      EXPECT_TRUE(last) << last.error().message();
    } else {
      ASSERT_FALSE(last);
      EXPECT_EQ(last.error().message(), c.error);
    }
    Applied got;
    for (const FrameRow& row : applied) {
      got.emplace_back(row.actor, row.seq);
      // The row's bytes must be a whole envelope whose actor and seq agree with the row's own
      // columns.
      auto frame = sync_protocol::decode_envelope(row.frame);
      ASSERT_TRUE(frame);
      EXPECT_EQ(std::pair(frame->actor, frame->seq), got.back());
    }
    EXPECT_EQ(got, c.applied);
    EXPECT_EQ(replica->next_seq, c.next_seq);
    EXPECT_EQ(replica->frontier.counter(kOther), c.frontier);
    EXPECT_EQ(replica->held_back.size(), c.held);
    // One tick for each applied frame: serving 1 and then 3 moves it by one, as 3 still waits.
    EXPECT_EQ(replica->tick, tick + c.applied.size());
    EXPECT_EQ(replica->forest.extent(kOther), c.frontier);
    // The forest must grow in step with the counters: after own frames 3 and 4, next_seq is 5 and
    // the own extent 4.
    EXPECT_EQ(replica->forest.extent(kOwn), c.next_seq - 1);
    EXPECT_EQ(replica->applied_actors.contains(kOther), c.frontier > 0);
  }
}

}  // namespace
}  // namespace nolvi::features::sync::replica
