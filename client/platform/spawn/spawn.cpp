#include "client/platform/spawn/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>

#include <cerrno>

extern char** environ;

namespace nolvi::platform::spawn {
namespace {

// The first of several set-up calls that failed (its errno value), or 0. A
// program started without all of them would inherit what it must not.
class FirstFailure {
 public:
  void keep(int result) {
    if (failed_ == 0) failed_ = result;
  }
  int failed() const { return failed_; }

 private:
  int failed_ = 0;
};

// The spawn's attributes: no signal blocked, and every signal back at its
// default. The application blocks its exit signals in its threads and
// ignores SIGPIPE; a child that inherited that could not be stopped.
class Attributes : public FirstFailure {
 public:
  Attributes() {
    keep(posix_spawnattr_init(&attr_));
    sigset_t none;
    sigemptyset(&none);
    keep(posix_spawnattr_setsigmask(&attr_, &none));
    // SIGKILL and SIGSTOP can't be set and are skipped; the C library's own
    // signals are not in a filled set.
    sigset_t all;
    sigfillset(&all);
    keep(posix_spawnattr_setsigdefault(&attr_, &all));
    keep(posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF));
  }
  ~Attributes() { posix_spawnattr_destroy(&attr_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  const posix_spawnattr_t* get() const { return &attr_; }

 private:
  posix_spawnattr_t attr_;
};

// The three standard streams, then every other descriptor closed.
class FileActions : public FirstFailure {
 public:
  explicit FileActions(const Streams& streams) {
    keep(posix_spawn_file_actions_init(&actions_));
    stream(streams.in, 0, O_RDONLY);
    stream(streams.out, 1, O_WRONLY);
    stream(streams.err, 2, O_WRONLY);
    // Sockets, stores and locks of ours stay ours, also in a program that
    // outlives the call that started it.
    keep(posix_spawn_file_actions_addclosefrom_np(&actions_, 3));
  }
  ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
  FileActions(const FileActions&) = delete;
  FileActions& operator=(const FileActions&) = delete;
  const posix_spawn_file_actions_t* get() const { return &actions_; }

 private:
  void stream(int ours, int theirs, int flags) {
    if (ours < 0) {
      keep(posix_spawn_file_actions_addopen(&actions_, theirs, "/dev/null", flags, 0));
    } else {
      keep(posix_spawn_file_actions_adddup2(&actions_, ours, theirs));
    }
  }
  posix_spawn_file_actions_t actions_;
};

}  // namespace

std::expected<pid_t, int> start(const std::vector<std::string>& argv, const Streams& streams) {
  if (argv.empty()) return std::unexpected(EINVAL);
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Attributes attributes;
  if (attributes.failed() != 0) return std::unexpected(attributes.failed());
  FileActions actions(streams);
  if (actions.failed() != 0) return std::unexpected(actions.failed());
  pid_t pid = -1;
  const int spawned =
      ::posix_spawnp(&pid, args[0], actions.get(), attributes.get(), args.data(), environ);
  if (spawned != 0) return std::unexpected(spawned);
  return pid;
}

}  // namespace nolvi::platform::spawn
