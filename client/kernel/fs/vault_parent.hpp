#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "client/error/command_error.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/kernel/fs/vault_path.hpp"

// Opening the folder that holds a page, for a write that replaces the page
// through its folder (the atomic write of a vault file), or to tell which
// folder a page's file is in:
//
//   auto parent = fs::open_parent_in_vault(root, "Notes/Plan.md", true);
//   if (parent) write_at(parent->first.get(), parent->second);  // "Plan.md"
//   auto look = fs::look_at_parent_in_vault(root, "Notes/Plan.md");
//   if (look && look->entry_absent && same_folder(known, look->folder)) gone_from_it();
//   auto way = fs::look_along_parent_in_vault(root, "Drive/Plan.md");
//   if (way && way->nearest.device != known.device) on_another_file_system_now();
//   if (way && !way->nearest_is_root && way->nearest_empty) maybe_an_empty_mount_point();
namespace nolvi::kernel::fs {

// The folder that holds the page path `rel` below `root`, opened as
// `open_dir_in_vault` opens it (with `create`, missing folders are made on
// the way), and the entry's name: the refusals of `resolve_vault_path`,
// made by the opens themselves, so that nothing can change the path
// between a check and its use. A link among the folders or at the entry
// itself is refused; the refusals name `rel`.
Result<std::pair<UniqueFd, std::string>> open_parent_in_vault(const std::filesystem::path& root,
                                                              std::string_view rel, bool create);

// The folder that holds the page path `rel` below `root`, opened as
// `open_parent_in_vault` opens it (nothing made, the same refusals): its
// identity, and whether the entry is absent from it (no such name, as
// opposed to one that can't be examined).
struct ParentLook {
  FolderIdentity folder;
  bool entry_absent = false;
};
Result<ParentLook> look_at_parent_in_vault(const std::filesystem::path& root, std::string_view rel);

// The folders that stand on the way to the page path `rel` below `root`,
// opened as `look_at_parent_in_vault` opens them (nothing made, the same
// refusals): the root's identity, and that of the deepest of `rel`'s
// folders that is there (the one that holds it when that one is; the root
// when none is). A folder missing on the way ends the walk rather than
// failing it. For telling which file system a page's folder name falls
// through to now, as when a drive is not mounted at its mount point.
struct FoldersOnTheWay {
  FolderIdentity root;
  FolderIdentity nearest;
  bool nearest_is_root = true;
  // The nearest folder's path below the root ("" for the root itself).
  std::string nearest_path;
  // Every folder of `rel` is there: the nearest is the one that holds it.
  bool nearest_holds_it = false;
  // The nearest folder has no entry at all (as an empty mount point has).
  bool nearest_empty = false;
};
Result<FoldersOnTheWay> look_along_parent_in_vault(const std::filesystem::path& root,
                                                   std::string_view rel);

// The folder that holds the page path `rel` below `root`, opened with the
// refusals `open_in_vault` makes (the text checks, a link in any folder
// refused by the open itself; nothing made), and the entry's name: for a
// writer that reads a page and then replaces it, so that the read, the
// staged file and the check before the install go through one folder
// opened once rather than a walk from the root each. A folder missing on
// the way is the not-found Io error, as a read of the page would give.
//
//   auto folder = fs::open_page_folder_in_vault(root, "Notes/Plan.md");
//   auto page = folder ? fs::open_in_page_folder(*folder, "Notes/Plan.md", O_RDONLY) : ...;
struct PageFolder {
  UniqueFd dir;
  std::string name;
};
Result<PageFolder> open_page_folder_in_vault(const std::filesystem::path& root,
                                             std::string_view rel);

// Opens the page `folder` holds, whose page path is `rel`, with the open(2)
// `flags`: a link there is refused by the open itself, and every refusal is
// the one `open_in_vault` gives for `rel`.
Result<UniqueFd> open_in_page_folder(const PageFolder& folder, std::string_view rel, int flags);

}  // namespace nolvi::kernel::fs
