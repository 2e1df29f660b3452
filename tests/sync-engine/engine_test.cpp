/*
 * Runs Engine replicas through local edits, received ops, seeding and snapshot loads, and compares
 * text, tree, clock and snapshots with exact expected values. Many tests let one engine write and
 * hand its OpRecords to another with a different actor id, in order, early, twice or altered. The
 * records and snapshots passed across are the link between replicas, so the tests choose the
 * arrival order freely. Where an op is repeated or refused, a snapshot taken beforehand is
 * compared with one taken afterwards to show that nothing moved. The closing stress test checks
 * the ordered child sets against a plain sort after each op.
 */
#include "sync-engine/engine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>

#include "sync-engine/engine_helpers.hpp"
#include "sync-engine/utf8.hpp"

namespace nolvi::sync_engine {
namespace {

// The result is dereferenced unchecked, so pass an actor id that create accepts, not
// BASELINE_ACTOR.
Engine make(ActorId a) { return std::move(*Engine::create(a)); }

std::string text_of(const Engine& e, BlockId b) { return utf8::encode(e.visible_text(b)); }

// For ops expected to commit: the check prints the engine's message, and the record is then taken
// from the result either way. Tests of refusals call commit_local directly.
OpRecord local(Engine& e, std::uint64_t now, Op op) {
  auto r = e.commit_local(now, std::move(op));
  EXPECT_TRUE(r) << r.error().message;
  return *r;
}

// Pure insertion, a splice that deletes nothing. It returns one record per character, so a test
// can deliver the characters separately and out of order.
std::vector<OpRecord> type(Engine& e, std::uint64_t now, BlockId b, std::uint64_t at,
                           std::string_view s) {
  auto r = e.splice(now, b, at, 0, s);
  EXPECT_TRUE(r) << r.error().message;
  return *r;
}

// Position with no neighbour on either side. Equal actors give equal positions, which the ordering
// tests use to force ties.
Pos root_pos(ActorId a) { return *Pos::between({}, {}, a); }

// Both ways of making an engine must refuse the reserved actor, with the same message.
TEST(Engine, BaselineActorIsRefused) {
  auto e = Engine::create(BASELINE_ACTOR);
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message, "ActorId::BASELINE is reserved for first-sync seeding");
  auto s = Engine::from_snapshot(BASELINE_ACTOR, Snapshot{});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message, "ActorId::BASELINE is reserved for first-sync seeding");
}

TEST(Engine, CommitLocalStampsWithTheTickedClock) {
  Engine e = make(7);
  auto a = local(e, 10, CreateBlock{1, Parent::root(), root_pos(7), "p"});
  auto b = local(e, 10, SetType{1, "h1"});
  // The wall clock has gone back from 10 to 5. The stamp keeps physical 10 and raises logical to
  // 2, so this write still outranks the one before it and "h2" wins.
  auto c = local(e, 5, SetType{1, "h2"});
  EXPECT_EQ(a.id, (OpId{{10, 0}, 7}));
  EXPECT_EQ(b.id, (OpId{{10, 1}, 7}));
  EXPECT_EQ(c.id, (OpId{{10, 2}, 7}));
  EXPECT_EQ(e.type_of(1)->kind, "h2");
  // A refused time must not tick the clock; it is still {10, 2} below.
  auto zero = e.commit_local(0, SetType{1, "x"});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message, "now_ms must be positive — physical 0 is the baseline band");
  EXPECT_EQ(e.clock(), (Hlc{10, 2}));
}

TEST(Engine, SpliceIntoAbc) {
  Engine e = make(1);
  local(e, 1, CreateBlock{1, Parent::root(), root_pos(1), "p"});
  auto typed = type(e, 2, 1, 0, "abc");
  ASSERT_EQ(typed.size(), 3u);
  const TextSeq& seq = *e.text(1);
  // Typed text forms a chain: a is the root, b hangs on the right of a, and c on the right of b.
  // The next splice depends on this shape.
  EXPECT_EQ(seq.roots(), (std::vector<ElemId>{ElemId{1, 0}}));
  EXPECT_EQ(seq.element({1, 0})->right, (std::vector<ElemId>{ElemId{1, 1}}));
  EXPECT_EQ(seq.element({1, 1})->right, (std::vector<ElemId>{ElemId{1, 2}}));

  auto x = e.splice(3, 1, 1, 0, "X");
  ASSERT_TRUE(x);
  ASSERT_EQ(x->size(), 1u);
  const auto& ins = std::get<InsertText>((*x)[0].op);
  // The gap after a is already taken by its right child b, so X goes in as the left child of b and
  // reads between the two.
  EXPECT_EQ(ins.anchor, (ElemId{1, 1}));
  EXPECT_EQ(ins.side, Side::Left);
  EXPECT_EQ(text_of(e, 1), "aXbc");

  auto replaced = e.splice(4, 1, 1, 2, "yé");
  ASSERT_TRUE(replaced);
  // Replaces "Xb" with two characters: two deletes, which come first, then two inserts. é counts
  // once although it takes two bytes.
  EXPECT_EQ(replaced->size(), 4u);
  EXPECT_TRUE(std::holds_alternative<DeleteText>((*replaced)[0].op));
  EXPECT_TRUE(std::holds_alternative<DeleteText>((*replaced)[1].op));
  EXPECT_EQ(text_of(e, 1), "ayéc");
  // Only inserts use up element counters: 3 for "abc", 1 for "X" and 2 for "yé". The deletes add
  // nothing.
  EXPECT_EQ(e.counter(), 6u);
  // The UTF-8 text and the length read the same block without its ids;
  // a block with no text reads empty.
  EXPECT_EQ(e.visible_utf8(1), "ayéc");
  // Length is in characters, so "ayéc" gives 4 although it is five bytes of UTF-8.
  EXPECT_EQ(e.visible_length(1), 4u);
  EXPECT_EQ(e.visible_utf8(2), "");
  EXPECT_EQ(e.visible_length(2), 0u);
}

TEST(Engine, SpliceRangeChecks) {
  Engine e = make(1);
  // Block 1 is never created here; text ops are accepted for a block the tree does not hold.
  type(e, 1, 1, 0, "abc");
  EXPECT_TRUE(e.splice(2, 1, 1, 2, ""));
  // The range is checked against visible text, which is "a" by now. Position 2 plus 3 deletions
  // gives 2..5, and the refusal must also drop the insert of z.
  auto past = e.splice(3, 1, 2, 3, "z");
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message, "splice range 2..5 exceeds visible length 1");
  EXPECT_EQ(text_of(e, 1), "a");
  // An empty splice at the very end is in range (1 equals the visible length) and succeeds without
  // producing ops.
  auto nothing = e.splice(4, 1, 1, 0, "");
  ASSERT_TRUE(nothing);
  EXPECT_TRUE(nothing->empty());
  // A block without text counts as length 0, so deleting from it is a range error and not a lookup
  // failure.
  auto none = e.splice(4, 9, 0, 1, "");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "splice range 0..1 exceeds visible length 0");
}

TEST(Engine, InsertAfterDeletedNeighbourLandsBeforeTheNextCharacter) {
  Engine e = make(1);
  type(e, 1, 1, 0, "abc");
  ASSERT_TRUE(e.splice(2, 1, 1, 1, ""));  // delete b
  // Positions count visible characters, so 1 means between a and c, while the tombstone b still
  // sits there in the sequence.
  auto ins = e.splice(3, 1, 1, 0, "Q");
  ASSERT_TRUE(ins);
  const auto& op = std::get<InsertText>((*ins)[0].op);
  EXPECT_EQ(op.anchor, (ElemId{1, 1}));  // under the tombstone b, on its left
  EXPECT_EQ(op.side, Side::Left);
  EXPECT_EQ(text_of(e, 1), "aQc");
  // Removes a, Q and c, leaving nothing but tombstones for the next insert to anchor on.
  ASSERT_TRUE(e.splice(4, 1, 0, 3, ""));
  EXPECT_EQ(text_of(e, 1), "");
  auto first = e.splice(5, 1, 0, 0, "Z");
  // With no visible neighbour the insert still needs a place: it goes to the left of a, the first
  // element, though a is deleted.
  EXPECT_EQ(std::get<InsertText>((*first)[0].op).anchor, (ElemId{1, 0}));
  EXPECT_EQ(std::get<InsertText>((*first)[0].op).side, Side::Left);
  EXPECT_EQ(text_of(e, 1), "Z");
}

TEST(Engine, DuplicateReceiveChangesNothingNotEvenTheClock) {
  Engine w = make(1);
  auto ops = type(w, 50, 1, 0, "hi");
  Engine r = make(2);
  // The receiver starts at zero and hears {50, 0} at time 3, so its clock becomes {50, 1}, one
  // step past the op.
  ASSERT_TRUE(r.receive(ops[0], 3, true));
  const Snapshot once = r.snapshot();
  // The later time is the point of the repeat: if the op were processed again, the clock would
  // jump to physical 99.
  ASSERT_TRUE(r.receive(ops[0], 99, true));
  EXPECT_EQ(r.snapshot(), once);
  EXPECT_EQ(r.clock(), (Hlc{50, 1}));
}

TEST(Engine, EarlyOpsAreBufferedThenApplied) {
  Engine w = make(1);
  auto ops = type(w, 1, 1, 0, "abcd");
  auto del = *w.splice(2, 1, 1, 1, "");  // delete b
  Engine r = make(2);
  // Sent in reverse order of need: the delete wants b, d wants c, c wants b, and b wants a. Each
  // one has to wait.
  ASSERT_TRUE(r.receive(del[0], 1, true));
  ASSERT_TRUE(r.receive(ops[3], 1, true));
  ASSERT_TRUE(r.receive(ops[2], 1, true));
  ASSERT_TRUE(r.receive(ops[1], 1, true));
  EXPECT_EQ(r.buffered().size(), 4u);
  EXPECT_EQ(text_of(r, 1), "");
  // The arrival of a frees b, which in turn frees the delete and c, and then d. One receive call
  // must drain the whole chain.
  ASSERT_TRUE(r.receive(ops[0], 1, true));
  EXPECT_TRUE(r.buffered().empty());
  EXPECT_EQ(text_of(r, 1), "acd");
  EXPECT_EQ(text_of(w, 1), "acd");
}

// A seeded text given as UTF-8 lands as the same text given decoded, with
// the same refusals; bytes that are not UTF-8 are refused and change
// nothing.
TEST(Engine, SeedTextFromUtf8IsSeedTextOfItsCharacters) {
  // An insert anchored on the block's first seeded element, buffered until
  // the seed gives the block its text.
  const OpRecord early{OpId{Hlc{5, 0}, 9},
                       InsertText{1, ElemId{9, 0}, ElemId{BASELINE_ACTOR, 0}, Side::Right, U'!'}};
  // Each case prepares two engines in the same way, then seeds one with decoded characters and the
  // other with UTF-8 bytes. Results, snapshots and buffers must agree.
  struct Case {
    const char* name;
    bool early_insert;   // the buffered insert above arrives first
    bool seeded_before;  // the block was seeded once already
    std::string text;
  };
  const Case cases[] = {
      {"plain", false, false, "caf\xC3\xA9 \xF0\x9F\x98\x80 end"},
      {"empty", false, false, ""},
      {"a buffered insert integrates", true, false, "abc"},
      {"seeded twice", false, true, "abc"},
      {"seeded twice, empty", false, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Engine by_chars = make(4);
    Engine by_utf8 = make(4);
    for (Engine* e : {&by_chars, &by_utf8}) {
      ASSERT_TRUE(e->seed(OpRecord{OpId{Hlc{0, 0}, BASELINE_ACTOR},
                                   CreateBlock{1, Parent::root(), root_pos(BASELINE_ACTOR), "p"}}));
      // The anchor is baseline element 0, which exists only after seeding, so seed_text itself has
      // to release this op.
      if (c.early_insert) ASSERT_TRUE(e->receive(early, 6, true));
      if (c.seeded_before) ASSERT_TRUE(e->seed_text(1, U"xy"));
    }
    const auto chars = by_chars.seed_text(1, *utf8::decode(c.text));
    const auto direct = by_utf8.seed_text(1, std::string_view(c.text));
    // Compares the whole result, so a refusal has to match in its error as well as in being a
    // refusal.
    EXPECT_EQ(direct, chars);
    EXPECT_EQ(by_utf8.snapshot(), by_chars.snapshot());
    EXPECT_EQ(by_utf8.buffered().size(), by_chars.buffered().size());
  }
  Engine e = make(4);
  ASSERT_TRUE(e.seed(OpRecord{OpId{Hlc{0, 0}, BASELINE_ACTOR},
                              CreateBlock{1, Parent::root(), root_pos(BASELINE_ACTOR), "p"}}));
  const Snapshot before = e.snapshot();
  // The first two bytes are valid, so a decoder working piecemeal could leave "ab" behind. The
  // bytes must be checked in full before the block changes.
  const auto bad = e.seed_text(1, std::string_view("ab\xFF"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "seed text is not valid UTF-8");
  EXPECT_EQ(e.snapshot(), before);
  // Null means the block has no sequence at all, which differs from an empty one. The refused seed
  // must not create it, nor stand in the way of the valid seed below.
  EXPECT_EQ(e.text(1), nullptr);
  EXPECT_TRUE(e.seed_text(1, std::string_view("ab")));
  EXPECT_EQ(text_of(e, 1), "ab");
}

TEST(Engine, RefusedOpsLeaveTheStateAsItWas) {
  Engine w = make(1);
  auto ops = type(w, 1, 1, 0, "ab");
  Engine r = make(2);
  ASSERT_TRUE(r.receive(ops[0], 1, true));
  const Snapshot before = r.snapshot();

  // Needs a fresh op id, {1, 8} in place of {1, 1}; under the old id the test would not separate a
  // repeated op from a reused element id.
  OpRecord dup = ops[1];
  dup.id.clock.logical += 7;  // a new op id that reuses an element id
  std::get<InsertText>(dup.op).id = ElemId{1, 0};
  auto refused = r.receive(dup, 1, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message,
            "duplicate element id ElemId { actor: ActorId(1), counter: 0 }, in a block's sequence "
            "(malformed op stream)");
  EXPECT_EQ(r.snapshot(), before);

  // An insert without an anchor is a root, and Left has no element to be left of, so the pair is
  // malformed.
  OpRecord left = ops[1];
  left.id.clock.logical += 9;
  std::get<InsertText>(left.op).anchor.reset();
  std::get<InsertText>(left.op).side = Side::Left;
  ASSERT_FALSE(r.receive(left, 1, true));
  EXPECT_EQ(r.snapshot(), before);

  // Two early inserts of one element id: the second is refused while the
  // first waits in the buffer.
  OpRecord early = ops[1];
  // No element has counter 99, so this insert stays in the buffer and its element id {1, 1} is
  // claimed but not yet in the sequence.
  std::get<InsertText>(early.op).anchor = ElemId{1, 99};
  ASSERT_TRUE(r.receive(early, 1, true));
  // Same element id under a new op id. The duplicate check therefore has to look at waiting
  // inserts as well as integrated ones.
  OpRecord twin = early;
  twin.id.clock.logical += 1;
  ASSERT_FALSE(r.receive(twin, 1, true));
  EXPECT_EQ(r.buffered().size(), 1u);
}

TEST(Engine, TypeRegisterTakesTheGreaterWriter) {
  Engine a = make(1);
  auto create = local(a, 10, CreateBlock{1, Parent::root(), root_pos(1), "p"});
  Engine r = make(3);
  // The create writes the type register too, as {10, 0} by actor 1. The older write loses to it by
  // clock; the newer one has an equal clock and wins by actor, 9 over 1.
  const OpRecord older{{{5, 0}, 2}, SetType{1, "old"}};
  const OpRecord newer{{{10, 0}, 9}, SetType{1, "new"}};
  // The type arrives before its block and must be kept, then survive the create that carries "p".
  ASSERT_TRUE(r.receive(newer, 1, true));
  ASSERT_TRUE(r.receive(create, 1, true));
  ASSERT_TRUE(r.receive(older, 1, true));
  EXPECT_EQ(r.type_of(1)->kind, "new");
  Engine s = make(3);
  ASSERT_TRUE(s.receive(older, 1, true));
  ASSERT_TRUE(s.receive(create, 1, true));
  // Arriving first gives no advantage: {5, 0} is below the create's {10, 0}.
  EXPECT_EQ(s.type_of(1)->kind, "p");
}

using testing::frontier_seen_by;

TEST(Engine, OrderedKindsDoNotHoldADeleteBack) {
  for (const char* kind : {"ordered:3", "bullet"}) {
    Engine a = make(1), b = make(2);
    auto create = local(a, 1, CreateBlock{1, Parent::root(), root_pos(1), "p"});
    ASSERT_TRUE(b.receive(create, 2, true));
    // The frontier is taken before b's type change reaches a, so it does not cover actor 2. The
    // delete and the change are concurrent, both at {3, 0}.
    auto del = local(a, 3, DeleteBlock{1, frontier_seen_by(a, 1)});
    auto set = local(b, 3, SetType{1, kind});
    ASSERT_TRUE(a.receive(set, 4, true));
    ASSERT_TRUE(b.receive(del, 4, true));
    // An unseen change to "bullet" keeps the block out of the trash, while one to an "ordered:"
    // kind does not. Both replicas must agree although they get the two ops in opposite orders.
    const bool trashed = std::string(kind).starts_with("ordered:");
    for (Engine* e : {&a, &b}) {
      EXPECT_EQ(e->location_of(1)->parent == Parent::trash(), trashed) << kind;
    }
  }
}

TEST(Engine, SnapshotRoundTripAndCounterFloor) {
  Engine a = make(4);
  local(a, 1, CreateBlock{1, Parent::root(), root_pos(4), "p"});
  local(a, 2, CreateBlock{2, Parent::of(1), root_pos(4), "q"});
  type(a, 3, 2, 0, "xyz");
  // The empty frontier is enough here because the deleting actor is the only one that has written
  // into the subtree.
  local(a, 4, DeleteBlock{1, DeleteFrontier::of({})});
  Engine w = make(5);
  auto early = type(w, 9, 3, 0, "ab");
  ASSERT_TRUE(a.receive(early[1], 9, true));  // stays buffered
  const Snapshot snap = a.snapshot();
  auto back = Engine::from_snapshot(4, snap);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->snapshot(), snap);
  // Deleting a block moves that block alone; its child stays attached to it, inside the trash.
  EXPECT_EQ(back->location_of(2)->parent, Parent::of(1));
  EXPECT_EQ(back->location_of(1)->parent, Parent::trash());
  EXPECT_EQ(text_of(*back, 2), "xyz");

  Snapshot low = snap;
  low.counter = 10;
  // Actor 9's highest element counter is 41, well above the stored counter of 10. Loading as actor
  // 9 must continue at 42 or new inserts would reuse element ids.
  low.texts = {TextEntry{7, {TextElem{{9, 41}, std::nullopt, Side::Right, U'q', false}}}};
  low.buffered.clear();
  EXPECT_EQ(Engine::from_snapshot(9, low)->counter(), 42u);
  EXPECT_EQ(Engine::next_counter_floor(9, low), 42u);
  // Actor 8 owns no elements, so its floor is 0; the snapshot's own counter plays no part in the
  // floor.
  EXPECT_EQ(Engine::next_counter_floor(8, low), 0u);
  // The other actor's buffered insert counts toward its floor.
  EXPECT_EQ(Engine::next_counter_floor(5, snap), 2u);
}

TEST(Engine, MalformedSnapshotsAreRefused) {
  Engine a = make(4);
  local(a, 1, CreateBlock{1, Parent::root(), root_pos(4), "p"});
  local(a, 2, CreateBlock{2, Parent::root(), root_pos(4), "q"});
  Snapshot snap = a.snapshot();
  // Two log entries with one id: ascending is not enough, the order must be strict.
  snap.moves[1].id = snap.moves[0].id;
  auto dup = Engine::from_snapshot(4, snap);
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().message, "snapshot move log not strictly ascending (malformed snapshot)");
  std::swap(snap.moves[0], snap.moves[1]);
  // The first entry now has physical 9 and the second a lower one, so the ids differ but descend.
  snap.moves[0].id.clock.physical = 9;
  EXPECT_FALSE(Engine::from_snapshot(4, snap));

  Snapshot orphan = a.snapshot();
  // The single element hangs on {4, 0}, which the entry does not contain.
  orphan.texts = {TextEntry{1, {TextElem{{4, 1}, ElemId{4, 0}, Side::Right, U'x', false}}}};
  auto bad_text = Engine::from_snapshot(4, orphan);
  ASSERT_FALSE(bad_text);
  EXPECT_EQ(bad_text.error().message, "a text insert integrates only once its parent is present");
}

// Snapshots that passed the checks but are not what an engine writes: a move
// or buffered op missing from the applied set, a clock below the ops it
// holds. Receiving those ops again must change nothing, local ops must get
// fresh ids, and the state must still write out a snapshot that loads.
TEST(Engine, LooseSnapshotsStayConsistent) {
  Engine a = make(4);
  local(a, 5, CreateBlock{1, Parent::root(), root_pos(4), "p"});
  const OpRecord moved =
      local(a, 6, MoveBlock{1, Parent::root(), *Pos::between(root_pos(4), {}, 4)});
  Engine w = make(5);
  auto early = type(w, 9, 1, 0, "ab");
  ASSERT_TRUE(a.receive(early[1], 9, true));  // waits for early[0]

  Snapshot loose = a.snapshot();
  // The op is now in the move log but not in the applied set, so the applied set alone can't show
  // that it is a repeat.
  std::erase(loose.applied, moved.id);
  std::erase(loose.applied, early[1].id);
  // Puts the clock below the held ops. Taken at face value, a local op at time 1 would get an id
  // lower than the move at {6, 0}.
  loose.clock = Hlc{1, 0};
  auto back = Engine::from_snapshot(4, loose);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->receive(moved, 10, true));
  ASSERT_TRUE(back->receive(early[1], 10, true));
  // Still the create and one move; the repeat has not been logged a second time.
  EXPECT_EQ(back->tree().log().size(), 2u);
  EXPECT_EQ(back->buffered().size(), 1u);
  const OpRecord next = local(*back, 1, SetType{1, "q"});
  EXPECT_GT(next.id, moved.id);
  EXPECT_FALSE(a.applied().contains(next.id));
  EXPECT_TRUE(Engine::from_snapshot(4, back->snapshot()));

  // Empty frontier lists and a waiting op listed twice leave no trace.
  Snapshot padded = a.snapshot();
  padded.frontiers.emplace_back(77, FrontierList{});
  padded.buffered.push_back(padded.buffered.front());
  auto tidy = Engine::from_snapshot(4, padded);
  ASSERT_TRUE(tidy);
  EXPECT_EQ(tidy->snapshot(), a.snapshot());

  // An empty text entry is state (a block seeded without content): it is
  // kept, in block order.
  Snapshot with_empty = a.snapshot();
  // Block 0 goes in front because text entries are kept in ascending block order, and the
  // comparison below is exact.
  with_empty.texts.insert(with_empty.texts.begin(), TextEntry{0, {}});
  auto kept = Engine::from_snapshot(4, with_empty);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->snapshot(), with_empty);
}

// The head position is offered only while it sorts ahead of the parent's first child; otherwise
// the result is nullopt.
TEST(Engine, HeadPosition) {
  Engine a = make(6);
  EXPECT_EQ(a.head_position(Parent::root(), std::nullopt), Pos::head(6));
  local(a, 1, CreateBlock{1, Parent::root(), Pos::head(6), "p"});
  EXPECT_EQ(a.head_position(Parent::root(), std::nullopt), std::nullopt);
  // The block named in the second argument is left out of the comparison. Without block 1 the root
  // has no children, so its own position is free again.
  EXPECT_EQ(a.head_position(Parent::root(), BlockId{1}), Pos::head(6));
  local(a, 2, CreateBlock{2, Parent::of(1), root_pos(6), "p"});
  EXPECT_EQ(a.head_position(Parent::of(1), std::nullopt), Pos::head(6));
  Pos longer = Pos::head(6);
  // Starts with the whole of head(6) and adds an element, so it sorts after head(6) and leaves the
  // head free.
  longer.elems.push_back({5, 6});
  local(a, 3, MoveBlock{2, Parent::of(1), longer});
  EXPECT_EQ(a.head_position(Parent::of(1), std::nullopt), Pos::head(6));
  EXPECT_EQ(a.head_position(Parent::of(1), std::nullopt), Pos::head(6));
  Engine b = make(2);
  ASSERT_TRUE(
      b.receive(OpRecord{{{1, 0}, 1}, CreateBlock{9, Parent::root(), Pos::head(1), "p"}}, 1, true));
  EXPECT_EQ(b.head_position(Parent::root(), std::nullopt), std::nullopt);  // {2^31,1} < {2^31,2}
}

TEST(Engine, ChildrenOfSortByPosThenId) {
  Engine a = make(3);
  const Pos p = root_pos(3);
  local(a, 1, CreateBlock{20, Parent::root(), p, "p"});
  local(a, 2, CreateBlock{10, Parent::root(), p, "p"});
  // Placed before p, so 30 comes first despite its high id. Blocks 20 and 10 share p and are
  // ordered by id.
  local(a, 3, CreateBlock{30, Parent::root(), *Pos::between({}, p, 3), "p"});
  EXPECT_EQ(a.children_of(Parent::root()), (std::vector<BlockId>{30, 10, 20}));
  local(a, 4, DeleteBlock{30, DeleteFrontier::unrecorded()});
  EXPECT_EQ(a.children_of(Parent::trash()), std::vector<BlockId>{30});
}

// The blocks the tree places under a parent, taken from their locations
// rather than from the child sets under test, sorted by position and id.
std::vector<BlockId> sorted_children(const Engine& e, const Parent& parent) {
  std::vector<BlockId> out;
  for (const auto& [block, at] : e.tree().locations()) {
    if (at.parent == parent) out.push_back(block);
  }
  std::sort(out.begin(), out.end(), [&](BlockId x, BlockId y) {
    const Pos& px = e.tree().locations().at(x).pos;
    const Pos& py = e.tree().locations().at(y).pos;
    // Distinct blocks may hold equal positions, so the id has to settle the order or the expected
    // list would be ambiguous.
    if (px != py) return px < py;
    return x < y;
  });
  return out;
}

// Visits root, trash and blocks 1 to 12, including parents without children, so a block left
// behind under its old parent is found too.
void expect_children_in_order(const Engine& e, const std::string& where) {
  std::vector<Parent> parents{Parent::root(), Parent::trash()};
  for (BlockId b = 1; b <= 12; ++b) parents.push_back(Parent::of(b));
  for (const Parent& p : parents) {
    EXPECT_EQ(e.children_of(p), sorted_children(e, p)) << where;
  }
}

// Moves arriving late are slotted in by undoing and redoing later ones, and
// positions repeat across parents: the ordered children must follow every
// step, in the engine and in a copy of it that outlives the original.
TEST(Engine, ChildrenStayInTreeOrderThroughLateMovesAndCopies) {
  for (std::uint64_t seed = 1; seed <= 40; ++seed) {
    std::mt19937_64 rng(seed);
    // Held by pointer so that the original can be destroyed while the copy lives on.
    auto a = std::make_unique<Engine>(make(1));
    std::vector<OpRecord> ops;
    // Seven positions for twelve blocks, so at least two of the creates share one and ties are
    // certain.
    std::vector<Pos> spots{root_pos(2)};
    for (int k = 0; k < 6; ++k) spots.push_back(*Pos::after(spots.back(), std::nullopt, 2));
    std::uint64_t clock = 1;
    for (BlockId b = 1; b <= 12; ++b) {
      ops.push_back({{{clock++, 0}, 2}, CreateBlock{b, Parent::root(), spots[rng() % 7], "p"}});
    }
    for (int k = 0; k < 60; ++k) {
      const BlockId b = 1 + rng() % 12;
      // The target may be the block itself or one of its descendants, so the moves include ones
      // that would form a cycle.
      const Parent to = rng() % 3 == 0 ? Parent::root() : Parent::of(1 + rng() % 12);
      if (rng() % 10 == 0) {
        ops.push_back({{{clock++, 0}, 2}, DeleteBlock{b, DeleteFrontier::unrecorded()}});
      } else {
        ops.push_back({{{clock++, 0}, 2}, MoveBlock{b, to, spots[rng() % 7]}});
      }
    }
    // Creates first, then the moves in a shuffled order.
    std::shuffle(ops.begin() + 12, ops.end(), rng);
    std::unique_ptr<Engine> copy;
    for (std::size_t i = 0; i < ops.size(); ++i) {
      ASSERT_TRUE(a->receive(ops[i], 1, true));
      expect_children_in_order(*a, "seed " + std::to_string(seed) + " op " + std::to_string(i));
      // Of 72 ops, the copy is taken once op 36 has been applied; its own replay therefore starts
      // at 37.
      if (i == ops.size() / 2) copy = std::make_unique<Engine>(*a);
    }
    // The original goes before the copy is first read, so the copy can't lean on memory the
    // original owned.
    a.reset();
    const std::string copied = "copy, seed " + std::to_string(seed);
    expect_children_in_order(*copy, copied);
    // The copy keeps working on its own: entries left pointing into the
    // original would show once it changes.
    for (std::size_t i = ops.size() / 2 + 1; i < ops.size(); ++i) {
      ASSERT_TRUE(copy->receive(ops[i], 1, true));
      expect_children_in_order(*copy, copied + " op " + std::to_string(i));
    }
  }
}

}  // namespace
}  // namespace nolvi::sync_engine
