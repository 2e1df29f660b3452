/*
 * Checks on each backend in the Backends list that metadata keeps the last value set under a key
 * and still answers it through a second store opened from the same backend.
 */
#include "relay/store_conformance/backends.hpp"

namespace nolvi::relay::conformance {

TYPED_TEST_SUITE(StoreConformance, Backends);

TYPED_TEST(StoreConformance, MetaKeepsOneValueAKey) {
  Store& s = *this->store;
  EXPECT_EQ(s.meta("k").value(), std::nullopt);
  ASSERT_TRUE(s.set_meta("k", "one").has_value());
  ASSERT_TRUE(s.set_meta("other", "x").has_value());
  ASSERT_TRUE(s.set_meta("k", "two").has_value());
  EXPECT_EQ(s.meta("k").value(), "two");
  EXPECT_EQ(s.meta("other").value(), "x");
}

TYPED_TEST(StoreConformance, WhatIsWrittenSurvivesAReopen) {
  ASSERT_TRUE(this->store->set_meta("k", "kept").has_value());
  // The first handle is dropped before the reopening, so the value below cannot come from it.
  this->store.reset();
  auto again = this->backend.open();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->meta("k").value(), "kept");
}

}  // namespace nolvi::relay::conformance
