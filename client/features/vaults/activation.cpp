/*
 * Switches which vault is active and brings the new one up to date. `activate` works in two
 * phases: under the active-vault lock it finds the vault, moves the watcher and scheduler to it
 * and records the folder's identity; after the lock is released it runs the catch-up passes, whose
 * failures don't undo the activation. `set_active_vault` is the shared switch and expects its
 * caller to hold the lock on the value it changes. The reconcile functions clear the active id
 * once its vault has left the list.
 */
#include <chrono>

#include <fmt/format.h>

#include "client/base/echo.hpp"
#include "client/base/log.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/history.hpp"
#include "client/features/modules/modules.hpp"
#include "client/features/notifications/notifications.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/features/watch/watch.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/vault_change.hpp"
#include "client/kernel/witness/witness.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::features::vaults {
namespace {

namespace stdfs = std::filesystem;
namespace config = kernel::config;

constexpr std::string_view kTarget = "nolvi_client_lib::features::vaults";

// Looks up a registered state that the caller can't do without, and turns its absence into an
// error. `what` fills the message: "configuration" gives "the configuration is not registered".
template <class T>
Result<std::shared_ptr<T>> managed(platform::shell::App& app, std::string_view what) {
  auto state = app.states().try_get<T>();
  if (!state) {
    return std::unexpected(CommandError::io(
        IoError(IoErrorKind::Other, fmt::format("the {} is not registered", what))));
  }
  return state;
}

// Hooks are optional: an empty one is skipped, so a caller can pass hooks with just some of them
// set.
void run_hook(const VaultHook& hook, platform::shell::App& app, std::string_view id) {
  if (hook) hook(app, id);
}

// This device's actors join the vault's history health record; the file is
// written again only when one was missing.
void record_machine_actors(platform::shell::App& app, std::string_view id,
                           const ActivationHooks& hooks) {
  auto history = app.states().try_get<history::db::HistoryDb>();
  // Both the history and the hook that names the actors are needed; without either there is
  // nothing to record and activation goes on.
  if (!history || !hooks.local_actors) return;
  for (std::uint64_t actor : hooks.local_actors(app)) history->add_machine_actor(id, actor);
}

// The vault was confirmed at this folder: its identity as a file-system
// object is what later writes compare with, so that another folder put at
// the same path (another drive mounted there) is refused. A failure leaves
// the earlier record, or none, and the activation goes on.
void record_presence(platform::shell::App& app, std::string_view id, const stdfs::path& root) {
  auto cache = app.states().try_get<kernel::cache_db::CacheDb>();
  if (!cache) return;
  // Stays empty when there is no sync handle, when its lookup fails, or when the vault has no sync
  // identity. The folder is recorded in each of these cases, just without a sync id.
  std::optional<std::string> sync_vault;
  if (auto sync_db = app.states().try_get<sync::db::SyncDb>()) {
    // Two tests in one: `known` says the lookup worked, `*known` that it found an identity. The
    // second must not be read before the first holds.
    if (auto known = sync_db->vault_id(id); known && *known) {
      sync_vault = sync_protocol::hex_lower(**known);
    }
  }
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  auto recorded = cache->with_conn(
      id,
      [&](sqlstore::Connection& conn) -> Result<void> {
        auto store = kernel::witness::connection_store(conn);
        return kernel::witness::record_folder(*store, root, sync_vault, now_ms);
      },
      kernel::cache_db::Access::Write);
  if (!recorded) {
    log::warn(kTarget, "could not record the vault folder's identity",
              {{"vault_id", id}, {"error", recorded.error().message()}});
  }
}

}  // namespace

// The four pass hooks look their pass up when they run, not when this is built, so a pass
// registered later is still found. Each checks both that the pass is registered and that it has a
// function to run; otherwise it does nothing.
ActivationHooks ActivationHooks::standard() {
  ActivationHooks hooks;
  hooks.local_actors = &history::capture::local_actors;
  hooks.reconcile_notifications = &notifications::reconcile;
  hooks.drain_inbox = [](platform::shell::App& app, std::string_view id) {
    auto pass = app.states().try_get<CaptureInboxPass>();
    if (pass && pass->run) pass->run(app, id);
  };
  hooks.catch_up = [](platform::shell::App& app, std::string_view id) {
    auto pass = app.states().try_get<CatchUpPass>();
    if (pass && pass->run) pass->run(app, id);
  };
  hooks.recover_recordings = [](platform::shell::App& app, std::string_view id) {
    auto pass = app.states().try_get<RecordingRecoveryPass>();
    if (pass && pass->run) pass->run(app, id);
  };
  hooks.resume_transcriptions = [](platform::shell::App& app, std::string_view id) {
    auto pass = app.states().try_get<TranscriptionResumePass>();
    if (pass && pass->run) pass->run(app, id);
  };
  return hooks;
}

// Passing no vault makes none active. `active` is the caller's locked value and is written last,
// so an early error return leaves the previous id in it.
Result<void> set_active_vault(platform::shell::App& app, std::optional<std::string>& active,
                              const std::optional<Vault>& vault, const ActivationHooks& hooks) {
  auto state = managed<config::AppState>(app, "configuration");
  if (!state) return std::unexpected(std::move(state.error()));
  std::optional<watch::ArmedVault> armed;
  if (vault) {
    // A relative path on the list is resolved against the configuration file's folder, so the
    // watcher gets the same root that `activate` works out for its own later steps.
    armed = watch::ArmedVault{vault->id,
                              absolutize_root(vault->path, (*state)->config_path().parent_path())};
  }
  // Runs first because its failure refuses the switch: at this point neither the scheduler nor
  // `active` has changed. It is also called without a vault, with the configuration path alone.
  if (auto started = watch::start_watcher(app, armed, (*state)->config_path()); !started) {
    return std::unexpected(std::move(started.error()));
  }

  if (armed) {
    // A refused grant is logged and the switch goes on.
    if (auto granted = app.asset_scope().allow_directory(armed->root, true); !granted) {
      log::warn(kTarget, "failed to grant asset protocol scope for vault root",
                {{"error", granted.error()}});
    }
    record_machine_actors(app, armed->id, hooks);
    // Opens the vault's sync store early, so that a broken one is set
    // aside now rather than in the middle of a round. What it holds is not
    // needed here, and no failure of it may stop the activation.
    if (auto sync_db = app.states().try_get<sync::db::SyncDb>()) {
      (void)sync_db->vault_id(armed->id);
    }
  }

  // Also told when no vault is active, so that it doesn't keep the previous one as its active
  // vault.
  if (auto scheduler = app.states().try_get<sync::scheduler::Scheduler>()) {
    scheduler->set_active_vault(vault ? std::optional<std::string>(vault->id) : std::nullopt);
  }
  active = vault ? std::optional<std::string>(vault->id) : std::nullopt;
  return {};
}

Result<void> activate(platform::shell::App& app, std::string_view id,
                      const ActivationHooks& hooks) {
  auto state = managed<config::AppState>(app, "configuration");
  if (!state) return std::unexpected(std::move(state.error()));
  auto active_state = managed<ActiveVaultState>(app, "active vault state");
  if (!active_state) return std::unexpected(std::move(active_state.error()));
  // Declared outside the block because the sweep below needs the path after the lock has been
  // released.
  stdfs::path root;
  {
    // Held over the lookup, the switch and the presence record, so two activations can't
    // interleave and leave the watcher on one vault and the active id on another.
    auto active = (*active_state)->lock();
    if (!active) return std::unexpected(std::move(active.error()));
    auto listed = config::vaults(**state);
    if (!listed) return std::unexpected(std::move(listed.error()));
    auto vault =
        std::find_if(listed->begin(), listed->end(), [&](const Vault& v) { return v.id == id; });
    // The list is read under the lock, so the id given may have left it since the caller
    // registered it; it is then refused before anything is switched.
    if (vault == listed->end()) {
      return std::unexpected(
          CommandError::vault(fmt::format("unknown vault: {}", base::echoed(id))));
    }
    if (auto made = set_active_vault(app, **active, *vault, hooks); !made) return made;
    root = absolutize_root(vault->path, (*state)->config_path().parent_path());
    // Recorded only after the switch succeeded, so a vault that could not be made active leaves no
    // new confirmation of its folder.
    record_presence(app, id, root);
  }

  // The vault is active: what follows brings it up to date and only logs
  // its failures. First what an earlier run's kill left of its page writes.
  if (std::size_t removed =
          kernel::fs::sweep_leftover_temporaries(root, kernel::fs::process_start());
      removed > 0) {
    log::info(kTarget, "removed temporary files an earlier run left in the vault",
              {{"vault_id", id}, {"count", static_cast<std::uint64_t>(removed)}});
  }
  // The hooks from here on run without the active-vault lock, so a slow pass doesn't hold up
  // others who need the active id. The passes run in turn on the calling thread, and this function
  // returns after the last one.
  run_hook(hooks.catch_up, app, id);
  history::run_retention_pass(app, id);
  run_hook(hooks.reconcile_notifications, app, id);
  run_hook(hooks.drain_inbox, app, id);
  // Sent after catch-up, retention and the inbox have run, so a listener that reads the vault
  // again sees their results. The path set is empty: no single page is named.
  kernel::vault_change::emit_vault_changed(app, id, kernel::vault_change::Paths{});
  run_hook(hooks.recover_recordings, app, id);
  // The setting is read at this moment, so transcriptions resume only if the voice module is
  // enabled now. Recovering recordings, one step earlier, does not depend on it.
  if (modules::enabled_modules(**state).voice) run_hook(hooks.resume_transcriptions, app, id);
  return {};
}

// The caller must hold the lock that guards `active`. With no active vault there is nothing to
// compare, and the configuration isn't even looked up.
Result<void> reconcile_active_vault(platform::shell::App& app, std::optional<std::string>& active) {
  if (!active) return {};
  auto state = managed<config::AppState>(app, "configuration");
  if (!state) return std::unexpected(std::move(state.error()));
  auto listed = config::vaults(**state);
  if (!listed) return std::unexpected(std::move(listed.error()));
  // Still listed, so nothing changes. Only an id missing from the whole list falls through to the
  // reset below.
  for (const Vault& v : *listed) {
    if (v.id == *active) return {};
  }
  if (auto scheduler = app.states().try_get<sync::scheduler::Scheduler>()) {
    scheduler->set_active_vault(std::nullopt);
  }
  active.reset();
  return {};
}

void reconcile_active_vault_later(platform::shell::App& app) {
  // The lambda is called on the spot. It gathers the early returns into one result, so a single
  // warning covers a missing state, a failed lock and a failed reconciliation, and the lock is
  // released before that warning is written.
  auto reconciled = [&]() -> Result<void> {
    auto active_state = managed<ActiveVaultState>(app, "active vault state");
    if (!active_state) return std::unexpected(std::move(active_state.error()));
    auto active = (*active_state)->lock();
    if (!active) return std::unexpected(std::move(active.error()));
    return reconcile_active_vault(app, **active);
  }();
  if (!reconciled) {
    log::warn(kTarget, "failed deferred active-vault reconciliation",
              {{"error", reconciled.error().message()}});
  }
}

}  // namespace nolvi::features::vaults
