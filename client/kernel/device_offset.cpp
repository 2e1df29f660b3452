/*
 * Keeps the last reported offset behind a lock held for one statement, copied out on read and
 * clamped on write.
 */
#include "client/kernel/device_offset.hpp"

#include <algorithm>

namespace nolvi::kernel::device_offset {

std::optional<std::int32_t> DeviceOffset::current() const { return *minutes_.lock(); }

void DeviceOffset::set(std::int32_t minutes) {
  *minutes_.lock() = std::clamp(minutes, kMinOffsetMinutes, kMaxOffsetMinutes);
}

}  // namespace nolvi::kernel::device_offset
