#pragma once

// The navigation guard: web views show only the embedded front end and
// never leave its origin. The shell plugin "navigation" carries the guard
// as its navigation hook; start-up registers it with the other plugins and
// the shell asks it before every navigation of a web view.
//
//   bool go = guard_navigation("main", url, app.window_configs());

#include <span>
#include <string_view>

#include "client/platform/shell/app.hpp"
#include "client/platform/shell/url.hpp"

namespace nolvi::features::navigation {

inline constexpr std::string_view kTarget = "nolvi_client_lib::features::navigation";

// True when `url` is the front end's own origin for the web view labelled
// `label`: the scheme its window serves (https when configured for the
// secure scheme, else http), the embedded host, no port. Path, query,
// fragment and credentials play no part. A refusal logs the label and the
// scheme, nothing else of the address.
bool guard_navigation(std::string_view label, const platform::shell::Url& url,
                      std::span<const platform::shell::WindowConfig> windows);

// The "navigation" plugin: no commands, the guard as its navigation hook.
platform::shell::Plugin plugin();

}  // namespace nolvi::features::navigation
