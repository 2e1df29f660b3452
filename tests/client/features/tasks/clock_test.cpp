/*
 * Checks how seconds since 1970 and an offset in minutes turn into a local date and a minute of
 * the day. A table feeds clock_at directly with the day start as text, so bad text and extreme
 * instants can be tried without a config. The second test goes through task_day_at and task_today,
 * which read the [tasks] section first and so can fail.
 */
#include <gtest/gtest.h>

#include "client/features/tasks/tasks.hpp"
#include "client/support/config_file.hpp"
#include "dates/calendar.hpp"

namespace nolvi::features::tasks {
namespace {

using dates::TaskDate;

// Gives UTC seconds for a day and time. day_number has to count from 1970-01-01 for the sum to
// match clock_at, which places -1 on 1969-12-31.
std::int64_t instant(TaskDate day, int hour, int minute) {
  return dates::day_number(day) * 86'400 + hour * 3'600 + minute * 60;
}

TEST(TaskClock, LocalDateAndMinuteAtAnInstant) {
  struct Case {
    std::int64_t seconds;
    std::int32_t offset;
    std::string_view day_starts;
    TaskClock clock;
  };
  const Case cases[] = {
      // 23:30 UTC at +60 is already the next day.
      {instant({2026, 3, 4}, 23, 30), 60, "04:00", {30, {2026, 3, 5}, 240, 60}},
      {instant({2026, 3, 5}, 0, 30), -60, "00:00", {1410, {2026, 3, 4}, 0, -60}},
      // Offsets are held to fourteen hours either way.
      {instant({2026, 3, 5}, 12, 0), 900, "00:00", {1560 - 1440, {2026, 3, 6}, 0, 840}},
      {instant({2026, 3, 5}, 12, 0), -2000, "00:00", {1440 - 120, {2026, 3, 4}, 0, -840}},
      // Unreadable day starts count as midnight.
      {instant({2026, 3, 5}, 1, 0), 0, "4:00", {60, {2026, 3, 5}, 0, 0}},
      {instant({2026, 3, 5}, 1, 0), 0, "24:00", {60, {2026, 3, 5}, 0, 0}},
      // Before 1970 the day is counted down, the minute stays in 0..1439.
      {-1, 0, "23:59", {1439, {1969, 12, 31}, 1439, 0}},
      {-86'400 * 365 - 30, 0, "00:00", {1439, {1968, 12, 31}, 0, 0}},
      // Instants beyond the calendar's years are held at its ends.
      {std::numeric_limits<std::int64_t>::max(), 840, "00:00", {0, {9999, 12, 31}, 0, 840}},
      {std::numeric_limits<std::int64_t>::min(), -840, "00:00", {0, {0, 1, 1}, 0, -840}},
  };
  for (const Case& c : cases) {
    TaskClock got = clock_at(c.seconds, c.offset, c.day_starts);
    EXPECT_EQ(got.date, c.clock.date) << c.seconds << " " << c.offset;
    EXPECT_EQ(got.offset_minutes, c.clock.offset_minutes) << c.seconds;
    EXPECT_EQ(got.day_start_minute, c.clock.day_start_minute) << c.day_starts;
    // At the two extreme instants the date is held at the calendar's end, so no exact minute is
    // pinned there; only the bound below 1440 still applies.
    if (c.seconds > std::numeric_limits<std::int64_t>::min() &&
        c.seconds < std::numeric_limits<std::int64_t>::max()) {
      EXPECT_EQ(got.minute_of_day, c.clock.minute_of_day) << c.seconds;
    }
    EXPECT_LT(got.minute_of_day, 1440u);
  }
}

TEST(TaskClock, TheTaskDayReadsTheSectionButIgnoresTheDayStart) {
  test::ConfigFile late("[tasks]\nday_starts = \"04:00\"\n");
  // 01:00 lies before the 04:00 day start, yet the answer stays March 5 and does not fall back to
  // March 4.
  EXPECT_EQ(task_day_at(late.state(), instant({2026, 3, 5}, 1, 0), 0), (TaskDate{2026, 3, 5}));
  EXPECT_EQ(task_day_at(late.state(), instant({2026, 3, 4}, 23, 30), 60), (TaskDate{2026, 3, 5}));

  // One bad value makes the section unreadable, and both calls report that instead of falling back
  // to a default day.
  test::ConfigFile broken("[tasks]\nwarning_days = \"x\"\n");
  auto day = task_day_at(broken.state(), 0, 0);
  ASSERT_FALSE(day);
  EXPECT_EQ(day.error().kind(), CommandError::Kind::Config);
  EXPECT_FALSE(task_today(broken.state(), 0));
  EXPECT_TRUE(task_today(late.state(), 0));
}

}  // namespace
}  // namespace nolvi::features::tasks
