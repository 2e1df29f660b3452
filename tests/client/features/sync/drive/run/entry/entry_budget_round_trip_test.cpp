// Rounds that run out of time: a vault too large for one round's budget
// reaches the other device all the same, a round after a round. The
// rounds' clock runs fast, so a round's budget is a few seconds; what a
// stopped round did (pages registered and seeded, snapshots and frames
// pushed and confirmed) stays done, and the next round goes on from there.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "tests/client/features/sync/drive/run/two_devices_fixture.hpp"

namespace nolvi::features::sync::drive::testing {
namespace {

class BudgetRoundTrip : public TwoDevicesFixture {
 protected:
  // The side's round clock runs `factor` times as fast as the steady
  // clock and, at its `stall_at`-th read, jumps an hour ahead once, as a
  // round that waited behind a stalled disk would see. A fast machine may
  // get through the whole vault inside one budget; the stall makes one
  // round stop part-way on every machine. A later round opens its budget
  // after the jump, so it has the whole budget again.
  static void fast_clock(Side& side, int factor, long stall_at) {
    const auto start = std::chrono::steady_clock::now();
    auto reads = std::make_shared<long>(0);
    side.inputs->clock = [start, factor, stall_at, reads] {
      const auto jump = ++*reads >= stall_at ? std::chrono::hours(1) : std::chrono::hours(0);
      return start + (std::chrono::steady_clock::now() - start) * factor + jump;
    };
  }

  // Rounds of `side` until one completes, at most `most`; the rounds that
  // ran out of time first. Any other failure fails the test.
  int rounds_until_done(Side& side, int most) {
    for (int stopped = 0; stopped < most; ++stopped) {
      auto ran = attempt(side);
      if (ran) return stopped;
      const bool out_of_time = ran.error().message().ends_with(leg::kOutOfTime);
      EXPECT_TRUE(out_of_time) << ran.error().debug();
      if (!out_of_time) return most;
    }
    return most;
  }

  static std::string page_text(int i) {
    std::string text = fmt::format("# Page {}\n", i);
    for (int p = 0; p < 4; ++p) text += fmt::format("\nparagraph {} of page {}\n", p, i);
    return text;
  }
};

constexpr int kPages = 200;
// A round's 120 s are 6 s here: several rounds' work for 200 pages on the
// sanitizer build.
constexpr int kFactor = 20;
// A whole first round of 200 pages reads its clock about 400 times on
// either side. At the 100th read A has seeded pages and not pushed yet,
// and B has fetched about half of them.
constexpr long kStallAt = 100;
constexpr int kMostRounds = 40;

// The enabling round seeds every page and owes the relay its snapshot;
// a round that stops before its push serves them must leave them owed,
// or B never gets those pages (it waits for a starting point no device
// sends). B's rounds in turn learn of all 200 pages at once and stop
// before fetching them all: the next round must still know which wait.
TEST_F(BudgetRoundTrip, AVaultLargerThanOneRoundReachesTheOtherDevice) {
  track_modes_ = false;
  std::map<std::string, std::string> made;
  for (int i = 0; i < kPages; ++i) {
    const std::string path = fmt::format("notes/page{:03}.md", i);
    made[path] = page_text(i);
    write(A(), path, made[path]);
  }
  fast_clock(A(), kFactor, kStallAt);
  fast_clock(B(), kFactor, kStallAt);

  const int a_stops = rounds_until_done(A(), kMostRounds);
  ASSERT_LT(a_stops, kMostRounds) << "A's rounds never completed";
  const int b_stops = rounds_until_done(B(), kMostRounds);
  ASSERT_LT(b_stops, kMostRounds) << "B's rounds never completed";
  // Each side's first round stops at the stall at least; a loaded machine
  // stops more often. One stop and its resume is what this test is about.
  EXPECT_GE(a_stops, 1);
  EXPECT_GE(b_stops, 1);
  EXPECT_EQ(files_of(B()), made);
  EXPECT_EQ(files_of(A()), made);
}

}  // namespace
}  // namespace nolvi::features::sync::drive::testing
