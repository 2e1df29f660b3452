#include "client/kernel/fs/vault_path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "client/base/echo.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/vault_parent.hpp"

namespace nolvi::kernel::fs {
namespace {

namespace stdfs = std::filesystem;

std::vector<std::string_view> split_slash(std::string_view rel) {
  std::vector<std::string_view> pieces;
  std::size_t start = 0;
  while (true) {
    std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) {
      pieces.push_back(rel.substr(start));
      return pieces;
    }
    pieces.push_back(rel.substr(start, slash - start));
    start = slash + 1;
  }
}

CommandError unstorable(std::string_view rel) {
  return CommandError::io(
      IoError(IoErrorKind::InvalidFilename,
              fmt::format("this device can't store the name {}", base::echoed(rel))));
}
CommandError absolute_refused(std::string_view rel) {
  return CommandError::invalid_path(
      fmt::format("absolute path not allowed: {}", base::echoed(rel)));
}
CommandError traversal_refused(std::string_view rel) {
  return CommandError::invalid_path(
      fmt::format("parent traversal not allowed: {}", base::echoed(rel)));
}
CommandError symlink_refused(std::string_view rel) {
  return CommandError::invalid_path(
      fmt::format("symlink in path not allowed: {}", base::echoed(rel)));
}
CommandError escape_refused(std::string_view rel) {
  return CommandError::invalid_path(fmt::format("path escapes vault root: {}", base::echoed(rel)));
}

// Calls `f` with each "/"-separated piece of `rel` in order, stopping at
// the first for which it answers false; whether none did.
template <class F>
bool each_piece(std::string_view rel, F&& f) {
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    if (slash == std::string_view::npos) return f(rel.substr(start));
    if (!f(rel.substr(start, slash - start))) return false;
    start = slash + 1;
  }
}

// The checks on the text alone (steps that need no file system): a length
// the system can take, every piece storable, not absolute, no parent
// traversal. The length comes first, so that a huge path is refused before
// it is split or walked.
Result<void> check_rel(std::string_view rel) {
  if (rel.size() >= PATH_MAX) return std::unexpected(unstorable(rel));
  if (!each_piece(rel, is_storable_name)) return std::unexpected(unstorable(rel));
  if (!rel.empty() && rel.front() == '/') return std::unexpected(absolute_refused(rel));
  if (!each_piece(rel, [](std::string_view piece) { return piece != ".."; }))
    return std::unexpected(traversal_refused(rel));
  return {};
}

// The text checks, and the pieces of the path that passed them.
Result<std::vector<std::string_view>> check_text(std::string_view rel) {
  if (auto ok = check_rel(rel); !ok) return std::unexpected(std::move(ok.error()));
  return split_slash(rel);
}

Result<UniqueFd> open_root(const stdfs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(CommandError::io(IoError::from_errno(errno)));
  return UniqueFd(fd);
}

// The error of a failed open of `rel`: links and escapes get their
// refusals, everything else is an io error.
CommandError open_error(int e, std::string_view rel) {
  if (e == ELOOP) return symlink_refused(rel);
  if (e == EXDEV) return escape_refused(rel);
  return CommandError::io(IoError::from_errno(e));
}

// The error of a failed O_NOFOLLOW open of `name` in `dir`. Such an open
// reports a link as ELOOP, or as ENOTDIR when O_DIRECTORY was asked for:
// look at the entry itself to tell.
CommandError nofollow_open_error(int dir, const char* name, int e, std::string_view rel) {
  struct stat st {};
  if (e == ENOTDIR && ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    e = ELOOP;
  }
  return open_error(e, rel);
}

// Opens one folder below `dir` without following a link, making it first
// when asked to.
Result<UniqueFd> open_child_dir(int dir, std::string_view name, bool create, std::string_view rel) {
  std::string n(name);
  if (create && ::mkdirat(dir, n.c_str(), 0777) != 0 && errno != EEXIST) {
    return std::unexpected(CommandError::io(IoError::from_errno(errno)));
  }
  int fd = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(nofollow_open_error(dir, n.c_str(), errno, rel));
  return UniqueFd(fd);
}

Result<UniqueFd> walk_dirs(int root_fd, const std::vector<std::string_view>& pieces,
                           std::size_t count, bool create, std::string_view rel) {
  UniqueFd current(::fcntl(root_fd, F_DUPFD_CLOEXEC, 0));
  if (!current) return std::unexpected(CommandError::io(IoError::from_errno(errno)));
  for (std::size_t i = 0; i < count; ++i) {
    if (pieces[i] == ".") continue;
    auto next = open_child_dir(current.get(), pieces[i], create, rel);
    if (!next) return std::unexpected(std::move(next.error()));
    current = std::move(*next);
  }
  return current;
}

// openat2 refuses a mode unless the open can create. O_TMPFILE includes the
// O_DIRECTORY bit, so it is tested whole.
mode_t creation_mode(int flags, mode_t mode) {
  return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE ? mode : 0;
}

}  // namespace

Result<stdfs::path> resolve_vault_path(const stdfs::path& root, std::string_view rel) {
  auto pieces = check_text(rel);
  if (!pieces) return std::unexpected(std::move(pieces.error()));

  stdfs::path joined = root;
  for (std::string_view piece : *pieces) {
    if (piece == ".") continue;
    joined /= piece;
    struct stat st {};
    // An entry that can't be examined (usually: not there yet) is fine.
    if (::lstat(joined.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      return std::unexpected(symlink_refused(rel));
    }
  }

  std::error_code ec_root, ec_joined;
  stdfs::path final_root = stdfs::canonical(root, ec_root);
  stdfs::path final_joined = stdfs::canonical(joined, ec_joined);
  if (!ec_root && !ec_joined && !path_starts_with(final_joined, final_root)) {
    return std::unexpected(escape_refused(rel));
  }
  return joined;
}

VaultPathChecks::VaultPathChecks(stdfs::path root) : root_(std::move(root)) {
  if (auto fd = open_root(root_)) root_fd_ = std::move(*fd);
}

int VaultPathChecks::lstat_below(std::string_view rel, struct stat& st) {
  if (!root_fd_) return ::lstat((root_ / rel).c_str(), &st);
  const std::string text(rel);
  return ::fstatat(root_fd_.get(), text.c_str(), &st, AT_SYMLINK_NOFOLLOW);
}

bool VaultPathChecks::folder_is_link(std::string_view rel_dir) {
  if (auto it = folders_.find(rel_dir); it != folders_.end()) return it->second;
  struct stat st {};
  // An entry that can't be examined (usually: not there yet) is fine.
  const bool link = lstat_below(rel_dir, st) == 0 && S_ISLNK(st.st_mode);
  folders_.emplace(std::string(rel_dir), link);
  return link;
}

Result<void> VaultPathChecks::check(std::string_view rel) {
  if (auto ok = check_rel(rel); !ok) return ok;
  // Every piece is a plain name: "." and ".." are refused above. The
  // folders are looked at from the root down; the walk stops at the first
  // link, so a folder below one is never asked about.
  for (std::size_t slash = rel.find('/'); slash != std::string_view::npos;
       slash = rel.find('/', slash + 1)) {
    if (folder_is_link(rel.substr(0, slash))) return std::unexpected(symlink_refused(rel));
  }
  struct stat st {};
  if (lstat_below(rel, st) == 0 && S_ISLNK(st.st_mode))
    return std::unexpected(symlink_refused(rel));
  // No escape is left to look for: with no parent traversal and no link
  // on the way, the path names an entry of the root's own tree.
  return {};
}

Result<stdfs::path> VaultPathChecks::resolve(std::string_view rel) {
  if (auto ok = check(rel); !ok) return std::unexpected(std::move(ok.error()));
  return root_ / rel;
}

Result<void> check_page_path(std::string_view rel) { return check_rel(rel); }

bool may_exist_in_vault(const stdfs::path& root, std::string_view rel) {
  auto path = resolve_vault_path(root, rel);
  if (!path) return true;
  struct stat st {};
  if (::lstat(path->c_str(), &st) == 0) return true;
  return errno != ENOENT;
}

namespace {

// The walk: every folder opened without following a link, then the last
// piece the same way.
Result<UniqueFd> open_by_walk(int root_fd, const std::vector<std::string_view>& pieces,
                              std::string_view rel, int flags, mode_t mode) {
  auto dir = walk_dirs(root_fd, pieces, pieces.size() - 1, false, rel);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::string last(pieces.back());
  int fd = ::openat(dir->get(), last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC,
                    creation_mode(flags, mode));
  if (fd < 0) return std::unexpected(nofollow_open_error(dir->get(), last.c_str(), errno, rel));
  return UniqueFd(fd);
}

// Opens `rel_text` below the open root folder `root_fd` in one call that
// refuses a link or an escape anywhere on the way, its errors named for
// `named`; nothing where the kernel (before 5.6) or a sandbox lacks the
// call, and the caller walks instead.
std::optional<Result<UniqueFd>> open_beneath(int root_fd, const std::string& rel_text, int flags,
                                             mode_t mode, std::string_view named) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.mode = creation_mode(flags, mode);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  long fd = ::syscall(SYS_openat2, root_fd, rel_text.c_str(), &how, sizeof how);
  if (fd >= 0) return UniqueFd(static_cast<int>(fd));
  const int e = errno;
  if (e == ENOSYS || e == EPERM || e == E2BIG) return std::nullopt;
  return std::unexpected(open_error(e, named));
}

// Opens the checked page path `rel` (split into `pieces`) below the open
// root folder `root_fd`.
Result<UniqueFd> open_below(int root_fd, const std::vector<std::string_view>& pieces,
                            std::string_view rel, int flags, mode_t mode) {
  if (auto opened = open_beneath(root_fd, std::string(rel), flags, mode, rel))
    return std::move(*opened);
  return open_by_walk(root_fd, pieces, rel, flags, mode);
}

}  // namespace

namespace detail {

Result<UniqueFd> open_in_vault_by_walk(const stdfs::path& root, std::string_view rel, int flags,
                                       mode_t mode) {
  auto pieces = check_text(rel);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  return open_by_walk(root_fd->get(), *pieces, rel, flags, mode);
}

}  // namespace detail

Result<UniqueFd> open_in_vault(const stdfs::path& root, std::string_view rel, int flags,
                               mode_t mode) {
  auto pieces = check_text(rel);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  return open_below(root_fd->get(), *pieces, rel, flags, mode);
}

EntryStats::EntryStats(stdfs::path root) : root_(std::move(root)) {}

int EntryStats::folder(std::string_view rel_dir) {
  if (!root_tried_) {
    root_tried_ = true;
    if (auto fd = open_root(root_)) root_fd_ = std::move(*fd);
  }
  if (!root_fd_) return -1;
  if (rel_dir.empty()) return root_fd_.get();
  auto [it, fresh] = folders_.try_emplace(std::string(rel_dir));
  if (fresh) {
    // The page path was checked whole, so its folder part passes too.
    auto fd = open_below(root_fd_.get(), split_slash(rel_dir), rel_dir, O_PATH | O_DIRECTORY, 0);
    if (fd) it->second = std::move(*fd);
  }
  return it->second ? it->second.get() : -1;
}

std::optional<FolderIdentity> identify_folder(int fd) {
  struct statx folder {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_INO | STATX_BTIME, &folder) != 0) {
    // A kernel or sandbox without statx: the device and inode alone.
    struct stat plain {};
    if (::fstat(fd, &plain) != 0) return std::nullopt;
    return FolderIdentity{static_cast<std::uint64_t>(plain.st_dev),
                          static_cast<std::uint64_t>(plain.st_ino)};
  }
  // The device as stat's st_dev encodes it, which notes taken by stat hold.
  FolderIdentity out{
      static_cast<std::uint64_t>(makedev(folder.stx_dev_major, folder.stx_dev_minor)),
      folder.stx_ino};
  if ((folder.stx_mask & STATX_BTIME) != 0 && folder.stx_btime.tv_sec >= 0)
    out.born_ns = static_cast<std::uint64_t>(folder.stx_btime.tv_sec) * 1'000'000'000u +
                  folder.stx_btime.tv_nsec;
  return out;
}

bool same_folder(const FolderIdentity& then, const FolderIdentity& now) {
  if (then.device != now.device || then.inode != now.inode) return false;
  return !then.born_ns || !now.born_ns || *then.born_ns == *now.born_ns;
}

std::optional<FolderIdentity> EntryStats::folder_identity(std::string_view rel) {
  if (!check_rel(rel)) return std::nullopt;
  const std::size_t slash = rel.rfind('/');
  const std::string_view rel_dir =
      slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash);
  auto [it, fresh] = identities_.try_emplace(std::string(rel_dir));
  if (fresh) {
    const int dir = folder(rel_dir);
    if (dir >= 0) it->second = identify_folder(dir);
  }
  return it->second;
}

std::optional<struct stat> EntryStats::lstat(std::string_view rel) {
  if (!check_rel(rel)) return std::nullopt;
  const std::size_t slash = rel.rfind('/');
  const int dir =
      folder(slash == std::string_view::npos ? std::string_view() : rel.substr(0, slash));
  if (dir < 0) return std::nullopt;
  const std::string name(slash == std::string_view::npos ? rel : rel.substr(slash + 1));
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

Result<std::pair<UniqueFd, std::string>> open_parent_in_vault(const stdfs::path& root,
                                                              std::string_view rel, bool create) {
  auto pieces = check_text(rel);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  auto dir = walk_dirs(root_fd->get(), *pieces, pieces->size() - 1, create, rel);
  if (!dir) return std::unexpected(std::move(dir.error()));
  std::string name(pieces->back());
  struct stat st {};
  if (::fstatat(dir->get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    return std::unexpected(symlink_refused(rel));
  }
  return std::pair<UniqueFd, std::string>(std::move(*dir), std::move(name));
}

Result<ParentLook> look_at_parent_in_vault(const stdfs::path& root, std::string_view rel) {
  auto parent = open_parent_in_vault(root, rel, false);
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto folder = identify_folder(parent->first.get());
  if (!folder) return std::unexpected(open_error(errno, rel));
  struct stat entry {};
  const bool absent =
      ::fstatat(parent->first.get(), parent->second.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 &&
      errno == ENOENT;
  return ParentLook{*folder, absent};
}

namespace {

// Whether the open folder `fd` (taken over and closed) lists no entry but
// its own two; the error number when it can't be listed.
std::expected<bool, int> folder_is_empty(int fd) {
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return std::unexpected(e);
  }
  bool empty = true;
  errno = 0;
  while (const dirent* ent = ::readdir(dir)) {
    if (std::strcmp(ent->d_name, ".") != 0 && std::strcmp(ent->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  const int e = empty ? errno : 0;
  ::closedir(dir);
  if (e != 0) return std::unexpected(e);
  return empty;
}

}  // namespace

Result<FoldersOnTheWay> look_along_parent_in_vault(const stdfs::path& root, std::string_view rel) {
  auto pieces = check_text(rel);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  auto root_folder = identify_folder(root_fd->get());
  if (!root_folder) return std::unexpected(open_error(errno, rel));
  FoldersOnTheWay out{*root_folder, *root_folder};
  UniqueFd nearest;  // none while the root is the nearest
  out.nearest_holds_it = true;
  for (std::size_t i = 0; i + 1 < pieces->size(); ++i) {
    if ((*pieces)[i] == ".") continue;
    auto next = open_child_dir(nearest ? nearest.get() : root_fd->get(), (*pieces)[i], false, rel);
    if (!next && next.error().is_io(IoErrorKind::NotFound)) {
      out.nearest_holds_it = false;
      break;
    }
    if (!next) return std::unexpected(std::move(next.error()));
    nearest = std::move(*next);
    const std::string_view piece = (*pieces)[i];
    out.nearest_path.assign(
        rel.substr(0, static_cast<std::size_t>(piece.data() - rel.data()) + piece.size()));
  }
  if (nearest) {
    auto folder = identify_folder(nearest.get());
    if (!folder) return std::unexpected(open_error(errno, rel));
    out.nearest = *folder;
    out.nearest_is_root = false;
  }
  auto empty = folder_is_empty(nearest ? nearest.release() : root_fd->release());
  if (!empty) return std::unexpected(open_error(empty.error(), rel));
  out.nearest_empty = *empty;
  return out;
}

Result<UniqueFd> open_dir_in_vault(const stdfs::path& root, std::string_view rel_dir, bool create) {
  auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  if (rel_dir.empty()) {
    return walk_dirs(root_fd->get(), {}, 0, false, rel_dir);
  }
  auto pieces = check_text(rel_dir);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  return walk_dirs(root_fd->get(), *pieces, pieces->size(), create, rel_dir);
}

Result<PageFolder> open_page_folder_in_vault(const stdfs::path& root, std::string_view rel) {
  auto pieces = check_text(rel);
  if (!pieces) return std::unexpected(std::move(pieces.error()));
  auto root_fd = open_root(root);
  if (!root_fd) return std::unexpected(std::move(root_fd.error()));
  std::string name(pieces->back());
  const std::size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return PageFolder{std::move(*root_fd), std::move(name)};
  // The folders in one open, which refuses a link or an escape on the
  // way as the page's own open would.
  if (auto opened = open_beneath(root_fd->get(), std::string(rel.substr(0, slash)),
                                 O_RDONLY | O_DIRECTORY, 0, rel)) {
    if (!*opened) return std::unexpected(std::move(opened->error()));
    return PageFolder{std::move(**opened), std::move(name)};
  }
  auto dir = walk_dirs(root_fd->get(), *pieces, pieces->size() - 1, false, rel);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return PageFolder{std::move(*dir), std::move(name)};
}

Result<UniqueFd> open_in_page_folder(const PageFolder& folder, std::string_view rel, int flags) {
  const int fd = ::openat(folder.dir.get(), folder.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(nofollow_open_error(folder.dir.get(), folder.name.c_str(), errno, rel));
  return UniqueFd(fd);
}

}  // namespace nolvi::kernel::fs
