#pragma once

#include "client/platform/shell/invocation.hpp"

// Handlers that the dispatcher itself answers, beside those of the owners.
namespace nolvi::lib::builtin {

// The application's version text from the package information.
void get_app_version(platform::shell::Invocation&& call);

// The user's dismissals of the read-storm and network-folder warnings,
// recorded in `[warnings]` of the configuration.
void dismiss_read_storm_warning(platform::shell::Invocation&& call);
void dismiss_network_warning(platform::shell::Invocation&& call);

}  // namespace nolvi::lib::builtin
