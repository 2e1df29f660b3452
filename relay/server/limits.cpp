#include "relay/server/limits.hpp"

#include <algorithm>

namespace nolvi::relay {

void RateLimits::declare(const std::string& name, Rate rate, bool shared) {
  std::lock_guard lock(mu_);
  rates_[name] = rate;
  shared_[name] = shared;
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
    return rate == rates_.end() || refilled(entry.second, rate->second, now);
  });
}

std::optional<int> RateLimits::take(const std::string& name, std::string_view key) {
  Rate r;
  bool shared = false;
  {
    std::lock_guard lock(mu_);
    auto rate = rates_.find(name);
    if (rate == rates_.end()) return std::nullopt;
    r = rate->second;
    shared = shared_buckets_ && shared_[name];
  }
  const auto now = clock_.now();
  if (shared) {
    // The store's bucket; when it can't be asked, the node's own stands in
    // rather than letting every try through.
    if (auto taken = shared_buckets_->take(name, key, r, now)) return *taken;
  }
  std::lock_guard lock(mu_);
  // A bucket that has refilled holds nothing a fresh one would not.
  if (++takes_ % kSweepEvery == 0) sweep(now);
  auto [it, fresh] = buckets_.try_emplace({name, std::string(key)}, Bucket{r.count, now});
  return take_token(it->second, r, now);
}

}  // namespace nolvi::relay
