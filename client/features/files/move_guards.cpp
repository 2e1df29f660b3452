/*
 * Answers, without changing anything, whether either path of a move has unsaved edits and whether
 * an undo still fits what is on disk.
 */
#include <sys/stat.h>

#include "client/features/files/moves.hpp"

namespace nolvi::features::files {

bool recovery_slot_at_either_path(kernel::recovery::RecoveryStore* slots, std::string_view vault_id,
                                  std::string_view first, std::string_view second) {
  if (slots == nullptr) return false;
  return slots->has_slot(vault_id, first) || slots->has_slot(vault_id, second);
}

Result<void> check_undo_move(const std::optional<std::string>& recorded_identity,
                             const std::optional<std::string>& current_identity,
                             const std::filesystem::path& moved_to,
                             const std::filesystem::path& came_from) {
  // Links are not followed: a link where the note was is not the note.
  struct stat st {};
  if (::lstat(moved_to.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::unexpected(CommandError::move_undo_stale());
  }
  // With a recorded identity, a page that now has none is stale too. Without one there is nothing
  // to compare.
  if (recorded_identity && current_identity != recorded_identity) {
    return std::unexpected(CommandError::move_undo_stale());
  }
  // Checked last, so an undo that is both stale and blocked is reported as stale.
  if (::lstat(came_from.c_str(), &st) == 0) {
    return std::unexpected(CommandError::move_undo_blocked());
  }
  return {};
}

}  // namespace nolvi::features::files
