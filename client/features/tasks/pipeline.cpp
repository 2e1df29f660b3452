/*
 * Rewrites one task block of a page on disk and answers with the page's text and hash afterwards.
 * edit_task_line reads the page, compares its hash with the caller's, gives a copy of the block to
 * the command's edit and saves the rebuilt text against the hash it read. edit_and_retain wraps
 * this and adds the history pass. The edit itself knows nothing of files: it returns a block or an
 * error, and an error ends the run before the save.
 */
#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/files/read.hpp"
#include "client/features/history/history.hpp"
#include "client/features/tasks/bulk_rows.hpp"
#include "client/features/tasks/tasks.hpp"
#include "client/features/vaults/vaults.hpp"
#include "markdown/splice.hpp"
#include "markdown/synth.hpp"

namespace nolvi::features::tasks {

namespace {

using history::capture::Provenance;
using history::capture::RevisionKind;

// One text for whatever command runs the pipeline, rule edits included.
constexpr std::string_view kReindexFailed = "reindex after set_task_state failed";

CommandError out_of_bounds(const markdown::SpliceError& error) {
  return CommandError::editor(markdown::splice::describe(error));
}

}  // namespace

nlohmann::ordered_json to_json(const TaskEditReply& reply) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["content"] = reply.content;
  out["content_hash"] = reply.content_hash;
  out["advanced_from"] =
      reply.advanced_from ? nlohmann::ordered_json(*reply.advanced_from) : nullptr;
  return out;
}

// Decides whether a write is needed. Origin, prefix and suffix are compared on top of same_block,
// so an edit that touches just one of them still counts as a change.
bool same_task_block(const markdown::Block& a, const markdown::Block& b) {
  return markdown::synth::same_block(a, b) && a.origin == b.origin && a.prefix == b.prefix &&
         a.suffix == b.suffix;
}

CommandError page_changed_since_listed(std::string_view rel_path) {
  return CommandError::task_list_stale(
      fmt::format("{} changed since this list was loaded", rel_path));
}

CommandError task_not_found(std::uint32_t seq, std::string_view rel_path) {
  return CommandError::task_list_stale(
      fmt::format("the task at line {} of {} is not the one this list showed", seq, rel_path));
}

Result<TaskEditOutcome> edit_task_line(files::PageWrites& writes, const TaskRef& task,
                                       const TaskLineEdit& edit) {
  auto root = vaults::resolve_vault_root(*writes.state, task.vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto file = vaults::resolve_note_path(*root, task.rel_path);
  if (!file) return std::unexpected(std::move(file.error()));

  auto bytes = files::read_text(*root, task.rel_path);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  // Kept in both forms: the text form is compared with the caller's hash, the number goes to the
  // save, which uses it to notice a write made after this read.
  const std::uint64_t read_hash = base::fnv1a64(*bytes);
  const std::string hash = files::hash_text(read_hash);
  if (hash != task.expected_page_hash) {
    return std::unexpected(page_changed_since_listed(task.rel_path));
  }

  markdown::synth::EditorDocument doc = markdown::synth::EditorDocument::open(*bytes);
  // The bound is tested first because the kind check indexes the vector. With 5 blocks, seq 4 is
  // the last that can match and seq 5 is refused.
  if (task.seq >= doc.working.size() ||
      doc.working[task.seq].resolved_kind(task.seq == 0) != markdown::ResolvedKind::Task) {
    return std::unexpected(task_not_found(task.seq, task.rel_path));
  }
  // A reference to the block still in the document. The edit gets a copy, so this one keeps the
  // old state for the comparison below, until the edited block is moved over it.
  const markdown::Block& found = doc.working[task.seq];
  auto edited = edit(found);
  if (!edited) return std::unexpected(std::move(edited.error()));
  if (same_task_block(edited->block, found)) {
    return TaskEditOutcome{TaskEditReply{std::move(*bytes), hash, std::nullopt}, false};
  }

  doc.working[task.seq] = std::move(edited->block);
  auto text = markdown::synth::synthesize(doc);
  if (!text) return std::unexpected(out_of_bounds(text.error()));

  const files::save::SaveTarget target{*root, *file, read_hash};
  auto written = files::save::save_locked(writes, task.vault_id, task.rel_path, *text, target,
                                          RevisionKind::Save, Provenance::observed(),
                                          files::WriteMode::Replace);
  if (!written) return std::unexpected(std::move(written.error()));

  // The page is already saved here, so a failed re-index must not turn the answer into an error.
  // Without a cache the step is left out.
  if (writes.cache != nullptr) {
    auto indexed = writes.cache->reindex_page(task.vault_id, *root, task.rel_path, *text);
    if (!indexed) {
      log::warn(kLogTarget, kReindexFailed,
                {{"vault_id", task.vault_id}, {"error", indexed.error().message()}});
    }
  }
  // The text is moved into the reply last, since the save and the re-index both read it.
  std::string new_hash = files::hash_text(*written);
  return TaskEditOutcome{
      TaskEditReply{std::move(*text), std::move(new_hash), std::move(edited->advanced_from)}, true};
}

Result<TaskEditReply> edit_and_retain(files::PageWrites& writes, const TaskRef& task,
                                      const TaskLineEdit& edit) {
  auto edited = edit_task_line(writes, task, edit);
  if (!edited) return std::unexpected(std::move(edited.error()));
  history::run_retention_pass(*writes.app, task.vault_id);
  return std::move(edited->reply);
}

}  // namespace nolvi::features::tasks
