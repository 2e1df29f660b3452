/*
 * Converts a date to a day count and back, so that adding days becomes integer addition, while
 * make_date decides whether the result is a date that can be returned.
 */
#include "dates/calendar.hpp"

#include <chrono>

namespace nolvi::dates {

namespace {
// Far outside the years 0 to 9999, well inside std::chrono's range.
constexpr std::int64_t kDayLimit = 5'000'000;
}  // namespace

std::int64_t day_number(TaskDate d) {
  using namespace std::chrono;
  year_month_day ymd{year{d.year}, month{d.month}, day{d.day}};
  return sys_days{ymd}.time_since_epoch().count();
}

std::optional<TaskDate> date_of_day(std::int64_t days) {
  using namespace std::chrono;
  // Year 9999 ends near day 2.93 million, so the limit refuses no valid date.
  if (days < -kDayLimit || days > kDayLimit) return std::nullopt;
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  return make_date(static_cast<int>(ymd.year()),
                   static_cast<int>(static_cast<unsigned>(ymd.month())),
                   static_cast<int>(static_cast<unsigned>(ymd.day())));
}

int iso_weekday(TaskDate d) {
  using namespace std::chrono;
  return static_cast<int>(weekday{sys_days{std::chrono::days{day_number(d)}}}.iso_encoding());
}

std::optional<TaskDate> add_days(TaskDate d, std::int64_t days) {
  // Bounding the offset first keeps the sum below from overflowing.
  if (days < -kDayLimit || days > kDayLimit) return std::nullopt;
  return date_of_day(day_number(d) + days);
}

}  // namespace nolvi::dates
