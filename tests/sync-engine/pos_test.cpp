/*
 * Pins down the positions that Pos::between and Pos::after mint, by exact value and by order
 * against their bounds. A position is a list of digit and actor pairs, compared pair by pair with
 * the digit first. The between tests cover gaps, full digits and refused bounds, the after tests
 * an actor appending behind its own last position.
 */
#include <gtest/gtest.h>

#include "sync-engine/ids.hpp"

namespace nolvi::sync_engine {
namespace {

constexpr std::uint32_t M = Pos::MIDDLE;
constexpr std::uint32_t S = Pos::STEP;
constexpr std::uint32_t MAX = Pos::MAX_DIGIT;
// The minting actor lies between the others, X < A < Y, so a neighbour with an equal digit can
// sort on either side.
constexpr ActorId A = 50, X = 10, Y = 90;

Pos P(std::initializer_list<PosElem> e) { return Pos{std::vector<PosElem>(e)}; }
using Opt = std::optional<Pos>;

// Digits 10 and 20 leave room for the midpoint 15. Between 5 and 6 there is none, so the left
// element is kept and {M, A} goes below it. Without a right bound the left digit grows by S,
// capped at MAX, as MAX - S + 1 shows.
TEST(PosBetween, CommonCases) {
  struct Case {
    Opt left, right;
    Pos expected;
  };
  const Case cases[] = {
      {{}, {}, P({{M, A}})},
      {P({{M, X}}), {}, P({{M + S, A}})},
      {{}, P({{M, X}}), P({{M / 2, A}})},
      {P({{10, X}}), P({{20, Y}}), P({{15, A}})},
      {P({{5, X}}), P({{6, Y}}), P({{5, X}, {M, A}})},
      {P({{5, X}}), P({{5, Y}}), P({{5, X}, {M, A}})},
      {{}, P({{1, X}}), P({{0, A}, {M, A}})},
      {P({{MAX, X}}), {}, P({{MAX, X}, {M, A}})},
      {P({{MAX - S + 1, X}}), {}, P({{MAX, A}})},
      {P({{MAX - S, X}}), {}, P({{MAX, A}})},
      {P({{5, X}}), P({{5, X}, {3, Y}}), P({{5, X}, {1, A}})},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    auto r = Pos::between(c.left, c.right, A);
    ASSERT_TRUE(r) << "case " << i << ": " << r.error().message;
    EXPECT_EQ(*r, c.expected) << "case " << i;
    if (c.left) {
      EXPECT_LT(*c.left, *r) << "case " << i;
    }
    if (c.right) {
      EXPECT_LT(*r, *c.right) << "case " << i;
    }
  }
}

TEST(PosBetween, TrashIsTheMiddleOfTheBaselineActor) {
  EXPECT_EQ(*Pos::between({}, {}, BASELINE_ACTOR), Pos::trash());
}

TEST(PosBetween, Refusals) {
  auto eq = Pos::between(P({{5, X}}), P({{5, X}}), A);
  ASSERT_FALSE(eq);
  EXPECT_EQ(eq.error().message, "Pos::between requires left < right");
  auto rev = Pos::between(P({{6, X}}), P({{5, X}}), A);
  ASSERT_FALSE(rev);
  EXPECT_EQ(rev.error().message, "Pos::between requires left < right");
  // On digit 0 only a lower actor sorts before X, and A (50) is above X (10), so {0, A} would land
  // past the bound.
  auto exhausted = Pos::between({}, P({{0, X}}), A);
  ASSERT_FALSE(exhausted);
  EXPECT_EQ(exhausted.error().message, "right bound exhausted: left >= right");
}

TEST(PosBetween, ConcurrentMintsDifferOnlyInActor) {
  const Pos l = P({{10, X}}), r = P({{20, X}});
  auto a = *Pos::between(l, r, 3);
  auto b = *Pos::between(l, r, 9);
  EXPECT_EQ(a.elems.size(), b.elems.size());
  EXPECT_LT(a, b);
  EXPECT_LT(l, a);
  EXPECT_LT(b, r);
}

// The first call opens a level under {M, A}; the next ones raise only that level's digit by S.
TEST(PosAfter, KeepsOwnRunShort) {
  auto first = *Pos::after(P({{M, A}}), {}, A);
  EXPECT_EQ(first, P({{M, A}, {M, A}}));
  auto second = *Pos::after(first, {}, A);
  EXPECT_EQ(second, P({{M, A}, {M + S, A}}));
  auto third = *Pos::after(second, {}, A);
  EXPECT_EQ(third, P({{M, A}, {M + 2 * S, A}}));
}

TEST(PosAfter, ForeignLeftBehavesLikeBetween) {
  EXPECT_EQ(*Pos::after(P({{M, X}}), {}, A), P({{M + S, A}}));
  EXPECT_EQ(*Pos::after({}, {}, A), P({{M, A}}));
}

TEST(PosAfter, HeadPositionOpensANewLevel) {
  auto r = *Pos::after(Pos::head(A), {}, A);
  EXPECT_EQ(r, P({{0, BASELINE_ACTOR}, {M, A}, {M, A}}));
}

TEST(PosAfter, StaysBelowRight) {
  // A run that would pass the right neighbour falls back to between.
  const Pos left = P({{M, A}, {M, A}});
  // Stepping left's last digit gives {M + S, A}, which is past {M + 1, X} even for S = 1, since A
  // sorts above X.
  const Pos right = P({{M, A}, {M + 1, X}});
  auto r = Pos::after(left, right, A);
  ASSERT_TRUE(r);
  EXPECT_LT(left, *r);
  EXPECT_LT(*r, right);
  auto bad = Pos::after(right, left, A);
  ASSERT_FALSE(bad);
}

TEST(PosAfter, RepeatedPlacementStaysOrderedAndShort) {
  std::optional<Pos> prev = *Pos::between({}, {}, A);
  for (int i = 0; i < 1000; ++i) {
    auto next = Pos::after(prev, {}, A);
    ASSERT_TRUE(next);
    EXPECT_LT(*prev, *next);
    EXPECT_LE(next->elems.size(), 2u);
    prev = *next;
  }
}

}  // namespace
}  // namespace nolvi::sync_engine
