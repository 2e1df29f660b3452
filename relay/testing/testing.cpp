/*
 * Gives tests a temporary folder, a short-lived certificate authority, and a relay run either as a
 * child process or on a thread of this one. Both kinds of relay listen on port 0, so the system
 * picks a free port and parallel tests do not collide. A failed start does not throw: the
 * constructor ends without setting the port. Each destructor ends its relay before the folder with
 * the database is removed.
 */
#include "relay/testing/testing.hpp"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string_view>

namespace nolvi::relay::testing {

TempFolder::TempFolder() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nolvi-relay-XXXXXX").string();
  // On failure the path stays empty, and the destructor then removes nothing.
  if (::mkdtemp(tmpl.data()) != nullptr) path_ = tmpl;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

bool make_test_authority(const std::filesystem::path& dir) {
  // The stream is a temporary, closed at the end of this statement, so openssl finds the file
  // complete.
  std::ofstream(dir / "leaf.ext") << "subjectAltName=IP:127.0.0.1\n";
  // Chained with "&&" because each step needs the one before: the authority's key and certificate
  // sign the leaf's request. One failure makes the whole call return false.
  const std::string script =
      "cd '" + dir.string() +
      "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout ca.key -out ca.pem -days 2 -subj '/CN=Nolvi Test CA' "
      "-addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign "
      ">/dev/null 2>&1 && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
      "-keyout leaf.key -out leaf.csr -subj '/CN=127.0.0.1' >/dev/null 2>&1 && openssl x509 "
      "-req -in leaf.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out leaf.pem -days 2 "
      "-extfile leaf.ext >/dev/null 2>&1";
  return std::system(script.c_str()) == 0;
}

Process::Process(const std::filesystem::path& executable, std::vector<std::string> extra,
                 const ProcessOptions& options) {
  std::vector<std::string> args = {executable.string(),
                                   "serve",
                                   "--listen",
                                   "127.0.0.1:0",
                                   "--db",
                                   (dir_.path() / "db" / "relay.db").string(),
                                   "--spool",
                                   (dir_.path() / "spool").string()};
  if (options.test_hooks) args.emplace_back("--test-hooks");
  args.insert(args.end(), extra.begin(), extra.end());
  // Everything the child needs is made before the fork: in a process with
  // other threads, a child that allocates can hang on a lock one of them
  // held at the fork, so it only calls what is safe there.
  const std::string log = (dir_.path() / "relay.log").string();
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  for (int c : options.cpus) CPU_SET(c, &cpus);
  int out[2];
  // Close-on-exec keeps the pipe's own descriptors out of the relay; the duplicate made as its
  // standard output does not inherit that flag.
  if (::pipe2(out, O_CLOEXEC) != 0) return;
  pid_ = ::fork();
  if (pid_ == 0) {
    // Before exec, so every thread the relay starts inherits it.
    if (!options.cpus.empty()) ::sched_setaffinity(0, sizeof cpus, &cpus);
    ::dup2(out[1], 1);
    if (int fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600); fd >= 0) {
      ::dup2(fd, 2);
    }
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  // The first line names the port; the rest of the output is not needed.
  FILE* f = ::fdopen(out[0], "r");
  char line[256];
  // Blocks until the relay reports its port, so a constructed Process is already listening. If the
  // child dies first, the read ends, because the parent has closed its own writing end.
  if (f && std::fgets(line, sizeof line, f)) {
    std::string_view l(line);
    if (l.starts_with("listening on ")) {
      auto colon = l.rfind(':');
      // The scheme has a colon too, so the last one is taken as the start of the port.
      port_ = std::atoi(std::string(l.substr(colon + 1)).c_str());
    }
    // A plain-http relay with test hooks names its fault front next.
    if (options.test_hooks && l.starts_with("listening on http://") &&
        std::fgets(line, sizeof line, f)) {
      std::string_view front(line);
      if (front.starts_with("fault front on ")) {
        front_port_ = std::atoi(std::string(front.substr(front.rfind(':') + 1)).c_str());
      }
    }
  }
  if (f) std::fclose(f);
}

int Process::terminate() {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = 0;
  ::waitpid(pid_, &status, 0);
  // Makes a second call, such as the destructor's after a test's own, return -1 and not signal a
  // process id that may have been reused.
  pid_ = -1;
  // An exit status of 3 gives 3, and an end by signal 9 gives -9.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -WTERMSIG(status);
}

Process::~Process() { terminate(); }

Server::Server(bool test_hooks, const FrontLimits& front, const std::string& db) {
  ServeSettings s;
  s.front = front;
  s.port = 0;
  s.db = db.empty() ? dir_.path() / "db" / "relay.db" : std::filesystem::path(db);
  s.spool = dir_.path() / "spool";
  s.test_hooks = test_hooks;
  auto relay = Relay::open(s, [](const std::string&) {});
  if (!relay) return;
  relay_ = std::move(*relay);
  // Binding happens on the caller's thread, so the port is known before the relay's thread starts.
  auto port = relay_->bind();
  if (!port) return;
  port_ = *port;
  thread_ = std::thread([this] { relay_->run(); });
}

Server::~Server() {
  // The stop must come before the join, which waits for run to return.
  if (relay_) relay_->stop();
  if (thread_.joinable()) thread_.join();
}

}  // namespace nolvi::relay::testing
