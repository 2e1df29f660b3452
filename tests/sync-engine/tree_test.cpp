#include "sync-engine/tree.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace nolvi::sync_engine {
namespace {

// The child order settles most comparisons on the first element and the
// length it keeps beside the position; it must agree with comparing the
// positions themselves, then the ids, for prefixes, equal first elements,
// empty positions and first elements that differ only in the actor.
TEST(ChildOrder, AgreesWithPositionThenId) {
  const std::vector<Pos> spots{
      Pos{},
      Pos{{{0, 0}}},
      Pos{{{0, 0}, {5, 1}}},
      Pos{{{0, 1}}},
      Pos{{{5, 1}}},
      Pos{{{5, 1}, {0, 0}}},
      Pos{{{5, 1}, {7, 2}}},
      Pos{{{5, 1}, {7, 2}, {1, 1}}},
      Pos{{{5, 1}, {7, 3}}},
      Pos{{{5, 2}}},
      Pos{{{6, 0}, {1, 1}}},
  };
  const ChildOrder less;
  for (const Pos& pa : spots) {
    for (const Pos& pb : spots) {
      for (BlockId ia : {1, 2}) {
        for (BlockId ib : {1, 2}) {
          const bool want = pa < pb || (pa == pb && ia < ib);
          EXPECT_EQ(less(ChildKey(&pa, ia), ChildKey(&pb, ib)), want)
              << "positions " << (&pa - spots.data()) << " and " << (&pb - spots.data()) << ", ids "
              << ia << " and " << ib;
        }
      }
    }
  }
}

}  // namespace
}  // namespace nolvi::sync_engine
