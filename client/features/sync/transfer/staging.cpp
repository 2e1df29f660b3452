// The staging folder a package or an imported vault is assembled in, its
// removal when a transfer ends or died, and the one move that publishes it.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <random>
#include <system_error>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/sync/transfer/transfer.hpp"
#include "client/kernel/fs/unique_fd.hpp"

namespace nolvi::features::sync::transfer {

namespace stdfs = std::filesystem;
using kernel::fs::UniqueFd;

namespace {

CommandError io_errno(int e) { return CommandError::io(IoError::from_errno(e)); }

bool has_staging_prefix(std::string_view name) {
  return name.size() > 13 && (name.starts_with(kImportPrefix) || name.starts_with(kExportPrefix));
}

// Whether the folder `name` in `dir` holds the exact marker. The marker is
// opened without following a link, and at most one byte more than the
// marker is read.
bool holds_marker(int dir, const std::string& name) {
  UniqueFd folder(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!folder) return false;
  UniqueFd marker(::openat(folder.get(), std::string(kMarkerName).c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!marker) return false;
  struct stat st {};
  if (::fstat(marker.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  char buf[kMarker.size() + 1];
  std::size_t got = 0;
  while (got < sizeof buf) {
    const ssize_t n = ::read(marker.get(), buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(buf, got) == kMarker;
}

void warn_removal(const std::error_code& ec) {
  log::warn(kLogTarget, "could not remove dead transfer staging", {{"error", ec.message()}});
}

// Removes a staging folder with its marker last, so that a removal cut
// short by a kill leaves a folder the next sweep still knows as staging.
// remove_all never follows a link inside the folder: it removes the link
// itself.
void remove_marked_folder(const stdfs::path& folder, std::error_code& ec) {
  stdfs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    if (it->path().filename() == kMarkerName) continue;
    stdfs::remove_all(it->path(), ec);
    if (ec) return;
  }
  stdfs::remove_all(folder, ec);
}

}  // namespace

namespace names {

std::string random_name(std::string_view prefix, int attempt) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  thread_local std::mt19937_64 source{std::random_device{}()};
  // Names taken three times running hint at a generator in step with
  // another one: draw from a fresh seed.
  if (attempt == 3) source.seed(std::random_device{}());
  std::uniform_int_distribution<std::size_t> pick(0, kAlphabet.size() - 1);
  std::string name(prefix);
  for (int i = 0; i < kRandomChars; ++i) name += kAlphabet[pick(source)];
  return name;
}

}  // namespace names

void remove_dead_staging(const stdfs::path& folder, bool remove_files) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return;
  std::error_code ec;
  stdfs::directory_iterator it(folder, ec);
  if (ec) return;
  for (const stdfs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return;
    const std::string name = it->path().filename().string();
    if (!base::is_valid_utf8(name) || !has_staging_prefix(name)) continue;
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    std::error_code removed;
    if (S_ISDIR(st.st_mode)) {
      if (!holds_marker(dir.get(), name)) continue;
      remove_marked_folder(folder / name, removed);
    } else if (remove_files) {
      if (::unlinkat(dir.get(), name.c_str(), 0) != 0) {
        removed = std::error_code(errno, std::generic_category());
      }
    } else {
      continue;
    }
    if (removed) warn_removal(removed);
  }
}

Result<stdfs::path> create_staging(const stdfs::path& destination, std::string_view prefix) {
  stdfs::path parent = destination.parent_path();
  if (parent.empty() || !destination.has_filename() || parent == destination) {
    return std::unexpected(
        CommandError::invalid_path(fmt::format("a transfer destination needs a parent folder: {}",
                                               base::utf8_lossy(destination.native()))));
  }
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) return std::unexpected(io_errno(ec.value()));
  remove_dead_staging(parent, false);
  if (parent.is_relative()) {
    parent = stdfs::absolute(parent, ec);
    if (ec) return std::unexpected(io_errno(ec.value()));
  }
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const std::string name = names::random_name(prefix, attempt);
    const stdfs::path staging = parent / name;
    if (::mkdir(staging.c_str(), 0700) != 0) {
      if (errno == EEXIST || errno == EADDRINUSE) continue;
      return std::unexpected(io_errno(errno));
    }
    UniqueFd folder(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    int e = folder ? 0 : errno;
    if (e == 0) {
      UniqueFd marker(::openat(folder.get(), std::string(kMarkerName).c_str(),
                               O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      e = marker ? 0 : errno;
      if (e == 0) {
        const ssize_t n = ::write(marker.get(), kMarker.data(), kMarker.size());
        if (n != static_cast<ssize_t>(kMarker.size())) e = n < 0 ? errno : EIO;
      }
      if (e == 0 && marker.close() != 0) e = errno;
    }
    if (e != 0) {
      std::error_code ignored;
      stdfs::remove_all(staging, ignored);
      return std::unexpected(io_errno(e));
    }
    return staging;
  }
  return std::unexpected(CommandError::io(IoError(
      IoErrorKind::AlreadyExists,
      fmt::format("too many temporary files exist in {}", base::utf8_lossy(parent.native())))));
}

Staging::Staging(stdfs::path path)
    : path_(std::move(path)),
      folder_(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}

Staging::~Staging() {
  struct stat st {};
  if (::lstat(path_.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  std::error_code ec;
  remove_marked_folder(path_, ec);
  if (ec) {
    log::warn(kLogTarget, "could not remove a transfer's staging folder",
              {{"error", ec.message()}});
  }
}

Result<void> preflight::atomic_move_unsupported(const stdfs::path& from,
                                                const stdfs::path& destination,
                                                const kernel::fs::RenameAt& rename) {
  return kernel::fs::rename_folder_no_replace_at(AT_FDCWD, from.c_str(), AT_FDCWD,
                                                 destination.c_str(), destination, rename);
}

namespace {

Result<void> publish_flushed(const stdfs::path& staging, int early, const stdfs::path& destination,
                             bool destination_was_empty, const kernel::fs::StagedFlush& flush,
                             const kernel::fs::RenameAt& rename) {
  // The files were written unflushed; the package is on the device before
  // it can be seen whole.
  if (auto flushed = kernel::fs::flush_tree(early, staging, flush); !flushed) return flushed;
  if (::unlink((staging / kMarkerName).c_str()) != 0) return std::unexpected(io_errno(errno));
  if (destination_was_empty && ::rmdir(destination.c_str()) != 0) {
    return std::unexpected(io_errno(errno));
  }
  auto moved = preflight::atomic_move_unsupported(staging, destination, rename);
  if (!moved) {
    if (destination_was_empty) (void)::mkdir(destination.c_str(), 0777);
    return moved;
  }
  // The package is where it was asked for once the parent's entries (the
  // staging name gone, the destination's name) are on the device too;
  // without that a crash soon after the reply could take the move back,
  // and the package would lie under a staging name no sweep removes. The
  // move has happened either way, so a failed flush does not undo it: an
  // import's record must go on to finish it.
  const stdfs::path parent = destination.parent_path();
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (const int e = dir ? flush.folder(dir.get()) : errno; e != 0) {
    log::warn(kLogTarget, "could not flush the folder a transfer was published in",
              {{"error", std::error_code(e, std::generic_category()).message()}});
  }
  return moved;
}

}  // namespace

Result<void> publish_staging(const Staging& staging, const stdfs::path& destination,
                             bool destination_was_empty, const kernel::fs::StagedFlush& flush,
                             const kernel::fs::RenameAt& rename) {
  return publish_flushed(staging.path(), staging.folder(), destination, destination_was_empty,
                         flush, rename);
}

Result<void> publish_staging(const stdfs::path& staging, const stdfs::path& destination,
                             bool destination_was_empty, const kernel::fs::RenameAt& rename) {
  UniqueFd folder(::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!folder) return std::unexpected(io_errno(errno));
  return publish_flushed(staging, folder.get(), destination, destination_was_empty,
                         kernel::fs::StagedFlush{}, rename);
}

}  // namespace nolvi::features::sync::transfer
