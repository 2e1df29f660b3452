// A page verb's page state going into and out of the vault's resident
// pages: made for a vault not yet resident, replacing an older state,
// removed (also when absent), and refused under a poisoned lock.

#include <gtest/gtest.h>

#include "client/features/sync/onboarding/onboarding.hpp"
#include "tests/client/features/sync/replica/support.hpp"

namespace nolvi::features::sync::onboarding {
namespace {

using replica::test::kPage;

struct VerbResidentPages : ::testing::Test {
  db::test::Fixture fx;
  drive::state::SyncState state;

  replica::PageReplica page(std::uint64_t next_seq) {
    auto r = replica::test::restored(*fx.db, replica::test::key_of(3));
    EXPECT_TRUE(r);
    r->next_seq = next_seq;
    return std::move(*r);
  }
  std::size_t held(std::string_view vault) {
    auto resident = state.residency.lock();
    auto it = resident->find(vault);
    return it == resident->end() ? 0 : it->second.size();
  }
  std::uint64_t seq_held() {
    auto resident = state.residency.lock();
    return resident->at("v1").at(kPage).next_seq;
  }
};

TEST_F(VerbResidentPages, SeatingMakesReplacesAndEvictingRemoves) {
  auto map = single_page_map(page(4));
  ASSERT_EQ(map.size(), 1u);
  EXPECT_EQ(map.begin()->first, kPage);

  ASSERT_TRUE(seat_page_state(state, "v1", std::move(map.begin()->second)));
  EXPECT_EQ(held("v1"), 1u);
  EXPECT_EQ(seq_held(), 4u);
  ASSERT_TRUE(seat_page_state(state, "v1", page(9)));
  EXPECT_EQ(held("v1"), 1u);
  EXPECT_EQ(seq_held(), 9u);

  ASSERT_TRUE(evict_page_state(state, "v1", kPage));
  EXPECT_EQ(held("v1"), 0u);
  EXPECT_TRUE(evict_page_state(state, "v1", kPage));
  EXPECT_TRUE(evict_page_state(state, "other", kPage));
}

TEST_F(VerbResidentPages, SeatingOrEvictingDropsTheActorsAnEvictionLeft) {
  // The actors an eviction left for the page belong to the state a verb
  // replaces or drops: a later restore must not take them back.
  const auto leave_actors = [&] {
    auto resident = state.residency.lock();
    resident->try_emplace("v1").first->second.evicted_actors[kPage] = {200};
  };
  const auto left = [&] {
    auto resident = state.residency.lock();
    return resident->at("v1").evicted_actors.contains(kPage);
  };
  leave_actors();
  ASSERT_TRUE(seat_page_state(state, "v1", page(4)));
  EXPECT_FALSE(left());
  leave_actors();
  ASSERT_TRUE(evict_page_state(state, "v1", kPage));
  EXPECT_FALSE(left());
}

TEST_F(VerbResidentPages, APoisonedLockRefusesBoth) {
  state.residency.poison();
  auto seated = seat_page_state(state, "v1", page(1));
  ASSERT_FALSE(seated);
  EXPECT_EQ(seated.error().message(), "sync error: sync-state lock poisoned");
  auto evicted = evict_page_state(state, "v1", kPage);
  ASSERT_FALSE(evicted);
  EXPECT_EQ(evicted.error().message(), "sync error: sync-state lock poisoned");
}

}  // namespace
}  // namespace nolvi::features::sync::onboarding
