#pragma once

// Rate buckets: each step declares a named rate ("health", "login"), and a
// request takes one token from the bucket of its name and key (the peer's
// address, or what the route keys it by, such as an e-mail). An empty
// bucket refuses with the seconds until a token is back, at most 10, which
// becomes the answer's "retry-after". The test hook "/_test/limits" may
// lower a declared rate, or lift a bucket altogether for a load test, never
// raise it to another rate. Time comes from the relay's Clock.
//
// A bucket keyed by an e-mail is declared shared: the nodes of one
// database then take its tokens from one bucket in the store (through
// `SharedBuckets`), so that a client spreading its tries over the nodes
// gets no more than from one. Buckets keyed by the peer's address stay the
// node's own, as do the connection caps: an address reaches one node per
// connection, and each node guards itself.
//
//   limits.declare("login_email", Rate{100, 60}, /*shared=*/true);
//   limits.share(&buckets);      // the store's; without it, all are local
//   if (auto wait = limits.take("login_email", email)) { ... 429 ... }

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "relay/clock/bucket.hpp"
#include "relay/clock/clock.hpp"

namespace nolvi::relay {

// The buckets the nodes of one database share.
class SharedBuckets {
 public:
  virtual ~SharedBuckets() = default;
  // Takes a token of the bucket of that name and key at that rate: nothing
  // when taken, else the wait; a failure when the store could not be
  // asked.
  virtual std::expected<std::optional<int>, std::string> take(const std::string& name,
                                                              std::string_view key,
                                                              const Rate& rate,
                                                              Clock::time_point now) = 0;
};

class RateLimits {
 public:
  explicit RateLimits(const Clock& clock) : clock_(clock) {}

  // `shared`: taken from the shared buckets once they are given.
  void declare(const std::string& name, Rate rate, bool shared = false);
  // Where the shared buckets are kept; set once, before requests arrive.
  void share(SharedBuckets* buckets) { shared_buckets_ = buckets; }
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
  // Drops the buckets that have refilled; under mu_.
  void sweep(Clock::time_point now);
  const Clock& clock_;
  mutable std::mutex mu_;
  std::uint64_t takes_ = 0;
  SharedBuckets* shared_buckets_ = nullptr;
  std::map<std::string, Rate, std::less<>> rates_;
  std::map<std::string, bool, std::less<>> shared_;
  std::map<std::pair<std::string, std::string>, Bucket, std::less<>> buckets_;
};

}  // namespace nolvi::relay
