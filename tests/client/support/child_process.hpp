#pragma once

#include <fcntl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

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
  std::fflush(nullptr);
  pid_t pid = ::fork();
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
