/*
 * Checks that both ways of running the relay answer the same health request over loopback, and
 * that the child process ends with status 0.
 */
#include <gtest/gtest.h>
#include <httplib.h>

#include "build_dirs.hpp"
#include "relay/testing/testing.hpp"

namespace nolvi::relay::testing {

TEST(TestRelays, AChildProcessAndAnInProcessServerBothAnswerHealth) {
  Process child(NOLVI_BINARY_DIR "/relay/nolvi-relay");
  ASSERT_TRUE(child.started());
  Server inner;
  ASSERT_TRUE(inner.started());
  // Both run at once, each on the port it reports.
  for (int port : {child.port(), inner.port()}) {
    httplib::Client c("127.0.0.1", port);
    auto res = c.Get("/health");
    ASSERT_TRUE(res) << port;
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "{}");
    EXPECT_EQ(res->get_header_value("nolvi-relay"), "2");
  }
  EXPECT_EQ(child.terminate(), 0);
}

}  // namespace nolvi::relay::testing
