/*
 * Keeps a process-wide log of activity messages, a generation number that waiting threads sleep
 * on, and the mark of a running voice recording. A message is logged first and then announced
 * through the caller's notifier; emit_changed raises the generation and tells the front end. The
 * log, the waiters and the mark have separate mutexes, and no function here holds two of them at
 * once.
 */
#include "client/features/activity/activity.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "client/base/log.hpp"

namespace nolvi::features::activity {
namespace {

struct Activity {
  // Guards the change counter and the registry.
  std::mutex lock;
  std::uint64_t changes = 0;
  std::deque<ActivityEntry> log;
  std::uint32_t last_seq = 0;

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

constexpr std::string_view kTarget = "nolvi_client_lib::features::activity";

}  // namespace

std::string_view source_name(ActivitySource source) {
  // Indexed by the enumerator's value, so the names must stay in the order of ActivitySource.
  static constexpr std::array<std::string_view, 10> kNames = {
      "sync_round", "asset_transfer", "import",   "export",     "note_export",
      "paste",      "capture",        "recovery", "transcribe", "model"};
  return kNames[static_cast<std::size_t>(source)];
}

void begin(ActivitySource source, platform::shell::Json label,
           const std::function<void()>& notifier) {
  Activity& a = activity();
  {
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard guard(a.lock);
    // The number is taken under the lock, so log order is seq order. Equal start and end times
    // make the message already ended.
    a.log.push_back({++a.last_seq, source, std::move(label), now, now});
    while (a.log.size() > kLogCapacity) a.log.pop_front();
  }
  // Runs after the lock is released: a notifier that reaches bump_generation takes the same
  // non-recursive mutex and would deadlock inside the block.
  if (notifier) notifier();
}

void emit_changed(platform::shell::App& app) {
  // Raised before the event goes out, so a listener that reacts to it finds the new generation,
  // and waiters wake even when the emit fails.
  bump_generation();
  if (auto sent = app.emit("activity://changed", nullptr); !sent) {
    log::debug(kTarget, "failed to emit activity://changed", {{"error", sent.error()}});
  }
}

std::vector<ActivityEntry> log_entries() {
  Activity& a = activity();
  std::lock_guard guard(a.lock);
  return {a.log.begin(), a.log.end()};
}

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
  // Returns at once if the generation has already moved on from `seen`; the predicate also sends
  // spurious wakeups back to sleep.
  a.woken.wait_for(guard, timeout, [&] { return generation() != seen; });
  return generation();
}

namespace {

struct MarkState {
  std::mutex lock;
  RecordingMark mark;
};

MarkState& mark_state() {
  static MarkState state;
  return state;
}

}  // namespace

bool set_recording_mark(std::optional<std::uint64_t> since_ms) {
  MarkState& m = mark_state();
  bool changed = false;
  {
    std::lock_guard guard(m.lock);
    // A second start is ignored: after 1000, a call with 2000 returns false and the mark still
    // says 1000.
    if (since_ms && !m.mark.recording) {
      m.mark = {true, *since_ms};
      changed = true;
    } else if (!since_ms && m.mark.recording) {
      m.mark = {};
      changed = true;
    }
  }
  if (changed) bump_generation();
  return changed;
}

RecordingMark recording_mark() {
  MarkState& m = mark_state();
  std::lock_guard guard(m.lock);
  return m.mark;
}

}  // namespace nolvi::features::activity
