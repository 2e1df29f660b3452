#include "relay/server/front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <optional>

#include "text/text.hpp"

namespace nolvi::relay {
namespace {

constexpr std::size_t kHeadLimit = 64 * 1024;

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Reads from `fd` into `buf` until it holds a blank line; the head's size
// (through the blank line), or nothing on a close or an oversized head.
std::optional<std::size_t> read_head(int fd, std::string& buf) {
  for (;;) {
    if (auto end = buf.find("\r\n\r\n"); end != std::string::npos) return end + 4;
    if (buf.size() > kHeadLimit) return std::nullopt;
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return std::nullopt;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
}

// Makes sure `buf` holds at least `want` bytes; false on a close.
bool read_to(int fd, std::string& buf, std::size_t want) {
  while (buf.size() < want) {
    char chunk[16384];
    ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buf.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

std::size_t content_length_of(std::string_view head) {
  const std::string lower = text::ascii_lower(head);
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  at += 17;
  while (at < lower.size() && lower[at] == ' ') ++at;
  std::size_t n = 0;
  std::from_chars(lower.data() + at, lower.data() + lower.size(), n);
  return n;
}

int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

FaultFront::~FaultFront() { stop(); }

std::expected<void, std::string> FaultFront::bind() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) return std::unexpected(std::string("can't open the fault front"));
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 128) != 0 ||
      ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    return std::unexpected(std::string("can't listen for the fault front"));
  }
  port_ = ntohs(a.sin_port);
  return {};
}

void FaultFront::start() {
  acceptor_ = std::thread([this] { accept_loop(); });
}

void FaultFront::stop() {
  if (stopping_.exchange(true)) return;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard lock(mu_);
    workers.swap(workers_);
  }
  for (auto& t : workers) t.join();
  if (listener_ >= 0) ::close(listener_);
  listener_ = -1;
}

void FaultFront::accept_loop() {
  while (!stopping_) {
    int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (stopping_) return;
      continue;
    }
    std::lock_guard lock(mu_);
    open_.push_back(client);
    workers_.emplace_back([this, client] { serve(client); });
  }
}

void FaultFront::serve(int client) {
  int relay = connect_loopback(relay_port_);
  if (relay >= 0) {
    std::lock_guard lock(mu_);
    open_.push_back(relay);
  }
  std::string in;
  while (relay >= 0 && !stopping_) {
    auto head = read_head(client, in);
    if (!head) break;
    const std::string_view h(in.data(), *head);
    const auto line_end = h.find("\r\n");
    const std::string line(h.substr(0, line_end));
    const auto sp1 = line.find(' ');
    const auto sp2 = line.find(' ', sp1 + 1);
    const std::string method = line.substr(0, sp1);
    std::string path = line.substr(sp1 + 1, sp2 - sp1 - 1);
    path = path.substr(0, path.find('?'));
    const std::size_t body_len = content_length_of(h);
    auto rule = faults_.match_front(method, path);
    using A = FrontRule::Action;
    if (rule && rule->action == A::DropRequest) break;
    if (rule && rule->action == A::ReadBody) {
      read_to(client, in, std::min(*head + rule->bytes, *head + body_len));
      send_all(client,
               "HTTP/1.1 413 Payload Too Large\r\nnolvi-relay: 2\r\ncontent-type: "
               "application/json\r\ncontent-length: 41\r\nconnection: close\r\n\r\n"
               "{\"error\":\"the request body is too large\"}");
      break;
    }
    if (!read_to(client, in, *head + body_len)) break;
    if (!send_all(relay, std::string_view(in).substr(0, *head + body_len))) break;
    in.erase(0, *head + body_len);

    std::string out;
    auto answer_head = read_head(relay, out);
    if (!answer_head) break;
    const std::size_t answer_len = *answer_head + content_length_of(out.substr(0, *answer_head));
    if (!read_to(relay, out, answer_len)) break;
    if (rule && rule->action == A::DropAnswer) break;
    if (rule && rule->action == A::Stall) {
      // Nothing goes back; the client gives up, or the front stops.
      pollfd p{client, POLLIN, 0};
      while (!stopping_ && ::poll(&p, 1, 100) == 0) {
      }
      break;
    }
    if (rule && rule->action == A::CloseAfter) {
      send_all(client, std::string_view(out).substr(0, std::min(rule->bytes, answer_len)));
      break;
    }
    if (!send_all(client, std::string_view(out).substr(0, answer_len))) break;
  }
  std::lock_guard lock(mu_);
  for (int fd : {client, relay}) {
    if (fd < 0) continue;
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
  }
}

}  // namespace nolvi::relay
