/*
 * Steps the three legs of the heartbeat comparison through their states: the registry digest, the
 * demand for missing counts and the suspicion over page digests. The step functions take the
 * previous record and return the next one with an event, and the tests carry that record by hand
 * from call to call. A dispute that goes on fires at its third strike and hands back the subject
 * passed in. The first two legs open at zero strikes and add one for a flagged heartbeat, while in
 * the pages leg the opening verdict can already be a strike.
 */
#include "sync-protocol/heartbeat/compare.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nolvi::sync_protocol::heartbeat {
namespace {

const Subject subject{{1, 2, 3}, 0x77};
constexpr std::uint64_t own = 1;

Digest digest_of(std::uint8_t b) {
  Digest d;
  d.fill(b);
  return d;
}

// ---- registry-digest leg ------------------------------------------------------

TEST(HeartbeatRegistryLeg, Match) {
  AttestationRecord sibling;
  sibling.side_counts = {{1, 4}};
  sibling.side_digest = digest_of(9);
  RegistryRecord same{digest_of(9), {{1, 4}}};
  RegistryRecord other_digest{digest_of(8), {{1, 4}}};
  RegistryRecord other_counts{digest_of(9), {{1, 5}}};

  EXPECT_EQ(registry_match(std::nullopt, sibling, 100, 100).kind,
            RegistryMatch::Kind::NoComparison);
  EXPECT_EQ(registry_match(same, sibling, 100, 100).kind, RegistryMatch::Kind::Match);
  EXPECT_EQ(registry_match(same, sibling, 100, 100 + 86'400).kind, RegistryMatch::Kind::Match);
  EXPECT_EQ(registry_match(same, sibling, 100 + 86'401, 100).kind,
            RegistryMatch::Kind::NoComparison);
  // Digests are weighed only under equal counts: here the digests agree, yet 5 against 4 for actor
  // 1 leaves nothing to compare.
  EXPECT_EQ(registry_match(other_counts, sibling, 100, 100).kind,
            RegistryMatch::Kind::NoComparison);
  auto mismatch = registry_match(other_digest, sibling, 100, 100);
  EXPECT_EQ(mismatch.kind, RegistryMatch::Kind::Mismatch);
  EXPECT_EQ(mismatch.counts, sibling.side_counts);
  EXPECT_EQ(mismatch.digest, sibling.side_digest);
}

// The first mismatch arms a record at zero strikes, so firing takes four flagged mismatches in
// all: one to arm, then strikes 1, 2 and 3. The match near the end is given the record with two
// strikes, not the fired one, and drops it at once.
TEST(HeartbeatRegistryLeg, StrikesFireOnTheThirdFlaggedMismatch) {
  RegistryMatch mismatch{RegistryMatch::Kind::Mismatch, {{1, 4}}, digest_of(5)};

  auto armed = demand_strike(mismatch, std::nullopt, true, subject);
  ASSERT_TRUE(armed.record.has_value());
  EXPECT_EQ(armed.record->strikes, 0u);
  EXPECT_EQ(armed.event, Event::Armed);

  // An unflagged heartbeat keeps the count.
  auto idle = demand_strike(mismatch, armed.record, false, subject);
  EXPECT_EQ(idle.record->strikes, 0u);

  std::optional<StrikeRecord> record = idle.record;
  for (std::uint32_t want : {1u, 2u}) {
    auto step = demand_strike(mismatch, record, true, subject);
    ASSERT_TRUE(step.record.has_value());
    EXPECT_EQ(step.record->strikes, want);
    EXPECT_EQ(step.event, Event::Incremented);
    EXPECT_FALSE(step.fired.has_value());
    record = step.record;
  }
  auto fired = demand_strike(mismatch, record, true, subject);
  EXPECT_EQ(fired.event, Event::Fired);
  EXPECT_EQ(fired.fired, subject);

  auto cleared =
      demand_strike(RegistryMatch{RegistryMatch::Kind::Match, {}, {}}, record, true, subject);
  EXPECT_FALSE(cleared.record.has_value());
  EXPECT_EQ(cleared.event, Event::Satisfied);
  EXPECT_EQ(demand_strike(RegistryMatch{}, std::nullopt, true, subject).event, Event::None);
}

// ---- diff-demand leg ----------------------------------------------------------

TEST(HeartbeatDemandLeg, LapsesWhenTheTimesAreFarApart) {
  // Holds the claim seen at opening, the compared map it was opened under, and one strike. Eight
  // counts of actor 2 are still missing, so it is the times, 86'401 apart, that end the demand; at
  // 86'400, with the other time the later one, it stays open.
  Demand open{{{2, 9}}, {{5, 5}}, 1};
  auto out =
      demand_step(open, {{2, 1}}, {{2, 9}}, {{5, 5}}, 1000, 1000 + 86'401, true, own, subject);
  EXPECT_EQ(out.kind, DemandOutcome::Kind::Lapsed);
  EXPECT_FALSE(out.demand.has_value());
  EXPECT_EQ(
      demand_step(open, {{2, 1}}, {{2, 9}}, {{5, 5}}, 1000 + 86'400, 1000, true, own, subject).kind,
      DemandOutcome::Kind::Open);
}

TEST(HeartbeatDemandLeg, AnUnsatisfiedDemandFiresOnTheThirdFlaggedHeartbeat) {
  Counts compared{{5, 5}};
  Counts mine{{2, 1}};
  Counts claimed{{2, 9}, {own, 50}};  // this device's own actor does not count

  auto first = demand_step(std::nullopt, mine, claimed, compared, 10, 10, true, own, subject);
  ASSERT_EQ(first.kind, DemandOutcome::Kind::Open);
  EXPECT_EQ(first.event, Event::Armed);
  EXPECT_EQ(first.demand->strikes, 0u);

  std::optional<Demand> demand = first.demand;
  auto idle = demand_step(demand, mine, claimed, compared, 10, 10, false, own, subject);
  EXPECT_EQ(idle.demand, demand);

  for (std::uint32_t want : {1u, 2u}) {
    auto step = demand_step(demand, mine, claimed, compared, 10, 10, true, own, subject);
    ASSERT_EQ(step.kind, DemandOutcome::Kind::Open);
    EXPECT_EQ(step.demand->strikes, want);
    demand = step.demand;
  }
  auto fired = demand_step(demand, mine, claimed, compared, 10, 10, true, own, subject);
  EXPECT_EQ(fired.kind, DemandOutcome::Kind::Fired);
  EXPECT_EQ(fired.fired, subject);
  // 9 - 1 for actor 2. Had the claim about this device's own actor counted, its 50 would have made
  // this 58.
  EXPECT_EQ(fired.missing, 8u);
}

TEST(HeartbeatDemandLeg, SatisfactionAndReopening) {
  Counts compared{{5, 5}};
  // Opened when the sibling claimed 9. Satisfaction is measured against that first claim, so
  // holding 9 is enough even after the claim has grown to 12. When the compared map goes from {5,
  // 5} to {5, 6}, the old demand and its strike give way to a new one, with zero strikes and the
  // claim of 12.
  Demand open{{{2, 9}}, compared, 1};

  // Nothing missing any more.
  auto done = demand_step(open, {{2, 9}}, {{2, 9}}, compared, 10, 10, true, own, subject);
  EXPECT_EQ(done.kind, DemandOutcome::Kind::Satisfied);
  EXPECT_EQ(done.event, Event::Satisfied);

  // The sibling now claims more, but what it claimed first has arrived.
  auto caught_up = demand_step(open, {{2, 9}}, {{2, 12}}, compared, 10, 10, true, own, subject);
  EXPECT_EQ(caught_up.kind, DemandOutcome::Kind::Satisfied);

  // Another compared map opens a fresh demand from the current claim.
  auto reopened = demand_step(open, {{2, 1}}, {{2, 12}}, {{5, 6}}, 10, 10, true, own, subject);
  ASSERT_EQ(reopened.kind, DemandOutcome::Kind::Open);
  EXPECT_EQ(*reopened.demand, (Demand{{{2, 12}}, {{5, 6}}, 0}));
  EXPECT_EQ(reopened.event, Event::Armed);

  // Nothing missing and nothing open: nothing to do.
  auto quiet =
      demand_step(std::nullopt, {{2, 9}}, {{2, 9}, {own, 3}}, compared, 10, 10, true, own, subject);
  // The kind is the same as for a demand that was met; the event None tells that no demand was
  // open.
  EXPECT_EQ(quiet.kind, DemandOutcome::Kind::Satisfied);
  EXPECT_EQ(quiet.event, Event::None);
}

// ---- pages leg --------------------------------------------------------------------

TEST(HeartbeatPagesLeg, DigestVerdicts) {
  Counts map{{1, 3}};
  StateRecord me{10, digest_of(1), 20, map, true};
  auto rec = [&](std::uint64_t counter, std::uint8_t digest, std::uint64_t second, bool flag = true,
                 Counts m = {{1, 3}}) {
    return StateRecord{counter, digest_of(digest), second, m, flag};
  };
  struct Case {
    const char* name;
    StateRecord own;
    std::vector<StateRecord> sibling;
    bool enabled;
    // The verdict's number, then for verdict 0 the second counter of the record that decided it. A
    // record at 11 and 21 against 10 and 20 is ahead in both counters and decides nothing, so the
    // search goes on to the next in the list: counter 10 with digest 3 instead of 1 gives {0, 5}.
    // Counters that cross, 9 with 21 or 11 with 19, give verdicts 2 and 1.
    DigestVerdict want;
  } cases[] = {
      {"disabled", me, {rec(10, 1, 20)}, false, {4, 0}},
      {"no records", me, {}, true, {4, 0}},
      {"latest map differs", me, {rec(10, 1, 20, true, {{1, 4}})}, true, {4, 0}},
      {"same counts, different state", me, {rec(10, 2, 33)}, true, {0, 33}},
      {"in step", me, {rec(10, 1, 20)}, true, {7, 0}},
      {"same second counter", me, {rec(11, 2, 20)}, true, {3, 0}},
      {"sibling behind with a later second", me, {rec(9, 2, 21)}, true, {2, 0}},
      {"sibling ahead with an earlier second", me, {rec(11, 2, 19)}, true, {1, 0}},
      {"sibling ahead with a later second decides nothing", me, {rec(11, 2, 21)}, true, {4, 0}},
      {"an earlier record decides", me, {rec(11, 2, 21), rec(10, 3, 5)}, true, {0, 5}},
      {"unflagged records are skipped", me, {rec(11, 2, 21), rec(10, 3, 5, false)}, true, {4, 0}},
      {"earlier records of another map are skipped",
       me,
       {rec(11, 2, 21), rec(10, 3, 5, true, {{9, 9}})},
       true,
       {4, 0}},
      {"own flag clear: same counter, other digest",
       StateRecord{10, digest_of(1), 20, map, false},
       {rec(10, 2, 20)},
       true,
       {5, 0}},
      {"own flag clear: in step",
       StateRecord{10, digest_of(1), 20, map, false},
       {rec(10, 1, 20)},
       true,
       {7, 0}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(digest_verdict(c.own, c.sibling, c.enabled), c.want) << c.name;
}

// Verdict 0 strikes from the first call, which creates the record, so the third call fires. The
// record then remains with done set, which keeps a further verdict 0 from firing again; verdict 7
// removes it.
TEST(HeartbeatPagesLeg, ThreeVerdictsZeroFire) {
  Counts map{{1, 3}};
  std::optional<Suspicion> s;
  for (std::uint32_t want : {1u, 2u}) {
    auto step = suspicion_step(s, {0, 0}, false, map, subject);
    ASSERT_TRUE(step.record.has_value());
    EXPECT_EQ(step.record->strikes, want);
    EXPECT_FALSE(step.fired.has_value());
    s = step.record;
  }
  auto fired = suspicion_step(s, {0, 0}, false, map, subject);
  EXPECT_EQ(fired.event, Event::Fired);
  EXPECT_EQ(fired.fired, subject);
  ASSERT_TRUE(fired.record.has_value());
  EXPECT_TRUE(fired.record->done);
  // A done suspicion stays as it is until the devices are in step again.
  auto after = suspicion_step(fired.record, {0, 0}, false, map, subject);
  EXPECT_EQ(after.record, fired.record);
  EXPECT_FALSE(after.fired.has_value());
  EXPECT_FALSE(suspicion_step(fired.record, {7, 0}, false, map, subject).record.has_value());
}

TEST(HeartbeatPagesLeg, IdleVerdictsLapseTheSuspicion) {
  Counts map{{1, 3}};
  EXPECT_FALSE(suspicion_step(std::nullopt, {4, 0}, false, map, subject).record.has_value());

  auto s = suspicion_step(std::nullopt, {1, 0}, false, map, subject).record;
  ASSERT_TRUE(s.has_value());
  for (std::uint32_t want : {1u, 2u}) {
    auto step = suspicion_step(s, {4, 0}, false, map, subject);
    ASSERT_TRUE(step.record.has_value());
    EXPECT_EQ(step.record->idle_strikes, want);
    EXPECT_EQ(step.record->strikes, 1u);
    s = step.record;
  }
  // This call and the next both start from s with two idle strikes. With the third argument true
  // the idle count goes back to zero; with false the same verdict is the third idle one and the
  // suspicion lapses.
  auto reset = suspicion_step(s, {4, 0}, true, map, subject);
  EXPECT_EQ(reset.record->idle_strikes, 0u);
  auto lapsed = suspicion_step(s, {4, 0}, false, map, subject);
  EXPECT_FALSE(lapsed.record.has_value());
  EXPECT_EQ(lapsed.event, Event::Lapsed);
}

// Verdict 5 opens a suspicion without a strike and repeats without adding one, while verdict 2
// adds one each time: 0, 1, 2. Strikes belong to the map they were counted under, so the next
// verdict, which comes with another map, starts again at 1 instead of reaching 3.
TEST(HeartbeatPagesLeg, VerdictFiveHoldsAndANewMapRestarts) {
  Counts map{{1, 3}}, other{{1, 4}};
  auto five = suspicion_step(std::nullopt, {5, 0}, false, map, subject);
  ASSERT_TRUE(five.record.has_value());
  EXPECT_EQ(five.record->strikes, 0u);
  auto still = suspicion_step(five.record, {5, 0}, false, map, subject);
  EXPECT_EQ(still.record->strikes, 0u);

  auto two = suspicion_step(suspicion_step(five.record, {2, 0}, false, map, subject).record, {2, 0},
                            false, map, subject);
  EXPECT_EQ(two.record->strikes, 2u);
  auto moved = suspicion_step(two.record, {2, 0}, false, other, subject);
  EXPECT_EQ(moved.record->strikes, 1u);
  EXPECT_EQ(moved.record->map, other);
  EXPECT_FALSE(moved.fired.has_value());
}

}  // namespace
}  // namespace nolvi::sync_protocol::heartbeat
