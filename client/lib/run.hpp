#pragma once

#include <expected>
#include <string>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/lib/background.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::lib {

// Starts the desktop application on the main thread and never returns: the
// process ends when the event loop does (SIGINT or SIGTERM).
[[noreturn]] void run();

// The shell's plugins in their registration order. On this headless
// platform only "navigation" does anything (it guards web-view navigation);
// the others are inert entries.
std::vector<platform::shell::Plugin> shell_plugins();

// Loads the configuration and picks the initial window background from its
// color scheme (none: the windows keep their own). Fails when the
// configuration can't be loaded or its `[appearance]` section can't be read.
Result<std::optional<Rgba>> initial_background();

// Registers start-up's shared states in their order; a second registration
// of a type is a crash.
void register_startup_states(platform::shell::App& app);

// The exit status of a launch refused by the instance lock.
inline constexpr int kRefusedExitStatus = 1;

// The set-up hook, run once on the main thread after the loop has started
// and before any command is taken.
std::expected<void, std::string> setup(platform::shell::App& app);

}  // namespace nolvi::lib
