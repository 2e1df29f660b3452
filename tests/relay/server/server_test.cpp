#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "relay/clock/clock.hpp"
#include "relay/server/raw_http.hpp"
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
  const int fd = raw_http::connect_loopback(port);
  EXPECT_GE(fd, 0);
  std::thread sending([&] {
    for (std::size_t at = 0; at < wire.size(); at += piece)
      if (!raw_http::send_all(fd, std::string_view(wire).substr(at, piece))) return;
  });
  std::vector<std::string> bodies;
  std::string pending;
  while (bodies.size() < answers) {
    auto body = raw_http::read_message_body(fd, pending);
    if (!body) break;
    bodies.push_back(std::move(*body));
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
