#include "client/features/navigation/navigation.hpp"

#include <gtest/gtest.h>

#include "client/base/log_capture.hpp"
#include "client/lib/run.hpp"

namespace nolvi::features::navigation {
namespace {

using platform::shell::App;
using platform::shell::WindowConfig;

// An application whose configuration has a plain window and one served over
// the secure scheme, with the plugins start-up registers.
std::unique_ptr<App> configured_app() {
  auto app = std::make_unique<App>(platform::shell::PackageInfo{"nolvi", "0.0.0"},
                                   std::vector<WindowConfig>{{"main", false}, {"secure", true}});
  for (auto& p : lib::shell_plugins()) app->register_plugin(std::move(p));
  return app;
}

TEST(NavigationGuard, AllowsOnlyTheFrontEndsOwnOrigin) {
  struct Case {
    std::string_view label;
    std::string_view address;
    bool allowed;
    std::string_view scheme;  // logged on a refusal
  } cases[] = {
      {"main", "http://nolvi.localhost/", true, ""},
      {"main", "http://nolvi.localhost/notes/a.md?q=1&x=2#h", true, ""},
      {"main", "http://user:secret@nolvi.localhost/x", true, ""},
      {"main", "HTTP://NOLVI.LOCALHOST/", true, ""},
      {"main", "http://nolvi.localhost:80/", true, ""},  // the default port written out
      {"main", "http://nolvi.localhost:8443/", false, "http"},
      {"main", "http://nolvi.localhost:443/", false, "http"},
      {"main", "https://nolvi.localhost/", false, "https"},
      {"secure", "https://nolvi.localhost/settings", true, ""},
      {"secure", "https://nolvi.localhost:443/", true, ""},
      {"secure", "https://nolvi.localhost:8443/", false, "https"},
      {"secure", "http://nolvi.localhost/", false, "http"},
      {"unknown", "http://nolvi.localhost/", true, ""},
      {"unknown", "https://nolvi.localhost/", false, "https"},
      {"Secure", "https://nolvi.localhost/", false, "https"},  // labels compare exactly
      {"main", "http://example.com/", false, "http"},
      {"main", "http://nolvi.localhost.example.com/", false, "http"},
      {"main", "http://localhost/", false, "http"},
      {"main", "http://127.0.0.1/", false, "http"},
      {"main", "data:text/html,<p>hi</p>", false, "data"},
      {"main", "blob:http://nolvi.localhost/0f1e", false, "blob"},
      {"main", "file:///etc/passwd", false, "file"},
      {"main", "about:blank", false, "about"},
      {"main", "javascript:alert(1)", false, "javascript"},
  };
  auto app = configured_app();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + std::string(c.address));
    log::CaptureLog capture;
    EXPECT_EQ(app->navigate(c.label, c.address), c.allowed);
    auto refusals = capture.with_message("refused a navigation away from the app");
    if (c.allowed) {
      EXPECT_TRUE(refusals.empty());
      continue;
    }
    ASSERT_EQ(refusals.size(), 1u);
    EXPECT_EQ(refusals[0].level, log::Level::Warn);
    EXPECT_EQ(refusals[0].target, kTarget);
    // Only the label and the scheme; nothing else of the address.
    using Fields = std::vector<std::pair<std::string, std::string>>;
    EXPECT_EQ(refusals[0].fields,
              (Fields{{"label", std::string(c.label)}, {"scheme", std::string(c.scheme)}}));
  }
}

TEST(NavigationGuard, AnAddressWithoutASchemeNeverReachesTheHooks) {
  auto app = configured_app();
  log::CaptureLog capture;
  EXPECT_FALSE(app->navigate("main", "nolvi.localhost/index.html"));
  EXPECT_FALSE(app->navigate("main", ""));
  EXPECT_TRUE(capture.with_message("refused a navigation away from the app").empty());
}

TEST(NavigationGuard, QuietWhenWarningsAreFilteredOut) {
  log::CaptureLog capture(*log::Filter::parse("error"));
  platform::shell::Url url{"https", "example.com", std::nullopt};
  EXPECT_FALSE(guard_navigation("main", url, {}));
  EXPECT_TRUE(capture.events().empty());
}

TEST(NavigationGuard, TheHeadlessShellConfiguresNoWindows) {
  log::CaptureLog capture;
  App app({"nolvi", "0.0.0"});
  EXPECT_TRUE(app.window_configs().empty());
  for (auto& p : lib::shell_plugins()) app.register_plugin(std::move(p));
  EXPECT_TRUE(app.navigate("main", "http://nolvi.localhost/"));
  EXPECT_FALSE(app.navigate("main", "https://nolvi.localhost/"));
}

}  // namespace
}  // namespace nolvi::features::navigation
