#include "client/features/notifications/notifications.hpp"

namespace nolvi::features::notifications {

// Task notifications are not built: this headless Linux build has no
// desktop notification service to hand them to (the settings answer the
// permission "unsupported", and the README says so). Nothing is scheduled,
// so activation has nothing to bring in line.
void reconcile(platform::shell::App&, std::string_view) {}

}  // namespace nolvi::features::notifications
