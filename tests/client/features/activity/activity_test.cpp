#include "client/features/activity/activity.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nolvi::features::activity {
namespace {

using namespace std::chrono_literals;

TEST(ActivityGeneration, EveryBumpCountsOnceAndWakesEveryWaiter) {
  const std::uint64_t start = generation();
  const std::uint64_t changes = change_count();
  std::vector<std::uint64_t> woke(4, start);
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < woke.size(); ++i) {
    waiters.emplace_back([&, i] { woke[i] = wait_generation(start, 30s); });
  }
  std::vector<std::thread> bumpers;
  for (int i = 0; i < 8; ++i) {
    bumpers.emplace_back([] {
      for (int j = 0; j < 100; ++j) bump_generation();
    });
  }
  for (auto& t : bumpers) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(generation(), start + 800);
  EXPECT_EQ(change_count(), changes + 800);
  for (std::uint64_t g : woke) EXPECT_GT(g, start);
}

TEST(ActivityGeneration, AWaiterWithoutNewsReturnsAtItsTimeout) {
  const std::uint64_t now = generation();
  EXPECT_EQ(wait_generation(now, 20ms), now);
  // A generation already past the one seen returns at once.
  bump_generation();
  EXPECT_EQ(wait_generation(now, 30s), now + 1);
}

}  // namespace
}  // namespace nolvi::features::activity
