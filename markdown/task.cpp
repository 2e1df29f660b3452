/*
 * advance_line only computes the next occurrence from a line, and apply_advance writes such a
 * result into a line. A line without a metadata run or without a rule in it gives nothing.
 */
#include "markdown/task.hpp"

#include "markdown/task_meta.hpp"

namespace nolvi::markdown::task {

using task_meta::TaskMetaKind;

std::optional<OccurrenceAdvance> advance_line(std::string_view line,
                                              std::optional<dates::TaskDate> reference,
                                              bool keep_count) {
  auto run = task_meta::read(line);
  if (!run) return std::nullopt;
  const task_meta::TaskMetaField* rule = run->first(TaskMetaKind::Rule);
  if (rule == nullptr) return std::nullopt;
  auto date_of = [&](TaskMetaKind kind) -> std::optional<dates::TaskDate> {
    const task_meta::TaskMetaField* f = run->first(kind);
    if (f == nullptr) return std::nullopt;
    // This get cannot throw: for the two kinds asked here, task_meta::read stores a date.
    return std::get<dates::TaskDate>(f->value);
  };
  std::string_view content = line;
  // Spans count from the start of the content without its anchor; they fit the whole line because
  // that content is its front part.
  std::string_view rule_text =
      content.substr(rule->value_span.start, rule->value_span.end - rule->value_span.start);
  auto adv = dates::recurrence::next_occurrence(rule_text, date_of(TaskMetaKind::Scheduled),
                                                date_of(TaskMetaKind::Due), reference, keep_count);
  if (!adv) return std::nullopt;
  return *adv;
}

void apply_advance(std::string& line, const OccurrenceAdvance& advance) {
  // Each edit is worked out on the line as the previous one left it, since a rewrite can shift
  // later offsets. An empty edit leaves the line alone.
  auto apply = [&](std::optional<task_meta::LineEdit> edit) {
    if (edit) line = task_meta::rewrite_line(line, *edit);
  };
  if (advance.scheduled)
    apply(task_meta::set_date(line, TaskMetaKind::Scheduled, *advance.scheduled));
  if (advance.due) apply(task_meta::set_date(line, TaskMetaKind::Due, *advance.due));
  apply(task_meta::set_rule(line, advance.rule_text));
}

}  // namespace nolvi::markdown::task
