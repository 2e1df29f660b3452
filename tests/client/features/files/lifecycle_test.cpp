/*
 * Checks that deleted paths become transition entries without a destination.
 */
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/features/files/lifecycle.hpp"

namespace nolvi::features::files {
namespace {

TEST(Lifecycle, DeletedPathsBecomeDeleteEntriesInOrder) {
  // The input is not sorted, so a reordered result would fail here.
  EXPECT_EQ(delete_transition_entries({"b.md", "a/c.md"}),
            (std::vector<TransitionEntry>{{"b.md", std::nullopt}, {"a/c.md", std::nullopt}}));
  EXPECT_TRUE(delete_transition_entries({}).empty());
}

}  // namespace
}  // namespace nolvi::features::files
