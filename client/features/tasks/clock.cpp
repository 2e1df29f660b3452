/*
 * Turns a unix time and a UTC offset into a local date and minute of day, holding out-of-range
 * input at the limits instead of failing. `clock_at` does the arithmetic; the functions after it
 * feed it the current time, the stored schedule or both. An error can come only from reading the
 * schedule, and it is passed on unchanged.
 */
#include <algorithm>
#include <limits>

#include "client/features/files/new_notes.hpp"
#include "client/features/tasks/tasks.hpp"
#include "dates/calendar.hpp"

namespace nolvi::features::tasks {

namespace {

constexpr std::int64_t kDaySeconds = 86'400;

// Rounds toward negative infinity, where `/` rounds toward zero. One second before the epoch, -1 /
// 86400 gives 0 with remainder -1, so the quotient drops to -1, the day before.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// A day number held within the years the calendar writes.
dates::TaskDate date_of_clamped_day(std::int64_t day) {
  static const std::int64_t first = dates::day_number(dates::TaskDate{0, 1, 1});
  static const std::int64_t last = dates::day_number(dates::TaskDate{9999, 12, 31});
  // The result is dereferenced unchecked, which relies on the clamp having brought the day into
  // range first.
  return *dates::date_of_day(std::clamp(day, first, last));
}

}  // namespace

TaskClock clock_at(std::int64_t unix_seconds, std::int32_t offset_minutes,
                   std::string_view day_starts) {
  TaskClock out;
  out.offset_minutes = std::clamp(offset_minutes, -kMaxOffsetMinutes, kMaxOffsetMinutes);
  // Held back from the ends of the range so adding the offset cannot overflow.
  constexpr std::int64_t kEdge = std::numeric_limits<std::int64_t>::max() / 2;
  const std::int64_t local =
      std::clamp(unix_seconds, -kEdge, kEdge) + std::int64_t{60} * out.offset_minutes;
  const std::int64_t day = floor_div(local, kDaySeconds);
  out.date = date_of_clamped_day(day);
  // Subtracts the unclamped day, so the remainder stays within 0 to 86399 and the minute within 0
  // to 1439 even when the date was clamped. A local time of -1 gives 86399 / 60 = 1439.
  out.minute_of_day = static_cast<std::uint32_t>((local - day * kDaySeconds) / 60);
  // Text that does not parse counts as midnight.
  out.day_start_minute = config::parse_time_of_day(day_starts).value_or(0);
  return out;
}

std::int64_t unix_now() { return files::system_local_clock().now_seconds(); }

TaskClock clock_now(std::int32_t offset_minutes, std::string_view day_starts) {
  return clock_at(unix_now(), offset_minutes, day_starts);
}

Result<dates::TaskDate> task_day_at(kernel::config::AppState& state, std::int64_t unix_seconds,
                                    std::int32_t offset_minutes) {
  auto schedule = config::read_task_schedule(state);
  if (!schedule) return std::unexpected(std::move(schedule.error()));
  return clock_at(unix_seconds, offset_minutes, schedule->day_starts).date;
}

Result<dates::TaskDate> task_today(kernel::config::AppState& state, std::int32_t offset_minutes) {
  return task_day_at(state, unix_now(), offset_minutes);
}

}  // namespace nolvi::features::tasks
