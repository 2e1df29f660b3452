/*
 * Converts wall-clock moments to whole Unix seconds, dropping fractions (1.9 s gives 1) and
 * testing the sign before the unsigned cast.
 */
#include "client/kernel/clock.hpp"

namespace nolvi::kernel::clock {

std::uint64_t unix_secs_at(std::chrono::system_clock::time_point at) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(at.time_since_epoch()).count();
  return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t unix_now_secs() { return unix_secs_at(std::chrono::system_clock::now()); }

}  // namespace nolvi::kernel::clock
