// The OS keyring: a machine without a session bus has none, and asking
// for one neither hangs nor tries to start a bus.

#include "client/platform/keyring/keyring.hpp"

#include <gtest/gtest.h>

#include "tests/client/support/scoped_env.hpp"
#include "tests/client/support/temp_dir.hpp"

namespace nolvi::platform::keyring {
namespace {

TEST(Keyring, NoSessionBusMeansNoKeyring) {
  test::TempDir runtime;  // holds no "bus" socket
  const std::string dir = runtime.path().string();
  // A bus is never launched through X11 either.
  test::ScopedEnv env(
      {{"DBUS_SESSION_BUS_ADDRESS", nullptr}, {"XDG_RUNTIME_DIR", dir.c_str()}, {"DISPLAY", ":0"}});
  EXPECT_EQ(secret_service("nolvi-sync-session"), nullptr);
}

}  // namespace
}  // namespace nolvi::platform::keyring
