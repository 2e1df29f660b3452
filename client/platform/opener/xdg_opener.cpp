#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <utility>

#include "client/base/diagnostics.hpp"
#include "client/platform/opener/opener.hpp"
#include "client/platform/spawn/spawn.hpp"

namespace nolvi::platform::opener {

namespace stdfs = std::filesystem;

namespace {

// Exit statuses in the program's words, named after the program as the
// user knows it (its file name).
std::string program_name(const std::string& program) {
  const std::string name = stdfs::path(program).filename().string();
  return name.empty() ? program : name;
}

// `path` made absolute against the working folder.
std::expected<stdfs::path, std::string> absolute_of(const stdfs::path& path) {
  if (path.empty()) return std::unexpected(std::string("there is no path to open"));
  if (path.is_absolute()) return path;
  std::error_code ec;
  stdfs::path target = stdfs::absolute(path, ec);
  if (ec) return std::unexpected("cannot make " + path.string() + " absolute: " + ec.message());
  return target;
}

// Waits for `pid` on a thread of its own, so that a program still running
// when we stop waiting leaves no zombie behind once it ends.
void reap_later(pid_t pid) {
  auto reaper = base::diagnostics::spawn("nolvi-open-reaper", [pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  });
  // Without a thread the program still runs; it stays a zombie until we exit.
  if (reaper) reaper->detach();
}

OpenResult run(const std::string& program, const std::expected<stdfs::path, std::string>& target,
               std::chrono::milliseconds longest_wait) {
  if (!target) return std::unexpected(target.error());
  const std::string name = program_name(program);
  const std::string arg = target->native();
  if (arg.find('\0') != std::string::npos) {
    return std::unexpected("a path holding a NUL byte can't be handed to " + name);
  }
  auto started = spawn::start({program, arg}, spawn::Streams{});
  if (!started) {
    return std::unexpected(name + " could not be started: " + std::strerror(started.error()));
  }
  const pid_t pid = *started;
  // Some desktops' openers run the viewer in the foreground and return only
  // when it is closed. Still running at the deadline counts as started; a
  // thread then waits for its end, so the command and the pool thread it
  // holds are never held up by a viewer the user keeps open.
  const auto deadline = std::chrono::steady_clock::now() + longest_wait;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      return std::unexpected("waiting for " + name + " failed: " + std::strerror(errno));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      reap_later(pid);
      return {};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return {};
    return std::unexpected(name + " exited with status " + std::to_string(WEXITSTATUS(status)));
  }
  if (WIFSIGNALED(status)) {
    return std::unexpected(name + " was ended by signal " + std::to_string(WTERMSIG(status)));
  }
  return std::unexpected(name + " ended abnormally");
}

}  // namespace

stdfs::path folder_of(const stdfs::path& path) {
  stdfs::path item = path.lexically_normal();
  while (!item.has_filename() && item.has_relative_path()) item = item.parent_path();
  return item.parent_path();
}

XdgOpener::XdgOpener(std::string program, std::chrono::milliseconds longest_wait)
    : program_(std::move(program)), longest_wait_(longest_wait) {}

OpenResult XdgOpener::open(const stdfs::path& path) {
  return run(program_, absolute_of(path), longest_wait_);
}

OpenResult XdgOpener::reveal(const stdfs::path& path) {
  auto item = absolute_of(path);
  if (!item) return std::unexpected(item.error());
  // Below a file ("a.pdf/x") the parent is that file, which the opener would
  // open, maybe run, in its default app. Only a folder is shown; a link to
  // one is too, as a vault or the browser's folder may well be one.
  const stdfs::path folder = folder_of(*item);
  std::error_code ec;
  if (!stdfs::is_directory(stdfs::status(folder, ec))) {
    return std::unexpected(folder.string() + " is not a folder");
  }
  return run(program_, folder, longest_wait_);
}

// ------------------------------------------------------------ recording

OpenResult RecordingOpener::open(const stdfs::path& path) { return record(Op::Open, path); }

OpenResult RecordingOpener::reveal(const stdfs::path& path) { return record(Op::Reveal, path); }

OpenResult RecordingOpener::record(Op op, const stdfs::path& path) {
  std::lock_guard lock(mutex_);
  calls_.push_back({op, path});
  if (failing_) return std::unexpected(*failing_);
  return {};
}

void RecordingOpener::fail_with(std::optional<std::string> message) {
  std::lock_guard lock(mutex_);
  failing_ = std::move(message);
}

std::vector<RecordingOpener::Call> RecordingOpener::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

}  // namespace nolvi::platform::opener
