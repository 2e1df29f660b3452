#include "client/platform/spawn/spawn.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <sstream>
#include <string>

#include "client/support/child_process.hpp"
#include "client/support/temp_dir.hpp"

namespace nolvi::platform::spawn {
namespace {

// The C library's own two real-time signals (32 and 33): its spawn hands
// them to the child ignored, and nothing can change that. The C library
// uses them between the threads of one process; no user sends them.
constexpr unsigned long long kLibrarySignals = 0x180000000ULL;

// Runs `argv` with its output on a pipe and waits for its end: what it
// wrote, or "" when it could not be started or did not exit with 0.
std::string output_of(const std::vector<std::string>& argv) {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return "";
  auto pid = start(argv, Streams{-1, out[1], -1});
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(out[0]);
  if (!pid) return "";
  int status = 0;
  while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? text : "";
}

// The "Sig..." lines of a /proc/<pid>/status text, by name.
std::map<std::string, std::string> signal_lines(const std::string& status) {
  std::map<std::string, std::string> out;
  std::istringstream in(status);
  for (std::string line; std::getline(in, line);) {
    const auto colon = line.find(':');
    if (!line.starts_with("Sig") || colon == std::string::npos) continue;
    const auto value = line.find_first_not_of(" \t", colon + 1);
    out[line.substr(0, colon)] = value == std::string::npos ? "" : line.substr(value);
  }
  return out;
}

// The application blocks its exit signals in its threads and ignores
// SIGPIPE; a child inheriting either could not be stopped. It starts with
// nothing blocked and nothing ignored, and with none of our descriptors.
TEST(Spawn, TheProgramGetsDefaultSignalsAndOnlyItsStandardStreams) {
  test::TempDir scratch;
  auto result = test::run_child(scratch.path(), [] {
    sigset_t blocked;
    sigemptyset(&blocked);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGUSR1}) sigaddset(&blocked, sig);
    pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
    for (int sig : {SIGPIPE, SIGINT, SIGQUIT, SIGUSR2}) ::signal(sig, SIG_IGN);
    const std::string ours = std::to_string(::fcntl(::open("/dev/null", O_RDONLY), F_DUPFD, 100));
    // Ours as the parent sees them: the test would show nothing otherwise.
    const auto here = signal_lines(test::read_file("/proc/thread-self/status"));
    if (here.at("SigBlk") == "0000000000000000" || here.at("SigIgn") == "0000000000000000") {
      return 3;
    }
    const auto child = signal_lines(output_of({"cat", "/proc/self/status"}));
    if (child.empty()) return 4;
    std::printf("blocked=%llx ignored=%llx\n", std::stoull(child.at("SigBlk"), nullptr, 16),
                std::stoull(child.at("SigIgn"), nullptr, 16) & ~kLibrarySignals);
    const std::string fds = output_of({"ls", "/proc/self/fd"});
    std::printf("fds=%s", fds.c_str());
    return fds.find("\n" + ours + "\n") == std::string::npos && fds.starts_with("0\n1\n2\n") ? 0
                                                                                             : 5;
  });
  EXPECT_EQ(result.status, 0) << result.out << result.err;
  EXPECT_NE(result.out.find("blocked=0 ignored=0\n"), std::string::npos) << result.out;
}

TEST(Spawn, StreamsAndFailuresToStart) {
  EXPECT_EQ(output_of({"printf", "%s|%s", "a b;$(x)", "*"}), "a b;$(x)|*");
  test::TempDir dir;
  auto missing = start({(dir / "none").string()}, Streams{});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), ENOENT);
  auto nothing = start({}, Streams{});
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error(), EINVAL);
}

}  // namespace
}  // namespace nolvi::platform::spawn
