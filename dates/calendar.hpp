#pragma once

// Day arithmetic on TaskDate through std::chrono's civil calendar.

#include "dates/task_date.hpp"

#include <cstdint>
#include <optional>

namespace nolvi::dates {

// Days since 1970-01-01.
std::int64_t day_number(TaskDate d);
// The date of a day number, when it falls in the years 0 to 9999.
std::optional<TaskDate> date_of_day(std::int64_t days);
// Monday 1 to Sunday 7.
int iso_weekday(TaskDate d);
std::optional<TaskDate> add_days(TaskDate d, std::int64_t days);

}  // namespace nolvi::dates
