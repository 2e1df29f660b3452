/*
 * Copies the minutes out under their lock; callers never hold it.
 */
#include "client/features/notifications/notifications.hpp"

namespace nolvi::features::notifications {

std::optional<std::int32_t> DeviceOffset::current() const { return *minutes_.lock(); }

}  // namespace nolvi::features::notifications
