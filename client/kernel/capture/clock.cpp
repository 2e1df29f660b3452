#include "client/kernel/capture/clock.hpp"

#include <chrono>

namespace nolvi::kernel::capture {

std::int64_t now_ms() {
  const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return since.count() < 0 ? 0 : since.count();
}

}  // namespace nolvi::kernel::capture
