#pragma once

// How the bulk task commands apply their rows. Each row runs the steps of
// the task pipeline on the page as the command last left it, in memory and
// under `FileWriteLock`: its guard hash from the chain, the page's hash,
// the task, the line edit. Rows are written in steps: a step writes each
// page it changed once (the guarded write, against the bytes the step
// first read), records the revision every row made, in row order and in
// one history transaction, then re-indexes those pages once, outside the
// lock. The revisions and the bytes on disk are those of rows written one
// by one, at a fraction of the writes and commits.
//
//   BulkTaskReply reply;
//   BulkRows rows(writes, vault_id, reply);
//   for (const auto& row : changes) rows.run(row.rel_path, row.seq, row.hash, edit_of(row));
//   rows.finish();                                   // reply is complete

#include <cstdint>
#include <functional>
#include <memory>
#include <string_view>

#include "client/features/tasks/tasks.hpp"

namespace nolvi::features::tasks {

// TaskListStale "{relPath} changed since this list was loaded".
CommandError page_changed_since_listed(std::string_view rel_path);
// Whether a line edit left the block as it was: every field, those
// synthesis ignores included.
bool same_task_block(const markdown::Block& a, const markdown::Block& b);

// The rows of one bulk command. A row's outcome reaches the reply when its
// step is written: TaskListStale to stale, any other failure to failed, a
// write counted; a row whose page could not be written fails with that
// page's error. The outcome handed to `written` carries the page's new
// hash, not its text.
class BulkRows {
 public:
  using Written = std::function<void(const TaskEditOutcome&)>;
  BulkRows(files::PageWrites& writes, std::string_view vault_id, BulkTaskReply& reply);
  ~BulkRows();
  BulkRows(const BulkRows&) = delete;
  BulkRows& operator=(const BulkRows&) = delete;

  void run(std::string_view rel_path, std::uint32_t seq, std::string_view expected_page_hash,
           const TaskLineEdit& edit, Written written = {});
  // Writes what the rows so far changed.
  void finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace nolvi::features::tasks
