#include "relay/server/limits.hpp"

#include <algorithm>
#include <cmath>

namespace nolvi::relay {

void RateLimits::declare(const std::string& name, Rate rate) {
  std::lock_guard lock(mu_);
  rates_[name] = rate;
}

bool RateLimits::lower(const std::string& name, Rate rate) {
  std::lock_guard lock(mu_);
  auto it = rates_.find(name);
  if (it == rates_.end()) return false;
  // Compare as rates per second; a lower rate also takes the smaller burst.
  Rate& have = it->second;
  if (rate.count / rate.window_s < have.count / have.window_s) have = rate;
  for (auto& [key, bucket] : buckets_) {
    if (key.first == name) bucket.tokens = std::min(bucket.tokens, have.count);
  }
  return true;
}

bool RateLimits::lift(const std::string& name) {
  std::lock_guard lock(mu_);
  auto it = rates_.find(name);
  if (it == rates_.end()) return false;
  rates_.erase(it);
  // The family goes with it: "login" lifts "login_address" and the rest.
  std::erase_if(rates_, [&](const auto& r) { return r.first.starts_with(name + "_"); });
  return true;
}

void RateLimits::sweep(Clock::time_point now) {
  std::erase_if(buckets_, [&](const auto& entry) {
    auto rate = rates_.find(entry.first.first);
    if (rate == rates_.end()) return true;
    const Rate& r = rate->second;
    const double elapsed = std::chrono::duration<double>(now - entry.second.at).count();
    return entry.second.tokens + elapsed * r.count / r.window_s >= r.count;
  });
}

std::optional<int> RateLimits::take(const std::string& name, std::string_view key) {
  std::lock_guard lock(mu_);
  auto rate = rates_.find(name);
  if (rate == rates_.end()) return std::nullopt;
  const Rate r = rate->second;
  const auto now = clock_.now();
  // A bucket that has refilled holds nothing a fresh one would not.
  if (++takes_ % kSweepEvery == 0) sweep(now);
  auto [it, fresh] = buckets_.try_emplace({name, std::string(key)}, Bucket{r.count, now});
  Bucket& b = it->second;
  if (!fresh) {
    const double elapsed = std::chrono::duration<double>(now - b.at).count();
    if (elapsed > 0) b.tokens = std::min(r.count, b.tokens + elapsed * r.count / r.window_s);
    b.at = now;
  }
  if (b.tokens >= 1) {
    b.tokens -= 1;
    return std::nullopt;
  }
  const double wait = (1 - b.tokens) * r.window_s / r.count;
  return std::clamp(static_cast<int>(std::ceil(wait)), 1, 10);
}

}  // namespace nolvi::relay
