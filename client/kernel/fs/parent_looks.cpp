#include "client/kernel/fs/parent_looks.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::kernel::fs {
namespace {

constexpr unsigned kAsked =
    STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO | STATX_CTIME | STATX_BTIME;
constexpr unsigned kNeeded = STATX_TYPE | STATX_MODE | STATX_UID | STATX_GID | STATX_INO;

}  // namespace

ParentLooks::ParentLooks(std::filesystem::path root) : root_(std::move(root)) {}

namespace {

// What stands at `name` in `dir` (with AT_EMPTY_PATH, the open `dir`
// itself): the identity `identify_folder` takes, and what would change
// whether it opens; none when it can't be told whole. The change time is
// part of it, so that a folder removed and made anew on its old inode is
// told apart where the file system keeps no birth times.
template <class Seen>
std::optional<Seen> seen_at(int dir, const char* name, int flags) {
  struct statx sx {};
  if (::statx(dir, name, flags, kAsked, &sx) != 0) return std::nullopt;
  if ((sx.stx_mask & kNeeded) != kNeeded || !S_ISDIR(sx.stx_mode)) return std::nullopt;
  Seen out;
  out.identity.device = static_cast<std::uint64_t>(makedev(sx.stx_dev_major, sx.stx_dev_minor));
  out.identity.inode = sx.stx_ino;
  if ((sx.stx_mask & STATX_BTIME) != 0 && sx.stx_btime.tv_sec >= 0)
    out.identity.born_ns =
        static_cast<std::uint64_t>(sx.stx_btime.tv_sec) * 1'000'000'000u + sx.stx_btime.tv_nsec;
  out.mode = sx.stx_mode;
  out.uid = sx.stx_uid;
  out.gid = sx.stx_gid;
  if ((sx.stx_mask & STATX_CTIME) != 0)
    out.changed_ns =
        static_cast<std::int64_t>(sx.stx_ctime.tv_sec) * 1'000'000'000 + sx.stx_ctime.tv_nsec;
  return out;
}

}  // namespace

bool ParentLooks::hold_root() {
  if (!held_.empty()) {
    auto now = seen_at<Seen>(AT_FDCWD, root_.c_str(), 0);
    if (now && *now == held_.front().seen) return true;
    held_.clear();
  }
  // As `look_at_parent_in_vault` opens the root: its own path followed.
  UniqueFd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return false;
  auto seen = seen_at<Seen>(fd.get(), "", AT_EMPTY_PATH);
  if (!seen) return false;
  held_.push_back(Held{std::string(), std::move(fd), *seen});
  return true;
}

bool ParentLooks::look_held(std::string_view rel, ParentLook& out) {
  if (!check_page_path(rel)) return false;
  std::vector<std::string> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t slash = rel.find('/', start);
    std::string_view piece =
        rel.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    // The fresh look's own handling of "." and empty pieces.
    if (piece.empty() || piece == ".") return false;
    pieces.emplace_back(piece);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (!hold_root()) return false;
  // held_[0, depth) are the folders standing at this path's first pieces.
  std::size_t depth = 1;
  for (std::size_t i = 0; i + 1 < pieces.size(); ++i, ++depth) {
    const std::string& name = pieces[i];
    const int parent = held_[depth - 1].fd.get();
    if (depth < held_.size() && held_[depth].name == name) {
      auto now = seen_at<Seen>(parent, name.c_str(), AT_SYMLINK_NOFOLLOW);
      if (now && *now == held_[depth].seen) continue;
    }
    // Whatever was held from here on stood below another folder.
    held_.resize(depth);
    UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) return false;
    auto seen = seen_at<Seen>(fd.get(), "", AT_EMPTY_PATH);
    if (!seen) return false;
    held_.push_back(Held{name, std::move(fd), *seen});
  }
  struct stat entry {};
  const int looked =
      ::fstatat(held_[depth - 1].fd.get(), pieces.back().c_str(), &entry, AT_SYMLINK_NOFOLLOW);
  if (looked == 0 && S_ISLNK(entry.st_mode)) return false;
  out = ParentLook{held_[depth - 1].seen.identity, looked != 0 && errno == ENOENT};
  return true;
}

Result<ParentLook> ParentLooks::look(std::string_view rel) {
  ParentLook out;
  if (look_held(rel, out)) return out;
  // Anything out of the ordinary (a refusal, a folder that would not open,
  // a link) gets the fresh look's own answer; nothing held is trusted
  // after it.
  held_.clear();
  return look_at_parent_in_vault(root_, rel);
}

}  // namespace nolvi::kernel::fs
