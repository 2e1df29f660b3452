/*
 * Sets, clears, skips and restores the recurrence of a task line. The edit_ functions work on a
 * block in memory: they check that the line still has the rule or state the caller saw, then
 * rewrite its text. The functions below them check the request or find the task day first, then
 * pass the matching edit to edit_and_retain, which reads and writes the page. Handing back an
 * unchanged block is how an edit says there is nothing to write.
 */
#include <fmt/format.h>

#include "client/features/tasks/tasks.hpp"
#include "markdown/task.hpp"

namespace nolvi::features::tasks {

namespace {

namespace rec = dates::recurrence;
using markdown::task_meta::TaskMetaKind;

// Compares the raw text, not the parsed rule, so the same rule spelled another way is refused as
// stale. None matches only none: a line that gained a rule since the list loaded fails against a
// from_rule of none.
Result<void> guard_rule(const markdown::Block& block, const std::optional<std::string>& from_rule,
                        std::uint32_t seq, std::string_view rel_path) {
  if (current_rule_text(block.content) != from_rule) {
    return std::unexpected(CommandError::task_list_stale(fmt::format(
        "the task at line {} of {} no longer carries the rule this list showed", seq, rel_path)));
  }
  return {};
}

// The date a bare monthly or yearly rule is pinned to: the first scheduled
// date, else the first due date.
std::optional<dates::TaskDate> task_date(std::string_view line) {
  auto run = markdown::task_meta::read(line);
  if (!run) return std::nullopt;
  // The kind decides, not the position: a scheduled date wins even where a due date stands before
  // it in the line.
  if (auto date = markdown::task_meta::first_date(*run, TaskMetaKind::Scheduled)) return date;
  return markdown::task_meta::first_date(*run, TaskMetaKind::Due);
}

// The text written for a rule as sent: its canonical form when it parses,
// else the text itself.
std::string rule_to_write(std::string_view to_rule, std::optional<dates::TaskDate> date) {
  auto rule = rec::parse_rule(to_rule);
  if (!rule) return std::string(to_rule);
  // Pinning gives a bare pattern a fixed day taken from the task. A when-done rule counts from the
  // day of completion instead, so it is left unpinned, as is a rule on a task without a date.
  if (date && !rule->when_done) rule->pattern = rec::anchor_spec(rule->pattern, *date);
  return rec::rule_text(*rule);
}

}  // namespace

std::optional<std::string> current_rule_text(std::string_view line) {
  auto run = markdown::task_meta::read(line);
  if (!run) return std::nullopt;
  const auto* field = run->first(TaskMetaKind::Rule);
  if (field == nullptr) return std::nullopt;
  // The span is half open, so end minus start is the length: 10 to 18 takes 8 bytes from offset
  // 10. The result is a copy and stays valid when the line is rewritten.
  return std::string(
      line.substr(field->value_span.start, field->value_span.end - field->value_span.start));
}

Result<EditedLine> edit_set_rule(markdown::Block block, const std::optional<std::string>& from_rule,
                                 std::uint32_t seq, std::string_view rel_path,
                                 std::string_view to_rule) {
  if (auto ok = guard_rule(block, from_rule, seq, rel_path); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  std::string& line = block.content;
  // The date is read from the line before it is rewritten. No edit from set_rule leaves the block
  // as it was, and the pipeline then writes nothing.
  const std::string text = rule_to_write(to_rule, task_date(line));
  if (auto edit = markdown::task_meta::set_rule(line, text)) {
    line = markdown::task_meta::rewrite_line(line, *edit);
  }
  return EditedLine{std::move(block), std::nullopt};
}

Result<EditedLine> edit_clear_rule(markdown::Block block,
                                   const std::optional<std::string>& from_rule, std::uint32_t seq,
                                   std::string_view rel_path) {
  if (auto ok = guard_rule(block, from_rule, seq, rel_path); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // Removing just the first field would not do: current_rule_text reads the first one left, so a
  // duplicate behind it would become the task's rule.
  remove_all(block.content, TaskMetaKind::Rule);
  return EditedLine{std::move(block), std::nullopt};
}

Result<EditedLine> edit_skip(markdown::Block block, markdown::TaskState from, std::uint32_t seq,
                             std::string_view rel_path, dates::TaskDate today) {
  if (auto ok = guard_state(block, from, seq, rel_path); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  // The last argument is true for a skip, where apply_state_change passes false for a completion:
  // a skip leaves a times bound unspent.
  auto next = markdown::task::advance_line(block.content, today, true);
  if (!next) return EditedLine{std::move(block), std::nullopt};
  // Copied before apply_advance overwrites the text, since this is what an undo puts back.
  // block.task is not touched, so a skipped task keeps its state.
  std::string old = block.content;
  markdown::task::apply_advance(block.content, *next);
  return EditedLine{std::move(block), std::move(old)};
}

Result<EditedLine> edit_restore_skip(markdown::Block block, markdown::TaskState from,
                                     std::uint32_t seq, std::string_view rel_path,
                                     std::string_view content) {
  // The state is passed as both from and to because a skip never changed it.
  return restore_advanced_line(std::move(block), from, from, content, seq, rel_path);
}

Result<TaskEditReply> set_task_rule(files::PageWrites& writes, const TaskRuleRequest& request) {
  // A line break would end the task line inside the rule and let the rest
  // of the text stand as blocks of its own.
  if (!check_one_line(request.to_rule) || !markdown::task_meta::set_rule("", request.to_rule)) {
    return std::unexpected(CommandError::invalid_path(
        fmt::format("`{}` is not a rule the metadata run can carry", request.to_rule)));
  }
  const TaskRef& task = request.task;
  // The lambda holds references to the request and the task. That is enough because
  // edit_and_retain runs it before returning.
  return edit_and_retain(writes, task, [&](markdown::Block block) {
    return edit_set_rule(std::move(block), request.from_rule, task.seq, task.rel_path,
                         request.to_rule);
  });
}

Result<TaskEditReply> clear_task_rule(files::PageWrites& writes, const TaskRef& task,
                                      const std::optional<std::string>& from_rule) {
  return edit_and_retain(writes, task, [&](markdown::Block block) {
    return edit_clear_rule(std::move(block), from_rule, task.seq, task.rel_path);
  });
}

Result<TaskEditReply> skip_task_occurrence(files::PageWrites& writes, const SkipRequest& request,
                                           std::int64_t unix_seconds) {
  // Fixed before the page is read, so the edit works with one date however long the file access
  // takes.
  auto today = task_day_at(*writes.state, unix_seconds, request.utc_offset_minutes);
  if (!today) return std::unexpected(std::move(today.error()));
  const TaskRef& task = request.task;
  return edit_and_retain(writes, task, [&](markdown::Block block) {
    return edit_skip(std::move(block), request.from, task.seq, task.rel_path, *today);
  });
}

Result<TaskEditReply> restore_task_skip(files::PageWrites& writes,
                                        const RestoreSkipRequest& request) {
  if (auto ok = check_one_line(request.content); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const TaskRef& task = request.task;
  return edit_and_retain(writes, task, [&](markdown::Block block) {
    return edit_restore_skip(std::move(block), request.from, task.seq, task.rel_path,
                             request.content);
  });
}

}  // namespace nolvi::features::tasks
