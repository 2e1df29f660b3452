// The copy of a folder's files into a staging folder, verbatim, in chunks
// between which a cancel request is noticed.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <thread>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/sync/transfer/transfer.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/kernel/fs/walk.hpp"

namespace nolvi::features::sync::transfer {

namespace stdfs = std::filesystem;
namespace fs = kernel::fs;

namespace {

std::uint32_t clamp32(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

enum class ReadOutcome : std::uint8_t { Read, Irregular, Oversized };

// Reads the file `rel` below `root` without following a link on any part
// of its path: a link, a folder or anything else that is no ordinary file
// is irregular. With a `cap`, at most cap + 1 bytes are read, and a file
// longer than the cap is oversized.
Result<ReadOutcome> read_listed(const stdfs::path& root, const std::string& rel,
                                std::optional<std::uint64_t> cap, std::string& out) {
  auto fd = fs::open_in_vault(root, rel, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!fd) {
    // The open refuses a link on the way (or one leading out of the
    // folder) as an invalid path; anything else is a read failure.
    if (fd.error().kind() == CommandError::Kind::InvalidPath) return ReadOutcome::Irregular;
    return std::unexpected(std::move(fd.error()));
  }
  struct stat st {};
  if (::fstat(fd->get(), &st) != 0) {
    return std::unexpected(CommandError::io(IoError::from_errno(errno)));
  }
  if (!S_ISREG(st.st_mode)) return ReadOutcome::Irregular;
  out.clear();
  const std::uint64_t limit = cap ? *cap + 1 : std::numeric_limits<std::uint64_t>::max();
  char buf[64 * 1024];
  while (out.size() < limit) {
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(sizeof buf, limit - out.size()));
    const ssize_t n = ::read(fd->get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(CommandError::io(IoError::from_errno(errno)));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  if (cap && out.size() > *cap) return ReadOutcome::Oversized;
  return ReadOutcome::Read;
}

// Creates the new file `rel` below the staging folder `root` (folders made
// as needed, none followed through a link) with `bytes`, mode 0600, left
// unflushed: the publish flushes the whole folder once. Nothing is left at
// `rel` on failure.
Result<void> write_staged(const stdfs::path& root, const std::string& rel, std::string_view bytes) {
  if (auto checked = fs::resolve_vault_path(root, rel); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  const std::size_t slash = rel.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? rel : rel.substr(slash + 1);
  auto dir = fs::open_dir_in_vault(root, folder, true);
  if (!dir) return std::unexpected(std::move(dir.error()));
  fs::UniqueFd file(::openat(dir->get(), name.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return std::unexpected(CommandError::io(IoError::from_errno(errno)));
  int e = fs::write_all(file.get(), bytes);
  if (e == 0) e = file.close();
  if (e != 0) {
    file.reset();
    ::unlinkat(dir->get(), name.c_str(), 0);
    return std::unexpected(CommandError::io(IoError::from_errno(e)));
  }
  return {};
}

#ifdef NOLVI_TEST_HOOKS
// End-to-end tests hold a copy after its first chunk until it is cancelled
// (a minute at most), so a cancel can't lose the race to a quick copy.
void test_hold_until_cancelled(std::string_view operation) {
  if (std::getenv("NOLVI_TEST_TRANSFER_HOLD") == nullptr) return;
  for (int i = 0; i < 6000 && !transfer_slot().cancel_requested(operation); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}
#else
void test_hold_until_cancelled(std::string_view) {}
#endif

}  // namespace

platform::shell::Json to_json(const SkippedFile& skipped) {
  platform::shell::Json reason;
  if (skipped.reason == SkippedFile::Reason::Oversized) {
    reason = platform::shell::Json{{"kind", "oversized"}, {"limit_mib", kLenientLimitMib}};
  } else {
    reason = platform::shell::Json{{"kind", "irregular"}};
  }
  return platform::shell::Json{{"path", skipped.path}, {"reason", std::move(reason)}};
}

Result<std::vector<std::string>> list_package_files(const stdfs::path& root) {
  std::vector<std::string> out;
  std::vector<std::string> stack;  // the relative folder of each depth
  auto walked = fs::walk_tree(root, [&](const fs::WalkEntry& e) {
    stack.resize(e.depth - 1);
    if (e.name.starts_with('.')) return fs::Descend::Skip;
    const std::string rel = stack.empty() ? e.name : stack.back() + "/" + e.name;
    if (!base::is_valid_utf8(rel)) {
      log::warn(kLogTarget, "note path is not valid UTF-8; omitting it from the listing");
      return fs::Descend::Skip;
    }
    if (e.type == fs::EntryType::Folder) {
      stack.push_back(rel);
      return fs::Descend::Into;
    }
    out.push_back(rel);
    return fs::Descend::Skip;
  });
  if (!walked) return std::unexpected(std::move(walked.error()));
  std::sort(out.begin(), out.end());
  return out;
}

Result<std::vector<SkippedFile>> copy_vault_files(const stdfs::path& source,
                                                  const stdfs::path& staging, CopyMode mode,
                                                  std::string_view operation,
                                                  const activity::ActivityHandle* activity) {
  auto listed = list_package_files(source);
  if (!listed) return std::unexpected(std::move(listed.error()));
  const std::size_t total = listed->size();
  if (activity != nullptr) activity::set_progress(*activity, 0, clamp32(total));

  const bool strict = mode == CopyMode::Strict;
  const std::optional<std::uint64_t> cap =
      strict ? std::nullopt : std::optional<std::uint64_t>(kLenientLimitBytes);
  std::vector<SkippedFile> skipped;
  std::string bytes;
  for (std::size_t start = 0; start < total; start += kChunkFiles) {
    if (transfer_slot().cancel_requested(operation)) {
      return std::unexpected(CommandError::transfer_cancelled());
    }
    const std::size_t end = std::min(total, start + kChunkFiles);
    for (std::size_t i = start; i < end; ++i) {
      const std::string& rel = (*listed)[i];
      auto read = read_listed(source, rel, cap, bytes);
      if (!read) return std::unexpected(std::move(read.error()));
      if (*read == ReadOutcome::Irregular) {
        if (strict) return std::unexpected(CommandError::export_has_irregular_file(rel));
        skipped.push_back({rel, SkippedFile::Reason::Irregular});
        continue;
      }
      if (*read == ReadOutcome::Oversized) {
        skipped.push_back({rel, SkippedFile::Reason::Oversized});
        continue;
      }
      if (auto written = write_staged(staging, rel, bytes); !written) {
        return std::unexpected(std::move(written.error()));
      }
    }
    if (activity != nullptr) activity::set_progress(*activity, clamp32(end), clamp32(total));
    if (start == 0) test_hold_until_cancelled(operation);
  }
  return skipped;
}

}  // namespace nolvi::features::sync::transfer
