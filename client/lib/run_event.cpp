#include "client/lib/run_event.hpp"

namespace nolvi::lib {

using platform::shell::RunEvent;

void handle_run_event(platform::shell::App& app, RunEvent& event) {
  switch (event.kind) {
    case RunEvent::Kind::ExitRequested:
      if (event.exit_code == kRestartExitCode) return;
      // The headless shell has no window "main", so the exit proceeds; with
      // a window it would be held back and the window asked to close.
      if (!app.has_window("main")) return;
      event.prevent_exit = true;
      return;
    case RunEvent::Kind::Exit:
      // The transcription runner's and the secret clipboard's exit steps
      // run here, in that order, once their owners are part of the build.
      return;
    case RunEvent::Kind::Ready: return;
  }
}

}  // namespace nolvi::lib
