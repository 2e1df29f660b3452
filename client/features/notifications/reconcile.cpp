#include "client/features/notifications/notifications.hpp"

namespace nolvi::features::notifications {

// This core schedules no task notifications (the settings answer the
// permission "unsupported"), so there is nothing to bring in line: the
// call stays named so that scheduling, once some platform has it, is added
// here and nowhere else.
void reconcile(platform::shell::App&, std::string_view) {}

}  // namespace nolvi::features::notifications
