/*
 * Passes a change of the day start on to notifications, and does nothing without a registered
 * listener or an active vault.
 */
#include "client/features/tasks/tasks.hpp"

namespace nolvi::features::tasks {

void after_day_starts_changed(const platform::shell::StateRegistry& states,
                              kernel::config::AppState& state) {
  auto session = states.try_get<DayStartsListener>();
  if (!session) return;
  auto vault = session->active_vault(config::tasks_module_enabled(state));
  if (vault) session->reconcile_notifications(*vault);
}

}  // namespace nolvi::features::tasks
