#pragma once

// Folders as commands name them: resolving one, the names a user may give
// one, what it holds, and making, deleting, moving and renaming it, its
// notes carried along as note moves and deletions carry one.
//
//   auto made = files::folders::create_folder(state, vault_id, "Work", "");  // "Work/New folder"
//   auto moved = files::folders::move_folder(writes, vault_id, "Work", "Archive");

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/error/command_error.hpp"
#include "client/features/files/writes.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/walk.hpp"

namespace nolvi::features::files {

namespace folders {

// A folder as a command named it: its file path and its page path.
struct ResolvedFolder {
  std::filesystem::path file;
  std::string rel_path;
};
// The folder at a page path ("." and empty segments dropped). Refused with
// InvalidPath: the top of the vault, a hidden folder, anything that is not
// a folder (a link to one included); or the vault path rules' refusal.
Result<ResolvedFolder> resolve_folder(const std::filesystem::path& root, std::string_view rel_path);

// A folder name the user typed (already trimmed): empty passes;
// NameInvalidCharacter for "/", "\" or a line break; FolderNameLeadingDot.
Result<void> check_folder_name(std::string_view name);

// Refuses a folder directly under the top of the vault named like a
// reserved folder (trailing dots and spaces, and letter case, aside) with
// FolderNameReserved.
Result<void> check_reserved_name(kernel::config::AppState& state, const std::filesystem::path& root,
                                 std::string_view rel_path);

// The notes under a folder (page paths in byte order) and how many other
// files and links it holds; hidden entries and everything under them are
// left out, links are not followed.
struct FolderNotes {
  std::vector<std::string> notes;
  std::uint32_t other_files = 0;
  bool operator==(const FolderNotes&) const = default;
};
// {"notes", "other_files"}.
nlohmann::ordered_json to_json(const FolderNotes& notes);
Result<FolderNotes> collect_folder_notes(
    const std::filesystem::path& root, const std::filesystem::path& folder,
    kernel::fs::DirReader& reader = kernel::fs::system_dir_reader());

// Makes the folder `name` (trimmed; empty: the first free "New folder",
// "New folder 2", ...) in `parent`. Answers its page path. FolderNameTaken,
// ParentFolderGone, FolderNameReserved or a name refusal.
Result<std::string> create_folder(kernel::config::AppState& state, std::string_view vault_id,
                                  std::string_view parent, std::string_view name);
// The folder's notes and other files, by vault id.
Result<FolderNotes> folder_contents(kernel::config::AppState& state, std::string_view vault_id,
                                    std::string_view rel_path);
// Moves the folder with everything in it to the trash and retires its
// notes as deletions do. "assets" and its folders are FolderNotDeletable.
// Answers the notes that were in it.
Result<std::vector<std::string>> delete_folder(PageWrites& writes, std::string_view vault_id,
                                               std::string_view rel_path);

// A folder that moved: its new page path and every note's old and new page
// path, in byte order of the old. {"rel_path", "notes": [{"from", "to"}]}.
struct MovedFolder {
  std::string rel_path;
  std::vector<std::pair<std::string, std::string>> notes;
};
nlohmann::ordered_json to_json(const MovedFolder& moved);

// Moves the folder `from` to `to` in one rename that never replaces, and
// carries every note's sync intents, history and index rows along. The
// reserved folders stay (FolderFixed) and take nothing in
// (FolderClosedToMoves); FolderIntoItself, AlreadyThere, FolderNameTaken,
// HiddenFolderTarget, ParentFolderGone; where the file system can't rename
// a folder atomically, the Io error of kind unsupported and nothing moved.
Result<MovedFolder> relocate_folder(PageWrites& writes, std::string_view vault_id,
                                    std::string_view from, std::string_view to);
// Into `new_parent` (empty for the top of the vault) under its own name.
Result<MovedFolder> move_folder(PageWrites& writes, std::string_view vault_id,
                                std::string_view rel_path, std::string_view new_parent);
// Under a new name in its own folder.
Result<MovedFolder> rename_folder(PageWrites& writes, std::string_view vault_id,
                                  std::string_view rel_path, std::string_view new_name);

}  // namespace folders

}  // namespace nolvi::features::files
