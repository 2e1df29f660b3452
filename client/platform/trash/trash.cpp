/*
 * Moves a file or folder into a trash folder on its own file system, by rename and without
 * copying. The item's parent folder is resolved and opened, then either the home trash or a
 * per-user trash at the top of the item's file system is opened, its folders made when missing. A
 * record file created in info/ claims a name, and only then is the item renamed to that name in
 * files/. If the rename fails, the record is removed again; a taken name leads to the next
 * candidate.
 */
#include "client/platform/trash/trash.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "client/platform/known_folders.hpp"

namespace nolvi::platform::trash {
namespace {

namespace stdfs = std::filesystem;

// Beyond this many taken names the trash is not worth searching further.
constexpr unsigned kMaxAttempts = 10000;

// Owns one descriptor, with -1 for none, and closes it when destroyed.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  // The swap leaves the old descriptor in `other`, which closes it at the end of its own life.
  Fd& operator=(Fd&& other) noexcept {
    std::swap(fd_, other.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  bool ok() const { return fd_ >= 0; }

 private:
  int fd_;
};

CommandError failed(int code, std::string_view what) {
  return CommandError::trash(IoError::from_errno(code, what));
}

CommandError refused(std::string what) {
  return CommandError::trash(IoError(IoErrorKind::Other, std::move(what)));
}

// A folder opened without following a link at its own name.
Result<Fd> open_dir(int at, const char* name, std::string_view what) {
  Fd fd(::openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.ok()) return std::unexpected(failed(errno, what));
  return fd;
}

// `name` under `at` as a 0700 folder of this user, made when missing.
Result<Fd> own_dir(int at, const char* name, const std::string& what) {
  // An existing folder is fine at this point; what it really is gets checked on the opened
  // descriptor below.
  if (::mkdirat(at, name, 0700) != 0 && errno != EEXIST)
    return std::unexpected(failed(errno, what));
  auto fd = open_dir(at, name, what);
  if (!fd) return fd;
  struct stat st {};
  // The owner is read from the descriptor and not from the name, so the folder checked is the very
  // one the caller goes on to use.
  if (::fstat(fd->get(), &st) != 0) return std::unexpected(failed(errno, what));
  if (st.st_uid != ::getuid()) return std::unexpected(refused(what + ": not owned by this user"));
  return fd;
}

// Every missing folder of an absolute path, each 0700.
Result<void> make_dirs(const stdfs::path& folder) {
  std::error_code ec;
  if (stdfs::is_directory(folder, ec)) return {};
  // Parents come first, since `mkdir` makes one level only. The recursion ends at the first folder
  // that exists; the root is its own parent, which the second test catches.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    if (auto up = make_dirs(folder.parent_path()); !up) return up;
  }
  // EEXIST covers a folder that another process made after the check above.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
    return std::unexpected(failed(errno, "cannot create " + folder.string()));
  }
  return {};
}

// The trash folder with its files/ and info/ opened.
struct TrashDirs {
  stdfs::path path;
  Fd files;
  Fd info;
};

// `top` is closed on return, but `files` and `info` stay usable: an open descriptor doesn't depend
// on that of its parent. A failure halfway leaves the folders already made in place.
Result<TrashDirs> open_trash(int parent, const char* name, const stdfs::path& path) {
  auto top = own_dir(parent, name, "trash folder " + path.string());
  if (!top) return std::unexpected(std::move(top.error()));
  auto files = own_dir(top->get(), "files", "trash folder " + (path / "files").string());
  if (!files) return std::unexpected(std::move(files.error()));
  auto info = own_dir(top->get(), "info", "trash folder " + (path / "info").string());
  if (!info) return std::unexpected(std::move(info.error()));
  return TrashDirs{path, std::move(*files), std::move(*info)};
}

// The highest folder above `folder` (inclusive) on the file system `dev`.
stdfs::path top_dir(const stdfs::path& folder, dev_t dev) {
  stdfs::path top = folder;
  while (top.has_relative_path()) {
    struct stat st {};
    stdfs::path up = top.parent_path();
    // With /media/usb as a mount point, /media/usb/photos climbs to /media/usb and stops there,
    // because /media reports another device. A parent that can't be read ends the climb too.
    if (::stat(up.c_str(), &st) != 0 || st.st_dev != dev) break;
    top = up;
  }
  return top;
}

// Local time without a zone, to the second, such as 2024-03-09T14:05:00.
std::string local_date(std::chrono::system_clock::time_point at) {
  std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  return text;
}

Result<void> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    // A write cut off by a signal before it wrote anything is repeated; a short write goes on with
    // the rest of the text.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(failed(errno, "cannot write the trash record"));
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  // The record's content is flushed before the caller moves the item, so a write error that shows
  // up late still stops the move.
  if (::fsync(fd) != 0) return std::unexpected(failed(errno, "cannot write the trash record"));
  return {};
}

}  // namespace

std::string encode_trash_path(std::string_view path) {
  std::string out;
  // Taken as unsigned, so bytes above 0x7F give two hex digits and no sign. Each byte is encoded
  // by itself: "/a b" becomes "/a%20b", and a line break becomes "%0A", which keeps the path on
  // one line of the record.
  for (unsigned char c : path) {
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 c == '-' || c == '.' || c == '_' || c == '~' || c == '/';
    if (plain) {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// The number goes before the last extension: attempt 2 of "a.tar.gz" is "a.tar.2.gz". With no dot,
// or only a leading one, it goes at the end, as in "README.2" and ".profile.2".
std::string candidate_name(std::string_view name, unsigned attempt) {
  if (attempt <= 1) return std::string(name);
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return fmt::format("{}.{}", name, attempt);
  return fmt::format("{}.{}{}", name.substr(0, dot), attempt, name.substr(dot));
}

Result<stdfs::path> home_trash_dir() {
  auto data_home = platform::local_app_data();
  if (!data_home) return std::unexpected(refused("no home folder to keep the trash in"));
  return *data_home / "Trash";
}

Result<Trashed> move_to_trash(const stdfs::path& path) {
  return move_to_trash(path, std::chrono::system_clock::now());
}

Result<Trashed> move_to_trash(const stdfs::path& path,
                              std::chrono::system_clock::time_point deleted_at) {
  std::error_code ec;
  const stdfs::path absolute = stdfs::absolute(path, ec);
  if (ec) return std::unexpected(failed(ec.value(), "cannot resolve " + path.string()));
  // Normalizing leaves no file name for "/", for a path ending in a slash, or for one ending in
  // "..", so all of these are refused below.
  const stdfs::path leaf = absolute.lexically_normal().filename();
  if (leaf.empty() || leaf == "." || leaf == "..") {
    return std::unexpected(refused("not a file that can be trashed: " + path.string()));
  }
  // Links are resolved in the parent only. The leaf keeps its own name, so trashing a link moves
  // the link and not its target.
  const stdfs::path parent_path = stdfs::canonical(absolute.parent_path(), ec);
  if (ec) return std::unexpected(failed(ec.value(), "cannot resolve " + path.string()));
  auto parent = open_dir(AT_FDCWD, parent_path.c_str(), "cannot open " + parent_path.string());
  if (!parent) return std::unexpected(std::move(parent.error()));
  struct stat item {};
  // A missing item fails here, before any trash folder is made.
  if (::fstatat(parent->get(), leaf.c_str(), &item, AT_SYMLINK_NOFOLLOW) != 0) {
    return std::unexpected(failed(errno, "cannot trash " + path.string()));
  }

  // The home trash serves its own file system; any other has a trash at
  // its top, so the move stays a rename.
  auto home = home_trash_dir();
  if (!home) return std::unexpected(std::move(home.error()));
  // The data folder must exist before its device can be compared with the item's.
  if (auto made = make_dirs(home->parent_path()); !made) return std::unexpected(made.error());
  struct stat home_st {};
  if (::stat(home->parent_path().c_str(), &home_st) != 0) {
    return std::unexpected(failed(errno, "cannot reach " + home->parent_path().string()));
  }
  std::optional<TrashDirs> dirs;
  std::string recorded;  // the Path= value before encoding
  if (home_st.st_dev == item.st_dev) {
    auto data_home = open_dir(AT_FDCWD, home->parent_path().c_str(),
                              "cannot open " + home->parent_path().string());
    if (!data_home) return std::unexpected(std::move(data_home.error()));
    auto opened = open_trash(data_home->get(), home->filename().c_str(), *home);
    if (!opened) return std::unexpected(std::move(opened.error()));
    dirs.emplace(std::move(*opened));
    // The home trash records the full path; a trash at the top of another file system records it
    // relative to that top.
    recorded = (parent_path / leaf).string();
  } else {
    const stdfs::path top = top_dir(parent_path, item.st_dev);
    const std::string name = fmt::format(".Trash-{}", ::getuid());
    auto top_fd = open_dir(AT_FDCWD, top.c_str(), "cannot open " + top.string());
    if (!top_fd) return std::unexpected(std::move(top_fd.error()));
    auto opened = open_trash(top_fd->get(), name.c_str(), top / name);
    if (!opened) return std::unexpected(std::move(opened.error()));
    dirs.emplace(std::move(*opened));
    // For /media/usb/photos/a.jpg under /media/usb this gives "photos/a.jpg", which holds wherever
    // the file system is mounted next.
    recorded = (parent_path / leaf).lexically_relative(top).string();
  }

  // Built once for all attempts: the record names the original place and not the name in the
  // trash, so a retry changes nothing in it.
  const std::string record_head = fmt::format("[Trash Info]\nPath={}\nDeletionDate={}\n",
                                              encode_trash_path(recorded), local_date(deleted_at));
  for (unsigned attempt = 1; attempt <= kMaxAttempts; ++attempt) {
    const std::string name = candidate_name(leaf.native(), attempt);
    const std::string info_name = name + ".trashinfo";
    // O_EXCL makes creating the record the claim itself: of two processes trying the same name,
    // one succeeds and the other gets EEXIST and tries the next.
    Fd info(::openat(dirs->info.get(), info_name.c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!info.ok() && errno == EEXIST) continue;
    if (!info.ok()) return std::unexpected(failed(errno, "cannot claim a trash name"));
    auto drop_claim = [&] { ::unlinkat(dirs->info.get(), info_name.c_str(), 0); };
    if (auto written = write_all(info.get(), record_head); !written) {
      drop_claim();
      return std::unexpected(std::move(written.error()));
    }
    // RENAME_NOREPLACE makes the rename fail with EEXIST where it would otherwise replace an item
    // already in files/.
    if (::renameat2(parent->get(), leaf.c_str(), dirs->files.get(), name.c_str(),
                    RENAME_NOREPLACE) == 0) {
      return Trashed{dirs->path, name};
    }
    // Saved first, because the `unlinkat` in `drop_claim` can overwrite errno.
    const int code = errno;
    drop_claim();
    // A file left in files/ without its record still holds the name.
    if (code == EEXIST) continue;
    return std::unexpected(failed(code, "cannot move " + path.string() + " to the trash"));
  }
  return std::unexpected(refused("no free name in the trash for " + path.string()));
}

}  // namespace nolvi::platform::trash
