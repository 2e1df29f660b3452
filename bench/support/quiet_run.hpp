#pragma once

// Runs a command found on PATH to its end with its standard output thrown
// away, for benchmarks timed against a well-known tool (rg).
//
//   bool ran = bench_support::quiet_run({"rg", "-c", "word", root});

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace bench_support {

// True when the command ran and exited with a status of at most
// `max_status` (rg's 1 means nothing was found).
inline bool quiet_run(std::vector<std::string> args, int max_status = 1) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  const int spawned = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return false;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) <= max_status;
}

}  // namespace bench_support
