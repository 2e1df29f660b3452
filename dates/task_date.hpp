#pragma once

// A calendar day on the proleptic Gregorian calendar, years 0 to 9999, as
// task lines, journal day names and recurrence rules write it (YYYY-MM-DD).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace nolvi::dates {

struct TaskDate {
  std::int16_t year = 0;
  std::uint8_t month = 1;
  std::uint8_t day = 1;

  friend bool operator==(const TaskDate&, const TaskDate&) = default;
  friend auto operator<=>(const TaskDate&, const TaskDate&) = default;
};

bool is_leap_year(int year);
// Days in a month of a year (month 1..12).
int month_length(int year, int month);
// A valid date of the years 0 to 9999, or nothing.
std::optional<TaskDate> make_date(int year, int month, int day);
// Exactly "YYYY-MM-DD" naming a valid date; nothing otherwise.
std::optional<TaskDate> parse_iso_date(std::string_view text);
// Zero-padded "YYYY-MM-DD".
std::string format_date(TaskDate d);

}  // namespace nolvi::dates
