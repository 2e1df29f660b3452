/*
 * Checks, reads and writes calendar dates, with make_date as the check that parsed numbers must
 * pass before they become a TaskDate.
 */
#include "dates/task_date.hpp"

#include <fmt/format.h>

namespace nolvi::dates {

bool is_leap_year(int year) { return year % 4 == 0 && (year % 100 != 0 || year % 400 == 0); }

int month_length(int year, int month) {
  static constexpr int lengths[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (month == 2 && is_leap_year(year)) return 29;
  return lengths[month - 1];
}

std::optional<TaskDate> make_date(int year, int month, int day) {
  // The month has to be tested before the day, because month_length uses it as an array index
  // without a check.
  if (year < 0 || year > 9999 || month < 1 || month > 12) return std::nullopt;
  if (day < 1 || day > month_length(year, month)) return std::nullopt;
  return TaskDate{static_cast<std::int16_t>(year), static_cast<std::uint8_t>(month),
                  static_cast<std::uint8_t>(day)};
}

std::optional<TaskDate> parse_iso_date(std::string_view t) {
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  int v[3] = {0, 0, 0};
  int field = 0;
  for (std::size_t i = 0; i < 10; ++i) {
    // A dash moves on to the next field, so "2024-02-29" fills v with 2024, 2 and 29.
    if (i == 4 || i == 7) {
      ++field;
      continue;
    }
    if (t[i] < '0' || t[i] > '9') return std::nullopt;
    v[field] = v[field] * 10 + (t[i] - '0');
  }
  return make_date(v[0], v[1], v[2]);
}

std::string format_date(TaskDate d) {
  return fmt::format("{:04}-{:02}-{:02}", d.year, d.month, d.day);
}

}  // namespace nolvi::dates
