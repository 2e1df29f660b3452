#include "client/features/activity/activity.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace nolvi::features::activity {
namespace {

struct Activity {
  // Guards the change counter (and, later, the activity registry).
  std::mutex lock;
  std::uint64_t changes = 0;

  std::atomic<std::uint64_t> generation{0};
  // Waiters sleep here; a bump takes the mutex before it wakes them, so a
  // waiter that has just found the old generation is already asleep.
  std::mutex wait_lock;
  std::condition_variable woken;
};

Activity& activity() {
  static Activity a;
  return a;
}

}  // namespace

void bump_generation() {
  Activity& a = activity();
  {
    std::lock_guard guard(a.lock);
    ++a.changes;
  }
  a.generation.fetch_add(1, std::memory_order_acq_rel);
  { std::lock_guard guard(a.wait_lock); }
  a.woken.notify_all();
}

std::uint64_t generation() { return activity().generation.load(std::memory_order_acquire); }

std::uint64_t change_count() {
  Activity& a = activity();
  std::lock_guard guard(a.lock);
  return a.changes;
}

std::uint64_t wait_generation(std::uint64_t seen, std::chrono::milliseconds timeout) {
  Activity& a = activity();
  std::unique_lock guard(a.wait_lock);
  a.woken.wait_for(guard, timeout, [&] { return generation() != seen; });
  return generation();
}

}  // namespace nolvi::features::activity
