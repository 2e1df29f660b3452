/*
 * Runs the last steps before the process exits for an update; the desktop shell's share goes
 * through an interface whose headless implementation does nothing.
 */
#include "client/features/updates/install.hpp"

#include "client/base/log.hpp"
#include "client/features/clipboard/clipboard.hpp"
#include "client/features/voice/transcribe/transcribe.hpp"

namespace nolvi::features::updates::install {

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::updates::install";

class HeadlessShell final : public ExitShell {
 public:
  std::expected<void, std::string> save_window_state() override { return {}; }
  void cleanup_before_exit() override {}
};

}  // namespace

ExitShell& headless_shell() {
  // Built on the first call and kept until the process ends, so the returned reference stays
  // valid.
  static HeadlessShell shell;
  return shell;
}

void before_update_exit(platform::shell::App& app, ExitShell& shell) {
  // An update is a normal end: the running transcription is resumed after it.
  voice::transcribe::runner::clear_resumption_mark(app);
  clipboard::secret::clear_at_exit(app);
  // A failed save is only logged, so the shell's clean-up below still runs.
  if (auto saved = shell.save_window_state(); !saved) {
    log::warn(kTarget, "the window state was not saved before the update",
              {{"error", saved.error()}});
  }
  shell.cleanup_before_exit();
}

}  // namespace nolvi::features::updates::install
