#include "sync-mappings/scratch.hpp"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "sync-mappings/flat_index.hpp"

namespace nolvi::sync_mappings {
namespace {

// Call sizes in order, and the call after which the kept buffers are let go.
TEST(ScratchWindow, LetsGoOnlyAfterARunOfCallsFarSmallerThanTheBuffers) {
  struct Case {
    const char* name;
    std::vector<std::size_t> sizes;
    std::vector<bool> released;
  };
  const std::vector<Case> cases = {
      {"steady sizes are kept", {100, 100, 100, 100, 100, 100, 100, 100, 100, 100}, {}},
      {"a huge page, then eight small ones",
       {20000, 10, 10, 10, 10, 10, 10, 10, 10, 10},
       {false, false, false, false, false, false, false, false, true, false}},
      {"a quarter of the buffers is still enough reason to keep them",
       {400, 100, 100, 100, 100, 100, 100, 100, 100, 100},
       {}},
      {"a big page inside the window keeps them",
       {8000, 10, 10, 10, 10, 10, 10, 8000, 10, 10, 10, 10, 10, 10, 10, 10},
       {false, false, false, false, false, false, false, false, false, false, false, false, false,
        false, false, true}},
      {"after a release the window measures the new buffers",
       {4000, 1, 1, 1, 1, 1, 1, 1, 1, 50, 1, 1, 1, 1, 1, 1, 1, 1, 1},
       {false, false, false, false, false, false, false, false, true, false, false, false, false,
        false, false, false, false, true, false}},
  };
  for (const Case& c : cases) {
    ScratchWindow window;
    for (std::size_t k = 0; k < c.sizes.size(); ++k) {
      const bool want = k < c.released.size() && c.released[k];
      EXPECT_EQ(window.release_after(c.sizes[k]), want) << c.name << ", call " << k;
    }
  }
}

struct Buffers {
  std::vector<int> list;
};

TEST(ScratchLease, AThreadKeepsItsBuffersAndANestedCallGetsItsOwn) {
  const int* kept = nullptr;
  {
    ScratchLease<Buffers> lease(50);
    lease->list.assign(50, 7);
    kept = lease->list.data();
    {
      // Lent already: the nested lease must not hand out the same list.
      ScratchLease<Buffers> nested(50);
      EXPECT_TRUE(nested->list.empty());
      nested->list.assign(50, 9);
    }
    EXPECT_EQ(lease->list, std::vector<int>(50, 7));
  }
  {
    ScratchLease<Buffers> again(50);
    EXPECT_EQ(again->list.data(), kept);  // the same memory, contents and all
    again->list.clear();
  }
  // Calls far smaller than the buffers, long enough: they are let go.
  for (std::size_t k = 0; k < ScratchWindow::CALLS; ++k) ScratchLease<Buffers> small(1);
  ScratchLease<Buffers> after(1);
  EXPECT_EQ(after->list.capacity(), 0u);
}

struct IdHash {
  std::uint64_t operator()(std::uint64_t id) const { return id; }
};
struct CollidingHash {
  std::uint64_t operator()(std::uint64_t) const { return 0; }
};

// Filled far past what it was sized for, reset and filled again, with good
// hashes and with a hash sending every key to one slot, the table answers as
// a std::map given the same calls does.
template <class Hash>
void behaves_as_a_map(const char* name) {
  FlatIndex<std::uint64_t, Hash> index;
  for (std::size_t sized_for : {std::size_t{0}, std::size_t{3}, std::size_t{700}, std::size_t{2}}) {
    index.reset(sized_for);
    std::map<std::uint64_t, std::uint32_t> want;
    for (std::uint32_t k = 0; k < 600; ++k) {
      const std::uint64_t key = (k * 7919u) % 401u;
      if (k % 3 == 0) {
        index.insert_or_assign(key, k);
        want.insert_or_assign(key, k);
      } else {
        const auto [got, stored] = index.try_emplace(key, k);
        const auto [it, fresh] = want.try_emplace(key, k);
        ASSERT_EQ(got, it->second) << name << " sized " << sized_for;
        ASSERT_EQ(stored, fresh) << name << " sized " << sized_for;
      }
    }
    for (std::uint64_t key = 0; key < 500; ++key) {
      const auto it = want.find(key);
      const std::uint32_t* got = index.find(key);
      ASSERT_EQ(got != nullptr, it != want.end()) << name << " key " << key;
      if (got) {
        EXPECT_EQ(*got, it->second) << name << " key " << key;
      }
    }
  }
}

TEST(FlatIndex, AnswersAsAMapDoesAcrossGrowthAndResets) {
  behaves_as_a_map<IdHash>("ids");
  behaves_as_a_map<CollidingHash>("one slot");
}

}  // namespace
}  // namespace nolvi::sync_mappings
