#pragma once

// The relay's one clock. Everything that reads the time (rate buckets, token
// and code expiry, the store's stamps) reads it here, so a test can move the
// whole relay forward at once (the test hook "/_test/clock") instead of
// waiting.
//
//   relay::Clock clock;
//   auto now = clock.now();        // wall time plus what tests advanced
//   clock.advance(std::chrono::seconds(901));

#include <atomic>
#include <chrono>
#include <cstdint>

namespace nolvi::relay {

class Clock {
 public:
  using time_point = std::chrono::system_clock::time_point;

  time_point now() const {
    return std::chrono::system_clock::now() + std::chrono::nanoseconds(offset_ns_.load());
  }
  // Whole seconds since the Unix epoch.
  std::int64_t now_s() const {
    return std::chrono::duration_cast<std::chrono::seconds>(now().time_since_epoch()).count();
  }
  void advance(std::chrono::nanoseconds by) { offset_ns_ += by.count(); }

 private:
  std::atomic<std::int64_t> offset_ns_{0};
};

}  // namespace nolvi::relay
