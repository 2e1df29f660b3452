/*
 * Checks the clock rules, the id orderings, the text forms used in messages and the cover test of
 * DeleteFrontier, as plain values without an engine. The clock functions take the old clock and
 * return the new one, so a test of several ticks feeds each result into the next call.
 */
#include "sync-engine/ids.hpp"

#include <gtest/gtest.h>

namespace nolvi::sync_engine {
namespace {

constexpr std::uint64_t T = 1000;

TEST(Clock, LocalTicksAtOneTimeCountUpLogical) {
  Hlc c{T - 10, 7};
  auto a = tick(c, T);
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, (Hlc{T, 0}));
  auto b = tick(*a, T);
  EXPECT_EQ(*b, (Hlc{T, 1}));
  // Time running backwards keeps the physical part and counts up the logical one.
  auto third = tick(*b, T - 5);
  EXPECT_EQ(*third, (Hlc{T, 2}));
}

TEST(Clock, LocalTickAtZeroIsRefused) {
  auto r = tick(Hlc{}, 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "now_ms must be positive — physical 0 is the baseline band");
}

TEST(Clock, LogicalSaturates) {
  // Stays at the maximum; wrapping to 0 would put the new clock below the old one.
  EXPECT_EQ(*tick(Hlc{T, UINT64_MAX}, T), (Hlc{T, UINT64_MAX}));
  EXPECT_EQ(receive(Hlc{T, UINT64_MAX}, Hlc{T, 3}, 0), (Hlc{T, UINT64_MAX}));
}

TEST(Clock, ReceiveCases) {
  struct Case {
    Hlc received;
    std::uint64_t now;
    Hlc expected;
  };
  // The local clock is {T, 4} throughout. The largest physical part wins, and logical is one above
  // the highest held at that time: 9 gives 10, while an equal-time 2 gives 5 because the local 4
  // is higher. If now alone is largest, logical restarts at 0.
  const Case cases[] = {
      {{T, 9}, T - 1, {T, 10}},     {{T + 3, 2}, T - 1, {T + 3, 3}},
      {{T - 1, 50}, T - 1, {T, 5}}, {{T - 1, 50}, T + 7, {T + 7, 0}},
      {{T, 2}, T, {T, 5}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(receive(Hlc{T, 4}, c.received, c.now), c.expected)
        << to_text(c.received) << " now " << c.now;
  }
}

TEST(Orders, OpIdClockThenActorElemIdActorThenCounter) {
  EXPECT_LT((OpId{{5, 0}, 3}), (OpId{{5, 0}, 9}));
  // The clock decides before the actor, so ops at physical 0 sort below later ones whatever their
  // actor.
  EXPECT_LT((OpId{{0, 5}, BASELINE_ACTOR}), (OpId{{1, 0}, 1}));
  EXPECT_LT((OpId{{0, 5}, 999}), (OpId{{1, 0}, 1}));
  EXPECT_LT((ElemId{2, 100}), (ElemId{3, 0}));
  EXPECT_LT((Hlc{1, 99}), (Hlc{2, 0}));
}

TEST(TextForms, MatchTheStructuredForms) {
  EXPECT_EQ(to_text_actor(7), "ActorId(7)");
  EXPECT_EQ(to_text_block(12), "BlockId(12)");
  EXPECT_EQ(to_text(Hlc{42, 0}), "Hlc { physical: 42, logical: 0 }");
  EXPECT_EQ(to_text(OpId{{42, 0}, 7}),
            "OpId { clock: Hlc { physical: 42, logical: 0 }, actor: ActorId(7) }");
  EXPECT_EQ(to_text(ElemId{7, 3}), "ElemId { actor: ActorId(7), counter: 3 }");
}

TEST(DeleteFrontierCover, UnrecordedCoversAllSeenCoversListedUpToClock) {
  EXPECT_TRUE(DeleteFrontier::unrecorded().covers(5, Hlc{100, 0}));
  auto f = DeleteFrontier::of({{2, Hlc{10, 1}}, {5, Hlc{20, 0}}});
  EXPECT_TRUE(f.covers(2, Hlc{10, 1}));
  EXPECT_TRUE(f.covers(2, Hlc{9, 9}));
  // The listed clock is included, but one logical step beyond it is not.
  EXPECT_FALSE(f.covers(2, Hlc{10, 2}));
  // An actor missing from a recorded list is not covered, however early its write.
  EXPECT_FALSE(f.covers(3, Hlc{1, 0}));
  EXPECT_TRUE(f.covers(5, Hlc{20, 0}));
}

}  // namespace
}  // namespace nolvi::sync_engine
