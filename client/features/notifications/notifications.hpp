#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/device_offset.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"

// Task notifications. The core schedules no notifications itself: this
// keeps the user's choice in [notifications], answers the front end's
// settings commands (the permission is always "unsupported"), and hands the
// UTC offset the front end reports to the kernel's device offset, which
// everything that turns the UTC clock into the user's local day reads.
//
//   auto settings = notifications::read_settings(state);
//   notifications::reconcile(app, vault_id);  // on activation; schedules nothing here
//
// The front end reports the offset with `reconcile_notifications` or
// `set_notification_settings`.
namespace nolvi::features::notifications {

using kernel::device_offset::DeviceOffset;

// The [notifications] table as written; a "time_of_day" that is no valid
// HH:MM reads as absent.
struct NotificationsSection {
  bool enabled = false;
  std::optional<std::string> time_of_day;
};
struct NotificationsConfig {
  static constexpr std::string_view key = "notifications";
  NotificationsSection notifications;
  static kernel::config::ReadResult<NotificationsConfig> read(const toml::node* node);
};

Result<NotificationsSection> read_config(kernel::config::AppState& state);

// The reply of the settings commands: {"enabled", "time_of_day",
// "default_time_of_day" (the task day start), "permission"}.
struct NotificationSettings {
  NotificationsSection section;
  std::string default_time_of_day = "00:00";
};
platform::shell::Json to_json(const NotificationSettings& settings);

Result<NotificationSettings> read_settings(kernel::config::AppState& state);

// The front end's change: "time_of_day" none removes the key.
struct SettingsChange {
  bool enabled = false;
  std::optional<std::string> time_of_day;
};
// Validates the time of day (InvalidTimeOfDay), writes [notifications],
// then keeps `utc_offset_minutes` and reads the settings again. Nothing is
// written, and the offset is not kept, when a step before the write fails.
Result<NotificationSettings> write_settings(kernel::config::AppState& state, DeviceOffset& offset,
                                            const SettingsChange& change,
                                            std::int32_t utc_offset_minutes);

// Where a build with a desktop notification service brings the vault's
// scheduled task notifications in line with its tasks. This headless build
// has none (see the README), so nothing is scheduled. Vault activation is
// the one caller.
void reconcile(platform::shell::App& app, std::string_view vault_id);

// reconcile_notifications, get_notification_settings and
// set_notification_settings.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::notifications
