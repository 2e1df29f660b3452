/*
 * Reads and writes HTTP messages on blocking sockets, framing them by the blank line and
 * Content-Length alone. The caller's buffer carries the state between calls: reads may run past
 * the message wanted, and the surplus stays there for the next one, so a connection must keep the
 * same buffer.
 */
#include "relay/server/raw_http.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>

#include "text/text.hpp"

namespace nolvi::relay::raw_http {
namespace {

constexpr std::size_t kHeadLimit = 64 * 1024;

}  // namespace

bool send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // send may take only part of the bytes, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // a failed call instead of a SIGPIPE.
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
    // Searched before receiving, since an earlier read may already have brought this head in and
    // recv would then block.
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
  // The leading line break keeps "x-content-length:" from matching; the whole pattern is 17
  // characters long, which is the skip below.
  auto at = lower.find("\r\ncontent-length:");
  if (at == std::string::npos) return 0;
  at += 17;
  while (at < lower.size() && lower[at] == ' ') ++at;
  std::size_t n = 0;
  // Parsing stops at the line's end; a value that doesn't parse leaves 0.
  std::from_chars(lower.data() + at, lower.data() + lower.size(), n);
  return n;
}

// The caller owns the returned descriptor and must close it.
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

std::optional<std::string> read_message_body(int fd, std::string& buf) {
  const auto head = read_head(fd, buf);
  if (!head) return std::nullopt;
  const std::size_t length = content_length_of(std::string_view(buf).substr(0, *head));
  if (!read_to(fd, buf, *head + length)) return std::nullopt;
  std::string body = buf.substr(*head, length);
  buf.erase(0, *head + length);
  return body;
}

}  // namespace nolvi::relay::raw_http
