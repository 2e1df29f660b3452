// The feed's mark of a running voice recording.

#include <mutex>

#include "client/features/activity/activity.hpp"

namespace nolvi::features::activity {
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

// Only a change between idle and recording counts. While a recording since 5000 runs, a call with
// 9000 keeps 5000 and returns false.
bool set_recording_mark(std::optional<std::uint64_t> since_ms) {
  MarkState& m = mark_state();
  bool changed = false;
  {
    std::lock_guard guard(m.lock);
    if (since_ms && !m.mark.recording) {
      m.mark = {true, *since_ms};
      changed = true;
    } else if (!since_ms && m.mark.recording) {
      m.mark = {};
      changed = true;
    }
  }
  // Done after the guard is gone, because bump_generation takes the registry's content lock and
  // the wait lock.
  if (changed) bump_generation();
  return changed;
}

RecordingMark recording_mark() {
  MarkState& m = mark_state();
  std::lock_guard guard(m.lock);
  return m.mark;
}

}  // namespace nolvi::features::activity
