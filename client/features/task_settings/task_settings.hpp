#pragma once

// The [tasks] section of the configuration: its keys as stored, the schedule
// every consumer reads (the agenda, the task clock, the notification
// settings' default time of day), and the setters the task commands call.
//
//   auto schedule = task_settings::read_task_schedule(state);
//   if (!schedule) return std::unexpected(schedule.error());
//   const auto start = task_settings::parse_time_of_day(schedule->day_starts);
//
// The task feature names this namespace `tasks::config`.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"

namespace nolvi::features::task_settings {

// The [tasks] keys as written; each absent key takes its default.
struct TasksSectionValues {
  bool journal_strip = true;
  std::uint32_t warning_days = 7;
  std::uint32_t horizon_days = 14;
  std::string day_starts = "00:00";
  friend bool operator==(const TasksSectionValues&, const TasksSectionValues&) = default;
};

// The whole document read for its [tasks] table (an inline table reads the
// same). Integers must fit 0..4294967295, `day_starts` must be a string (a
// bare TOML time is a type error), `journal_strip` a boolean.
struct TasksConfig {
  static constexpr std::string_view key = "tasks";
  TasksSectionValues tasks;
  static kernel::config::ReadResult<TasksConfig> read(const toml::node* node);
};

// The effective schedule every consumer reads; replied as
// {"warning_days", "horizon_days", "day_starts"}.
struct TaskSchedule {
  std::uint32_t warning_days = 7;
  std::uint32_t horizon_days = 14;
  std::string day_starts = "00:00";
  friend bool operator==(const TaskSchedule&, const TaskSchedule&) = default;
};
nlohmann::ordered_json to_json(const TaskSchedule& schedule);

inline constexpr std::uint32_t kMaxDays = 365;

TaskSchedule default_task_schedule();

// Exactly "HH:MM" with the hour below 24 and the minute below 60: the
// minutes after midnight. One-digit hours, seconds and blanks are refused.
std::optional<std::uint32_t> parse_time_of_day(std::string_view text);

// The section as stored, from the in-memory document; a value of the wrong
// type fails with the Config error placed at it.
Result<TasksSectionValues> read_tasks_config(kernel::config::AppState& state);

// The stored values corrected: warning_days capped at 365, horizon_days
// within 1..365, an unreadable day_starts taken as "00:00".
Result<TaskSchedule> read_task_schedule(kernel::config::AppState& state);

// The [tasks] table of a document being edited, created when missing;
// "`tasks` is not a table" when the key holds anything else, an inline
// table included.
Result<kernel::config::TableRef> tasks_table_mut(kernel::config::Document& doc);

// Whether the tasks module is on; an unreadable [modules] counts as on.
bool tasks_module_enabled(kernel::config::AppState& state);

// The setters: each checks its value before anything is locked, then writes
// its one key and commits the file.
Result<void> set_warning_days(kernel::config::AppState& state, std::uint32_t days);
Result<void> set_horizon_days(kernel::config::AppState& state, std::uint32_t days);
Result<void> set_day_starts(kernel::config::AppState& state, std::string_view time);
Result<void> set_journal_strip_shown(kernel::config::AppState& state, bool shown);

}  // namespace nolvi::features::task_settings
