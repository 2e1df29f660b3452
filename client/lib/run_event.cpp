#include "client/lib/run_event.hpp"

#include "client/features/clipboard/clipboard.hpp"
#include "client/features/sync/scheduler/worker.hpp"
#include "client/features/updates/updates.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"
#include "client/features/watch/watch.hpp"
#include "client/kernel/lanes/vault_lanes.hpp"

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
      // A normal end: the running transcription is resumed at the next
      // activation rather than given up. Then a secret left on the
      // clipboard goes.
      features::voice::transcribe::runner::clear_resumption_mark(app);
      features::clipboard::secret::clear_at_exit(app);
      // What saves left to derive from their pages runs to its end.
      if (auto lanes = app.states().try_get<kernel::lanes::VaultLanes>()) lanes->stop();
      // The sync worker uses the application's states: it stops first, and
      // the commands still waiting on it are answered that it did not
      // respond.
      if (auto worker = app.states().try_get<features::sync::scheduler::Worker>()) worker->stop();
      // So does the update check.
      features::updates::stop_update_machinery(app);
      // The watcher and its monitors use the application's events and
      // states, which go away with it.
      if (auto watch = app.states().try_get<features::watch::WatchState>()) watch->shutdown();
      return;
    case RunEvent::Kind::Ready: return;
  }
}

}  // namespace nolvi::lib
