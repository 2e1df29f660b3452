#pragma once

// Recurrence rules of recurring tasks ("every 2 weeks on monday, thursday
// until 2025-12-31"): the grammar, the canonical text written back, and the
// next occurrence when a task is completed, skipped or projected.

#include "dates/task_date.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace nolvi::dates::recurrence {

enum class RecurrenceUnit : std::uint8_t { Day, Week, Month, Year };

struct Bare {
  std::uint16_t interval = 1;
  RecurrenceUnit unit = RecurrenceUnit::Day;
  friend bool operator==(const Bare&, const Bare&) = default;
};

struct Weekdays {
  std::uint16_t interval = 1;
  std::uint8_t days = 0;  // bit 0 Monday .. bit 6 Sunday
  friend bool operator==(const Weekdays&, const Weekdays&) = default;
};

struct DayOfMonth {
  std::uint8_t day = 1;
  friend bool operator==(const DayOfMonth&, const DayOfMonth&) = default;
};
struct LastDay {
  friend bool operator==(const LastDay&, const LastDay&) = default;
};
struct LastWeekday {
  std::uint8_t weekday = 1;  // Monday 1 .. Sunday 7
  friend bool operator==(const LastWeekday&, const LastWeekday&) = default;
};
using MonthDay = std::variant<DayOfMonth, LastDay, LastWeekday>;

struct Monthly {
  std::uint16_t interval = 1;
  MonthDay on;
  friend bool operator==(const Monthly&, const Monthly&) = default;
};

struct YearDay {
  std::uint16_t interval = 1;
  std::uint8_t month = 1;
  std::uint8_t day = 1;
  friend bool operator==(const YearDay&, const YearDay&) = default;
};

using RecurrencePattern = std::variant<Bare, Weekdays, Monthly, YearDay>;

struct Count {
  std::uint16_t remaining = 1;
  friend bool operator==(const Count&, const Count&) = default;
};
struct Until {
  TaskDate date;
  friend bool operator==(const Until&, const Until&) = default;
};
struct Never {
  friend bool operator==(const Never&, const Never&) = default;
};
using RecurrenceEnd = std::variant<Count, Until, Never>;

struct RecurrenceRule {
  RecurrencePattern pattern;
  RecurrenceEnd end = Never{};
  bool when_done = false;
  friend bool operator==(const RecurrenceRule&, const RecurrenceRule&) = default;
};

struct OccurrenceAdvance {
  std::string rule_text;
  std::optional<TaskDate> scheduled;
  std::optional<TaskDate> due;
  friend bool operator==(const OccurrenceAdvance&, const OccurrenceAdvance&) = default;
};

enum class AdvanceError : std::uint8_t {
  Unparseable = 0,
  NoDate = 1,
  NoEffectiveDate = 2,
  BoundSpent = 3,
  PastUntil = 4,
  DomainEdge = 5,
};

// "unparseable", "no_date", ... as the tasks feature reports them.
std::string_view error_name(AdvanceError e);

std::optional<RecurrenceRule> parse_rule(std::string_view text);
std::string rule_text(const RecurrenceRule& rule);

// The pattern's step: its interval and the unit it counts in (a weekday
// pattern counts weeks, a month-day one months, a year-day one years).
std::uint16_t interval_of(const RecurrencePattern& p);
RecurrenceUnit unit_of(const RecurrencePattern& p);
// "day" or "days", "week" or "weeks", ... as rules spell the unit.
std::string_view unit_word(RecurrenceUnit u, bool singular);

// A bare monthly pattern pinned to the date's day of the month, a bare
// yearly one to its month and day; every other pattern (bare daily and
// weekly ones included) comes back as it is. The interval never changes.
// The next occurrence and a rule written into a task line both anchor
// through here, so the two cannot disagree on the day.
RecurrencePattern anchor_spec(const RecurrencePattern& pattern, TaskDate date);
std::expected<OccurrenceAdvance, AdvanceError> next_occurrence(std::string_view rule_text,
                                                               std::optional<TaskDate> scheduled,
                                                               std::optional<TaskDate> due,
                                                               std::optional<TaskDate> reference,
                                                               bool keep_count);

}  // namespace nolvi::dates::recurrence
