// What the nodes of one database share through the store: rate buckets
// keyed by an e-mail and the test hooks' changes, seen alike through two
// handles of one database (two nodes) and raced by many takers at once.

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "relay/store_conformance/backends.hpp"

namespace nolvi::relay::conformance {

template <class B>
class SharedConformance : public StoreConformance<B> {};
TYPED_TEST_SUITE(SharedConformance, Backends);

namespace {

using std::chrono::seconds;

// The wait a take answered, 0 for a token taken.
int take(Store& s, const char* key, Rate rate, Clock::time_point at) {
  auto r = s.take_token("login_email", key, rate, at);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text);
  return r && *r ? **r : 0;
}

}  // namespace

TYPED_TEST(SharedConformance, ABucketIsOneForEveryNodeAndRefillsWithTheClock) {
  Store& a = *this->store;
  auto b = this->backend.open();
  ASSERT_TRUE(b);
  const Rate three{3, 60};
  const auto t0 = this->backend.clock.now();
  // Tokens taken through either node come out of one bucket.
  EXPECT_EQ(take(a, "ann", three, t0), 0);
  EXPECT_EQ(take(*b, "ann", three, t0), 0);
  EXPECT_EQ(take(a, "ann", three, t0), 0);
  EXPECT_EQ(take(*b, "ann", three, t0), 10) << "20 s to the next token, told as at most 10";
  EXPECT_EQ(take(a, "bob", three, t0), 0) << "another key's bucket is its own";
  // One token back after a third of the window; none more.
  EXPECT_EQ(take(*b, "ann", three, t0 + seconds(20)), 0);
  EXPECT_EQ(take(a, "ann", three, t0 + seconds(20)), 10);
  // A lower rate cuts a full bucket down to its own count.
  const Rate one{1, 3600};
  EXPECT_EQ(take(a, "cat", three, t0), 0);
  EXPECT_EQ(take(*b, "cat", one, t0), 0);
  EXPECT_EQ(take(a, "cat", one, t0), 10);
}

TYPED_TEST(SharedConformance, RacedTakesSpendEachTokenOnce) {
  auto b = this->backend.open();
  ASSERT_TRUE(b);
  Store* nodes[] = {this->store.get(), b.get()};
  const auto at = this->backend.clock.now();
  std::atomic<int> taken{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 16; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 4; ++k) {
        if (take(*nodes[i % 2], "raced", Rate{20, 3600}, at) == 0) ++taken;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(taken.load(), 20);
}

TYPED_TEST(SharedConformance, TestChangesAreNumberedInOrderForEveryNode) {
  Store& a = *this->store;
  auto b = this->backend.open();
  ASSERT_TRUE(b);
  EXPECT_EQ(a.test_changes(0).value(), (std::vector<std::pair<std::int64_t, std::string>>{}));
  std::vector<std::thread> ts;
  for (int i = 0; i < 8; ++i) {
    ts.emplace_back([&, i] {
      for (int k = 0; k < 4; ++k) {
        auto n = (i % 2 ? a : *b).add_test_change(fmt::format("{}-{}", i, k));
        EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().text);
      }
    });
  }
  for (auto& t : ts) t.join();
  const auto all = b->test_changes(0).value();
  ASSERT_EQ(all.size(), 32u);
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].first, std::int64_t(i + 1));
  // Each writer's own changes keep their order.
  for (int i = 0; i < 8; ++i) {
    int next = 0;
    for (const auto& [seq, body] : all) {
      if (body.starts_with(fmt::format("{}-", i))) {
        EXPECT_EQ(body, fmt::format("{}-{}", i, next++));
      }
    }
    EXPECT_EQ(next, 4);
  }
  const auto tail = a.test_changes(30).value();
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[0], all[30]);
  EXPECT_EQ(tail[1], all[31]);
}

}  // namespace nolvi::relay::conformance
