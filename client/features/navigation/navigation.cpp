#include "client/features/navigation/navigation.hpp"

#include "client/base/log.hpp"

namespace nolvi::features::navigation {

bool guard_navigation(std::string_view label, const platform::shell::Url& url,
                      std::span<const platform::shell::WindowConfig> windows) {
  std::string_view expected = "http";
  for (const platform::shell::WindowConfig& w : windows) {
    if (w.label == label) {
      if (w.use_https_scheme) expected = "https";
      break;
    }
  }
  if (url.scheme == expected && url.host == platform::shell::kEmbeddedHost && !url.port) {
    return true;
  }
  // The address may carry anything (tokens in a query, a user's file path),
  // so only the label and the scheme are written down.
  if (log::enabled(log::Level::Warn, kTarget)) {
    log::warn(kTarget, "refused a navigation away from the app",
              {{"label", label}, {"scheme", url.scheme}});
  }
  return false;
}

platform::shell::Plugin plugin() {
  return {
      "navigation", nullptr,
      [](const platform::shell::App& app, std::string_view label, const platform::shell::Url& url) {
        return guard_navigation(label, url, app.window_configs());
      }};
}

}  // namespace nolvi::features::navigation
