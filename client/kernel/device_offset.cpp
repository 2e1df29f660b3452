#include <algorithm>

#include "client/features/notifications/notifications.hpp"

namespace nolvi::features::notifications {

std::optional<std::int32_t> DeviceOffset::current() const { return *minutes_.lock(); }

void DeviceOffset::set(std::int32_t minutes) {
  *minutes_.lock() = std::clamp(minutes, kMinOffsetMinutes, kMaxOffsetMinutes);
}

}  // namespace nolvi::features::notifications
