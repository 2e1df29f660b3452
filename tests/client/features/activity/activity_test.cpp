#include "client/features/activity/activity.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace nolvi::features::activity {
namespace {

using namespace std::chrono_literals;

TEST(ActivityGeneration, EveryBumpCountsOnceAndWakesEveryWaiter) {
  const std::uint64_t start = generation();
  const std::uint64_t changes = change_count();
  std::vector<std::uint64_t> woke(4, start);
  std::vector<std::thread> waiters;
  for (std::size_t i = 0; i < woke.size(); ++i) {
    waiters.emplace_back([&, i] { woke[i] = wait_generation(start, 30s); });
  }
  std::vector<std::thread> bumpers;
  for (int i = 0; i < 8; ++i) {
    bumpers.emplace_back([] {
      for (int j = 0; j < 100; ++j) bump_generation();
    });
  }
  for (auto& t : bumpers) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(generation(), start + 800);
  EXPECT_EQ(change_count(), changes + 800);
  for (std::uint64_t g : woke) EXPECT_GT(g, start);
}

TEST(ActivityGeneration, AWaiterWithoutNewsReturnsAtItsTimeout) {
  const std::uint64_t now = generation();
  EXPECT_EQ(wait_generation(now, 20ms), now);
  // A generation already past the one seen returns at once.
  bump_generation();
  EXPECT_EQ(wait_generation(now, 30s), now + 1);
}

TEST(ActivityRegistry, MessagesTakeTheNextSeqAndTheLogKeepsTheLatest200) {
  const auto before = log_entries();
  const std::uint32_t last = before.empty() ? 0 : before.back().seq;
  int notified = 0;
  for (std::uint32_t i = 0; i < kLogCapacity + 5; ++i) {
    // The notifier runs outside the registry's lock: it may read the log.
    begin(i % 2 ? ActivitySource::Paste : ActivitySource::Capture,
          {{"kind", "capture"}, {"filed", i}, {"skipped", 0}}, [&] {
            ++notified;
            EXPECT_EQ(log_entries().back().label["filed"], i);
          });
  }
  EXPECT_EQ(notified, static_cast<int>(kLogCapacity + 5));
  const auto log = log_entries();
  ASSERT_EQ(log.size(), kLogCapacity);
  EXPECT_EQ(log.front().seq, last + 6);
  EXPECT_EQ(log.back().seq, last + kLogCapacity + 5);
  EXPECT_EQ(log.front().label["filed"], 5);
  for (std::size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].seq, log[i - 1].seq + 1);
  EXPECT_EQ(source_name(log.back().source), "capture");
  EXPECT_EQ(source_name(ActivitySource::Paste), "paste");
  EXPECT_EQ(log.back().started_at, log.back().ended_at);
}

TEST(ActivityRegistry, EmitChangedBumpsAndEmitsNull) {
  platform::shell::App app({"nolvi", "0"});
  std::vector<platform::shell::Json> seen;
  app.events().listen("activity://changed",
                      [&](const platform::shell::Json& p) { seen.push_back(p); });
  const std::uint64_t g = generation();
  emit_changed(app);
  EXPECT_GT(generation(), g);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].is_null());
}

}  // namespace
}  // namespace nolvi::features::activity
