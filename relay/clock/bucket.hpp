#pragma once

// Token-bucket arithmetic over the relay's clock, one rule for every
// bucket: the node's own (per address, in relay/server/limits) and those
// the nodes of one database share in the store (per e-mail). A bucket
// refills at its rate up to its count; taking a token from an empty one
// answers the seconds until one is back, at most 10.
//
//   relay::Bucket b{rate.count, now};
//   if (auto wait = relay::take_token(b, rate, now)) { ... refuse, retry after *wait ... }

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>

#include "relay/clock/clock.hpp"

namespace nolvi::relay {

struct Rate {
  double count = 0;     // tokens a window
  double window_s = 1;  // seconds
};

struct Bucket {
  double tokens = 0;
  Clock::time_point at;
};

// Refills the bucket by the time since it was last touched, then takes one
// token: nothing when taken, else the seconds to wait (1 to 10).
inline std::optional<int> take_token(Bucket& b, const Rate& r, Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - b.at).count();
  if (elapsed > 0) b.tokens = std::min(r.count, b.tokens + elapsed * r.count / r.window_s);
  b.at = now;
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return std::nullopt;
  }
  const double wait = (1 - b.tokens) * r.window_s / r.count;
  return std::clamp(static_cast<int>(std::ceil(wait)), 1, 10);
}

// Whether a bucket left alone since it was last touched is full again: it
// then holds nothing a fresh one would not.
inline bool refilled(const Bucket& b, const Rate& r, Clock::time_point now) {
  const double elapsed = std::chrono::duration<double>(now - b.at).count();
  return b.tokens + elapsed * r.count / r.window_s >= r.count;
}

}  // namespace nolvi::relay
