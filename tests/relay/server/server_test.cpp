#include <gtest/gtest.h>

#include <thread>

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

}  // namespace
}  // namespace nolvi::relay
