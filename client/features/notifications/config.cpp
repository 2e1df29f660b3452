/*
 * Reads and writes the [notifications] section and shapes the settings reply.
 * NotificationsConfig::read parses the table, read_config filters it, and read_settings joins it
 * with the day start of the task schedule. write_settings checks the change, commits it, stores
 * the offset and ends in read_settings, so its reply shows what a fresh read finds.
 */
#include "client/features/notifications/notifications.hpp"
#include "client/features/task_settings/task_settings.hpp"
#include "client/kernel/config/own_table.hpp"

namespace nolvi::features::notifications {

namespace kconfig = kernel::config;
using platform::shell::Json;

kconfig::ReadResult<NotificationsConfig> NotificationsConfig::read(const toml::node* node) {
  auto table = kconfig::section_table(node);
  if (!table) return std::unexpected(table.error());
  NotificationsConfig out;
  // A null table pointer is not an error: the defaults stand, which are disabled and no time.
  if (*table == nullptr) return out;
  auto enabled = kconfig::optional_bool(**table, "enabled");
  if (!enabled) return std::unexpected(enabled.error());
  // Two layers: the outer one holds a read error, the inner one is empty when the key is absent,
  // and then the default false stays.
  if (*enabled) out.notifications.enabled = **enabled;
  auto time = kconfig::optional_string(**table, "time_of_day");
  if (!time) return std::unexpected(time.error());
  out.notifications.time_of_day = std::move(*time);
  return out;
}

Result<NotificationsSection> read_config(kconfig::AppState& state) {
  auto config = kconfig::read_section<NotificationsConfig>(state);
  if (!config) return std::unexpected(std::move(config.error()));
  NotificationsSection out = std::move(config->notifications);
  // Drops the bad time only from the returned value; the configuration keeps its text until a
  // write replaces or removes it.
  if (out.time_of_day && !task_settings::parse_time_of_day(*out.time_of_day)) {
    out.time_of_day.reset();
  }
  return out;
}

Json to_json(const NotificationSettings& settings) {
  Json out = Json::object();
  out["enabled"] = settings.section.enabled;
  // The key is present either way: without a time it holds null.
  out["time_of_day"] = settings.section.time_of_day ? Json(*settings.section.time_of_day) : Json();
  out["default_time_of_day"] = settings.default_time_of_day;
  out["permission"] = "unsupported";
  return out;
}

Result<NotificationSettings> read_settings(kconfig::AppState& state) {
  auto section = read_config(state);
  if (!section) return std::unexpected(std::move(section.error()));
  // The task schedule already gives a stored day start that is no valid
  // time of day as 00:00.
  auto schedule = task_settings::read_task_schedule(state);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  return NotificationSettings{std::move(*section), std::move(schedule->day_starts)};
}

Result<NotificationSettings> write_settings(kconfig::AppState& state, DeviceOffset& offset,
                                            const SettingsChange& change,
                                            std::int32_t utc_offset_minutes) {
  // Only the error matters here: a section that can't be read stops the call before anything is
  // written. A stored time that is invalid does not, as read_config drops it.
  if (auto current = read_config(state); !current) return std::unexpected(current.error());
  if (change.time_of_day && !task_settings::parse_time_of_day(*change.time_of_day)) {
    return std::unexpected(CommandError::invalid_time_of_day());
  }
  auto written = kconfig::commit_document(state, [&](kconfig::Document& doc) -> Result<void> {
    auto table = kconfig::own_table(doc, NotificationsConfig::key);
    if (!table) return std::unexpected(std::move(table.error()));
    // The && stops at the first failure, so the time is left alone if "enabled" can't be set. A
    // change of {true, none} sets enabled = true and removes "time_of_day".
    const bool done = table->set("enabled", change.enabled) &&
                      (change.time_of_day ? table->set("time_of_day", *change.time_of_day)
                                          : table->remove("time_of_day"));
    if (!done) return std::unexpected(CommandError::config("`notifications` is not a table"));
    return {};
  });
  if (!written) return std::unexpected(std::move(written.error()));
  // Reached only after a successful commit. If the read below fails, the write and the offset both
  // stay.
  offset.set(utc_offset_minutes);
  return read_settings(state);
}

}  // namespace nolvi::features::notifications
