#pragma once

#include "client/platform/shell/app.hpp"

namespace nolvi::lib {

// The run-event callback of the window event loop: an exit requested while
// the window "main" exists becomes a close of that window (unless it is the
// restart code); when the loop ends the exit steps run.
void handle_run_event(platform::shell::App& app, platform::shell::RunEvent& event);

// The exit code with which the shell restarts the application.
inline constexpr int kRestartExitCode = 2147483647;

}  // namespace nolvi::lib
