#include "sync-mappings/place.hpp"

#include <gtest/gtest.h>

namespace nolvi::sync_mappings::ingest {
namespace {

TEST(StableRun, SmallestLongestIncreasingRun) {
  using V = std::vector<std::size_t>;
  EXPECT_EQ(stable_run({}), V{});
  EXPECT_EQ(stable_run({1, 0}), V{0});     // old A, B; new B, A: B stays
  EXPECT_EQ(stable_run({2, 1, 0}), V{0});  // reversed: C stays
  EXPECT_EQ(stable_run({0, 1, 2}), (V{0, 1, 2}));
  EXPECT_EQ(stable_run({3, 0, 1, 4, 2}), (V{0, 1, 2}));
  EXPECT_EQ(stable_run({1, 2, 0, 3}), (V{1, 2, 3}));
}

}  // namespace
}  // namespace nolvi::sync_mappings::ingest
