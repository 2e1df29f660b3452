#pragma once

// The fault front of a test relay: a second loopback listener that passes
// each client connection through to the relay over one connection of its
// own, request by request, and acts out the front rules of faults.hpp on
// the raw bytes (see there).

#include <atomic>
#include <expected>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "relay/server/faults.hpp"

namespace nolvi::relay {

class FaultFront {
 public:
  FaultFront(int relay_port, Faults& faults) : relay_port_(relay_port), faults_(faults) {}
  ~FaultFront();
  std::expected<void, std::string> bind();
  int port() const { return port_; }
  void start();
  void stop();

 private:
  void accept_loop();
  void serve(int client);

  int relay_port_;
  Faults& faults_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::mutex mu_;
  std::vector<int> open_;
  std::vector<std::thread> workers_;
};

}  // namespace nolvi::relay
