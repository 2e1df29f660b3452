/*
 * Reads folders through a DirReader and walks a tree depth first, handing the visitor each entry
 * before anything below it. A folder is listed whole before its entries are visited, and the
 * system reader closes it by then, so a deep tree holds lists in memory but no open descriptors.
 * The first folder that can't be read ends the walk with its error, after the visitor may already
 * have seen part of the tree.
 */
#include "client/kernel/fs/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "client/base/path_text.hpp"
#include "client/kernel/fs/unique_fd.hpp"

namespace nolvi::kernel::fs {
namespace {

CommandError errno_error(int code) { return CommandError::io(IoError::from_errno(code)); }

EntryType type_of_mode(mode_t mode) {
  if (S_ISREG(mode)) return EntryType::File;
  if (S_ISDIR(mode)) return EntryType::Folder;
  if (S_ISLNK(mode)) return EntryType::Link;
  return EntryType::Other;
}

class SystemDirReader final : public DirReader {
 public:
  Result<std::vector<DirEntry>> read(const std::filesystem::path& folder, bool start) override {
    // Only the start may itself be a link. Below it, a folder swapped for a link after its parent
    // was listed fails to open instead of leading the walk elsewhere.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (start ? 0 : O_NOFOLLOW);
    UniqueFd fd(::open(folder.c_str(), flags));
    if (!fd) return std::unexpected(errno_error(errno));
    DIR* dir = ::fdopendir(fd.get());
    if (dir == nullptr) return std::unexpected(errno_error(errno));
    // From here closedir closes the descriptor, so fd must let go of it; before this point fd
    // closes it on failure.
    const int dir_fd = fd.release();
    std::vector<DirEntry> out;
    for (;;) {
      // readdir returns null both at the end and on failure, and only errno tells them apart, so a
      // value left by an earlier call must be cleared each round.
      errno = 0;
      const dirent* e = ::readdir(dir);
      if (e == nullptr) {
        int code = errno;
        ::closedir(dir);
        if (code != 0) return std::unexpected(errno_error(code));
        return out;
      }
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      EntryType type;
      switch (e->d_type) {
        case DT_REG: type = EntryType::File; break;
        case DT_DIR: type = EntryType::Folder; break;
        case DT_LNK: type = EntryType::Link; break;
        case DT_UNKNOWN: {
          // Some file systems leave the type to a stat; an entry that
          // vanished meanwhile is a failure of the walk like any other.
          struct stat st {};
          if (::fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            int code = errno;
            ::closedir(dir);
            return std::unexpected(errno_error(code));
          }
          type = type_of_mode(st.st_mode);
          break;
        }
        default: type = EntryType::Other; break;
      }
      out.push_back(DirEntry{e->d_name, type});
    }
  }
};

Result<void> walk_folder(const std::filesystem::path& folder, const std::string& rel,
                         std::size_t depth, const std::function<Descend(const WalkEntry&)>& visit,
                         DirReader& reader) {
  auto entries = reader.read(folder, depth == 1);
  if (!entries) return std::unexpected(std::move(entries.error()));
  for (auto& e : *entries) {
    std::string entry_rel;
    entry_rel.reserve(rel.size() + 1 + e.name.size());
    // At the start rel is empty and "b" stays "b"; inside "a" it becomes "a/b", so no path gets a
    // leading slash.
    if (!rel.empty()) {
      entry_rel.append(rel);
      entry_rel.push_back('/');
    }
    entry_rel.append(e.name);
    // Braces evaluate left to right, so the path is joined before e.name is moved from.
    WalkEntry entry{folder / e.name, std::move(entry_rel), std::move(e.name), e.type, depth};
    Descend next = visit(entry);
    // A link has its own type and is not entered whatever the visitor answers, so links can't make
    // the walk loop.
    if (entry.type == EntryType::Folder && next == Descend::Into) {
      if (auto ok = walk_folder(entry.path, entry.rel, depth + 1, visit, reader); !ok) return ok;
    }
  }
  return {};
}

}  // namespace

DirReader& system_dir_reader() {
  static SystemDirReader reader;
  return reader;
}

Result<void> walk_tree(const std::filesystem::path& start,
                       const std::function<Descend(const WalkEntry&)>& visit, DirReader& reader) {
  return walk_folder(start, std::string(), 1, visit, reader);
}

Result<std::vector<std::string>> list_subfolder_names(const std::filesystem::path& folder,
                                                      DirReader& reader) {
  auto entries = reader.read(folder, true);
  if (!entries) {
    // A missing folder counts as one without subfolders; other failures are passed on.
    if (entries.error().is_io(IoErrorKind::NotFound)) return std::vector<std::string>{};
    return std::unexpected(std::move(entries.error()));
  }
  std::vector<std::string> names;
  for (auto& e : *entries) {
    if (e.type == EntryType::Folder && base::is_valid_utf8(e.name))
      names.push_back(std::move(e.name));
  }
  return names;
}

}  // namespace nolvi::kernel::fs
