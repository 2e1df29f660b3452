#pragma once

// A pass-through in front of a test relay that keeps every request head
// exactly as the client wrote it: the relay's journal keeps headers sorted,
// so their order on the wire is seen only here.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace nolvi::features::sync::relay_client::testing {

// Passes each connection through to the relay, one request a connection,
// and keeps every request head exactly as the client wrote it.
class HeadRecorder {
 public:
  explicit HeadRecorder(int relay_port) : relay_port_(relay_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    ::listen(listener_, 8);
    thread_ = std::thread([this] { serve(); });
  }
  ~HeadRecorder() {
    stop_ = true;
    ::shutdown(listener_, SHUT_RDWR);
    ::close(listener_);
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> heads() {
    std::lock_guard lock(mu_);
    return heads_;
  }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept(listener_, nullptr, nullptr);
      if (client < 0) return;
      pass(client);
      ::close(client);
    }
  }

  void pass(int client) {
    std::string in;
    char buf[65536];
    std::size_t end = std::string::npos;
    while ((end = in.find("\r\n\r\n")) == std::string::npos) {
      auto n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    const std::string head = in.substr(0, end + 2);
    std::size_t length = 0;
    std::string lower = head;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (auto at = lower.find("\r\ncontent-length:"); at != std::string::npos)
      length = std::stoul(lower.substr(at + 17));
    while (in.size() < end + 4 + length) {
      auto n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) return;
      in.append(buf, static_cast<std::size_t>(n));
    }
    {
      std::lock_guard lock(mu_);
      heads_.push_back(head);
    }
    int relay = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(relay_port_));
    if (::connect(relay, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(relay);
      return;
    }
    // The relay closes after its answer, which ends the answer here.
    const std::string out = head + "connection: close\r\n" + in.substr(end + 2);
    ::send(relay, out.data(), out.size(), MSG_NOSIGNAL);
    for (;;) {
      auto n = ::recv(relay, buf, sizeof buf, 0);
      if (n <= 0) break;
      ::send(client, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL);
    }
    ::close(relay);
  }

  int relay_port_;
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  std::vector<std::string> heads_;
  std::thread thread_;
};

// The names of a head's headers, in lower case and in order, leaving out
// what the HTTP layer adds of itself.
inline std::vector<std::string> names_in(const std::string& head) {
  std::vector<std::string> out;
  std::size_t at = head.find("\r\n");
  while (at != std::string::npos && at + 2 < head.size()) {
    const std::size_t next = head.find("\r\n", at + 2);
    const std::string line = head.substr(at + 2, next - at - 2);
    std::string name = line.substr(0, line.find(':'));
    for (char& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    if (name != "host" && name != "accept" && name != "content-length" && name != "nolvi-client")
      out.push_back(name);
    at = next;
  }
  return out;
}

}  // namespace nolvi::features::sync::relay_client::testing
