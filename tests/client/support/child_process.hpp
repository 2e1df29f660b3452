#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

namespace nolvi::test {

// The end of a helper process: its exit status (or -signal) and what it
// wrote to standard output and standard error.
struct ChildResult {
  int status = -1;
  std::string out;
  std::string err;
};

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Whether some thread of this process other than the caller is running
// now (not asleep or stopped).
inline bool other_threads_running() {
  const auto self = std::to_string(::gettid());
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    if (task.path().filename() == self) continue;
    const std::string stat = read_file(task.path() / "stat");
    // The state follows the name, which is in parentheses and may hold any.
    const auto close = stat.rfind(')');
    if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'R') {
      return true;
    }
  }
  return false;
}

// fork() for a test process that may still run threads an earlier test
// left behind (a detached worker finishing its last frees). The child gets
// only the calling thread, and a lock another thread held at the fork stays
// held in it forever; the sanitizer's allocator takes no care of that, so a
// child forked while another thread was inside malloc hangs at its first
// allocation. Waiting (up to five seconds) until every other thread has
// been asleep twice in a row keeps the fork off such a moment.
inline pid_t fork_quietly() {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int quiet = 0; quiet < 2 && std::chrono::steady_clock::now() < until;) {
    quiet = other_threads_running() ? 0 : quiet + 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  std::fflush(nullptr);
  return ::fork();
}

// Runs `body` in a forked helper process whose standard output and error go
// to files in `scratch`; the helper exits with what `body` returns. Used for
// what only a whole process can show: process-wide set-up, exit statuses,
// locks held by another process.
inline ChildResult run_child(const std::filesystem::path& scratch,
                             const std::function<int()>& body) {
  static int serial = 0;
  ++serial;
  auto out_path = scratch / ("child-" + std::to_string(serial) + ".out");
  auto err_path = scratch / ("child-" + std::to_string(serial) + ".err");
  pid_t pid = fork_quietly();
  if (pid == 0) {
    int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ::dup2(out, 1);
    ::dup2(err, 2);
    int code = body();
    std::fflush(nullptr);
    ::_exit(code);
  }
  ChildResult result;
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  result.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -WTERMSIG(wstatus);
  result.out = read_file(out_path);
  result.err = read_file(err_path);
  return result;
}

}  // namespace nolvi::test
