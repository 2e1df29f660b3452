#pragma once

// What start-up sets up for sync before any sync command runs: the relay's
// reachability (unknown), the process's relay client, on the configured
// relay address or, without one, on the relay this device runs itself,
// and the machine's account store (with the OS keyring when one answers);
// once the sync store is there, the recorder of what other programs change
// in synced vaults.
//
//   auto scheduler = lib::register_sync_states(app, *app_state);  // once, in set-up
//   ... the sync store registered ...
//   lib::register_key_states(app);
//   lib::register_lifecycle_recorder(app);
//   ... the other states ...
//   lib::start_sync_worker(app, scheduler);   // "nolvi-sync"; Scheduler registered
//
// A configured address that can't be used leaves sync off, and start-up
// says so in the log with the sentence Settings shows; the relay session
// stays installed until the address is corrected. A session made on
// another relay is signed out.

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/features/sync/config/config.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::lib {

// "Sync is off: <problem>. Correct the relay address in Settings." when the
// configured relay address has a problem; none otherwise.
std::optional<std::string> sync_off_notice(const features::sync::config::SyncConfig& sync);

// Registers the shared state "reachability" and makes the sync scheduler
// with its relay client (on `relay_url`, or on config::kDefaultRelayUrl
// without one), then logs the sync-off notice at warn when there is one. A
// [sync] section that does not read is logged and the default relay taken.
// Then opens and registers the account store (degraded when account.db
// won't open) and signs out a session whose relay origin is another than
// the address's. The scheduler comes back unregistered: it is registered
// when its worker starts.
std::shared_ptr<features::sync::scheduler::Scheduler> register_sync_states(
    platform::shell::App& app, kernel::config::AppState& state);

// Starts the sync worker thread "nolvi-sync" on the scheduler, then
// registers the worker (stopped at exit) and the scheduler. A thread that
// can't be started fails the start.
std::expected<void, std::string> start_sync_worker(
    platform::shell::App& app, std::shared_ptr<features::sync::scheduler::Scheduler> scheduler);

// Registers the two key containers, empty, after the sync store: the
// unlocked vault keys, then the account's session keys with the OS
// credential store's "nolvi-sync" entries as their cache (none without a
// Secret Service: the keys are then held in memory only).
void register_key_states(platform::shell::App& app);

// Registers the watcher's lifecycle recorder over the registered sync
// store, and the source of the file operations' in-app transitions;
// nothing without a sync store.
void register_lifecycle_recorder(platform::shell::App& app);

}  // namespace nolvi::lib
