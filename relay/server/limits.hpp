#pragma once

// Rate buckets: each step declares a named rate ("health", "login"), and a
// request takes one token from the bucket of its name and key (the peer's
// address, or what the route keys it by, such as an e-mail). An empty
// bucket refuses with the seconds until a token is back, at most 10, which
// becomes the answer's "retry-after". The test hook "/_test/limits" may
// lower a declared rate, or lift a bucket altogether for a load test, never
// raise it to another rate. Time comes from the relay's Clock.

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "relay/clock/clock.hpp"

namespace nolvi::relay {

struct Rate {
  double count = 0;     // tokens a window
  double window_s = 1;  // seconds
};

class RateLimits {
 public:
  explicit RateLimits(const Clock& clock) : clock_(clock) {}

  void declare(const std::string& name, Rate rate);
  // False when no bucket of that name is declared.
  bool lower(const std::string& name, Rate rate);
  // The bucket refuses nothing from now on, nor do those of its family
  // ("login_address" for "login"); false when none is declared.
  bool lift(const std::string& name);
  std::size_t size() const {
    std::lock_guard lock(mu_);
    return buckets_.size();
  }
  // Nothing when the request may go on; else the seconds to wait (1 to 10).
  std::optional<int> take(const std::string& name, std::string_view key);

 private:
  static constexpr std::uint64_t kSweepEvery = 1024;
  struct Bucket {
    double tokens = 0;
    Clock::time_point at;
  };
  // Drops the buckets that have refilled; under mu_.
  void sweep(Clock::time_point now);
  const Clock& clock_;
  mutable std::mutex mu_;
  std::uint64_t takes_ = 0;
  std::map<std::string, Rate, std::less<>> rates_;
  std::map<std::pair<std::string, std::string>, Bucket, std::less<>> buckets_;
};

}  // namespace nolvi::relay
