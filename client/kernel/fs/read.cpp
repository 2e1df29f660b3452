#include "client/kernel/fs/read.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <memory>

#include "client/kernel/fs/vault_path.hpp"
#include "text/huge_pages.hpp"

namespace nolvi::kernel::fs {
namespace {

// O_NONBLOCK: opening a FIFO standing where a file was expected never
// waits for a writer that never comes; the file type check then refuses it.
constexpr int kReadFlags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;

// Fills `st` with the status of the file open at `fd` and accepts only a
// regular file: a FIFO, socket or device has no content to read (a FIFO
// would read as empty, and a save against that empty baseline would
// replace it), so it is the InvalidInput Io error.
Result<void> check_regular(const UniqueFd& fd, struct stat& st) {
  if (::fstat(fd.get(), &st) != 0) {
    return std::unexpected(CommandError::io(IoError::from_errno(errno)));
  }
  if (!S_ISREG(st.st_mode)) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::InvalidInput, "not a regular file")));
  }
  return {};
}

}  // namespace

Result<std::string> read_all(const UniqueFd& fd) {
  struct stat st {};
  // A folder goes on to the read, whose EISDIR names it as one.
  if (auto regular = check_regular(fd, st); !regular && !S_ISDIR(st.st_mode)) {
    return std::unexpected(std::move(regular.error()));
  }
  // Read straight into a buffer of the file's size (one byte more, to see
  // its end without growing): a page of megabytes then costs one
  // allocation instead of a regrowth, and a copy, at every chunk.
  std::size_t capacity = 16384;
  if (S_ISREG(st.st_mode) && st.st_size > 0) capacity = static_cast<std::size_t>(st.st_size) + 1;
  std::string bytes;
  bytes.reserve(capacity);
  text::advise_huge_pages(bytes.data(), bytes.capacity());
  // The room is read into, never read before: it is not cleared first.
  const auto grow = [&](std::size_t size) {
    bytes.resize_and_overwrite(size, [](char*, std::size_t n) { return n; });
  };
  grow(capacity);
  std::size_t used = 0;
  for (;;) {
    if (used == bytes.size()) grow(bytes.size() * 2);
    ssize_t n = ::read(fd.get(), bytes.data() + used, bytes.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return std::unexpected(CommandError::io(IoError::from_errno(errno)));
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  bytes.resize(used);
  return bytes;
}

Result<std::vector<std::uint8_t>> read_at_most(const UniqueFd& fd, std::uint64_t limit) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  while (out.size() < limit) {
    const std::size_t want = std::min<std::uint64_t>(sizeof buf, limit - out.size());
    const ssize_t got = ::read(fd.get(), buf, want);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::unexpected(CommandError::io(IoError::from_errno(errno)));
    if (got == 0) break;
    out.insert(out.end(), buf, buf + got);
  }
  return out;
}

Result<std::vector<std::uint8_t>> read_regular_at_most(const std::filesystem::path& path,
                                                       std::uint64_t limit) {
  UniqueFd fd(::open(path.c_str(), kReadFlags | O_NOFOLLOW));
  if (!fd) return std::unexpected(CommandError::io(IoError::from_errno(errno)));
  struct stat st {};
  if (auto regular = check_regular(fd, st); !regular) return std::unexpected(regular.error());
  return read_at_most(fd, limit);
}

Result<std::string> read_if_present(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), kReadFlags | O_NOFOLLOW));
  if (!fd) {
    if (errno == ENOENT) return std::string();
    return std::unexpected(CommandError::io(IoError::from_errno(errno)));
  }
  return read_all(fd);
}

Result<std::string> read_in_vault(const std::filesystem::path& root, std::string_view rel) {
  auto fd = open_in_vault(root, rel, kReadFlags);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_all(*fd);
}

namespace {

// How far in the past a stamp's times must lie for it to be settled: more
// than the coarsest timestamp tick of a file system a vault may sit on (two
// seconds on FAT).
constexpr std::int64_t kSettledNs = 3'000'000'000;

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The stamp of a regular file's metadata, and whether it is settled now.
void take_stamp(const struct stat& st, StampedRead& out) {
  out.stamp = FileStamp{.device = static_cast<std::uint64_t>(st.st_dev),
                        .inode = static_cast<std::uint64_t>(st.st_ino),
                        .size = static_cast<std::int64_t>(st.st_size),
                        .modified_ns = nanoseconds(st.st_mtim),
                        .changed_ns = nanoseconds(st.st_ctim)};
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  out.settled =
      std::max(out.stamp.modified_ns, out.stamp.changed_ns) + kSettledNs < nanoseconds(now);
}

}  // namespace

Result<StampedRead> read_stamped_in_vault(const std::filesystem::path& root, std::string_view rel,
                                          const FileStamp* known, EntryStats* stats) {
  if (known != nullptr && stats != nullptr) {
    if (auto entry = stats->lstat(rel); entry && S_ISREG(entry->st_mode)) {
      StampedRead out;
      take_stamp(*entry, out);
      if (*known == out.stamp) return out;
    }
  }
  auto fd = open_in_vault(root, rel, kReadFlags);
  if (!fd) return std::unexpected(std::move(fd.error()));
  StampedRead out;
  struct stat st {};
  if (::fstat(fd->get(), &st) == 0 && S_ISREG(st.st_mode)) {
    take_stamp(st, out);
    if (known != nullptr && *known == out.stamp) return out;
  }
  auto bytes = read_all(*fd);
  if (!bytes) return std::unexpected(std::move(bytes.error()));
  out.bytes = std::move(*bytes);
  return out;
}

namespace {

// Whether what is left to read from the open file holds exactly `bytes`.
Result<bool> holds(const UniqueFd& fd, std::string_view bytes) {
  struct stat st {};
  if (auto regular = check_regular(fd, st); !regular) return std::unexpected(regular.error());
  if (static_cast<std::uint64_t>(st.st_size) != bytes.size()) return false;
  constexpr std::size_t kPiece = 64u << 10;
  const auto piece = std::make_unique_for_overwrite<char[]>(kPiece);
  std::size_t at = 0;
  for (;;) {
    const ssize_t n = ::read(fd.get(), piece.get(), kPiece);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(CommandError::io(IoError::from_errno(errno)));
    if (n == 0) break;
    const auto got = static_cast<std::size_t>(n);
    if (got > bytes.size() - at || std::memcmp(piece.get(), bytes.data() + at, got) != 0) {
      return false;
    }
    at += got;
  }
  return at == bytes.size();
}

}  // namespace

Result<bool> holds_in_vault(const std::filesystem::path& root, std::string_view rel,
                            std::string_view bytes, UniqueFd* opened) {
  auto fd = open_in_vault(root, rel, kReadFlags);
  if (!fd) {
    if (fd.error().is_io(IoErrorKind::NotFound)) return false;
    return std::unexpected(std::move(fd.error()));
  }
  auto same = holds(*fd, bytes);
  if (opened != nullptr) *opened = std::move(*fd);
  return same;
}

Result<std::string> read_in_page_folder(const PageFolder& folder, std::string_view rel) {
  auto fd = open_in_page_folder(folder, rel, kReadFlags);
  if (!fd) return std::unexpected(std::move(fd.error()));
  return read_all(*fd);
}

Result<std::string> read_if_present_in_vault(const std::filesystem::path& root,
                                             std::string_view rel) {
  auto bytes = read_in_vault(root, rel);
  if (!bytes && bytes.error().is_io(IoErrorKind::NotFound)) return std::string();
  return bytes;
}

}  // namespace nolvi::kernel::fs
