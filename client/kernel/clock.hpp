#pragma once

// The wall clock in whole Unix seconds, as the key caches and the sync
// worker judge lifetimes by it:
//
//   auto now = kernel::clock::unix_now_secs();   // seconds since 1970-01-01 UTC
//
// A clock set before 1970 reads as 0 rather than wrapping around.

#include <chrono>
#include <cstdint>

namespace nolvi::kernel::clock {

// Whole seconds since 1970-01-01 UTC at `at`; 0 for any time before it.
std::uint64_t unix_secs_at(std::chrono::system_clock::time_point at);
// The same for the current time.
std::uint64_t unix_now_secs();

}  // namespace nolvi::kernel::clock
