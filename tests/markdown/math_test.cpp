#include "markdown/math.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace nolvi::markdown::math {
namespace {

// Skipping the searches for a closer that an earlier opener's failed search
// already covered must give exactly the spans of searching from every opener.
TEST(MathScan, SkippingKnownMissesChangesNothing) {
  std::mt19937_64 rng(11);
  const char alphabet[] = {'$', '$', '$', '\\', '`', '`', ' ', '\n', 'a', 'b'};
  for (int round = 0; round < 20000; ++round) {
    std::string t;
    const std::size_t len = rng() % 40;
    for (std::size_t k = 0; k < len; ++k) t += alphabet[rng() % sizeof alphabet];
    const std::size_t from = t.empty() ? 0 : rng() % (t.size() + 1);
    ASSERT_EQ(scan(t, from, t.size()), detail::scan(t, from, t.size(), false))
        << '"' << t << '"' << " from " << from;
  }
}

}  // namespace
}  // namespace nolvi::markdown::math
