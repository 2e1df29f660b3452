#pragma once

// The task commands' handlers kept beside the edits they run (dates,
// recurrence), and the argument reads they share with the state commands.
// Only the command list and those handlers include this; everything else
// goes through tasks.hpp.

#include <optional>

#include "client/features/tasks/tasks.hpp"
#include "client/platform/shell/answer.hpp"
#include "client/platform/shell/blocking.hpp"

namespace nolvi::features::tasks {

// vaultId, relPath, seq and expectedPageHash; a bad one rejects the call
// and none comes back.
std::optional<TaskRef> task_ref_args(platform::shell::Invocation& call);

// A reply of the single-task commands, or the command's error.
void answer_edit(platform::shell::Invocation& call, Result<TaskEditReply> reply);

void set_task_dates_command(platform::shell::Invocation&& call);
void set_task_dates_bulk_command(platform::shell::Invocation&& call);
void set_task_rule_command(platform::shell::Invocation&& call);
void clear_task_rule_command(platform::shell::Invocation&& call);
void skip_task_occurrence_command(platform::shell::Invocation&& call);
void restore_task_skip_command(platform::shell::Invocation&& call);
void task_rule_preview_command(platform::shell::Invocation&& call);

}  // namespace nolvi::features::tasks
