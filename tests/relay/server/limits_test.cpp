#include <gtest/gtest.h>

#include "relay/server/limits.hpp"

namespace nolvi::relay {

TEST(RateLimits, ABucketRefillsOnTheRelayClockAndOnlyLowers) {
  Clock clock;
  RateLimits limits(clock);
  limits.declare("login", Rate{10, 60});
  for (int i = 0; i < 10; ++i) EXPECT_EQ(limits.take("login", "a@x"), std::nullopt) << i;
  auto wait = limits.take("login", "a@x");
  ASSERT_TRUE(wait.has_value());
  EXPECT_GE(*wait, 1);
  EXPECT_LE(*wait, 10);
  // Another key has its own bucket.
  EXPECT_EQ(limits.take("login", "b@x"), std::nullopt);
  clock.advance(std::chrono::seconds(6));
  EXPECT_EQ(limits.take("login", "a@x"), std::nullopt);

  // Raising is ignored; lowering takes effect at once.
  EXPECT_TRUE(limits.lower("login", Rate{1000, 1}));
  EXPECT_TRUE(limits.take("login", "a@x").has_value());
  EXPECT_TRUE(limits.lower("login", Rate{1, 3600}));
  clock.advance(std::chrono::seconds(60));
  EXPECT_EQ(limits.take("login", "c@x"), std::nullopt);
  EXPECT_EQ(limits.take("login", "c@x"), std::optional<int>(10));
  EXPECT_FALSE(limits.lower("nothing", Rate{1, 1}));
  EXPECT_EQ(limits.take("nothing", "k"), std::nullopt);

  // A lifted bucket refuses nothing, even a key it refused before.
  EXPECT_TRUE(limits.lift("login"));
  for (int i = 0; i < 100; ++i) EXPECT_EQ(limits.take("login", "c@x"), std::nullopt) << i;
  EXPECT_FALSE(limits.lift("nothing"));
}

}  // namespace nolvi::relay
