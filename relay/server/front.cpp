/*
 * Accepts loopback connections and gives each a thread that carries whole requests and answers
 * over its own connection to the relay, cutting in where a front rule matches. The order is bind,
 * start, stop: start launches the accepting thread, which adds a worker per client. stop wakes
 * blocked threads by shutting their sockets down, then joins them. One mutex guards the
 * descriptors and workers these threads share with stop.
 */
#include "relay/server/front.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "relay/server/raw_http.hpp"

namespace nolvi::relay {

using raw_http::connect_loopback;
using raw_http::content_length_of;
using raw_http::read_head;
using raw_http::read_to;
using raw_http::send_all;

namespace {

// After an answer that leaves the request's body unread: the relay's own
// lingering close. A close with input unread resets the connection, and a
// peer still sending its body may then lose the answer before it reads it;
// so sending stops, and what still comes is read and dropped until the
// peer closes, falls quiet for a second, or five seconds passed.
void linger(int fd, const std::atomic<bool>& stopping) {
  ::shutdown(fd, SHUT_WR);
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::seconds(5);
  char drain[16384];
  while (!stopping) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return;
    pollfd p{fd, POLLIN, 0};
    // Each wait is capped at a second, so silence ends the drain early; with 300 ms of the five
    // seconds left, it waits no longer than that.
    if (::poll(&p, 1, static_cast<int>(std::min<long long>(left, 1000))) <= 0) return;
    if (::recv(fd, drain, sizeof drain, 0) <= 0) return;
  }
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
  // Later calls return here, so the destructor can follow an explicit stop.
  if (stopping_.exchange(true)) return;
  if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
  {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Joined before the workers are taken: once the acceptor has ended, nothing can add to the list.
  // The lock is let go before the workers are joined, since each needs it to finish.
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
    // A client listed after stop has swept the open sockets still ends, because stopping_ was set
    // before that sweep and serve tests it before reading.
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
    // "GET /a?x=1 HTTP/1.1" has spaces at 3 and 10, which gives the path "/a?x=1" and, without its
    // query, "/a".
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
      // Both bounds count from the head's end: with a 100-byte head, a 50-byte body and a rule of
      // 10 bytes it waits for 110 in all; a rule of 80 is cut to 150.
      read_to(client, in, std::min(*head + rule->bytes, *head + body_len));
      send_all(client,
               "HTTP/1.1 413 Payload Too Large\r\nnolvi-relay: 2\r\ncontent-type: "
               "application/json\r\ncontent-length: 41\r\nconnection: close\r\n\r\n"
               "{\"error\":\"the request body is too large\"}");
      linger(client, stopping_);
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
    // Tested only once the full answer is in, so the relay has handled the request by then.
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
  // Delisting and closing share one lock, so stop can't shut down a number the system has already
  // given to another socket.
  std::lock_guard lock(mu_);
  for (int fd : {client, relay}) {
    if (fd < 0) continue;
    open_.erase(std::remove(open_.begin(), open_.end(), fd), open_.end());
    ::close(fd);
  }
}

}  // namespace nolvi::relay
