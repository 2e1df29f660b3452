#pragma once

// HTTP/1.1 messages as raw bytes over a loopback socket, for code that must
// see or cut the bytes itself: the test relay's fault front passes requests
// and answers through with them, and tests and benches that feed the relay
// a request in pieces of their choosing talk to it with them.
//
//   int fd = raw_http::connect_loopback(port);
//   raw_http::send_all(fd, "GET /health HTTP/1.1\r\nHost: x\r\n\r\n");
//   std::string pending;
//   auto body = raw_http::read_message_body(fd, pending);  // "up"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace nolvi::relay::raw_http {

// A socket connected to 127.0.0.1:`port`, or -1.
int connect_loopback(int port);

// Sends every byte; false once the connection fails.
bool send_all(int fd, std::string_view bytes);

// Reads from `fd` into `buf` until it holds a blank line; the head's size
// (through the blank line), or nothing on a close or an oversized head.
std::optional<std::size_t> read_head(int fd, std::string& buf);

// Makes sure `buf` holds at least `want` bytes; false on a close.
bool read_to(int fd, std::string& buf, std::size_t want);

// The Content-Length a message head names (any case), 0 where none.
std::size_t content_length_of(std::string_view head);

// The body of the next whole message, read into `buf` as needed; the bytes
// after it stay in `buf` for the next call. Nothing on a close first.
std::optional<std::string> read_message_body(int fd, std::string& buf);

}  // namespace nolvi::relay::raw_http
