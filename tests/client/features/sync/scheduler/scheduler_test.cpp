/*
 * Exercises the scheduler's queue hand-offs with no worker thread running, so whatever a call
 * leaves in the queue stays there to be inspected. Activating, clearing and requesting go through
 * Scheduler, which changes the sets under the queue's lock and counts a wake; release_waiting and
 * enqueue_vault are called on a bare SchedulerQueue.
 */
#include "client/features/sync/scheduler/scheduler.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace nolvi::features::sync::scheduler {
namespace {

using Ids = std::set<std::string, std::less<>>;

TEST(SchedulerHandOff, EachActivationIsDueAndWakesTheWorker) {
  Scheduler s;
  s.set_active_vault("aaaa");
  s.set_active_vault("bbbb");
  auto q = s.queue.lock();
  EXPECT_EQ(q->active_vault, "bbbb");
  EXPECT_EQ(q->due, (Ids{"aaaa", "bbbb"}));
  EXPECT_EQ(q->requested, (Ids{"aaaa", "bbbb"}));
  EXPECT_EQ(s.wakes(), 2u);
}

TEST(SchedulerHandOff, ClearingWakesOnceAndLeavesTheSets) {
  Scheduler s;
  s.set_active_vault("aaaa");
  s.set_active_vault(std::nullopt);
  auto q = s.queue.lock();
  EXPECT_FALSE(q->active_vault.has_value());
  EXPECT_EQ(q->due, (Ids{"aaaa"}));
  EXPECT_EQ(s.wakes(), 2u);
}

// In "held and due again", releasing moves v from waiting_due to due, and enqueue_vault then adds
// nothing to due. In "only held", due stays empty until enqueue_vault runs.
TEST(SchedulerHandOff, ReleasesAHeldVault) {
  struct Case {
    const char* name;
    Ids waiting;
    Ids waiting_due;
    Ids due_after;
  };
  const Case cases[] = {
      {"only held", {"v"}, {}, {"v"}},
      {"held and due again", {"v"}, {"v"}, {"v"}},
      {"due again only", {}, {"v"}, {"v"}},
      {"another vault stays held", {"w"}, {"w"}, {"v"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SchedulerQueue q;
    q.waiting = c.waiting;
    q.waiting_due = c.waiting_due;
    release_waiting(q, "v");
    EXPECT_FALSE(q.waiting.contains("v"));
    EXPECT_FALSE(q.waiting_due.contains("v"));
    // Release alone marks due only what had become due while held.
    EXPECT_EQ(q.due.contains("v"), c.waiting_due.contains("v"));
    EXPECT_EQ(q.waiting.contains("w"), c.waiting.contains("w"));

    enqueue_vault(q, "v");
    EXPECT_EQ(q.due, c.due_after);
    EXPECT_TRUE(q.requested.contains("v"));
  }
}

TEST(SchedulerHandOff, APoisonedLockChangesNothing) {
  Scheduler s;
  s.queue.lock()->waiting.emplace("v");
  // Poisoned only after v is held, so the last check can tell an untouched set from an emptied
  // one.
  s.queue.poison();
  s.set_active_vault("v");
  s.set_active_vault(std::nullopt);
  s.request_round("v");
  auto q = s.queue.lock();
  EXPECT_FALSE(q->active_vault.has_value());
  EXPECT_TRUE(q->due.empty());
  EXPECT_EQ(q->waiting, (Ids{"v"}));
  EXPECT_EQ(s.wakes(), 0u);
}

TEST(SchedulerRound, ARequestedVaultIsDueOnceHoweverOftenAsked) {
  Scheduler s;
  // The set folds three requests into one due vault, yet the wake count still rises per call.
  for (int i = 0; i < 3; ++i) s.request_round("v");
  auto q = s.queue.lock();
  EXPECT_EQ(q->due, (Ids{"v"}));
  EXPECT_FALSE(q->active_vault.has_value());
  EXPECT_EQ(s.wakes(), 3u);
}

}  // namespace
}  // namespace nolvi::features::sync::scheduler
