#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "client/error/command_error.hpp"
#include "client/kernel/fs/unique_fd.hpp"

// Turning a page path (vault-relative, "/"-separated) into a file-system
// path under the vault root, and opening it there without ever following a
// link.
namespace nolvi::kernel::fs {

// The root joined with the page path, or the refusal: a segment the device
// can't store (an Io error of kind invalid filename), an absolute path, a
// parent traversal, a link in the path, or a path that escapes the root.
// Refusals repeat at most the first `base::kEchoLimit` bytes of `rel`.
// The check looks at the file system as it is now; code that then opens the
// path uses `open_in_vault`, which refuses links at the open itself.
Result<std::filesystem::path> resolve_vault_path(const std::filesystem::path& root,
                                                 std::string_view rel);

// The checks of `resolve_vault_path` for many page paths below one root,
// with the same answers and refusals, each folder on the way examined once
// for the life of the object rather than once a path: only a path's last
// entry is looked at every time, from the root opened once. For a pass
// over many pages, where what matters is the check made at the open itself
// (`open_in_vault`):
//
//   fs::VaultPathChecks checks(root);
//   for (...) if (auto ok = checks.check(rel); !ok) refuse(ok.error());
//
// `resolve` gives the joined path besides, for a caller that goes on to
// use it.
class VaultPathChecks {
 public:
  explicit VaultPathChecks(std::filesystem::path root);
  Result<void> check(std::string_view rel);
  Result<std::filesystem::path> resolve(std::string_view rel);

 private:
  // Looked up by the folder's path text without making a string of it.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>{}(text);
    }
  };
  // The lstat of the entry `rel` below the root (the root's own path
  // joined when the root could not be opened); 0 or -1 as lstat(2).
  int lstat_below(std::string_view rel, struct stat& st);
  // Whether the folder `rel_dir` (never the root) was found to be a link.
  bool folder_is_link(std::string_view rel_dir);

  std::filesystem::path root_;
  UniqueFd root_fd_;
  std::unordered_map<std::string, bool, TextHash, std::equal_to<>> folders_;
};

// The checks of `resolve_vault_path` that need no vault root: for a page
// path kept as a key (view state) rather than opened. A path of PATH_MAX
// bytes or more is refused first, as a name the device can't store.
Result<void> check_page_path(std::string_view rel);

// False only when the page path `rel` is certainly absent below `root`: a
// path the rules above refuse, or whose examination fails for any reason
// but its absence, counts as present. Removals and renames are announced
// only on a false answer, so a doubt never reports a file as gone.
bool may_exist_in_vault(const std::filesystem::path& root, std::string_view rel);

// Opens the page path `rel` below `root` with the open(2) `flags` (and
// `mode` when creating). A link in any component, including the last, is
// refused by the open itself ("symlink in path not allowed: {}"), so a link
// planted after a check cannot redirect it. The root itself is trusted.
Result<UniqueFd> open_in_vault(const std::filesystem::path& root, std::string_view rel, int flags,
                               mode_t mode = 0);

// Opens the folder `rel_dir` below `root` (the root itself when empty),
// refusing links in every component; with `create`, missing folders are made
// one by one on the way.
Result<UniqueFd> open_dir_in_vault(const std::filesystem::path& root, std::string_view rel_dir,
                                   bool create);

// Which folder stands at a path: its device and inode, and its birth time
// in nanoseconds where the file system keeps one. A mount point whose file
// system went away, a folder renamed aside with another made in its place,
// or one removed and made anew (which may get the old inode number back,
// but not its birth time), shows another.
struct FolderIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::optional<std::uint64_t> born_ns;
  friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// Whether `then` and `now` are the same folder: the same device and inode,
// born at the same time where both tell a birth time (an identity taken
// where none could be read is told by its device and inode alone).
bool same_folder(const FolderIdentity& then, const FolderIdentity& now);

// The identity of the open folder `fd`; none when it can't be examined.
std::optional<FolderIdentity> identify_folder(int fd);

// The metadata of many page paths below one root, each reached as
// `open_in_vault` reaches it (the text checks first; a link in any folder of
// the path refused), with the root and every folder opened once for the
// life of the object rather than once a path. For a pass over many notes:
//
//   fs::EntryStats stats(root);
//   for (...) if (auto st = stats.lstat(rel)) use(st->st_mtim);
class EntryStats {
 public:
  explicit EntryStats(std::filesystem::path root);
  // The entry's own metadata (a link at the end is reported as the link,
  // never followed); none when the path is refused, a folder on the way
  // is a link or can't be opened, or the entry can't be examined.
  std::optional<struct stat> lstat(std::string_view rel);
  // The identity of the folder that holds the page path `rel`, examined
  // once a folder for the life of the object; none as for `lstat`.
  std::optional<FolderIdentity> folder_identity(std::string_view rel);

 private:
  // The open folder `rel_dir` (the root when empty), or -1.
  int folder(std::string_view rel_dir);

  std::filesystem::path root_;
  bool root_tried_ = false;
  UniqueFd root_fd_;
  std::unordered_map<std::string, UniqueFd> folders_;  // an invalid fd: it would not open
  std::unordered_map<std::string, std::optional<FolderIdentity>> identities_;
};

namespace detail {
// The component-by-component walk that `open_in_vault` falls back to where
// openat2 is not available; exposed so it can be tested on any kernel.
Result<UniqueFd> open_in_vault_by_walk(const std::filesystem::path& root, std::string_view rel,
                                       int flags, mode_t mode);
}  // namespace detail

}  // namespace nolvi::kernel::fs
