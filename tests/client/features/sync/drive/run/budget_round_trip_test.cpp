// Rounds that run out of time: a vault too large for one round's budget
// reaches the other device all the same, a round after a round. The
// rounds' clock runs fast, so a round's budget is a few seconds; what a
// stopped round did (pages registered and seeded, snapshots and frames
// pushed and confirmed) stays done, and the next round goes on from there.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include <fmt/format.h>

#include "tests/client/features/sync/drive/run/two_devices_fixture.hpp"

namespace nolvi::features::sync::drive::testing {
namespace {

class BudgetRoundTrip : public TwoDevicesFixture {
 protected:
  // The side's round clock runs `factor` times as fast as the steady
  // clock.
  static void fast_clock(Side& side, int factor) {
    const auto start = std::chrono::steady_clock::now();
    side.inputs->clock = [start, factor] {
      return start + (std::chrono::steady_clock::now() - start) * factor;
    };
  }

  // Rounds of `side` until one completes, at most `most`; the rounds that
  // ran out of time first. Any other failure fails the test.
  int rounds_until_done(Side& side, int most) {
    for (int stopped = 0; stopped < most; ++stopped) {
      auto ran = attempt(side);
      if (ran) return stopped;
      const bool out_of_time = ran.error().message().ends_with(run::round::kOutOfTime);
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
// A round's 120 s are 3 s here: several rounds' work for 200 pages on the
// sanitizer build (at 6 s, a round of a quick enough machine sometimes did
// them all at once).
constexpr int kFactor = 40;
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
  fast_clock(A(), kFactor);
  fast_clock(B(), kFactor);

  const int a_stops = rounds_until_done(A(), kMostRounds);
  ASSERT_LT(a_stops, kMostRounds) << "A's rounds never completed";
  const int b_stops = rounds_until_done(B(), kMostRounds);
  ASSERT_LT(b_stops, kMostRounds) << "B's rounds never completed";
  // The vault is more than one round's work on each side. How many
  // rounds it takes depends on the machine (a loaded one stops more
  // often); one stop and its resume is what this test is about.
  EXPECT_GE(a_stops, 1);
  EXPECT_GE(b_stops, 1);
  EXPECT_EQ(files_of(B()), made);
  EXPECT_EQ(files_of(A()), made);
}

}  // namespace
}  // namespace nolvi::features::sync::drive::testing
