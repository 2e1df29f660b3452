#include "client/platform/watcher/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "client/base/diagnostics.hpp"

namespace nolvi::platform::watcher {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

// What every watch listens for. IN_EXCL_UNLINK keeps files that were
// deleted while still open from reporting further writes.
constexpr std::uint32_t kMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO |
                                IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK |
                                IN_ONLYDIR;

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kLargestRecord = sizeof(inotify_event) + NAME_MAX + 1;

struct Entry {
  stdfs::path folder;
  bool recursive = false;
  bool top = false;
};

// One folder's entries: name and whether it is a folder (never a link).
struct Child {
  std::string name;
  bool folder = false;
};

// Lists a folder without following a link at its place; fails with errno.
std::expected<std::vector<Child>, int> list_folder(const stdfs::path& folder) {
  int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::unexpected(errno);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    int code = errno;
    ::close(fd);
    return std::unexpected(code);
  }
  std::vector<Child> out;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    bool is_folder = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      is_folder = ::fstatat(fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    out.push_back(Child{e->d_name, is_folder});
  }
  ::closedir(dir);
  return out;
}

}  // namespace

struct Watcher::Impl {
  Settings settings;
  Handler handler;
  int inotify_fd = -1;
  int wake_fd = -1;
  std::atomic<bool> stopping{false};
  std::atomic<std::thread::id> thread_id{};
  std::optional<base::diagnostics::JoinHandle> thread_handle;

  std::mutex mutex;  // guards `entries`
  std::unordered_map<int, Entry> entries;

  // Touched by the delivery thread only.
  Debouncer debouncer{std::chrono::milliseconds(200)};
  std::vector<WatchError> errors;

  ~Impl() {
    if (inotify_fd >= 0) ::close(inotify_fd);
    if (wake_fd >= 0) ::close(wake_fd);
  }

  std::optional<WatchedFolder> folder_of(int wd) {
    auto it = entries.find(wd);
    if (it == entries.end()) return std::nullopt;
    return WatchedFolder{it->second.folder, it->second.top};
  }

  // Places one watch. A folder that is already watched keeps its watch; it
  // becomes recursive when either asks for that.
  std::expected<int, int> add_one(const stdfs::path& folder, bool recursive, bool top,
                                  bool follow) {
    std::uint32_t mask = kMask | (follow ? 0u : IN_DONT_FOLLOW);
    int wd = ::inotify_add_watch(inotify_fd, folder.c_str(), mask);
    if (wd < 0) return std::unexpected(errno);
    auto [it, fresh] = entries.try_emplace(wd, Entry{folder, recursive, top});
    if (!fresh) {
      it->second.recursive = it->second.recursive || recursive;
      it->second.top = it->second.top || top;
    }
    return wd;
  }

  // Watches every folder below `folder`, never through a link. With
  // `announce`, each entry found is reported as created: the folder is new,
  // and what was made in it before its watch was in place would otherwise
  // go unseen. Folders that vanish or can't be read meanwhile are passed
  // over; running out of watches is an error.
  std::expected<void, WatchError> add_below(const stdfs::path& folder, bool announce,
                                            std::vector<Event>& found) {
    auto children = list_folder(folder);
    if (!children) return {};
    for (const Child& c : *children) {
      stdfs::path path = folder / c.name;
      if (!c.folder) {
        if (announce) found.push_back(Event{EventKind::create(Target::File), {path}, false});
        continue;
      }
      auto wd = add_one(path, true, false, false);
      if (!wd) {
        if (wd.error() == ENOSPC || wd.error() == ENOMEM) {
          return std::unexpected(WatchError::from_errno(wd.error(), "watch a folder", {path}));
        }
        continue;  // gone, turned into a link, or unreadable
      }
      if (announce) found.push_back(Event{EventKind::create(Target::Folder), {path}, false});
      if (auto ok = add_below(path, announce, found); !ok) return ok;
    }
    return {};
  }

  // Drops the watches of `folder` and everything below it.
  void forget_below(const stdfs::path& folder) {
    for (auto it = entries.begin(); it != entries.end();) {
      const Entry& e = it->second;
      if (!e.top && is_under(folder, e.folder)) {
        ::inotify_rm_watch(inotify_fd, it->first);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }

  static bool is_under(const stdfs::path& folder, const stdfs::path& path) {
    auto [end, _] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
    return end == folder.end();
  }

  bool has_below(const stdfs::path& folder) {
    return std::any_of(entries.begin(), entries.end(), [&](const auto& e) {
      return !e.second.top && is_under(folder, e.second.folder);
    });
  }

  // Moves the recorded paths of the watches under `from` to `to`.
  void rename_below(const stdfs::path& from, const stdfs::path& to) {
    for (auto& [wd, e] : entries) {
      if (e.top) continue;
      auto [end, rest] = std::mismatch(from.begin(), from.end(), e.folder.begin(), e.folder.end());
      if (end != from.end()) continue;
      stdfs::path moved = to;
      for (; rest != e.folder.end(); ++rest) moved /= *rest;
      e.folder = std::move(moved);
    }
  }

  bool recursive_wd(int wd) {
    auto it = entries.find(wd);
    return it != entries.end() && it->second.recursive;
  }

  // Keeps the watch table in step with folders that appear, move and go,
  // and returns the creations found in new folders.
  std::vector<Event> keep_table(std::span<const RawRecord> records) {
    std::vector<Event> found;
    std::unordered_map<std::uint32_t, stdfs::path> moved_from;
    for (const RawRecord& r : records) {
      if ((r.mask & IN_IGNORED) != 0) {
        entries.erase(r.wd);
        continue;
      }
      if ((r.mask & IN_ISDIR) == 0 || r.name.empty()) continue;
      auto it = entries.find(r.wd);
      if (it == entries.end()) continue;
      const stdfs::path path = it->second.folder / r.name;
      const bool recursive = it->second.recursive;
      if ((r.mask & IN_MOVED_FROM) != 0) {
        moved_from[r.cookie] = path;
        continue;
      }
      if ((r.mask & IN_MOVED_TO) != 0) {
        if (auto from = moved_from.find(r.cookie); from != moved_from.end()) {
          const bool watched = has_below(from->second);
          if (recursive && watched) {
            // The watches moved with the folder; only their paths change.
            rename_below(from->second, path);
            moved_from.erase(from);
            continue;
          }
          forget_below(from->second);
          moved_from.erase(from);
        }
      }
      if ((r.mask & (IN_CREATE | IN_MOVED_TO)) == 0 || !recursive) continue;
      auto wd = add_one(path, true, false, false);
      if (!wd) {
        if (wd.error() == ENOSPC || wd.error() == ENOMEM) {
          errors.push_back(WatchError::from_errno(wd.error(), "watch a new folder", {path}));
        }
        continue;
      }
      if (auto ok = add_below(path, true, found); !ok) errors.push_back(ok.error());
    }
    // Folders moved out of sight take their watches with them.
    for (const auto& [cookie, from] : moved_from) forget_below(from);
    return found;
  }

  void deliver_due(Clock::time_point now) {
    if (!errors.empty() && !stopping.load()) {
      std::vector<WatchError> batch = std::move(errors);
      errors.clear();
      handler(Batch(std::move(batch)));
    }
    std::vector<Event> due = debouncer.take_due(now);
    if (!due.empty() && !stopping.load()) handler(Batch(std::move(due)));
  }

  void run() {
    std::vector<std::byte> buffer(kBufferSize);
    std::vector<RawRecord> held;  // a rename's first half cut off at the end of a full read
    std::optional<Clock::time_point> next_tick;
    while (!stopping.load()) {
      int timeout = -1;
      if (next_tick) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*next_tick - Clock::now());
        timeout = static_cast<int>(std::max<std::int64_t>(0, left.count()));
      }
      pollfd fds[2] = {{inotify_fd, POLLIN, 0}, {wake_fd, POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout);
      if (stopping.load()) break;
      if (ready < 0 && errno != EINTR) {
        errors.push_back(WatchError::from_errno(errno, "wait for file-system events"));
      }
      std::vector<RawRecord> records = std::move(held);
      held.clear();
      if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
        ssize_t n = ::read(inotify_fd, buffer.data(), buffer.size());
        if (n < 0 && errno != EINTR && errno != EAGAIN) {
          errors.push_back(WatchError::from_errno(errno, "read file-system events"));
        }
        if (n > 0) {
          auto more = parse_records(std::span(buffer.data(), static_cast<std::size_t>(n)));
          records.insert(records.end(), std::make_move_iterator(more.begin()),
                         std::make_move_iterator(more.end()));
          // A full read may have cut a rename in two; its second half comes
          // with the next read.
          if (static_cast<std::size_t>(n) + kLargestRecord > buffer.size() && !records.empty() &&
              (records.back().mask & IN_MOVED_FROM) != 0) {
            held.push_back(std::move(records.back()));
            records.pop_back();
          }
        }
      }
      if (!records.empty()) {
        std::vector<Event> events;
        std::vector<Event> found;
        {
          std::lock_guard lock(mutex);
          events = translate(records, [&](int wd) { return folder_of(wd); });
          found = keep_table(records);
        }
        const auto now = Clock::now();
        for (Event& e : events) debouncer.add(std::move(e), now);
        for (Event& e : found) debouncer.add(std::move(e), now);
      }
      const auto now = Clock::now();
      if (next_tick && now >= *next_tick) {
        deliver_due(now);
        next_tick.reset();
      }
      if (!next_tick && (!debouncer.empty() || !errors.empty() || !held.empty())) {
        next_tick = now + settings.tick;
      }
    }
  }
};

std::expected<std::unique_ptr<Watcher>, WatchError> Watcher::create(Handler handler,
                                                                    Settings settings) {
  auto impl = std::make_shared<Impl>();
  impl->settings = settings;
  impl->handler = std::move(handler);
  impl->debouncer = Debouncer(settings.timeout);
  impl->inotify_fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (impl->inotify_fd < 0) {
    return std::unexpected(WatchError::from_errno(errno, "open a file-system watch"));
  }
  impl->wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (impl->wake_fd < 0) {
    return std::unexpected(WatchError::from_errno(errno, "open a file-system watch"));
  }
  auto thread = base::diagnostics::spawn("nolvi-watch", [impl] {
    impl->thread_id.store(std::this_thread::get_id());
    impl->run();
  });
  if (!thread) {
    WatchError e = WatchError::from_errno(thread.error().value(), "start the watch thread");
    if (e.kind != WatchError::Kind::Io) {
      // A thread that can't start is an I/O failure whatever the code says.
      e.kind = WatchError::Kind::Io;
      e.io_kind = io_error_kind_from_errno(thread.error().value());
    }
    return std::unexpected(std::move(e));
  }
  impl->thread_handle.emplace(std::move(*thread));
  return std::unique_ptr<Watcher>(new Watcher(std::move(impl)));
}

Watcher::Watcher(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Watcher::~Watcher() {
  impl_->stopping.store(true);
  std::uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(impl_->wake_fd, &one, sizeof one);
  if (impl_->thread_id.load() == std::this_thread::get_id()) {
    impl_->thread_handle->detach();
  } else {
    impl_->thread_handle->join();
  }
}

std::expected<void, WatchError> Watcher::watch(const std::filesystem::path& path,
                                               Recursive recursive) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(WatchError::from_errno(errno, "watch a folder", {path}));
  }
  if (!S_ISDIR(st.st_mode)) {
    return std::unexpected(WatchError::from_errno(ENOTDIR, "watch a folder", {path}));
  }
  std::lock_guard lock(impl_->mutex);
  auto wd = impl_->add_one(path, recursive == Recursive::Yes, true, true);
  if (!wd) return std::unexpected(WatchError::from_errno(wd.error(), "watch a folder", {path}));
  if (recursive == Recursive::No) return {};
  std::vector<Event> none;
  return impl_->add_below(path, false, none);
}

}  // namespace nolvi::platform::watcher
