/*
 * Checks that a guard released by an exception thrown while it was held poisons the mutex, and
 * that the value can still be reached afterwards.
 */
#include "client/base/poison_mutex.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nolvi::base {
namespace {

TEST(PoisonMutex, HolderThatThrowsBreaksTheLock) {
  base::PoisonMutex<int> m(1);
  EXPECT_FALSE(m.lock().poisoned());
  try {
    auto g = m.lock();
    *g = 2;
    throw std::runtime_error("boom");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(m.poisoned());
  EXPECT_FALSE(m.lock_unbroken().has_value());
  auto g = m.lock();
  EXPECT_TRUE(g.poisoned());
  EXPECT_EQ(*g, 2);
}

TEST(PoisonMutex, GuardTakenDuringUnwindingAndReleasedCleanlyDoesNotPoison) {
  base::PoisonMutex<int> m;
  struct Cleanup {
    base::PoisonMutex<int>& m;
    // Taken and released within one unwinding, so no new exception arises while it is held;
    // testing merely for an exception in flight would poison here.
    ~Cleanup() {
      auto g = m.lock();
      *g = 7;
    }
  };
  try {
    Cleanup c{m};
    throw std::runtime_error("x");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(m.poisoned());
}

}  // namespace
}  // namespace nolvi::base
