/*
 * Checks that a version vector keeps the latest contiguous counter per actor, with 0 for an
 * unknown one, and pins the wire size estimate.
 */
#include "sync-protocol/version_vector.hpp"

#include <gtest/gtest.h>

namespace nolvi::sync_protocol {
namespace {

TEST(VersionVector, RecordsContiguousCounters) {
  VersionVector vv;
  EXPECT_EQ(vv.counter(4), 0u);
  vv.record(4, 1);
  vv.record(4, 2);
  vv.record(9, 1);
  EXPECT_EQ(vv.counter(4), 2u);
  EXPECT_EQ(vv, (VersionVector{{{4, 2}, {9, 1}}}));
}

TEST(VersionVector, EstimatedWireSize) {
  EXPECT_EQ(session::estimated_wire_size({{1, 0}, {2, 3}}), 224u);
  EXPECT_EQ(session::estimated_wire_size({}), 0u);
  // The estimate saturates at the maximum instead of wrapping to a small size.
  EXPECT_EQ(session::estimated_wire_size({{1, UINT64_MAX / 2}}), UINT64_MAX);
}

}  // namespace
}  // namespace nolvi::sync_protocol
