#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>

namespace nolvi::base {

// A mutex that remembers a holder who left by an exception. Once a guard is
// released while the stack unwinds, the lock counts as broken for the rest of
// the process: `lock()` still hands out a guard, but `poisoned()` reports it,
// so callers can refuse with their fixed "... lock poisoned" sentence.
// Readers that must see the state anyway (status reports) can ignore the flag.
template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& other) noexcept
        : owner_(other.owner_), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {
      other.owner_ = nullptr;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) {
        owner_->poisoned_.store(true, std::memory_order_release);
      }
    }
    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }
    // True when an earlier holder left by an exception.
    bool poisoned() const { return owner_->poisoned_.load(std::memory_order_acquire); }
    // Releases the lock while it waits on `cv` for at most `timeout`, and
    // holds it again on return, woken or not.
    template <class Rep, class Period>
    std::cv_status wait_for(std::condition_variable& cv,
                            const std::chrono::duration<Rep, Period>& timeout) {
      return cv.wait_for(lock_, timeout);
    }

   private:
    friend class PoisonMutex;
    explicit Guard(PoisonMutex& owner)
        : owner_(&owner), lock_(owner.mutex_), exceptions_(std::uncaught_exceptions()) {}
    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}

  // Always returns a guard; check `poisoned()` on it.
  Guard lock() { return Guard(*this); }

  // A guard only when the lock is not broken.
  std::optional<Guard> lock_unbroken() {
    Guard g(*this);
    if (g.poisoned()) return std::nullopt;
    return std::optional<Guard>(std::move(g));
  }

  bool poisoned() const { return poisoned_.load(std::memory_order_acquire); }
  // Marks the lock broken, as a holder that crashed would.
  void poison() { poisoned_.store(true, std::memory_order_release); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace nolvi::base
