#include "sync-engine/applied.hpp"

#include <gtest/gtest.h>

#include <set>
#include <vector>

using namespace nolvi::sync_engine;

namespace {

OpId band(std::uint64_t k) { return OpId{Hlc{0, k}, BASELINE_ACTOR}; }
OpId op(std::uint64_t physical, std::uint64_t logical, ActorId actor) {
  return OpId{Hlc{physical, logical}, actor};
}

}  // namespace

// Whatever order the ids come in, the set answers as an ordered set of the
// same ids would: the same ids in the same order, the same size, the same
// "new" for each insert and the same membership. The cases mix the seed's
// band with ids that sort between its members (another actor at physical
// 0) or look like it (the baseline actor at a later time).
TEST(AppliedOps, ReadsAsTheOrderedSetOfItsIds) {
  struct Case {
    const char* name;
    std::vector<OpId> inserts;
  } cases[] = {
      {"empty", {}},
      {"a seed in order", {band(0), band(1), band(2), band(3)}},
      {"a seed then ops", {band(0), band(1), op(5, 0, 3), op(5, 1, 3), op(9, 0, 2)}},
      {"ops then a seed", {op(5, 0, 3), band(0), band(1), band(2)}},
      {"the band out of order", {band(2), band(0), band(3), band(1), band(5)}},
      {"the band given twice", {band(0), band(0), band(1), band(0), band(1)}},
      {"a gap never filled", {band(0), band(2), band(3)}},
      {"an early id given again once the count reaches it",
       {band(1), band(0), band(1), band(2), band(1)}},
      {"a late id filling a gap joins what follows", {band(1), band(2), band(4), band(0), band(3)}},
      {"every early id joins the count, not only the first",
       {band(1), band(2), band(0), band(2), band(3)}},
      {"another actor inside the band", {band(0), op(0, 0, 4), band(1), op(0, 1, 4), band(2)}},
      {"another actor before the band starts", {op(0, 0, 4), op(0, 3, 2), band(0), band(1)}},
      {"the baseline actor at a later time", {band(0), op(1, 1, BASELINE_ACTOR), band(1)}},
      {"the baseline actor at time 0 of another logical",
       {op(0, 7, BASELINE_ACTOR), band(0), op(0, 7, BASELINE_ACTOR)}},
      {"ops given twice", {op(3, 0, 1), op(3, 0, 1), band(0), op(3, 0, 1)}},
  };
  for (const Case& c : cases) {
    AppliedOps applied;
    std::set<OpId> want;
    for (const OpId& id : c.inserts) {
      EXPECT_EQ(applied.insert(id), want.insert(id).second) << c.name;
    }
    EXPECT_EQ(std::vector<OpId>(applied.begin(), applied.end()),
              std::vector<OpId>(want.begin(), want.end()))
        << c.name;
    EXPECT_EQ(applied.size(), want.size()) << c.name;
    EXPECT_EQ(applied.empty(), want.empty()) << c.name;
    for (std::uint64_t k = 0; k < 8; ++k) {
      for (const OpId& probe : {band(k), op(0, k, 4), op(0, k, 2), op(1, k, BASELINE_ACTOR),
                                op(3, k, 1), op(5, k, 3), op(9, k, 2)}) {
        EXPECT_EQ(applied.contains(probe), want.contains(probe)) << c.name;
      }
    }
  }
}

// A copy holds the same ids and walks its own storage.
TEST(AppliedOps, ACopyWalksItsOwnIds) {
  AppliedOps a;
  for (const OpId& id : {band(0), band(1), op(0, 1, 4), op(6, 0, 2)}) a.insert(id);
  AppliedOps b = a;
  a.insert(band(2));
  a.insert(op(7, 0, 2));
  EXPECT_EQ(std::vector<OpId>(b.begin(), b.end()),
            (std::vector<OpId>{band(0), band(1), op(0, 1, 4), op(6, 0, 2)}));
  EXPECT_EQ(b.size(), 4u);
  EXPECT_FALSE(b.contains(band(2)));
}
