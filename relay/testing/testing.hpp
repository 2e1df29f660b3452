#pragma once

// Relays for tests, started for real on a free loopback port with
// temporary paths:
//
//   relay::testing::Process p(NOLVI_BINARY_DIR "/relay/nolvi-relay");
//   p.url();          // "http://127.0.0.1:PORT"
//   p.terminate();    // SIGTERM; the exit status
//
// Process runs the `nolvi-relay serve` executable as a child; Server runs
// the same relay inside the test process on a thread of its own (a test
// that needs to reach into its store or clock).

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "relay/app/app.hpp"

namespace nolvi::relay::testing {

// A folder removed with its content when the object goes.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Makes, in `dir`, a certificate authority for this run alone ("ca.pem")
// and a certificate it signed for 127.0.0.1 ("leaf.pem", key "leaf.key"),
// with the openssl command. False when that failed.
bool make_test_authority(const std::filesystem::path& dir);

// How a Process runs beside the test's own work.
struct ProcessOptions {
  bool test_hooks = true;
  // The processors the relay and every thread of it run on; none: any.
  std::vector<int> cpus;
};

class Process {
 public:
  // Starts `nolvi-relay serve --listen 127.0.0.1:0 --test-hooks` with its
  // store and spool in a temporary folder, plus `extra` arguments (a later
  // "--db" or "--spool" names another), and waits for its "listening on"
  // line.
  explicit Process(const std::filesystem::path& executable, std::vector<std::string> extra = {},
                   const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The fault front's port (0 for a relay that has none, as a TLS one).
  int front_port() const { return front_port_; }
  std::string front_url() const { return "http://127.0.0.1:" + std::to_string(front_port_); }
  const std::filesystem::path& folder() const { return dir_.path(); }
  // SIGTERM, then the exit status (or -signal).
  int terminate();
  pid_t pid() const { return pid_; }

 private:
  TempFolder dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int front_port_ = 0;
};

class Server {
 public:
  // Test hooks (and with them the journal) on unless asked otherwise; the
  // front's deadlines and caps as given; the store in `db` when given (a
  // PostgreSQL database's URL), else in the folder.
  explicit Server(bool test_hooks = true, const FrontLimits& front = {},
                  const std::string& db = "");
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  bool started() const { return port_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  Relay& relay() { return *relay_; }
  // Its store is "db/relay.db" here, unless given.
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  TempFolder dir_;
  std::unique_ptr<Relay> relay_;
  std::thread thread_;
  int port_ = 0;
};

}  // namespace nolvi::relay::testing
