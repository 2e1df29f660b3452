#include "client/kernel/fs/atomic_write.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <optional>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/staged_write.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/kernel/fs/vault_parent.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/kernel/fs/walk.hpp"

namespace nolvi::kernel::fs {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;

constexpr int kMaxTempNames = 65'536;
constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

CommandError io_errno(int e) { return CommandError::io(IoError::from_errno(e)); }

// What sits at a destination that no write may replace, or nothing for
// an absent name or a regular file. `write_destination` refuses a folder,
// a device node, a FIFO or a socket there with DestinationRefused ("a
// FIFO, not a regular file"), before the write and again just before the
// rename: none is ever replaced.
std::optional<std::string_view> not_a_file(int dir, const char* name) {
  struct stat st {};
  if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  if (S_ISDIR(st.st_mode)) return "a folder";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  return "not a regular file";
}

CommandError not_a_file_error(std::string_view what) {
  return CommandError::destination_refused(what == "not a regular file"
                                               ? std::string(what)
                                               : fmt::format("{}, not a regular file", what));
}

std::uint64_t secure_seed() {
  std::uint64_t seed = 0;
  if (::getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed)) {
    seed = static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           std::hash<std::thread::id>{}(std::this_thread::get_id());
  }
  return seed;
}

std::mt19937_64& name_source() {
  thread_local std::mt19937_64 rng(secure_seed());
  return rng;
}

std::string temp_name(std::string_view prefix) {
  std::string name(prefix);
  auto& rng = name_source();
  for (int i = 0; i < 6; ++i) name += kAlphabet[rng() % kAlphabet.size()];
  return name;
}

bool is_transient(int e) { return e == EBUSY || e == ETXTBSY; }

// Whether a flush of the whole file system `type` writes back and waits on
// every file's data and puts the journal and the device's cache on the
// device, as a file's flush does. Network and user-space file systems may
// answer a whole flush without their server flushing anything; a stacked
// one's answer depends on what lies below. Those take a flush a file.
bool flushes_whole(decltype(std::declval<struct statfs>().f_type) type) {
  switch (static_cast<std::uint32_t>(type)) {
    case EXT4_SUPER_MAGIC:
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC: return true;
    default: return false;
  }
}

// Whether a flush of the whole file system the open `fd` lies on stands
// for a flush of each of its files and folders there.
bool on_whole_flushing(int fd) {
  struct statfs kind {};
  return ::fstatfs(fd, &kind) == 0 && flushes_whole(kind.f_type);
}

void sleep_for(milliseconds ms) { std::this_thread::sleep_for(ms); }

// A move that never replaces: renameat2 where the file system has it, else a
// hard link (which refuses an existing name) and removal of the old name.

// Runs `each(0..count-1)` on up to `threads` threads, the calling one
// among them, and returns once all are done.
void on_threads(std::size_t count, unsigned threads, const std::function<void(std::size_t)>& each) {
  if (count == 0) return;
  const std::size_t helpers = std::min<std::size_t>(std::max(threads, 1u), count) - 1;
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t at; (at = next.fetch_add(1)) < count;) each(at);
  };
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (std::size_t n = 0; n < helpers; ++n) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no more threads: the ones started and this one share the rest
    }
  }
  work();
  for (std::thread& t : pool) t.join();
}

// Numbers the stagings of the process in the order their files opened.
std::atomic<std::uint64_t> stagings{0};

// An atomic write's temporary file, in the open folder `dir`: beside
// `name`, holding `bytes`, not yet flushed; on failure it is gone. With
// `opened`, the staging's number, taken between the open and the write.
Result<std::pair<UniqueFd, std::string>> write_temp_beside(int dir, const std::string& name,
                                                           std::string_view bytes,
                                                           std::uint64_t* opened = nullptr) {
  auto created = create_temp_file(dir, kWriteTempPrefix);
  if (!created) return std::unexpected(std::move(created.error()));
  if (opened != nullptr) *opened = stagings.fetch_add(1, std::memory_order_acq_rel) + 1;
  UniqueFd& file = created->first;
  const std::string& temp = created->second;
  auto fail = [&](int e) -> Result<std::pair<UniqueFd, std::string>> {
    file.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(io_errno(e));
  };
  // A replacement keeps the permissions of the file it replaces.
  struct stat old {};
  if (::fstatat(dir, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    if (::fchmod(file.get(), old.st_mode & 07777) != 0) return fail(errno);
  }
  if (int e = write_all(file.get(), bytes); e != 0) return fail(e);
  return created;
}

// The end of an atomic write: the flushed temporary file moved over `name` (never
// replacing a file with `create_new`), then the folder flushed, or kept in
// `later`. On failure the temporary file is gone.
Result<void> move_into_place(int dir, UniqueFd& file, const std::string& temp,
                             const std::string& name, bool create_new, FolderFlushes* later) {
  auto fail = [&](int e) -> Result<void> {
    file.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(io_errno(e));
  };
  int moved;
  if (create_new) {
    if (int e = file.close(); e != 0) return fail(e);
    moved = detail::move_with_retry(
        [&] { return detail::move_no_replace(dir, temp.c_str(), dir, name.c_str()); }, sleep_for);
  } else {
    moved = detail::move_with_retry(
        [&] { return ::renameat(dir, temp.c_str(), dir, name.c_str()) == 0 ? 0 : errno; },
        sleep_for);
  }
  if (moved != 0) return fail(moved);
  file.reset();
  // The rename is durable only once the folder itself is on the device.
  if (later != nullptr && later->keep(dir) == 0) return {};
  if (int e = sync_folder(dir); e != 0) return std::unexpected(io_errno(e));
  return {};
}

// An atomic write in the open folder `dir`, from the temporary file to the
// rename; with `later`, the folder's flush is left there.
Result<void> write_atomic_at(int dir, const std::string& name, std::string_view bytes,
                             bool create_new, FolderFlushes* later = nullptr) {
  auto written = write_temp_beside(dir, name, bytes);
  if (!written) return std::unexpected(std::move(written.error()));
  auto& [file, temp] = *written;
  if (int e = sync_file(file.get()); e != 0) {
    file.reset();
    ::unlinkat(dir, temp.c_str(), 0);
    return std::unexpected(io_errno(e));
  }
  return move_into_place(dir, file, temp, name, create_new, later);
}

}  // namespace

int FolderFlushes::keep(int dir) {
  struct stat st {};
  if (::fstat(dir, &st) != 0) return errno;
  std::lock_guard hold(mutex_);
  for (const Kept& k : kept_) {
    if (k.device == st.st_dev && k.inode == st.st_ino) return 0;
  }
  UniqueFd copy(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
  if (!copy) return errno;
  kept_.push_back({st.st_dev, st.st_ino, std::move(copy)});
  return 0;
}

Result<void> FolderFlushes::flush() {
  std::vector<Kept> folders;
  {
    std::lock_guard hold(mutex_);
    folders.swap(kept_);
  }
  int first = 0;
  for (const Kept& k : folders) {
    if (int e = sync_(k.fd.get()); e != 0 && first == 0) first = e;
  }
  if (first != 0) return std::unexpected(io_errno(first));
  return {};
}

bool FolderFlushes::empty() const {
  std::lock_guard hold(mutex_);
  return kept_.empty();
}

StagedWrite::StagedWrite(UniqueFd dir, std::string name, UniqueFd file, std::string temp)
    : dir_(std::move(dir)),
      name_(std::move(name)),
      file_(std::move(file)),
      temp_(std::move(temp)) {}

StagedWrite& StagedWrite::operator=(StagedWrite&& other) noexcept {
  if (this != &other) {
    discard();
    dir_ = std::move(other.dir_);
    name_ = std::move(other.name_);
    file_ = std::move(other.file_);
    temp_ = std::move(other.temp_);
    opened_ = other.opened_;
    flushed_ = other.flushed_;
  }
  return *this;
}

void StagedWrite::flush(const std::function<int(int)>& sync) {
  if (file_) flushed_ = sync(file_.get());
}

Result<void> StagedWrite::install(FolderFlushes* later) {
  if (!dir_) return std::unexpected(io_errno(EBADF));
  if (flushed_ != 0) {
    const int e = flushed_ < 0 ? EIO : flushed_;
    discard();
    return std::unexpected(io_errno(e));
  }
  UniqueFd dir = std::move(dir_);
  return move_into_place(dir.get(), file_, temp_, name_, false, later);
}

bool StagedWrite::still_at(const stdfs::path& root, std::string_view rel) const {
  if (!dir_) return false;
  auto parent = open_parent_in_vault(root, rel, false);
  if (!parent) return false;
  return still_in(PageFolder{std::move(parent->first), std::move(parent->second)});
}

bool StagedWrite::still_in(const PageFolder& folder) const {
  if (!dir_ || !folder.dir) return false;
  struct stat staged {};
  struct stat now {};
  if (::fstat(dir_.get(), &staged) != 0 || ::fstat(folder.dir.get(), &now) != 0) return false;
  return staged.st_dev == now.st_dev && staged.st_ino == now.st_ino && folder.name == name_;
}

void StagedWrite::discard() {
  file_.reset();
  if (dir_) ::unlinkat(dir_.get(), temp_.c_str(), 0);
  dir_.reset();
}

Result<StagedWrite> stage_write_in_vault(const stdfs::path& root, std::string_view rel,
                                         std::string_view bytes) {
  auto parent = open_parent_in_vault(root, rel, true);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return stage_write_in_page_folder(PageFolder{std::move(parent->first), std::move(parent->second)},
                                    bytes);
}

Result<StagedWrite> stage_write_in_page_folder(PageFolder folder, std::string_view bytes) {
  std::uint64_t opened = 0;
  auto written = write_temp_beside(folder.dir.get(), folder.name, bytes, &opened);
  if (!written) return std::unexpected(std::move(written.error()));
  StagedWrite staged(std::move(folder.dir), std::move(folder.name), std::move(written->first),
                     std::move(written->second));
  staged.opened_ = opened;
  return staged;
}

bool whole_flush_reports_errors(std::string_view release) {
  unsigned major = 0;
  unsigned minor = 0;
  const char* at = release.data();
  const char* end = release.data() + release.size();
  auto number = [&](unsigned& into) {
    const auto [next, ec] = std::from_chars(at, end, into);
    if (ec != std::errc() || next == at) return false;
    at = next;
    return true;
  };
  if (!number(major) || at == end || *at++ != '.' || !number(minor)) return false;
  return major > 5 || (major == 5 && minor >= 8);
}

int sync_filesystem(int fd) {
  // Before 5.8 a whole flush answers 0 even when a file's data never
  // reached the device: only a flush of each file reports it there.
  static const bool reports = [] {
    struct utsname name {};
    return ::uname(&name) == 0 && whole_flush_reports_errors(name.release);
  }();
  if (!reports) return ENOTSUP;
  return ::syncfs(fd) == 0 ? 0 : errno;
}

void flush_staged(std::span<StagedWrite> writes, const std::function<int(int)>& sync,
                  unsigned threads) {
  on_threads(writes.size(), threads, [&](std::size_t at) { writes[at].flush(sync); });
}

void flush_staged(std::span<StagedWrite> writes, const StagedFlush& flush, unsigned threads) {
  // The writes of one file system, in the order they come.
  struct OnDevice {
    dev_t device;
    std::vector<std::size_t> writes;
    std::size_t first;  // the one staged first
  };
  std::vector<std::size_t> alone;
  std::vector<OnDevice> devices;
  for (std::size_t n = 0; n < writes.size(); ++n) {
    const StagedWrite& write = writes[n];
    if (!write.file_) continue;
    struct stat st {};
    struct statfs kind {};
    if (flush.together_from == StagedFlush::kNever || write.opened_ == 0 ||
        ::fstat(write.file_.get(), &st) != 0 || ::fstatfs(write.file_.get(), &kind) != 0 ||
        !flushes_whole(kind.f_type)) {
      alone.push_back(n);
      continue;
    }
    auto on = std::find_if(devices.begin(), devices.end(),
                           [&](const OnDevice& d) { return d.device == st.st_dev; });
    if (on == devices.end()) {
      devices.push_back({st.st_dev, {n}, n});
      continue;
    }
    on->writes.push_back(n);
    if (write.opened_ < writes[on->first].opened_) on->first = n;
  }
  for (const OnDevice& on : devices) {
    // A failure may be another file's: each file then answers for itself.
    if (on.writes.size() < flush.together_from ||
        flush.filesystem(writes[on.first].file_.get()) != 0) {
      alone.insert(alone.end(), on.writes.begin(), on.writes.end());
      continue;
    }
    for (std::size_t n : on.writes) writes[n].flushed_ = 0;
  }
  on_threads(alone.size(), threads, [&](std::size_t at) { writes[alone[at]].flush(flush.file); });
}

Result<void> flush_tree(int early, const stdfs::path& root, const StagedFlush& flush) {
  if (early >= 0 && flush.together_from != StagedFlush::kNever && on_whole_flushing(early) &&
      flush.filesystem(early) == 0)
    return {};
  UniqueFd top(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!top) return std::unexpected(io_errno(errno));
  int failed = 0;
  auto walked = walk_tree(root, [&](const WalkEntry& e) {
    if (failed != 0 || (e.type != EntryType::File && e.type != EntryType::Folder))
      return Descend::Skip;
    const bool folder = e.type == EntryType::Folder;
    UniqueFd fd(::open(e.path.c_str(),
                       (folder ? O_RDONLY | O_DIRECTORY : O_RDONLY) | O_NOFOLLOW | O_CLOEXEC));
    failed = !fd ? errno : folder ? flush.folder(fd.get()) : flush.file(fd.get());
    return failed == 0 ? Descend::Into : Descend::Skip;
  });
  if (!walked) return walked;
  if (failed == 0) failed = flush.folder(top.get());
  if (failed != 0) return std::unexpected(io_errno(failed));
  return {};
}

Result<std::pair<UniqueFd, std::string>> create_temp_file(int dir, std::string_view prefix,
                                                          mode_t mode) {
  for (int attempt = 0; attempt < kMaxTempNames; ++attempt) {
    // Names taken three times running hint at a generator in step with
    // another process's: draw from a fresh seed.
    if (attempt == 3) name_source().seed(secure_seed());
    std::string name = temp_name(prefix);
    int fd =
        ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return std::pair<UniqueFd, std::string>(UniqueFd(fd), std::move(name));
    if (errno != EEXIST) return std::unexpected(io_errno(errno));
  }
  return std::unexpected(CommandError::io(
      IoError(IoErrorKind::AlreadyExists, "too many temporary files exist in the target folder")));
}

namespace {

// Whether `name` is one that create_temp_file makes from `prefix`.
bool is_temp_name(std::string_view name, std::string_view prefix) {
  return name.size() == prefix.size() + 6 && name.starts_with(prefix) &&
         name.find_first_not_of(kAlphabet, prefix.size()) == std::string_view::npos;
}

std::chrono::system_clock::time_point time_of(const struct timespec& t) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// Removes the entry `name` of the open folder `dir` when it is a regular
// file whose content and name (its status change covers a rename) both
// last changed before `cutoff`.
bool remove_if_older(int dir, const std::string& name, std::chrono::system_clock::time_point cutoff,
                     bool status_too) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return false;
  }
  if (time_of(st.st_mtim) >= cutoff || (status_too && time_of(st.st_ctim) >= cutoff)) {
    return false;
  }
  return ::unlinkat(dir, name.c_str(), 0) == 0;
}

const std::chrono::system_clock::time_point kProcessStart = std::chrono::system_clock::now();

}  // namespace

std::size_t sweep_stale_temporaries(const stdfs::path& folder, std::chrono::seconds older_than) {
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return 0;
  const auto cutoff = std::chrono::system_clock::now() - older_than;
  std::size_t removed = 0;
  std::error_code ec;
  for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (is_temp_name(name, kWriteTempPrefix) && remove_if_older(dir.get(), name, cutoff, false)) {
      ++removed;
    }
  }
  return removed;
}

std::chrono::system_clock::time_point process_start() { return kProcessStart; }

std::size_t sweep_leftover_temporaries(const stdfs::path& root,
                                       std::chrono::system_clock::time_point before) {
  std::size_t removed = 0;
  std::vector<stdfs::path> folders{root};
  while (!folders.empty()) {
    const stdfs::path folder = std::move(folders.back());
    folders.pop_back();
    // The vault folder may be reached through a link; nothing below it is.
    const int nofollow = folder == root ? 0 : O_NOFOLLOW;
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | nofollow | O_CLOEXEC));
    if (!dir) continue;
    std::error_code ec;
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (is_temp_name(name, kWriteTempPrefix) || is_temp_name(name, kPasteTempPrefix)) {
        if (remove_if_older(dir.get(), name, before, true)) ++removed;
        continue;
      }
      std::error_code kind;
      if (!name.starts_with('.') && it->is_directory(kind) && !it->is_symlink(kind)) {
        folders.push_back(it->path());
      }
    }
  }
  return removed;
}

namespace detail {

int move_no_replace(int from_dir, const char* from, int to_dir, const char* to,
                    const RenameAt& rename) {
  const int e = rename(from_dir, from, to_dir, to);
  if (e == 0 || !is_no_replace_unsupported(e)) return e;
  if (::linkat(from_dir, from, to_dir, to, 0) != 0) return errno;
  if (::unlinkat(from_dir, from, 0) != 0) {
    // Both names would stay and the old one come back as a second note.
    // The link refused to replace anything, so the new name is ours alone.
    const int e = errno;
    ::unlinkat(to_dir, to, 0);
    return e;
  }
  return 0;
}

int move_with_retry(const std::function<int()>& attempt,
                    const std::function<void(milliseconds)>& sleep) {
  static constexpr std::array<milliseconds, 5> kPauses = {
      milliseconds(40), milliseconds(80), milliseconds(120), milliseconds(160), milliseconds(200)};
  int e = attempt();
  for (milliseconds pause : kPauses) {
    if (e == 0 || !is_transient(e)) return e;
    sleep(pause);
    e = attempt();
  }
  return e;
}

}  // namespace detail

Result<std::pair<std::uint64_t, FileWriteLock::Guard>> FileWriteLock::lock_for_save() {
  Guard guard = mutex_.lock();
  if (guard.poisoned()) return std::unexpected(CommandError::editor("file write lock poisoned"));
  std::uint64_t seq = counter_.fetch_add(1, std::memory_order_acq_rel) + 1;
  return std::pair<std::uint64_t, Guard>(seq, std::move(guard));
}

Result<std::pair<std::uint64_t, FileWriteLock::Guard>> FileWriteLock::lock() {
  for (;;) {
    if (settle_.wait) settle_.wait();
    auto held = lock_for_save();
    // A save that came in between queued more: let it go first.
    if (!held || !settle_.done || settle_.done()) return held;
  }
}

Result<void> write_atomic(const stdfs::path& path, std::string_view bytes, bool create_new) {
  if (path.empty() || !path.has_filename()) {
    return std::unexpected(
        CommandError::invalid_path(fmt::format("no parent directory: {}", path.string())));
  }
  stdfs::path parent = path.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) return std::unexpected(io_errno(ec.value()));
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(io_errno(errno));
  return write_atomic_at(dir.get(), path.filename().string(), bytes, create_new);
}

Result<void> write_atomic_in_vault(const stdfs::path& root, std::string_view rel,
                                   std::string_view bytes, bool create_new) {
  // A link at the page itself is refused rather than replaced.
  auto parent = open_parent_in_vault(root, rel, true);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return write_atomic_at(parent->first.get(), parent->second, bytes, create_new);
}

Result<void> write_atomic_in_vault_later(const stdfs::path& root, std::string_view rel,
                                         std::string_view bytes, bool create_new,
                                         FolderFlushes& later) {
  auto parent = open_parent_in_vault(root, rel, true);
  if (!parent) return std::unexpected(std::move(parent.error()));
  return write_atomic_at(parent->first.get(), parent->second, bytes, create_new, &later);
}

stdfs::path write_through_target(const stdfs::path& path) {
  stdfs::path at = path;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!stdfs::is_symlink(stdfs::symlink_status(at, ec)) || ec) break;
    stdfs::path next = stdfs::read_symlink(at, ec);
    if (ec) break;
    at = next.is_absolute() ? next : at.parent_path() / next;
  }
  return at;
}

Result<void> write_destination(const stdfs::path& path,
                               const std::function<Result<void>(int fd)>& fill) {
  const stdfs::path target = write_through_target(path);
  if (target.empty() || !target.has_filename()) {
    return std::unexpected(
        CommandError::invalid_path(fmt::format("no parent directory: {}", path.string())));
  }
  stdfs::path parent = target.parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(io_errno(errno));
  const std::string name = target.filename().string();
  // A folder, device, FIFO or socket there is never replaced (a rename
  // over /dev/null as root would take the machine's away).
  if (auto what = not_a_file(dir.get(), name.c_str())) {
    return std::unexpected(not_a_file_error(*what));
  }
  // The file system applies the umask to a new file's 0666.
  auto created = create_temp_file(dir.get(), kWriteTempPrefix, 0666);
  if (!created) return std::unexpected(std::move(created.error()));
  UniqueFd& file = created->first;
  const std::string& temp = created->second;
  auto discard = [&] {
    file.reset();
    ::unlinkat(dir.get(), temp.c_str(), 0);
  };
  auto fail = [&](int e) -> Result<void> {
    discard();
    return std::unexpected(io_errno(e));
  };
  struct stat old {};
  if (::fstatat(dir.get(), name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode)) {
    if (::fchmod(file.get(), old.st_mode & 07777) != 0) return fail(errno);
  }
  if (auto filled = fill(file.get()); !filled) {
    discard();
    return filled;
  }
  if (::fsync(file.get()) != 0) return fail(errno);
  if (int e = file.close(); e != 0) return fail(e);
  if (auto what = not_a_file(dir.get(), name.c_str())) {
    discard();
    return std::unexpected(not_a_file_error(*what));
  }
  const int moved = detail::move_with_retry(
      [&] { return ::renameat(dir.get(), temp.c_str(), dir.get(), name.c_str()) == 0 ? 0 : errno; },
      sleep_for);
  if (moved != 0) return fail(moved);
  if (int e = sync_folder(dir.get()); e != 0) return std::unexpected(io_errno(e));
  return {};
}

Result<void> write_destination(const stdfs::path& path, std::string_view bytes) {
  return write_destination(path, [bytes](int fd) -> Result<void> {
    if (int e = write_all(fd, bytes); e != 0) return std::unexpected(io_errno(e));
    return {};
  });
}

Result<void> replace_with_retry(const stdfs::path& temp, const stdfs::path& target) {
  if (temp.empty()) {
    return std::unexpected(CommandError::io(
        IoError(IoErrorKind::InvalidInput, "cannot construct a TempPath from an empty path")));
  }
  std::error_code ec;
  stdfs::path from = stdfs::absolute(temp, ec);
  if (ec) return std::unexpected(io_errno(ec.value()));
  int moved = detail::move_with_retry(
      [&] { return detail::move_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, target.c_str()); },
      sleep_for);
  if (moved != 0) {
    ::unlink(from.c_str());
    return std::unexpected(io_errno(moved));
  }
  stdfs::path parent = target.parent_path();
  UniqueFd dir(::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return {};
  if (int e = sync_folder(dir.get()); e != 0) return std::unexpected(io_errno(e));
  return {};
}

}  // namespace nolvi::kernel::fs
