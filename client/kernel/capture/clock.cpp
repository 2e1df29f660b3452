/*
 * Converts wall-clock moments to Unix milliseconds; now_ms goes through unix_ms, so both turn a
 * negative count into 0.
 */
#include "client/kernel/capture/clock.hpp"

#include <chrono>

namespace nolvi::kernel::capture {

std::int64_t unix_ms(std::chrono::system_clock::time_point at) {
  const auto since =
      std::chrono::duration_cast<std::chrono::milliseconds>(at.time_since_epoch()).count();
  return since < 0 ? 0 : since;
}

std::int64_t now_ms() { return unix_ms(std::chrono::system_clock::now()); }

}  // namespace nolvi::kernel::capture
