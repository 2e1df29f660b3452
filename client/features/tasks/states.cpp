#include "client/features/tasks/tasks.hpp"
#include "markdown/task.hpp"
#include "markdown/task_meta.hpp"

namespace nolvi::features::tasks {

using markdown::TaskState;
using markdown::task_meta::TaskMetaKind;

void remove_all(std::string& line, TaskMetaKind kind) {
  // clear_field is asked again after each rewrite because the rewrite changes the line the last
  // edit was made for. The loop ends when no edit comes back.
  while (auto edit = markdown::task_meta::clear_field(line, kind)) {
    line = markdown::task_meta::rewrite_line(line, *edit);
  }
}

void set_date(std::string& line, TaskMetaKind kind, dates::TaskDate date) {
  if (auto edit = markdown::task_meta::set_date(line, kind, date)) {
    line = markdown::task_meta::rewrite_line(line, *edit);
  }
}

Result<void> guard_state(const markdown::Block& block, TaskState from, std::uint32_t seq,
                         std::string_view rel_path) {
  if (block.task != from) return std::unexpected(task_not_found(seq, rel_path));
  return {};
}

Result<EditedLine> apply_state_change(markdown::Block block, TaskState from, TaskState to,
                                      dates::TaskDate today, std::uint32_t seq,
                                      std::string_view rel_path) {
  if (auto ok = guard_state(block, from, seq, rel_path); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  block.task = to;
  EditedLine out{std::move(block), std::nullopt};
  // Leaves before any date is stamped, so marking a done task done again keeps its old done date.
  if (to == from) return out;
  // Refers to the block inside out, since the parameter has been moved from.
  std::string& text = out.block.content;
  switch (to) {
    case TaskState::Done: {
      // The next occurrence is worked out from the untouched text, and that same text is saved for
      // the undo, so both must come before the date fields change.
      auto next = markdown::task::advance_line(text, today, false);
      if (next) out.advanced_from = text;
      remove_all(text, TaskMetaKind::Cancelled);
      set_date(text, TaskMetaKind::Done, today);
      if (next) {
        markdown::task::apply_advance(text, *next);
        out.block.task = TaskState::Todo;
      }
      break;
    }
    case TaskState::Cancelled:
      // The opposite date goes first, so the line does not carry a done and a cancelled date
      // together.
      remove_all(text, TaskMetaKind::Done);
      set_date(text, TaskMetaKind::Cancelled, today);
      break;
    case TaskState::Todo:
    case TaskState::Now:
      remove_all(text, TaskMetaKind::Done);
      remove_all(text, TaskMetaKind::Cancelled);
      break;
  }
  return out;
}

Result<EditedLine> restore_advanced_line(markdown::Block block, TaskState from, TaskState to,
                                         std::string_view content, std::uint32_t seq,
                                         std::string_view rel_path) {
  if (auto ok = guard_state(block, from, seq, rel_path); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  block.task = to;
  // No date is stamped or removed: the text brings its own date fields, and running the state
  // change on it would alter them.
  block.content = std::string(content);
  return EditedLine{std::move(block), std::nullopt};
}

Result<TaskEditReply> set_task_state(files::PageWrites& writes, const TaskStateRequest& request,
                                     std::int64_t unix_seconds) {
  auto today = task_day_at(*writes.state, unix_seconds, request.utc_offset_minutes);
  if (!today) return std::unexpected(std::move(today.error()));
  const TaskRef& task = request.task;
  return edit_and_retain(writes, task, [&](markdown::Block block) {
    return apply_state_change(std::move(block), request.from, request.to, *today, task.seq,
                              task.rel_path);
  });
}

Result<void> check_one_line(std::string_view content) {
  // Either character is enough, so a lone carriage return is refused too. Empty text passes.
  if (content.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected(CommandError::invalid_path("the task text must be one line"));
  }
  return {};
}

Result<TaskEditReply> restore_task_advance(files::PageWrites& writes,
                                           const RestoreAdvanceRequest& request) {
  if (auto ok = check_one_line(request.content); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  const TaskRef& task = request.task;
  return edit_and_retain(writes, task, [&](markdown::Block block) {
    return restore_advanced_line(std::move(block), request.from, request.to, request.content,
                                 task.seq, task.rel_path);
  });
}

}  // namespace nolvi::features::tasks
