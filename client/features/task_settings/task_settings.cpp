/*
 * Reads the [tasks] section in two stages and writes it back one key at a time. The first stage
 * takes the values as stored and fails on a wrong type; the second, read_task_schedule, corrects
 * values that are out of range instead of failing. The setters refuse the values that second stage
 * would correct, then go through commit_key, which edits the table inside a document commit. A
 * number or time edited by hand can therefore be out of range and still give a usable schedule.
 */
#include <algorithm>

#include <fmt/format.h>

#include "client/features/modules/modules.hpp"
#include "client/features/task_settings/task_settings.hpp"
#include "client/kernel/config/own_table.hpp"

namespace nolvi::features::task_settings {

namespace kconfig = kernel::config;

// Each lookup answers in two layers: the outer error is a value of the wrong type, which ends the
// read, and the inner optional is empty for an absent key, which leaves the default in place.
kconfig::ReadResult<TasksConfig> TasksConfig::read(const toml::node* node) {
  auto table = kconfig::section_table(node);
  if (!table) return std::unexpected(table.error());
  TasksConfig out;
  if (*table == nullptr) return out;
  const toml::table& t = **table;
  auto strip = kconfig::optional_bool(t, "journal_strip");
  if (!strip) return std::unexpected(strip.error());
  if (*strip) out.tasks.journal_strip = **strip;
  // Pairs each key with a pointer to its own field, so both go through the same check. The 365-day
  // limit is not applied here, only in read_task_schedule.
  for (auto [key, slot] : {std::pair{"warning_days", &out.tasks.warning_days},
                           std::pair{"horizon_days", &out.tasks.horizon_days}}) {
    auto days = kconfig::optional_u32(t, key);
    if (!days) return std::unexpected(days.error());
    if (*days) *slot = **days;
  }
  auto starts = kconfig::optional_string(t, "day_starts");
  if (!starts) return std::unexpected(starts.error());
  if (*starts) out.tasks.day_starts = std::move(**starts);
  return out;
}

nlohmann::ordered_json to_json(const TaskSchedule& s) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["warning_days"] = s.warning_days;
  out["horizon_days"] = s.horizon_days;
  out["day_starts"] = s.day_starts;
  return out;
}

TaskSchedule default_task_schedule() { return {}; }

std::optional<std::uint32_t> parse_time_of_day(std::string_view text) {
  auto digit = [&](std::size_t i) { return text[i] >= '0' && text[i] <= '9'; };
  // The length is tested first, since the later tests index up to text[4] and rely on the short
  // circuit for shorter input.
  if (text.size() != 5 || text[2] != ':' || !digit(0) || !digit(1) || !digit(3) || !digit(4)) {
    return std::nullopt;
  }
  const std::uint32_t hour = static_cast<std::uint32_t>((text[0] - '0') * 10 + (text[1] - '0'));
  const std::uint32_t minute = static_cast<std::uint32_t>((text[3] - '0') * 10 + (text[4] - '0'));
  if (hour >= 24 || minute >= 60) return std::nullopt;
  // "07:30" gives 7 * 60 + 30 = 450, and the largest result is 1439, for "23:59". "24:00" has been
  // refused above.
  return hour * 60 + minute;
}

Result<TasksSectionValues> read_tasks_config(kconfig::AppState& state) {
  auto section = kconfig::read_section<TasksConfig>(state);
  if (!section) return std::unexpected(std::move(section.error()));
  return std::move(section->tasks);
}

Result<TaskSchedule> read_task_schedule(kconfig::AppState& state) {
  auto stored = read_tasks_config(state);
  if (!stored) return std::unexpected(std::move(stored.error()));
  TaskSchedule out;
  // A stored 400 becomes 365, while 0 stays 0: only the horizon has a lower bound.
  out.warning_days = std::min(stored->warning_days, kMaxDays);
  // A stored 0 becomes 1. The bound is spelled as uint32_t because std::clamp needs its three
  // arguments to be of one type.
  out.horizon_days = std::clamp(stored->horizon_days, std::uint32_t{1}, kMaxDays);
  // The parse serves only as a test; the text itself is passed on. "7:30" has four characters, so
  // it falls back to "00:00".
  out.day_starts = parse_time_of_day(stored->day_starts) ? stored->day_starts : "00:00";
  return out;
}

Result<kconfig::TableRef> tasks_table_mut(kconfig::Document& doc) {
  return kconfig::own_table(doc, TasksConfig::key);
}

bool tasks_module_enabled(kconfig::AppState& state) {
  return modules::enabled_modules(state).tasks;
}

namespace {

// The setters share this path to the file. The caller is passed in because
// source_location::current() evaluated here would name this helper instead of the setter.
template <class V>
Result<void> commit_key(kconfig::AppState& state, std::string_view key, const V& value,
                        std::source_location caller) {
  return kconfig::commit_document(
      state,
      [&](kconfig::Document& doc) -> Result<void> {
        auto table = tasks_table_mut(doc);
        if (!table) return std::unexpected(std::move(table.error()));
        if (!table->set(key, value)) {
          return std::unexpected(CommandError::config("`tasks` is not a table"));
        }
        return {};
      },
      caller);
}

}  // namespace

Result<void> set_warning_days(kconfig::AppState& state, std::uint32_t days) {
  if (days > kMaxDays) {
    return std::unexpected(
        CommandError::config(fmt::format("`warning_days` is more than {}", kMaxDays)));
  }
  // Widened to the signed 64-bit integer that TOML uses; every uint32_t fits.
  return commit_key(state, "warning_days", std::int64_t{days}, std::source_location::current());
}

Result<void> set_horizon_days(kconfig::AppState& state, std::uint32_t days) {
  // Zero is refused here, unlike for the warning days, matching the lower bound that
  // read_task_schedule clamps to.
  if (days < 1 || days > kMaxDays) {
    return std::unexpected(
        CommandError::config(fmt::format("`horizon_days` is not between {} and {}", 1, kMaxDays)));
  }
  return commit_key(state, "horizon_days", std::int64_t{days}, std::source_location::current());
}

Result<void> set_day_starts(kconfig::AppState& state, std::string_view time) {
  // Only the form is checked, and the text is stored as given, so what is written here later
  // passes the same parse when the schedule is read.
  if (!parse_time_of_day(time)) return std::unexpected(CommandError::invalid_time_of_day());
  return commit_key(state, "day_starts", time, std::source_location::current());
}

Result<void> set_journal_strip_shown(kconfig::AppState& state, bool shown) {
  return commit_key(state, "journal_strip", shown, std::source_location::current());
}

}  // namespace nolvi::features::task_settings
