#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "relay/clock/clock.hpp"
#include "relay/server/server.hpp"

namespace nolvi::relay {
namespace {

// A stop that comes while the serving thread is still starting (a SIGTERM
// right after "listening on") must end the server cleanly, fault front
// and all, whichever of the two gets there first.
TEST(ServerStop, AStopRacingTheStartEndsCleanly) {
  Clock clock;
  for (int i = 0; i < 300; ++i) {
    ServerOptions options;
    options.port = 0;
    options.test_hooks = true;
    options.log = [](const std::string&) {};
    Server server(options, clock);
    ASSERT_TRUE(server.bind()) << i;
    ASSERT_TRUE(server.front_port()) << i;
    std::thread serving([&] { server.run(); });
    if (i % 2 == 1) std::this_thread::yield();
    server.stop();
    serving.join();
  }
}

// What the echo route answers for a body: its length and a digest of its
// bytes, so that a byte lost, added or moved between bodies shows.
std::string said(const std::string& body) {
  return std::to_string(body.size()) + ":" + std::to_string(std::hash<std::string>{}(body));
}

// Sends `wire` on one connection in pieces of `piece` bytes and reads
// `answers` answers' bodies back, in order.
std::vector<std::string> exchange_on_one_connection(int port, const std::string& wire,
                                                    std::size_t piece, std::size_t answers) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  EXPECT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to), 0);
  std::thread sending([&] {
    for (std::size_t at = 0; at < wire.size(); at += piece) {
      const std::size_t n = std::min(piece, wire.size() - at);
      std::size_t sent = 0;
      while (sent < n) {
        const ssize_t k = ::send(fd, wire.data() + at + sent, n - sent, MSG_NOSIGNAL);
        if (k <= 0) return;
        sent += static_cast<std::size_t>(k);
      }
    }
  });
  std::vector<std::string> bodies;
  std::string got;
  char buf[65536];
  while (bodies.size() < answers) {
    const std::size_t head_end = got.find("\r\n\r\n");
    if (head_end != std::string::npos) {
      const std::size_t at = got.find("Content-Length: ");
      const std::size_t length = std::stoul(got.substr(at + 16));
      if (got.size() >= head_end + 4 + length) {
        bodies.push_back(got.substr(head_end + 4, length));
        got.erase(0, head_end + 4 + length);
        continue;
      }
    }
    const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    got.append(buf, static_cast<std::size_t>(k));
  }
  sending.join();
  ::close(fd);
  return bodies;
}

// Bodies of many pieces, pipelined one after another on one connection
// (and a bodiless request between them), each reach their route whole and
// alone, however the bytes are cut on the way: the room the connection
// makes for a long body and gives back after it must neither drop nor
// carry over a byte of the request that follows.
TEST(ServerBodies, PipelinedBodiesOfManyPiecesReachTheirRoutesWhole) {
  Clock clock;
  ServerOptions options;
  options.port = 0;
  options.log = [](const std::string&) {};
  Server server(options, clock);
  Route echo{"POST", "/echo", [](const Call& c) {
               return Answer{200, said(c.raw_body()), {}, "text/plain"};
             }};
  echo.raw = true;
  echo.body_limit = 1 << 20;
  server.add_route(std::move(echo));
  server.add_route({"GET", "/health", [](const Call&) {
                      return Answer{200, "up", {}, "text/plain"};
                    }});
  const auto port = server.bind();
  ASSERT_TRUE(port) << port.error();
  std::thread serving([&] { server.run(); });

  std::vector<std::string> bodies;
  for (const std::size_t size : {300'000, 1, 65'536, 4'095, 140'001, 0, 70'000}) {
    std::string b(size, '\0');
    for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<char>('a' + (i * 7 + size) % 26);
    bodies.push_back(std::move(b));
  }
  std::string wire;
  std::vector<std::string> want;
  for (const std::string& b : bodies) {
    wire += "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(b.size()) +
            "\r\n\r\n" + b;
    want.push_back(said(b));
    wire += "GET /health HTTP/1.1\r\nHost: x\r\n\r\n";
    want.push_back("up");
  }
  struct Case {
    const char* name;
    std::size_t piece;
  };
  for (const Case& c : {Case{"all at once", wire.size()}, Case{"in odd pieces", 7'919},
                        Case{"a few bytes at a time", 613}}) {
    EXPECT_EQ(exchange_on_one_connection(*port, wire, c.piece, want.size()), want) << c.name;
  }
  server.stop();
  serving.join();
}

}  // namespace
}  // namespace nolvi::relay
