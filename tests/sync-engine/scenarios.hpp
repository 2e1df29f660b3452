/*
 * Builds edit histories on two engines and pairs each with a check of the state they must lead to.
 * A scenario records a common start on one engine and hands it to the other through share; later
 * edits are not passed on, so those made on both sides are concurrent. The records come back as
 * one list, in which an op follows those it builds on, and outcome inspects an engine that has
 * received them all.
 */
#pragma once
// The concurrent-edit scenarios every replica must converge on, shared by the
// engine's convergence tests and the codec's snapshot round trips.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "sync-engine/engine.hpp"
#include "sync-engine/engine_helpers.hpp"
#include "sync-engine/utf8.hpp"

namespace nolvi::sync_engine::testing {

inline constexpr std::uint64_t FLOOR =
    1'000'000;  // a clock floor above every op: the clock ends equal

inline Engine make(ActorId a) { return std::move(*Engine::create(a)); }

inline OpRecord commit(Engine& e, std::uint64_t now, Op op) {
  auto r = e.commit_local(now, std::move(op));
  // EXPECT, because ASSERT returns without a value and so compiles only in a void function.
  EXPECT_TRUE(r) << r.error().message;
  return *r;
}

inline std::vector<OpRecord> splice(Engine& e, std::uint64_t now, BlockId b, std::uint64_t at,
                                    std::uint64_t del, std::string_view s) {
  auto r = e.splice(now, b, at, del, s);
  EXPECT_TRUE(r) << r.error().message;
  return r ? *r : std::vector<OpRecord>{};
}

inline void share(Engine& to, const std::vector<OpRecord>& ops) {
  // Records go in list order, and a refusal ends only this loop: ASSERT returns from share, not
  // from the calling scenario.
  for (const OpRecord& r : ops) ASSERT_TRUE(to.receive(r, 1, true));
}

// Mints a position after the last child this engine knows of, under its own actor. With no
// children both bounds are empty, so two engines can pick the same digit and differ only in the
// actor.
inline Pos end_of(const Engine& e, const Parent& p) {
  auto kids = e.children_of(p);
  std::optional<Pos> last;
  if (!kids.empty()) last = e.position_of(kids.back());
  return *Pos::between(last, std::nullopt, e.actor());
}

inline std::string text_of(const Engine& e, BlockId b) { return utf8::encode(e.visible_text(b)); }

struct Scenario {
  const char* name;
  // A function, not a stored list, so each call runs on fresh engines.
  std::function<std::vector<OpRecord>()> ops;
  std::function<void(const Engine&)> outcome;
};

inline std::vector<Scenario> scenarios() {
  return {
      {"typing at the same spot",
       [] {
         Engine r1 = make(1), r2 = make(2);
         std::vector<OpRecord> all{
             commit(r1, 1, CreateBlock{1, Parent::root(), end_of(r1, Parent::root()), "p"})};
         auto a = splice(r1, 2, 1, 0, 0, "a");
         all.insert(all.end(), a.begin(), a.end());
         // r2 gets only the block and its "a" here. Both inserts below then go in at index 1 at
         // time 3, unaware of each other, and each run must stay whole: 12 from actor 1, then xy
         // from actor 2.
         share(r2, all);
         auto mine = splice(r1, 3, 1, 1, 0, "12");
         auto theirs = splice(r2, 3, 1, 1, 0, "xy");
         all.insert(all.end(), mine.begin(), mine.end());
         all.insert(all.end(), theirs.begin(), theirs.end());
         return all;
       },
       [](const Engine& e) { EXPECT_EQ(text_of(e, 1), "a12xy"); }},
      {"move against move",
       [] {
         Engine r1 = make(1), r2 = make(2);
         std::vector<OpRecord> all;
         for (BlockId b : {1, 2, 3})
           all.push_back(
               commit(r1, b, CreateBlock{b, Parent::root(), end_of(r1, Parent::root()), "p"}));
         share(r2, all);
         all.push_back(commit(r1, 10, MoveBlock{1, Parent::of(2), end_of(r1, Parent::of(2))}));
         // Both moves carry time 10, so the actor breaks the tie: 2 is above 1, and block 1 must
         // end under 3.
         all.push_back(commit(r2, 10, MoveBlock{1, Parent::of(3), end_of(r2, Parent::of(3))}));
         return all;
       },
       [](const Engine& e) { EXPECT_EQ(e.location_of(1)->parent, Parent::of(3)); }},
      {"a move cycle",
       [] {
         Engine r1 = make(1), r2 = make(2);
         std::vector<OpRecord> all;
         for (BlockId b : {1, 2})
           all.push_back(
               commit(r1, b, CreateBlock{b, Parent::root(), end_of(r1, Parent::root()), "p"}));
         share(r2, all);
         all.push_back(commit(r1, 10, MoveBlock{1, Parent::of(2), end_of(r1, Parent::of(2))}));
         // Together the two moves would put blocks 1 and 2 inside each other. At equal times actor
         // 1's move is ordered first and stands; this one is skipped, which leaves block 2 at the
         // root.
         all.push_back(commit(r2, 10, MoveBlock{2, Parent::of(1), end_of(r2, Parent::of(1))}));
         return all;
       },
       [](const Engine& e) {
         EXPECT_EQ(e.location_of(1)->parent, Parent::of(2));
         EXPECT_EQ(e.location_of(2)->parent, Parent::root());
         EXPECT_TRUE(e.tree().log().back().skipped);
       }},
      {"delete against a covered edit",
       [] {
         Engine r1 = make(1), r2 = make(2);
         std::vector<OpRecord> all{
             commit(r2, 1, CreateBlock{1, Parent::root(), end_of(r2, Parent::root()), "p"})};
         auto h = splice(r2, 2, 1, 0, 0, "h");
         auto bang = splice(r2, 3, 1, 1, 0, "!");
         all.insert(all.end(), h.begin(), h.end());
         all.insert(all.end(), bang.begin(), bang.end());
         share(r1, all);
         // r1 has received both text edits by now, so the frontier in the delete covers them and
         // the block goes to the trash.
         all.push_back(commit(r1, 5, DeleteBlock{1, frontier_seen_by(r1, 1)}));
         return all;
       },
       [](const Engine& e) { EXPECT_EQ(e.location_of(1)->parent, Parent::trash()); }},
      {"delete against an uncovered edit",
       [] {
         Engine r1 = make(1), r2 = make(2);
         std::vector<OpRecord> all{
             commit(r2, 1, CreateBlock{1, Parent::root(), end_of(r2, Parent::root()), "p"})};
         all.push_back(
             commit(r2, 2, CreateBlock{2, Parent::of(1), end_of(r2, Parent::of(1)), "p"}));
         auto h = splice(r2, 3, 2, 0, 0, "h");
         all.insert(all.end(), h.begin(), h.end());
         share(r1, all);
         all.push_back(commit(r1, 5, DeleteBlock{1, frontier_seen_by(r1, 1)}));
         // r1 has not received this edit, so the frontier in its delete does not cover it. The
         // edit is in block 2, yet it must keep the parent, block 1, out of the trash too.
         auto bang = splice(r2, 5, 2, 1, 0, "!");
         all.insert(all.end(), bang.begin(), bang.end());
         return all;
       },
       [](const Engine& e) {
         EXPECT_EQ(e.location_of(1)->parent, Parent::root());
         EXPECT_EQ(e.location_of(2)->parent, Parent::of(1));
         EXPECT_EQ(text_of(e, 2), "h!");
       }},
      {"a type change race",
       [] {
         Engine r1 = make(1), r2 = make(2);
         std::vector<OpRecord> all{
             commit(r1, 1, CreateBlock{1, Parent::root(), end_of(r1, Parent::root()), "p"})};
         share(r2, all);
         all.push_back(commit(r1, 5, SetType{1, "h1"}));
         // Equal times again, so the type set by the higher actor stands.
         all.push_back(commit(r2, 5, SetType{1, "task:todo"}));
         return all;
       },
       [](const Engine& e) { EXPECT_EQ(e.type_of(1)->kind, "task:todo"); }},
  };
}

}  // namespace nolvi::sync_engine::testing
