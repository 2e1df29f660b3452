#pragma once
// Working memory that ingestion keeps from one call to the next on the same
// thread. Every save of a tracked page runs ingestion, and a long page needs
// megabytes of tables; allocating them afresh each time makes the system
// hand over (and zero) new pages on every save, which on a long page costs
// more than the work itself. Each call borrows its thread's buffers through
// a `ScratchLease`, resets what it uses (lengths, not capacity) and gives
// them back. Buffers sized for a page far larger than the recent ones are
// let go (see `ScratchWindow`), so one huge page does not pin its memory for
// the rest of the session.

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>

namespace nolvi::sync_mappings {

// Decides when kept buffers are let go: they are sized for the largest call
// since they were last released, and are released once none of the last
// `CALLS` calls needed more than a `SHRINK`th of that.
class ScratchWindow {
 public:
  static constexpr std::size_t CALLS = 8;
  static constexpr std::size_t SHRINK = 4;

  // Records a call that needed room for `size` elements; true when the
  // buffers are to be released now.
  bool release_after(std::size_t size) {
    recent_[next_] = size;
    next_ = (next_ + 1) % CALLS;
    held_ = std::max(held_, size);
    const std::size_t needed = *std::max_element(recent_.begin(), recent_.end());
    if (held_ <= SHRINK * needed) return false;
    held_ = 0;
    return true;
  }

 private:
  std::array<std::size_t, CALLS> recent_{};
  std::size_t next_ = 0;
  std::size_t held_ = 0;  // the largest size the buffers were grown for
};

// The thread's `Buffers` for the length of one call. A call made while the
// thread's buffers are already lent (ingestion calling itself through a
// callback) gets buffers of its own, dropped when it ends.
template <class Buffers>
class ScratchLease {
 public:
  // `size`: what the call needs room for, in elements (blocks of a page).
  explicit ScratchLease(std::size_t size) : size_(size) {
    Kept& kept = thread_kept();
    if (kept.lent) {
      own_.emplace();
    } else {
      kept.lent = true;
    }
  }
  ~ScratchLease() {
    if (own_) return;
    Kept& kept = thread_kept();
    kept.lent = false;
    if (kept.window.release_after(size_)) kept.buffers = Buffers{};
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  // Revises what the call needs room for, once it knows.
  void needs(std::size_t size) { size_ = size; }

  Buffers& operator*() { return own_ ? *own_ : thread_kept().buffers; }
  Buffers* operator->() { return &**this; }

 private:
  struct Kept {
    Buffers buffers;
    ScratchWindow window;
    bool lent = false;
  };
  static Kept& thread_kept() {
    thread_local Kept kept;
    return kept;
  }

  std::size_t size_;
  std::optional<Buffers> own_;
};

}  // namespace nolvi::sync_mappings
