#pragma once

#include <expected>
#include <string>

#include "client/platform/shell/app.hpp"

// What the application does just before it exits so that an update's
// installer can run: the hook the updater calls once the installer is
// written and before it starts it.
//
//   install::before_update_exit(app, install::headless_shell());
//
// A secret copied by the application leaves the clipboard, every window's
// state is saved so that the updated application reopens it as it was, and
// the shell cleans up. No step stops the next.
namespace nolvi::features::updates::install {

// What the hook asks of the desktop shell.
class ExitShell {
 public:
  virtual ~ExitShell() = default;
  // Saves the state of every window with all of its state flags; the
  // failure's text when it can't.
  virtual std::expected<void, std::string> save_window_state() = 0;
  // The shell's own clean-up before the process exits.
  virtual void cleanup_before_exit() = 0;
};

// The headless shell: it has no window to save and nothing to clean up.
ExitShell& headless_shell();

// Runs the steps in order: the transcription runner's mark of its running
// job is cleared, the secret clipboard's exit
// clearing, the window state, the shell's clean-up. Never fails; a window
// state that can't be saved is logged as a warning.
void before_update_exit(platform::shell::App& app, ExitShell& shell);

}  // namespace nolvi::features::updates::install
