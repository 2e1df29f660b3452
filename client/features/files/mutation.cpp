/*
 * Gives note and folder changes their way to the history, the unsaved edits and the lifecycle
 * transition, along with small tests on paths. Without an application the lookups answer null and
 * not an error, so callers must test for it.
 */
#include "client/features/files/mutation.hpp"

#include <sys/stat.h>

#include "client/base/log.hpp"

namespace nolvi::features::files::mutation {

history::db::HistoryDb* history_of(const PageWrites& writes) {
  if (writes.app == nullptr) return nullptr;
  // The raw pointer owns nothing and relies on the application's states to keep the store alive.
  return writes.app->states().try_get<history::db::HistoryDb>().get();
}

kernel::recovery::RecoveryStore* recovery_of(const PageWrites& writes) {
  if (writes.app == nullptr) return nullptr;
  return writes.app->states().try_get<kernel::recovery::RecoveryStore>().get();
}

Result<std::unique_ptr<lifecycle::Transition>> begin_transition(const PageWrites& writes,
                                                                std::string_view vault_id,
                                                                const std::filesystem::path& root) {
  // A null transition in a successful result means there is nothing to record, so callers check
  // for the error first and then for null.
  if (writes.app == nullptr) return std::unique_ptr<lifecycle::Transition>();
  return lifecycle::record_in_app_transition(writes.app->states(), vault_id, root);
}

bool record_in_register(lifecycle::Transition& transition,
                        std::span<const lifecycle::TransitionEntry> changes) {
  auto changed = transition.update_register_for_moves(changes);
  if (!changed) {
    log::warn(kLogTarget, "lifecycle register update failed",
              {{"error", changed.error().message()}});
    return false;
  }
  return *changed;
}

// A link whose target is gone still counts as there, while a path that can't be examined counts as
// absent.
bool exists_here(const std::filesystem::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string tidy_rel_path(std::string_view rel_path) {
  std::string out;
  while (!rel_path.empty()) {
    const auto cut = rel_path.find('/');
    std::string_view segment = rel_path.substr(0, cut);
    if (!segment.empty() && segment != ".") {
      if (!out.empty()) out += '/';
      out += segment;
    }
    // Without this break `cut + 1` would wrap to zero and the loop would never end.
    if (cut == std::string_view::npos) break;
    rel_path.remove_prefix(cut + 1);
  }
  return out;
}

// The result is a view into `rel_path` and lives no longer than its text. "Work/" gives an empty
// segment.
std::string_view last_segment(std::string_view rel_path) {
  const auto cut = rel_path.rfind('/');
  return cut == std::string_view::npos ? rel_path : rel_path.substr(cut + 1);
}

}  // namespace nolvi::features::files::mutation
