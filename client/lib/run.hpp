#pragma once

#include <expected>
#include <string>
#include <vector>

#include "client/platform/shell/app.hpp"

namespace nolvi::lib {

// Starts the desktop application on the main thread and never returns: the
// process ends when the event loop does (SIGINT or SIGTERM).
[[noreturn]] void run();

// The shell's plugins in their registration order. On this headless
// platform none has a meaning, so each is an inert entry.
std::vector<platform::shell::Plugin> shell_plugins();

// The exit status of a launch refused by the instance lock.
inline constexpr int kRefusedExitStatus = 1;

// The set-up hook, run once on the main thread after the loop has started
// and before any command is taken.
std::expected<void, std::string> setup(platform::shell::App& app);

}  // namespace nolvi::lib
