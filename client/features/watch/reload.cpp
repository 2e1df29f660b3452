#include "client/base/log.hpp"
#include "client/features/keybindings/keybindings.hpp"
#include "client/features/watch/watch.hpp"
#include "client/kernel/active_vault.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::features::watch::batch {
namespace {

namespace stdfs = std::filesystem;
using platform::shell::Json;

constexpr std::string_view kTarget = "nolvi_client_lib::features::watch::reload";
constexpr std::string_view kLaterThread = "nolvi-watch-reconcile";

// The active vault against the reloaded vault list. The delivery thread
// never waits for the active-vault lock: whoever holds it may be arming,
// and arming stops this very thread; a held lock hands the work to a
// thread of its own, tracked with the monitors so that the application's
// exit waits for it.
void reconcile_active_vault(platform::shell::App& app) {
  auto active_state = app.states().try_get<kernel::active_vault::ActiveVaultState>();
  if (!active_state) return;
  auto hooks = app.states().try_get<WatchHooks>();
  auto held = active_state->try_lock();
  if (!held) {
    log::warn(kTarget, "failed to reconcile active vault after config reload",
              {{"error", held.error().message()}});
    return;
  }
  if (*held) {
    if (!hooks || !hooks->reconcile_active_vault) return;
    if (auto ok = hooks->reconcile_active_vault(app, ***held); !ok) {
      log::warn(kTarget, "failed to reconcile active vault after config reload",
                {{"error", ok.error().message()}});
    }
    return;
  }
  if (!hooks || !hooks->reconcile_active_vault_later) return;
  auto watch = app.states().try_get<WatchState>();
  if (!watch || watch->closing.load()) return;
  auto later = watch->start_monitor(
      std::string(kLaterThread),
      [&app, &closing = watch->closing, run = hooks->reconcile_active_vault_later] {
        if (!closing.load()) run(app);
      });
  if (!later) {
    // Waiting here could stall the activation that holds the lock; the
    // next reload reconciles again.
    log::warn(kTarget, "could not start the deferred active-vault reconciliation",
              {{"error", later.error().message()}});
  }
}

}  // namespace

void reload_config(platform::shell::App& app) {
  auto state = app.states().try_get<kernel::config::AppState>();
  if (!state) return;
  if (auto loaded = kernel::config::reload(*state); !loaded) {
    log::warn(kTarget, "failed to reload config after external edit",
              {{"error", loaded.error().message()}});
    if (auto sent = app.emit("config://error", Json(loaded.error().to_json_value())); !sent) {
      log::warn(kTarget, "failed to emit config://error", {{"error", sent.error()}});
    }
    return;
  }
  keybindings::load_keymap(*state);
  reconcile_active_vault(app);
  if (auto sent = app.emit("config://changed", nullptr); !sent) {
    log::warn(kTarget, "failed to emit config://changed", {{"error", sent.error()}});
  } else {
    log::debug(kTarget, "emitted config://changed");
  }
}

void trigger_capture_drain(platform::shell::App& app, const std::optional<std::string>& vault_id,
                           const std::optional<stdfs::path>& inbox) {
  if (!vault_id || !inbox) {
    log::debug(kTarget, "capture staged with no vault open; it waits for an activation");
    return;
  }
  const bool queued = app.runtime().blocking.spawn(
      [&app, id = *vault_id, folder = *inbox] { drain_inbox_task(app, id, folder); });
  if (!queued) {
    log::debug(kTarget, "the capture drain was not started: the worker pool is stopping");
  }
}

void drain_inbox_task(platform::shell::App& app, const std::string& vault_id,
                      const stdfs::path& inbox) {
  if (probe_active_vault(app, vault_id) != ActiveProbe::Active) {
    log::debug(kTarget, "capture drain superseded: the vault changed before the batch was drained");
    return;
  }
  auto hooks = app.states().try_get<WatchHooks>();
  if (hooks && hooks->drain_inbox) hooks->drain_inbox(app, vault_id, inbox);
}

}  // namespace nolvi::features::watch::batch
