#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "client/error/command_error.hpp"

// Moves of whole entries that never replace what is at the destination:
// one renameat2(RENAME_NOREPLACE) between folders opened without following
// links. Note moves and renames, folder moves and vault adoption go
// through here.
//
//   auto moved = fs::move_in_vault(root, "a/Plan.md", "b/Plan.md", fs::MoveKind::File);
//   if (!moved && moved.error().is_io(IoErrorKind::AlreadyExists)) ...  // the name is taken
//
// A folder moves in one atomic step or not at all: where the file system
// does not know the no-replace flag, a folder move is refused with the Io
// error of kind unsupported (`atomic_move_unsupported`) and nothing moves.
// A single file there falls back to a hard link and the removal of the old
// name, which refuses an existing name just the same.
namespace nolvi::kernel::fs {

// One renameat2 call with RENAME_NOREPLACE: 0 or the errno value. Tests
// put in one that fails, or that races an entry into place first.
using RenameAt = std::function<int(int from_dir, const char* from, int to_dir, const char* to)>;

// The system's call.
int rename_no_replace_at(int from_dir, const char* from, int to_dir, const char* to);

// True for the answers of a file system that lacks RENAME_NOREPLACE
// (EINVAL, ENOTSUP, ENOSYS).
bool is_no_replace_unsupported(int error);

// The refusal of a folder move the file system can't make atomically: Io of
// kind unsupported, "this filesystem can't move a folder atomically;
// nothing was moved: {destination}".
CommandError atomic_move_unsupported(const std::filesystem::path& destination);

// A folder (or any entry) `from` in the open folder `from_dir` moved to `to`
// in `to_dir` in one step that never replaces: a taken name is Io of kind
// already exists, a file system without the flag `atomic_move_unsupported`
// with `shown` as the destination.
Result<void> rename_folder_no_replace_at(int from_dir, const char* from, int to_dir, const char* to,
                                         const std::filesystem::path& shown,
                                         const RenameAt& rename = rename_no_replace_at);

enum class MoveKind : std::uint8_t { File, Folder };

// Moves the page path `from` to the page path `to` below `root`. Both
// parent folders are opened without following a link (the destination's
// must exist: Io of kind not found otherwise), the entry moves without
// replacing anything, then both folders are flushed. A File move retries
// busy refusals as atomic writes do and falls back to link and unlink
// where the flag is unknown; a Folder move refuses there with
// `atomic_move_unsupported` naming root/to.
Result<void> move_in_vault(const std::filesystem::path& root, std::string_view from,
                           std::string_view to, MoveKind kind,
                           const RenameAt& rename = rename_no_replace_at);

}  // namespace nolvi::kernel::fs
