#pragma once

// Task metadata fields: the run of dates, recurrence rule and estimate at
// the end of a task line's text, and the one-line edits that change it.

#include "dates/task_date.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace nolvi::markdown::task_meta {

using dates::make_date;
using dates::parse_iso_date;
using dates::TaskDate;

enum class TaskMetaKind : std::uint8_t {
  Rule = 0,
  Scheduled = 1,
  Due = 2,
  Done = 3,
  Cancelled = 4,
  Estimate = 5,
};

struct Minutes {
  std::uint32_t value = 0;
  friend bool operator==(const Minutes&, const Minutes&) = default;
};
struct RuleText {
  std::string text;
  friend bool operator==(const RuleText&, const RuleText&) = default;
};
using TaskMetaValue = std::variant<TaskDate, Minutes, RuleText>;

struct Span {
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const Span&, const Span&) = default;
};

struct TaskMetaField {
  TaskMetaKind kind = TaskMetaKind::Due;
  TaskMetaValue value;
  Span field;
  Span value_span;
};

struct TaskMetaRun {
  std::vector<TaskMetaField> fields;
  std::size_t start = 0;
  std::size_t end = 0;
  const TaskMetaField* first(TaskMetaKind kind) const;
};

struct LineEdit {
  std::string text;
  std::size_t start = 0;
  std::size_t end = 0;
  friend bool operator==(const LineEdit&, const LineEdit&) = default;
};

// The signifier written for a kind.
std::string_view signifier(TaskMetaKind kind);

std::optional<TaskMetaRun> read(std::string_view line);

// The date of the run's first field of the kind; none when that field is
// absent or holds no date (a later field of the kind never stands in).
std::optional<TaskDate> first_date(const TaskMetaRun& run, TaskMetaKind kind);
std::optional<std::uint32_t> parse_estimate(std::string_view text);
std::optional<LineEdit> set_field(std::string_view line, TaskMetaKind kind, std::string_view value);
std::optional<LineEdit> set_date(std::string_view line, TaskMetaKind kind, TaskDate date);
std::optional<LineEdit> set_rule(std::string_view line, std::string_view rule);
std::optional<LineEdit> clear_field(std::string_view line, TaskMetaKind kind);
std::string rewrite_line(std::string_view line, const LineEdit& edit);

}  // namespace nolvi::markdown::task_meta
