#include <sys/stat.h>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/asset_files/asset_files.hpp"
#include "client/features/files/deletes.hpp"
#include "client/features/files/lifecycle.hpp"
#include "client/features/files/mutation.hpp"
#include "client/features/files/writes.hpp"
#include "client/features/history/history.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/platform/trash/trash.hpp"

namespace nolvi::features::files {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::files::delete";

// A note deletion trashes one file. A folder, a link or a device node at
// the path is refused before anything is recorded: a folder's notes would
// otherwise vanish without being retired, and a link's target is not the
// vault's to delete.
Result<void> require_regular_file(const std::filesystem::path& file, std::string_view rel_path) {
  struct stat st {};
  if (::lstat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    return std::unexpected(
        CommandError::invalid_path(fmt::format("{} is not a file on this device", rel_path)));
  }
  return {};
}

// An attachment a note still mentions stays, as the attachment deletion
// keeps it: AttachmentInUse naming it.
Result<void> refuse_attachment_in_use(const std::filesystem::path& root,
                                      std::string_view rel_path) {
  constexpr std::string_view kAssets = "assets/";
  if (!rel_path.starts_with(kAssets)) return {};
  const std::string_view name = rel_path.substr(rel_path.rfind('/') + 1);
  if (name.empty()) return {};
  auto used = asset_files::asset_mentioned_in_notes(root, name);
  if (!used) return std::unexpected(std::move(used.error()));
  if (*used) return std::unexpected(CommandError::attachment_in_use(std::string(name)));
  return {};
}

}  // namespace

Result<void> move_to_desktop_trash(const std::filesystem::path& path) {
  auto trashed = platform::trash::move_to_trash(path);
  if (!trashed) return std::unexpected(std::move(trashed.error()));
  return {};
}

nlohmann::ordered_json to_json(const PathFailure& failure) {
  const CommandErrorSpec spec = failure.reason.spec();
  return nlohmann::ordered_json{{"rel_path", failure.rel_path},
                                {"reason_spec", spec.serialize_json(spec.is_failure())}};
}

Result<void> mutate_and_reindex(PageWrites& writes, std::string_view vault_id,
                                const std::filesystem::path& root, std::string_view rel_path,
                                lifecycle::Transition* transition) {
  auto file = kernel::fs::resolve_vault_path(root, rel_path);
  if (!file) return std::unexpected(std::move(file.error()));
  {
    auto held = writes.lock->lock();
    if (!held) return std::unexpected(std::move(held.error()));
    if (auto regular = require_regular_file(*file, rel_path); !regular) return regular;

    const lifecycle::TransitionEntry gone[] = {{std::string(rel_path), std::nullopt}};
    lifecycle::PriorIntents prior;
    if (transition != nullptr) {
      auto folded = transition->fold_intents(gone);
      if (!folded) return std::unexpected(std::move(folded.error()));
      prior = std::move(*folded);
    }
    auto trashed = writes.trash(*file);
    if (!trashed) {
      writes.exhaustion.observe_result(vault_id, trashed);
      // Sync must not delete a note that is still there.
      if (transition != nullptr && mutation::exists_here(*file)) {
        transition->withdraw_intents(prior);
      }
      return trashed;
    }
    if (writes.app != nullptr) history::retire_deleted_note(*writes.app, vault_id, rel_path);
    if (transition != nullptr) {
      transition->retire_identity_question(rel_path);
      mutation::record_in_register(*transition, gone);
    }
  }
  if (writes.cache) writes.cache->remove_deleted_paths(vault_id, root, {std::string(rel_path)});
  return {};
}

Result<void> delete_note(PageWrites& writes, std::string_view vault_id, std::string_view rel_path) {
  auto root = vaults::resolve_vault_root(*writes.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  if (auto kept = refuse_attachment_in_use(*root, rel_path); !kept) return kept;
  auto transition = mutation::begin_transition(writes, vault_id, *root);
  if (!transition) return std::unexpected(std::move(transition.error()));
  auto deleted = mutate_and_reindex(writes, vault_id, *root, rel_path, transition->get());
  if (*transition) (*transition)->request_round_if_changed();
  return deleted;
}

Result<std::vector<PathFailure>> delete_notes(PageWrites& writes, std::string_view vault_id,
                                              const std::vector<std::string>& rel_paths) {
  // Each note costs a trash move, sync bookkeeping and an index update:
  // past the bound a call is refused before anything is done.
  if (rel_paths.size() > kMaxBulkDeletePaths) {
    return std::unexpected(CommandError::invalid_path(fmt::format(
        "a bulk delete carries at most {} paths, not {}", kMaxBulkDeletePaths, rel_paths.size())));
  }
  auto root = vaults::resolve_vault_root(*writes.state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  auto transition = mutation::begin_transition(writes, vault_id, *root);
  if (!transition) return std::unexpected(std::move(transition.error()));
  std::vector<PathFailure> failures;
  for (const std::string& rel_path : rel_paths) {
    auto deleted = refuse_attachment_in_use(*root, rel_path);
    if (deleted) deleted = mutate_and_reindex(writes, vault_id, *root, rel_path, transition->get());
    if (deleted) continue;
    failures.push_back(PathFailure{rel_path, std::move(deleted.error())});
  }
  if (*transition) (*transition)->request_round_if_changed();
  // One line for the batch: a call naming thousands of missing notes must
  // not write a line for each. The reply names every path that failed.
  if (!failures.empty()) {
    log::warn(kTarget, "bulk delete: some paths failed; the others went on",
              {{"failed", failures.size()},
               {"paths", rel_paths.size()},
               {"first_path", failures.front().rel_path},
               {"first_error", failures.front().reason.message()}});
  }
  return failures;
}

}  // namespace nolvi::features::files
