// The fork-detection demands run over consecutive heartbeat runs against
// one sibling's report: when each machine arms, counts, lapses and reaches
// its verdict, what the verdict gate bars, and when the integrity alarm
// fires and clears.

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/features/sync/drive/heartbeat/heartbeat.hpp"

namespace nolvi::features::sync::drive::heartbeat {
namespace {

namespace hb = sync_protocol::heartbeat;
constexpr std::uint64_t kOwn = 1;
constexpr std::uint64_t kSibling = 7;
// Local time in seconds. Reports are issued at this moment unless a test shifts them by 86'401,
// one second more than a day, into the past or the future.
constexpr std::uint64_t kNow = 1'000'000;
constexpr std::string_view kTransition = "a fork-detection demand changed state";
constexpr std::string_view kCleared =
    "the integrity alarm CLEARED: every sibling is heard and no demand stands";

// Fills each byte with one number, so two digests here are equal exactly when their numbers are.
sync_protocol::Digest digest(std::uint8_t n) {
  sync_protocol::Digest d{};
  d.fill(n);
  return d;
}

// A vault both sides agree on: equal clocks, totals and digests.
hb::AttestationRecord agreed() {
  hb::AttestationRecord r;
  r.vault.fill(9);
  // Actor 9 is missing from both maps on purpose. A test that adds a count under 9 to the
  // sibling's copy puts the sibling ahead by that whole count, and the same number comes back as
  // the missing count of a verdict.
  r.totals = {{kOwn, 4}, {kSibling, 3}};
  r.side_counts = {{kOwn, 2}, {kSibling, 1}};
  r.side_digest = digest(1);
  r.frontier_digest = digest(2);
  return r;
}

// What one run left behind: the run as both steps changed it, its demand transitions as short
// text, and the captured events for checks on other messages.
struct Step {
  LegRun run;
  std::vector<std::string> logs;  // "machine transition rounds"
  std::vector<log::CapturedEvent> events;
};

// The demands and the alarm live in state_, which lasts for a whole test, while the inputs of a
// run are built anew or copied. Repeated calls of run() therefore behave like consecutive
// heartbeats on one device.
class HeartbeatDemands : public ::testing::Test {
 protected:
  LegRun base() {
    LegRun run;
    run.local_id = "work";
    run.vault = agreed().vault;
    run.own_actor = kOwn;
    run.now = kNow;
    run.ours = agreed();
    // Repeats the digest and counts of ours, so a difference that a test sees comes from the
    // sibling's report and not from a mismatch within this device.
    run.registry = state::RegistryDigestRecord{digest(1), agreed().side_counts, {}};
    return run;
  }

  static hb::HeartbeatFrame report_of(const hb::AttestationRecord& sibling,
                                      std::uint64_t issued = kNow) {
    hb::HeartbeatFrame f;
    f.issued_s = issued;
    f.vaults.push_back(sibling);
    return f;
  }

  // One run over the one sibling, then the alarm settled.
  Step run(LegRun run, const hb::HeartbeatFrame& report) {
    // Starts before the comparison and ends with the call, so the events cover both steps of this
    // run and none of an earlier one.
    log::CaptureLog capture;
    auto compared = compare_sibling(state_, run, kSibling, "phone", report);
    EXPECT_TRUE(compared) << compared.error().message();
    auto settled = settle_alarm(state_, run);
    EXPECT_TRUE(settled) << settled.error().message();
    Step out{std::move(run), {}, capture.events()};
    // Arming, counting, lapsing and satisfying are logged under this message. Reaching a verdict
    // is not, which is why the run that fires is expected to have empty logs.
    for (const auto& e : capture.with_message(kTransition)) {
      out.logs.push_back(*e.field("machine") + " " + *e.field("transition") + " " +
                         *e.field("rounds_completed"));
    }
    return out;
  }

  std::optional<state::Integrity> alarm() { return state_.clone_vault_entry("work")->integrity; }

  // Counts whole-message matches; each comparison adds 0 or 1.
  static std::size_t count(const Step& s, std::string_view message) {
    std::size_t n = 0;
    for (const auto& e : s.events) n += e.message == message;
    return n;
  }

  state::SyncState state_;
};

TEST_F(HeartbeatDemands, RegistryDigestCountsOnlyMarkedRoundsAndFiresOnTheFourth) {
  hb::AttestationRecord sibling = agreed();
  sibling.side_digest = digest(5);  // same clock, another registry
  const auto report = report_of(sibling);

  struct Case {
    bool mark;
    std::vector<std::string> logs;
    bool fires;
  };
  // The arming run is marked too but counts as round 0. The rounds then go 0, 1, 2, and the fourth
  // run gives the verdict instead of logging a third count.
  const std::vector<Case> marked = {
      {true, {"registry-digest armed 0"}, false},
      {true, {"registry-digest incremented 1"}, false},
      {true, {"registry-digest incremented 2"}, false},
      {true, {}, true},
  };
  for (std::size_t i = 0; i < marked.size(); ++i) {
    SCOPED_TRACE(i);
    LegRun r = base();
    r.digest_mark = marked[i].mark;
    Step s = run(r, report);
    EXPECT_EQ(s.logs, marked[i].logs);
    EXPECT_EQ(s.run.cause.has_value(), marked[i].fires);
  }
  ASSERT_TRUE(alarm());
  // The missing count is 0 because both sides report the same frame counts; what differs is the
  // digest over them.
  EXPECT_EQ(*alarm(), (state::Integrity{state::kRegistryDiverged, 0, "phone"}));
  // A verdict uses up its demand. The table numbers used by these tests are: first for totals,
  // second for registry-digest, third for registry-stream, fourth for pages.
  EXPECT_FALSE(*state_.vault_demand_in_second_table("work"));

  // Without the mark the divergence never counts.
  *state_.heartbeat.lock() = state::HeartbeatRecord{};
  // Five runs are one more than the four that sufficed with the mark, so a demand that counted
  // unmarked rounds would show itself here. The first run arms, the others stay silent and the
  // demand keeps standing.
  for (int i = 0; i < 5; ++i) {
    Step s = run(base(), report);
    EXPECT_EQ(s.logs, i == 0 ? std::vector<std::string>{"registry-digest armed 0"}
                             : std::vector<std::string>{});
    EXPECT_FALSE(s.run.cause);
  }
  EXPECT_TRUE(*state_.vault_demand_in_second_table("work"));
}

TEST_F(HeartbeatDemands, RegistryStreamCountsToItsVerdictAndRestartsWhenTheSiblingMoves) {
  hb::AttestationRecord sibling = agreed();
  sibling.side_counts[9] = 3;  // frames of a third device the relay has not served here
  LegRun marked = base();
  marked.stream_mark = true;

  Step armed = run(marked, report_of(sibling));
  EXPECT_EQ(armed.logs, std::vector<std::string>{"registry-stream armed 0"});
  // A demand that has just been armed already marks the sibling as not fully heard, long before
  // there is a verdict.
  EXPECT_FALSE(armed.run.every_heard);
  Step one = run(marked, report_of(sibling));
  EXPECT_EQ(one.logs, std::vector<std::string>{"registry-stream incremented 1"});

  // The sibling's clock moves on: the demand restarts without a new arming.
  sibling.side_counts[9] = 4;
  Step moved = run(marked, report_of(sibling));
  EXPECT_TRUE(moved.logs.empty());
  EXPECT_TRUE(*state_.vault_demand_in_third_table("work"));
  // The earlier strike is gone: the count went from 1 back to 0 when the sibling's count for actor
  // 9 went from 3 to 4.
  EXPECT_EQ(
      std::get<hb::Demand>(
          state_.heartbeat.lock()->demands[state::kRegistryStreamDemands].at("work").at(kSibling))
          .strikes,
      0u);

  // From 0 strikes, these two runs bring the demand to 1 and 2, and the next one gives the
  // verdict. Without the restart the verdict would have come a run earlier.
  run(marked, report_of(sibling));
  run(marked, report_of(sibling));
  Step verdict = run(marked, report_of(sibling));
  ASSERT_TRUE(verdict.run.cause);
  // The 4 is the sibling's latest count for actor 9 less the 0 held here, not the 3 with which the
  // demand was first armed.
  EXPECT_EQ(*verdict.run.cause, (state::Integrity{state::kWithheldFrames, 4, "phone"}));
  EXPECT_EQ(count(verdict, hb::ALARM_TEXT), 1u);
  EXPECT_FALSE(*state_.vault_demand_in_third_table("work"));
}

TEST_F(HeartbeatDemands, AnAttestationADayAndASecondOldLapsesStreamAndTotalsDemands) {
  // Registry-stream: clocks differ, the sibling ahead.
  hb::AttestationRecord ahead = agreed();
  ahead.side_counts[9] = 3;
  run(base(), report_of(ahead));
  ASSERT_TRUE(*state_.vault_demand_in_third_table("work"));
  // The sibling is still ahead in this report, but the report is 86'401 seconds old against a day
  // of 86'400. The demand is dropped with its 0 rounds rather than counted.
  Step late = run(base(), report_of(ahead, kNow - 86'401));
  EXPECT_EQ(late.logs, std::vector<std::string>{"registry-stream lapsed 0"});
  EXPECT_FALSE(*state_.vault_demand_in_third_table("work"));

  // Totals: equal clocks, the sibling holds page frames this device lacks.
  hb::AttestationRecord more = agreed();
  // The three parts share state_, so this one relies on the stream demand having lapsed above;
  // otherwise the logs would mix two machines.
  more.totals[9] = 2;
  run(base(), report_of(more));
  ASSERT_TRUE(*state_.vault_demand_in_first_table("work"));
  // This time the report is issued a day and a second ahead of the local clock. Distance in either
  // direction makes a demand lapse.
  Step stale = run(base(), report_of(more, kNow + 86'401));
  EXPECT_EQ(stale.logs, std::vector<std::string>{"totals lapsed 0"});
  EXPECT_FALSE(*state_.vault_demand_in_first_table("work"));
  // A lapse is not an answer: the sibling still counts as unheard, so this run may not clear an
  // alarm.
  EXPECT_FALSE(stale.run.every_heard);

  // Pages: a standing demand meets code 4 (no comparison) and only counts
  // a lapse, which keeps the alarm from clearing.
  hb::AttestationRecord differs = agreed();
  differs.frontier_digest = digest(6);
  Step armed = run(base(), report_of(differs));
  EXPECT_EQ(armed.logs, std::vector<std::string>{"pages armed 0"});
  Step gap = run(base(), report_of(differs, kNow - 86'401));
  EXPECT_TRUE(gap.logs.empty());
  EXPECT_FALSE(gap.run.every_heard);
  // The pages table holds a Suspicion where the totals and stream tables hold a Demand. std::get
  // throws on the wrong alternative, so the type has to match the table.
  EXPECT_EQ(std::get<hb::Suspicion>(
                state_.heartbeat.lock()->demands[state::kPagesDemands].at("work").at(kSibling))
                .idle_strikes,
            1u);
}

// Pinned as the protocol's step does it: a demand counted again at the
// same anchor keeps the counts it wanted when it was armed.
TEST_F(HeartbeatDemands, ACountedTotalsDemandKeepsTheCountsItWasArmedWith) {
  hb::AttestationRecord more = agreed();
  more.totals[9] = 2;
  LegRun marked = base();
  marked.stream_mark = true;
  run(marked, report_of(more));
  // Only the totals grow, from 2 to 5, while the clocks stay equal. The demand counts on instead
  // of restarting, and its claimed count for actor 9 stays at 2.
  more.totals[9] = 5;
  Step counted = run(marked, report_of(more));
  EXPECT_EQ(counted.logs, std::vector<std::string>{"totals incremented 1"});
  const auto kept = std::get<hb::Demand>(
      state_.heartbeat.lock()->demands[state::kTotalsDemands].at("work").at(kSibling));
  EXPECT_EQ(kept.claimed.at(9), 2u);
}

TEST_F(HeartbeatDemands, OwnFailedPagesBarAWithheldFramesVerdict) {
  hb::AttestationRecord more = agreed();
  more.totals[9] = 2;
  LegRun r = base();
  r.stream_mark = true;
  r.local_failures = 1;
  // Arming and two counts. The verdict falls due on the fourth run below, where the one local
  // failure holds it back.
  for (int i = 0; i < 3; ++i) run(r, report_of(more));
  Step barred = run(r, report_of(more));
  EXPECT_FALSE(barred.run.cause);
  EXPECT_FALSE(barred.run.every_heard);
  EXPECT_FALSE(alarm());
  // Guards the loop below, whose checks would all pass unnoticed if the message were never logged.
  bool logged = false;
  for (const auto& e : barred.events) {
    if (e.message != "a relay verdict is barred by this device's own undone work") continue;
    logged = true;
    EXPECT_EQ(e.field("leg"), "diff-demand");
    EXPECT_EQ(e.field("cause"), "WithheldFrames { missing_count: 2 }");
    EXPECT_EQ(e.field("local_failures"), "1");
    EXPECT_EQ(e.field("device"), "phone");
  }
  EXPECT_TRUE(logged);
}

TEST_F(HeartbeatDemands, TheAlarmFiresOncePerCauseAndClearsOnlyAfterAProcessedSibling) {
  hb::AttestationRecord sibling = agreed();
  sibling.side_digest = digest(5);
  LegRun marked = base();
  marked.digest_mark = true;
  for (int i = 0; i < 3; ++i) run(marked, report_of(sibling));
  Step fired = run(marked, report_of(sibling));
  EXPECT_EQ(count(fired, hb::ALARM_TEXT), 1u);

  // The same cause again: no new log.
  for (int i = 0; i < 3; ++i) run(marked, report_of(sibling));
  // The first verdict used up its demand, so it took three more runs to arm and count it again.
  // The cause is reached a second time, but it equals the recorded one, so no alarm text follows.
  Step same = run(marked, report_of(sibling));
  ASSERT_TRUE(same.run.cause);
  EXPECT_EQ(count(same, hb::ALARM_TEXT), 0u);

  // Another cause replaces it and logs again.
  LegRun caught = base();
  caught.own = std::pair<std::uint64_t, std::uint64_t>(kNow - 10, 5);
  hb::HeartbeatFrame unheard = report_of(agreed());
  // The sibling's marker stands at 6, above the 5 in own, while its report has no pair for this
  // device. That combination is what the suppression leg catches.
  unheard.marker = 6;
  Step suppressed = run(caught, unheard);
  EXPECT_EQ(count(suppressed, hb::ALARM_TEXT), 1u);
  EXPECT_EQ(count(suppressed, "the heartbeat-suppression leg caught the relay"), 1u);
  EXPECT_EQ(alarm()->kind, state::kHeartbeatSuppressed);

  // Recorded once; the armed key keeps the alarm.
  Step again = run(caught, unheard);
  EXPECT_FALSE(again.run.cause);
  EXPECT_EQ(count(again, "the heartbeat-suppression leg caught the relay"), 0u);
  EXPECT_TRUE(alarm());

  // With nothing standing, a run that processed no sibling still does
  // not clear; one that hears the sibling does.
  state_.heartbeat.lock()->suppressed.clear();
  // run() worked on copies, so caught itself never went through compare_sibling and still says
  // that no sibling was processed.
  ASSERT_TRUE(settle_alarm(state_, caught));
  EXPECT_TRUE(alarm());
  // The pair for this device carries the same time as own, kNow - 10, so the sibling now shows
  // that it heard this device and nothing is left to catch.
  unheard.pairs = {{kOwn, kNow - 10}};
  Step heard = run(caught, unheard);
  EXPECT_EQ(count(heard, kCleared), 1u);
  EXPECT_FALSE(alarm());
}

TEST_F(HeartbeatDemands, ASiblingWithoutTheVaultSatisfiesItsDigestDemandOnly) {
  // Two digests differ at once, so a single run arms both the registry-digest and the pages
  // demand.
  hb::AttestationRecord sibling = agreed();
  sibling.side_digest = digest(5);
  sibling.frontier_digest = digest(6);
  run(base(), report_of(sibling));
  ASSERT_TRUE(*state_.vault_demand_in_second_table("work"));
  ASSERT_TRUE(*state_.vault_demand_in_fourth_table("work"));

  // The report lists no vaults at all. The sibling still counts as processed, although there was
  // nothing to compare for this vault.
  hb::HeartbeatFrame elsewhere;
  elsewhere.issued_s = kNow;
  Step s = run(base(), elsewhere);
  EXPECT_EQ(s.logs, std::vector<std::string>{"registry-digest satisfied 0"});
  EXPECT_TRUE(s.run.processed_any);
  EXPECT_FALSE(*state_.vault_demand_in_second_table("work"));
  EXPECT_TRUE(*state_.vault_demand_in_fourth_table("work"));
}

TEST_F(HeartbeatDemands, APoisonedRecordStopsTheRun) {
  state_.heartbeat.poison();
  LegRun r = base();
  // Called directly because run() expects success from both steps.
  auto compared = compare_sibling(state_, r, kSibling, "phone", report_of(agreed()));
  ASSERT_FALSE(compared);
  EXPECT_EQ(compared.error().message(), state::lock_poisoned_error().message());
}

TEST(HeartbeatDisplayName, BlankLabelsGoByTheActor) {
  // A label with visible text is used as it is. Spaces and tabs alone count as blank, and the
  // actor is then written as 16 hex digits: 0xab becomes 00000000000000ab.
  EXPECT_EQ(device_display_name(0xab, "phone"), "phone");
  EXPECT_EQ(device_display_name(0xab, " \t"), "00000000000000ab");
  EXPECT_EQ(device_display_name(0xab, ""), "00000000000000ab");
}

}  // namespace
}  // namespace nolvi::features::sync::drive::heartbeat
