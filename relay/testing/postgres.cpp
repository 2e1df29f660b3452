/*
 * Builds one private PostgreSQL cluster and hands out databases in it. Starting finds the server's
 * programs, makes a temporary folder, then runs initdb and pg_ctl through a helper that steps down
 * from root. A failed start does not throw: its text is kept and returned by each later call for a
 * database or a statement. The running flag is set last, so the destructor stops only a server
 * that came up, yet removes the folder in either case.
 */
#include "relay/testing/postgres.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

extern char** environ;

namespace nolvi::relay::testing {
namespace {

// The system user a root process runs the cluster as.
constexpr const char* kServerUser = "nolvi-pgtest";
// The cluster's superuser, which the tests connect as.
constexpr const char* kRole = "nolvi";

// A file that cannot be opened gives an empty string, so error messages can append a log without
// checking that it exists.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs `args` (as kServerUser when this process is root), its output
// appended to `log`; the exit status, or -1.
int run(std::vector<std::string> args, const std::filesystem::path& log) {
  // setpriv replaces itself with the program after "--", so the exit status read below is the
  // program's own.
  if (::geteuid() == 0) {
    args.insert(args.begin(), {"setpriv", std::string("--reuid=") + kServerUser,
                               std::string("--regid=") + kServerUser, "--clear-groups", "--"});
  }
  // The pointers lead into the strings of `args`, so they are taken only after the insert above,
  // which moves those strings.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // With no input to read, a program that prompts gets end of file and cannot hang the tests.
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  // Must follow the opening of 1, since it points the error output at whatever 1 is by then.
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  pid_t pid = -1;
  const int e = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (e != 0) return -1;
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return -1;
  // A program ended by a signal counts as -1, just like one that could not be started.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The folder of initdb and pg_ctl: pg_config's, else the newest Debian one.
std::filesystem::path server_binaries() {
  std::error_code ec;
  if (FILE* p = ::popen("pg_config --bindir 2>/dev/null", "r")) {
    char line[4096] = {};
    const bool got = std::fgets(line, sizeof line, p) != nullptr;
    ::pclose(p);
    std::string dir = got ? line : "";
    while (!dir.empty() && (dir.back() == '\n' || dir.back() == ' ')) dir.pop_back();
    // pg_config can be installed without the server, so its folder counts only if pg_ctl is in it.
    if (!dir.empty() && std::filesystem::exists(std::filesystem::path(dir) / "pg_ctl", ec)) {
      return dir;
    }
  }
  std::vector<std::filesystem::path> found;
  // With the error code given, a missing folder yields an empty loop and not an exception.
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    if (std::filesystem::exists(e.path() / "bin" / "pg_ctl", ec)) found.push_back(e.path() / "bin");
  }
  // Compares the version folders as numbers: as text "9" would sort after "16" and be taken for
  // the newest.
  std::ranges::sort(found, [](const auto& a, const auto& b) {
    return std::atoi(a.parent_path().filename().c_str()) <
           std::atoi(b.parent_path().filename().c_str());
  });
  return found.empty() ? std::filesystem::path() : found.back();
}

}  // namespace

PostgresCluster& PostgresCluster::shared() {
  // Initialised once even when several threads ask together, and destroyed at normal process exit,
  // which stops the server.
  static PostgresCluster cluster;
  return cluster;
}

PostgresCluster::PostgresCluster() {
  if (auto r = start(); !r) started_error_ = r.error();
}

std::expected<void, std::string> PostgresCluster::start() {
  bin_ = server_binaries();
  // server_binaries looked only for pg_ctl, so initdb is checked here.
  if (bin_.empty() || !std::filesystem::exists(bin_ / "initdb")) {
    return std::unexpected(
        std::string("PostgreSQL's initdb and pg_ctl were not found (scripts/bootstrap installs "
                    "postgresql)"));
  }
  std::string tmpl = (std::filesystem::temp_directory_path() / "nolvi-pg-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) return std::unexpected(std::string("no temporary folder"));
  folder_ = tmpl;
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam(kServerUser);
    if (!pw) {
      return std::unexpected(std::string("the system user ") + kServerUser +
                             " is missing (scripts/bootstrap makes it)");
    }
    // mkdtemp makes the folder accessible to its owner alone, so without this the server's user
    // could not enter it and initdb would fail.
    if (::chown(folder_.c_str(), pw->pw_uid, pw->pw_gid) != 0) {
      return std::unexpected(std::string("the cluster's folder could not be given to ") +
                             kServerUser);
    }
  }
  const auto log = folder_ / "setup.log";
  const auto data = folder_ / "data";
  if (run({(bin_ / "initdb").string(), "-D", data.string(), "-A", "trust", "-U", kRole, "-E",
           "UTF8", "--no-sync", "--no-instructions"},
          log) != 0) {
    return std::unexpected("initdb failed: " + read_file(log));
  }
  // No TCP: the socket in the folder is the only way in. Durability is not
  // what these tests check, so the cluster does not sync.
  const std::string options = "-c listen_addresses='' -c unix_socket_directories='" +
                              folder_.string() +
                              "' -c fsync=off -c synchronous_commit=off -c full_page_writes=off "
                              "-c max_connections=200";
  // "-w" waits until the server is ready, for up to 120 seconds, so no caller connects too early.
  if (run({(bin_ / "pg_ctl").string(), "-D", data.string(), "-l", (folder_ / "server.log").string(),
           "-w", "-t", "120", "-o", options, "start"},
          log) != 0) {
    return std::unexpected("pg_ctl start failed: " + read_file(log) +
                           read_file(folder_ / "server.log"));
  }
  running_ = true;
  return {};
}

PostgresCluster::~PostgresCluster() {
  // The server must be down before its folder is deleted. The immediate mode skips an orderly
  // shutdown, as the data is thrown away anyway.
  if (running_) {
    (void)run({(bin_ / "pg_ctl").string(), "-D", (folder_ / "data").string(), "-m", "immediate",
               "-w", "stop"},
              folder_ / "setup.log");
  }
  std::error_code ec;
  if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
}

std::string PostgresCluster::url(const std::string& name) const {
  // The host part is left empty and given as a parameter: libpq takes a value that begins with a
  // slash as a socket folder.
  return "postgresql://" + std::string(kRole) + "@/" + name + "?host=" + folder_.string();
}

std::expected<void, std::string> PostgresCluster::admin(const std::string& sql) const {
  if (!running_) return std::unexpected(started_error_);
  // libpq returns a connection object even when connecting fails, so PQfinish runs on both paths.
  // The message is copied into `why` first, as it belongs to that object.
  PGconn* c = PQconnectdb(url("postgres").c_str());
  std::string why;
  if (PQstatus(c) != CONNECTION_OK) {
    why = PQerrorMessage(c);
  } else {
    PGresult* r = PQexec(c, sql.c_str());
    if (PQresultStatus(r) != PGRES_COMMAND_OK && PQresultStatus(r) != PGRES_TUPLES_OK) {
      why = PQresultErrorMessage(r);
    }
    PQclear(r);
  }
  PQfinish(c);
  if (!why.empty()) return std::unexpected(why);
  return {};
}

std::expected<std::string, std::string> PostgresCluster::fresh_database() {
  if (!running_) return std::unexpected(started_error_);
  std::string name;
  {
    // Covers only the counter, so two threads get t1 and t2 and then create their databases
    // without waiting for each other.
    std::lock_guard lock(mu_);
    name = "t" + std::to_string(++next_);
  }
  if (auto r = admin("CREATE DATABASE " + name); !r) return std::unexpected(r.error());
  return url(name);
}

}  // namespace nolvi::relay::testing
