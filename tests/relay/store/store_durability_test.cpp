// The relay store's durability while it writes one group of sync batches
// and syncs the log of the last: no push is answered, and no read that may
// have seen it, before the fdatasync that holds its commit has returned;
// a failed sync fails the pushes that waited for it, and the next ones
// are stored and answered.
//
// The store's own fdatasync calls go through the wrapper below (the test
// binary links with --wrap=fdatasync); SQLite's own syncs do not.

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include <gtest/gtest.h>

#include "relay/store_conformance/sync_fixture.hpp"

namespace {

// Held: every wrapped fdatasync waits until released. Failing: it fails
// with EIO instead of syncing.
struct Gate {
  std::mutex mu;
  std::condition_variable changed;
  bool held = false;
  bool failing = false;
  int calls = 0;
};
Gate gate;

}  // namespace

extern "C" int __real_fdatasync(int fd);
extern "C" int __wrap_fdatasync(int fd) {
  std::unique_lock lock(gate.mu);
  ++gate.calls;
  gate.changed.notify_all();
  gate.changed.wait(lock, [] { return !gate.held; });
  if (gate.failing) {
    errno = EIO;
    return -1;
  }
  lock.unlock();
  return __real_fdatasync(fd);
}

namespace nolvi::relay::conformance {
namespace {

using namespace std::chrono_literals;

class StoreDurability : public ::testing::Test {
 protected:
  void TearDown() override { set(false, false); }
  static void set(bool held, bool failing) {
    {
      std::lock_guard lock(gate.mu);
      gate.held = held;
      gate.failing = failing;
    }
    gate.changed.notify_all();
  }
  // Waits (a hang guard's time at most) until the store has called the
  // wrapper more often than `seen`.
  static bool syncing_after(int seen) {
    std::unique_lock lock(gate.mu);
    return gate.changed.wait_for(lock, 10s, [&] { return gate.calls > seen; });
  }
  static int calls() {
    std::lock_guard lock(gate.mu);
    return gate.calls;
  }

  SqliteBackend backend;
  std::unique_ptr<Store> store = backend.open();
};

TEST_F(StoreDurability, NoAnswerBeforeTheSyncThatHoldsItsCommit) {
  Store& s = *store;
  const Bound b = with_devices(s);
  ASSERT_EQ(push(s, b, {ask(1, {frame(1, 7, 1)})}).kind, SyncResult::Kind::Ok);

  set(true, false);
  const int seen = calls();
  auto pushed =
      std::async(std::launch::async, [&] { return push(s, b, {ask(1, {frame(1, 7, 2)})}); });
  ASSERT_TRUE(syncing_after(seen));
  // The commit is written and its sync held: the push is not answered, and
  // neither is a poll that could see its frame; a bearer lookup, which no
  // batch writes, is.
  auto polled = std::async(std::launch::async, [&] { return poll(s, b, 0, {have(1)}); });
  auto who = s.bearer(d(1), 0);
  ASSERT_TRUE(who && *who);
  EXPECT_EQ((*who)->session_id, b.session);
  EXPECT_EQ(pushed.wait_for(200ms), std::future_status::timeout);
  EXPECT_EQ(polled.wait_for(0ms), std::future_status::timeout);

  set(false, false);
  const SyncResult p = pushed.get();
  ASSERT_EQ(p.kind, SyncResult::Kind::Ok);
  ASSERT_EQ(p.pages.size(), 1u);
  EXPECT_FALSE(p.pages[0].refused);
  const SyncResult seen_after = polled.get();
  ASSERT_EQ(seen_after.pages.size(), 1u);
  EXPECT_EQ(seen_after.pages[0].server_vv.counts.at(7), 2u);
}

TEST_F(StoreDurability, AFailedSyncFailsThePushesThatWaitedAndTheNextAreStored) {
  Store& s = *store;
  const Bound b = with_devices(s);
  ASSERT_EQ(push(s, b, {ask(1, {frame(1, 7, 1)})}).kind, SyncResult::Kind::Ok);

  set(false, true);
  auto failed = s.sync_batch(batch(b, SyncMode::Push, {ask(1, {frame(1, 7, 2)})}));
  EXPECT_FALSE(failed.has_value());
  set(false, false);

  // The store syncs each commit itself from then on; the frame whose answer
  // failed is there (its commit was written), so sending it again is taken
  // as stored, and the next one follows it.
  for (std::uint64_t seq : {2, 3}) {
    const SyncResult r = push(s, b, {ask(1, {frame(1, 7, seq)})});
    ASSERT_EQ(r.kind, SyncResult::Kind::Ok) << seq;
    ASSERT_EQ(r.pages.size(), 1u);
    EXPECT_FALSE(r.pages[0].refused) << seq;
    EXPECT_EQ(r.pages[0].server_vv.counts.at(7), seq);
  }
}

}  // namespace
}  // namespace nolvi::relay::conformance
