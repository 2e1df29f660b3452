/*
 * Tests join, which merges two snapshots into one, and check_joinable, which finds the
 * contradictions that rule a merge out. Each test starts from the same small page and either lets
 * two engines edit it separately or alters fields of a copied snapshot by hand. Joined snapshots
 * are often loaded back into an Engine to read the text they yield.
 */
#include "sync-engine/join.hpp"

#include <gtest/gtest.h>

namespace nolvi::sync_engine {
namespace {

Engine make(ActorId a) { return std::move(*Engine::create(a)); }

// A page with two blocks and some text, written by actor 1.
Engine page() {
  // Builds the same state on each call, so separate calls give snapshots that share one history.
  Engine e = make(1);
  (void)e.commit_local(1, CreateBlock{1, Parent::root(), *Pos::between({}, {}, 1), "p"});
  (void)e.commit_local(
      2, CreateBlock{2, Parent::root(), *Pos::between(*e.position_of(1), {}, 1), "p"});
  (void)e.splice(3, 1, 0, 0, "hello");
  return e;
}

TEST(Join, ASnapshotWithItselfComesBack) {
  const Snapshot s = page().snapshot();
  auto j = join(s, s);
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_EQ(*j, s);
}

TEST(Join, UnionOfTwoViews) {
  Engine a = page();
  // Loaded under another actor, so that edits made on the two sides get distinct ids.
  auto loaded = Engine::from_snapshot(2, a.snapshot());
  ASSERT_TRUE(loaded);
  Engine b = std::move(*loaded);
  ASSERT_TRUE(a.splice(10, 1, 5, 0, "!"));
  ASSERT_TRUE(b.splice(10, 2, 0, 0, "x"));
  ASSERT_TRUE(b.splice(11, 1, 0, 1, ""));  // b deletes the h
  auto j = join(a.snapshot(), b.snapshot());
  ASSERT_TRUE(j) << j.error().message;
  auto e = Engine::from_snapshot(1, *j);
  ASSERT_TRUE(e);
  // b's delete of h and a's added "!" touch different elements, and both survive: "hello" becomes
  // "ello!".
  EXPECT_EQ(e->visible_text(1), U"ello!");
  EXPECT_EQ(e->visible_text(2), U"x");
  EXPECT_EQ(j->actor, 1u);
  EXPECT_EQ(j->clock, std::max(a.clock(), b.clock()));
  auto other = join(b.snapshot(), a.snapshot());
  ASSERT_TRUE(other);
  Snapshot x = *j, y = *other;
  // actor comes from the left argument, and actor and counter belong to a replica, not to the
  // shared history. They are cleared so that the rest can be compared across argument order.
  x.actor = y.actor = 0;
  x.counter = y.counter = 0;
  EXPECT_EQ(x, y);
}

TEST(Join, BufferedInsertsAreDroppedOrIntegrated) {
  Engine w = page();
  auto ops = w.splice(10, 2, 0, 0, "ab");
  ASSERT_TRUE(ops);
  const Snapshot base = page().snapshot();
  Engine a = std::move(*Engine::from_snapshot(3, base));
  // The left side holds b only in its buffer, and the right side has just a. The union supplies
  // the missing parent, so b is integrated and the buffer ends up empty.
  ASSERT_TRUE(a.receive((*ops)[1], 1, true));  // b waits for a
  Engine b = std::move(*Engine::from_snapshot(4, base));
  ASSERT_TRUE(b.receive((*ops)[0], 1, true));
  auto j = join(a.snapshot(), b.snapshot());
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_TRUE(j->buffered.empty());
  EXPECT_EQ(Engine::from_snapshot(3, *j)->visible_text(2), U"ab");
}

TEST(Join, DivergentLineagesAreRefused) {
  const Snapshot s = page().snapshot();
  {
    Snapshot t = s;
    // Same op id with a different position. One op can't have two contents, so the histories must
    // differ.
    t.moves[1].pos = *Pos::between({}, {}, 9);
    auto r = check_joinable(s, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "snapshots disagree on move op OpId { clock: Hlc { physical: 2, logical: 0 }, actor: "
              "ActorId(1) } — "
              "not two views of one op history (divergent lineage)");
    auto j = join(s, t);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message, r.error().text());
  }
  {
    Snapshot t = s;
    // The writer id stays the same while the kind changes; with a greater writer this would be an
    // ordinary newer value.
    t.types[0].kind = "h1";
    EXPECT_EQ(check_joinable(s, t).error().kind, JoinError::Kind::TypeWriter);
  }
  {
    Snapshot t = s;
    t.texts[0].elems[0].ch = U'j';
    auto r = check_joinable(s, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "snapshots disagree on element ElemId { actor: ActorId(1), counter: 0 } — not two "
              "views of one op "
              "history (divergent lineage)");
  }
  {
    Snapshot t = s;
    // A baseline element on one side only means that the block was seeded differently, which has
    // an error of its own.
    t.texts[0].elems.push_back({{BASELINE_ACTOR, 0}, std::nullopt, Side::Right, U'z', false});
    auto r = check_joinable(s, t);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(),
              "snapshots carry different baselines for block BlockId(1) — not joinable");
  }
  {
    Snapshot t = s, u = s;
    // Waiting ops are compared as well: one id, two payloads.
    t.buffered = {OpRecord{{{50, 0}, 7}, SetType{1, "a"}}};
    u.buffered = {OpRecord{{{50, 0}, 7}, SetType{1, "b"}}};
    EXPECT_EQ(check_joinable(t, u).error().kind, JoinError::Kind::BufferedOp);
  }
}

TEST(Join, DeletedOnOneSideStaysDeletedAndGreaterWriterWins) {
  const Snapshot s = page().snapshot();
  Snapshot t = s;
  t.texts[0].elems[0].deleted = true;
  t.types[0].writer = OpId{{99, 0}, 8};
  t.types[0].kind = "h2";
  // Lists the new writer as applied, in keeping with its value being in the register.
  t.applied.push_back(t.types[0].writer);
  auto j = join(s, t);
  ASSERT_TRUE(j) << j.error().message;
  EXPECT_TRUE(j->texts[0].elems[0].deleted);
  EXPECT_EQ(j->types[0].kind, "h2");
}

TEST(Join, UnionThatIsNotParentClosedIsRefused) {
  Snapshot s = page().snapshot();
  Snapshot t = s;
  // h is taken from both sides, since either one alone would supply it to the union. That leaves e
  // anchored on an element that neither has.
  t.texts[0].elems.erase(t.texts[0].elems.begin());
  s.texts[0].elems.erase(s.texts[0].elems.begin());
  auto j = join(s, t);
  ASSERT_FALSE(j);
  EXPECT_EQ(j.error().message, "joined sequence is not parent-closed (malformed snapshot)");
}

}  // namespace
}  // namespace nolvi::sync_engine
