#include "client/kernel/lanes/vault_lanes.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/kernel/fs/atomic_write.hpp"

namespace nolvi::kernel::lanes {
namespace {

using namespace std::chrono_literals;

// A gate a job waits at until the test opens it.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  void wait() const { opened.wait(); }
};

TEST(VaultLanes, AVaultsJobsRunInOrderAndAWaiterSeesThemDone) {
  VaultLanes lanes;
  std::mutex m;
  std::vector<std::string> ran;
  Gate gate;
  lanes.post("v1", [&] { gate.wait(); });
  for (int i = 0; i < 50; ++i) {
    lanes.post("v1", [&, i] {
      std::lock_guard hold(m);
      ran.push_back("v1-" + std::to_string(i));
    });
  }
  // Another vault's lane does not wait behind the first.
  std::atomic<bool> other{false};
  lanes.post("v2", [&] { other = true; });
  lanes.wait_idle("v2");
  EXPECT_TRUE(other);
  EXPECT_FALSE(lanes.all_idle());
  auto waiter = std::async(std::launch::async, [&] {
    lanes.wait_idle("v1");
    std::lock_guard hold(m);
    return ran.size();
  });
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  gate.open.set_value();
  EXPECT_EQ(waiter.get(), 50u);
  for (int i = 0; i < 50; ++i) EXPECT_EQ(ran[i], "v1-" + std::to_string(i));
  EXPECT_TRUE(lanes.all_idle());
  // A vault with no lane is idle.
  lanes.wait_idle("none");
}

TEST(VaultLanes, AJobThatWaitsForTheLanesOrThrowsHoldsNothingUp) {
  VaultLanes lanes;
  std::atomic<int> ran{0};
  lanes.post("v1", [&] {
    lanes.wait_all_idle();  // its own lane is busy: it must not wait for itself
    lanes.wait_idle("v1");
    EXPECT_TRUE(lanes.all_idle());
    EXPECT_TRUE(VaultLanes::on_lane_thread());
    ++ran;
  });
  lanes.post("v1", [] { throw std::runtime_error("boom"); });
  lanes.post("v1", [&] { ++ran; });
  lanes.wait_all_idle();
  EXPECT_EQ(ran, 2);
  EXPECT_FALSE(VaultLanes::on_lane_thread());
}

TEST(VaultLanes, StopRunsWhatIsQueuedAndLaterPostsRunInPlace) {
  VaultLanes lanes;
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) {
    lanes.post("v1", [&] {
      std::this_thread::sleep_for(1ms);
      ++ran;
    });
  }
  lanes.stop();
  EXPECT_EQ(ran, 20);
  const auto caller = std::this_thread::get_id();
  std::thread::id where;
  lanes.post("v1", [&] { where = std::this_thread::get_id(); });
  EXPECT_EQ(where, caller);
}

TEST(VaultLanes, APosterWaitsForRoomUntilTheLanesCatchUp) {
  VaultLanes lanes(1000);
  Gate gate;
  lanes.post(
      "v1", [&] { gate.wait(); }, 800);
  auto poster = std::async(std::launch::async, [&] { lanes.wait_for_room(300); });
  EXPECT_EQ(poster.wait_for(50ms), std::future_status::timeout);
  gate.open.set_value();
  poster.get();
  lanes.wait_for_room(5000);  // idle lanes always have room
}

// The write lock's settle step: every holder but a save finds the saves'
// work done, and the work may take the lock itself (the wait runs without
// it).
TEST(VaultLanes, TheWriteLockLetsTheLanesFinishFirstExceptForASave) {
  auto lanes = std::make_shared<VaultLanes>();
  fs::FileWriteLock lock;
  lock.set_settle(
      {.wait = [lanes] { lanes->wait_all_idle(); }, .done = [lanes] { return lanes->all_idle(); }});
  Gate gate;
  std::atomic<bool> job_done{false};
  {
    auto save = lock.lock_for_save();
    ASSERT_TRUE(save);
    lanes->post("v1", [&] {
      gate.wait();
      auto inside = lock.lock();  // a job that needs the lock gets it
      EXPECT_TRUE(inside);
      job_done = true;
    });
  }
  auto other = std::async(std::launch::async, [&] {
    auto held = lock.lock();
    EXPECT_TRUE(held);
    return job_done.load();
  });
  EXPECT_EQ(other.wait_for(50ms), std::future_status::timeout);
  // A save does not wait for the lanes.
  {
    auto save = lock.lock_for_save();
    EXPECT_TRUE(save);
  }
  gate.open.set_value();
  EXPECT_TRUE(other.get());
}

// Work held until the vault's saves pause: it waits while posts keep
// coming, then runs together with what came meanwhile; and whatever would
// see it undone (a waiter of any kind, a bound on the bytes, stop) makes
// it run at once. Durations of an hour stand for "never" here: a case
// that ends proves what ended the hold.
TEST(VaultLanes, HeldWorkWaitsForAPauseUnlessSomeoneWaitsForIt) {
  using Hold = VaultLanes::Hold;
  constexpr auto kNever = std::chrono::hours(1);
  struct Case {
    const char* what;
    VaultLanes::Holding holding;
    std::size_t bytes;  // of the held job, under a bound of 1000
    // Ends the hold (or waits for it to end by itself); returns once the
    // lane has run the job.
    std::function<void(VaultLanes&, const std::atomic<int>&)> end;
  };
  auto until_ran = [](VaultLanes&, const std::atomic<int>& ran) {
    while (ran.load() == 0) std::this_thread::sleep_for(1ms);
  };
  const Case cases[] = {
      {"a waiter for the vault",
       {kNever, kNever},
       10,
       [](VaultLanes& l, const std::atomic<int>&) { l.wait_idle("v1"); }},
      {"a waiter for every lane",
       {kNever, kNever},
       10,
       [](VaultLanes& l, const std::atomic<int>&) { l.wait_all_idle(); }},
      {"a poster waiting for room",
       {kNever, kNever},
       10,
       [](VaultLanes& l, const std::atomic<int>&) { l.wait_for_room(995); }},
      {"stop", {kNever, kNever}, 10, [](VaultLanes& l, const std::atomic<int>&) { l.stop(); }},
      {"bytes past a quarter of the bound", {kNever, kNever}, 260, until_ran},
      {"bytes that pass a quarter of the bound with a later post",
       {kNever, kNever},
       10,
       [&](VaultLanes& l, const std::atomic<int>& ran) {
         l.post(
             "v1", [] {}, 250, Hold::UntilQuiet);
         until_ran(l, ran);
       }},
      {"the saves' pause", {20ms, kNever}, 10, until_ran},
      {"the longest hold", {kNever, 20ms}, 10, until_ran},
  };
  for (const Case& c : cases) {
    VaultLanes lanes(1000, c.holding);
    std::atomic<int> ran{0};
    lanes.post(
        "v1", [&] { ++ran; }, c.bytes, Hold::UntilQuiet);
    auto ended = std::async(std::launch::async, [&] { c.end(lanes, ran); });
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << c.what;
    EXPECT_EQ(ran, 1) << c.what;
  }
}

TEST(VaultLanes, HeldWorkRunsWithWhatCameMeanwhileAndOtherWorkIsNotHeld) {
  using Hold = VaultLanes::Hold;
  VaultLanes lanes(1000, {std::chrono::hours(1), std::chrono::hours(1)});
  std::mutex m;
  std::vector<int> ran;
  auto job = [&](int n) {
    return [&, n] {
      std::lock_guard hold(m);
      ran.push_back(n);
    };
  };
  // Another vault's work that is not held runs while v1's waits.
  std::atomic<bool> other{false};
  for (int i = 0; i < 5; ++i) lanes.post("v1", job(i), 10, Hold::UntilQuiet);
  lanes.post("v2", [&] { other = true; });
  while (!other) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(20ms);
  {
    std::lock_guard hold(m);
    EXPECT_TRUE(ran.empty());
  }
  EXPECT_FALSE(lanes.all_idle());
  // Work posted behind held work keeps its place.
  lanes.post("v1", job(5));
  lanes.wait_idle("v1");
  EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4, 5}));
}

// A job's steps give way to a save of its vault that is under way: the
// next step starts when the save ends, at once when anyone waits for the
// lane or the queued jobs hold more than a quarter of their bound, or at
// the wait's bound. A save of another vault holds nothing up, and off a
// lane there is no wait at all.
TEST(VaultLanes, AJobGivesWayBetweenItsStepsToASaveOfItsVault) {
  constexpr auto kNever = std::chrono::hours(1);
  struct Case {
    const char* what;
    const char* saved;  // the vault of the save under way
    std::chrono::milliseconds longest;
    bool holds;         // whether the second step waits for `end`
    std::size_t bytes;  // the job holds, under a bound of 1000
    std::function<void(VaultLanes&, std::optional<VaultLanes::SaveMark>&)> end;
  };
  const Case cases[] = {
      {"the save's end", "v1", kNever, true, 10,
       [](VaultLanes&, std::optional<VaultLanes::SaveMark>& mark) { mark.reset(); }},
      {"a waiter for the vault", "v1", kNever, true, 10,
       [](VaultLanes& l, std::optional<VaultLanes::SaveMark>&) { l.wait_idle("v1"); }},
      {"a waiter for every lane", "v1", kNever, true, 10,
       [](VaultLanes& l, std::optional<VaultLanes::SaveMark>&) { l.wait_all_idle(); }},
      {"the bound", "v1", 20ms, false, 10,
       [](VaultLanes&, std::optional<VaultLanes::SaveMark>&) {}},
      {"queued bytes past a quarter of the bound", "v1", kNever, false, 260,
       [](VaultLanes&, std::optional<VaultLanes::SaveMark>&) {}},
      {"a save of another vault", "v2", kNever, false, 10,
       [](VaultLanes&, std::optional<VaultLanes::SaveMark>&) {}},
  };
  for (const Case& c : cases) {
    VaultLanes lanes(1000);
    std::optional<VaultLanes::SaveMark> mark;
    mark.emplace(lanes, c.saved);
    std::atomic<int> steps{0};
    lanes.post(
        "v1",
        [&] {
          ++steps;
          lanes.give_way(c.longest);
          ++steps;
        },
        c.bytes);
    while (steps.load() == 0) std::this_thread::sleep_for(1ms);
    if (c.holds) {
      std::this_thread::sleep_for(30ms);
      EXPECT_EQ(steps, 1) << c.what;
    }
    auto ended = std::async(std::launch::async, [&] {
      c.end(lanes, mark);
      while (steps.load() < 2) std::this_thread::sleep_for(1ms);
    });
    ASSERT_EQ(ended.wait_for(60s), std::future_status::ready) << c.what;
    lanes.wait_idle("v1");
  }
  // Off a lane, giving way returns at once.
  VaultLanes lanes;
  const VaultLanes::SaveMark mark(lanes, "v1");
  auto off_lane = std::async(std::launch::async, [&] { lanes.give_way(kNever); });
  EXPECT_EQ(off_lane.wait_for(60s), std::future_status::ready);
}

}  // namespace
}  // namespace nolvi::kernel::lanes
