#pragma once

// A vault's seat with the relay, as every room that acts on a vault sees it:
// the relay client's current address, the managed states a sync step
// fetches from the application (each one's absence the same Sync "sync
// state is not initialised"), the account key this device holds, the
// verdict on a sync store that won't open, and the upkeep of a vault's
// sync state after its identity was replaced. The scheduler's worker and
// the rooms below it share these, so none of them reaches up into the
// worker for them:
//
//   auto store = seat::state_account_store(app);
//   if (!store) return std::unexpected(store.error());
//   auto held = seat::held_account_key(app);          // none: nobody signed in
//   if (!read) return std::unexpected(seat::classify_presence(std::move(read.error())));

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/platform/shell/app.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::kernel::account {
class AccountStore;
class UnlockedKeys;
}  // namespace nolvi::kernel::account
namespace nolvi::kernel::config {
class AppState;
}
namespace nolvi::kernel::sync_status {
class SyncState;
}
namespace nolvi::features::sync::credential {
class SessionKeys;
}
namespace nolvi::features::sync::db {
class SyncDb;
}
namespace nolvi::features::sync::reachability {
struct ReachabilityState;
}
namespace nolvi::features::sync::drive::state {
class SyncState;
}

namespace nolvi::features::sync::seat {

// A copy of the relay client's address, taken under the relay-client lock;
// Sync "relay client lock poisoned" when a holder failed.
Result<std::string> relay_client(relay_client::SharedRelayClient& relay);

// ---- Managed states ----

CommandError not_initialised();

// One managed state of the application, or Sync "sync state is not
// initialised" when none is registered.
template <class T>
Result<std::shared_ptr<T>> fetch(platform::shell::App& app) {
  auto state = app.states().try_get<T>();
  if (!state) return std::unexpected(not_initialised());
  return state;
}

// Each fetches one managed state, or fails with Sync "sync state is not
// initialised".
Result<std::shared_ptr<kernel::account::AccountStore>> state_account_store(platform::shell::App&);
Result<std::shared_ptr<kernel::account::UnlockedKeys>> state_unlocked_keys(platform::shell::App&);
Result<std::shared_ptr<credential::SessionKeys>> state_session_keys(platform::shell::App&);
Result<std::shared_ptr<kernel::config::AppState>> state_app(platform::shell::App&);
Result<std::shared_ptr<reachability::ReachabilityState>> state_reachability(platform::shell::App&);
Result<std::shared_ptr<db::SyncDb>> state_sync_db(platform::shell::App&);
Result<std::shared_ptr<kernel::sync_status::SyncState>> state_sync_state(platform::shell::App&);

// The account key this device holds for [sync]'s e-mail (in the slot or
// the credential-store cache, within `key_ttl_days`); none without an
// e-mail or a key.
Result<std::optional<sync_protocol::Key>> held_account_key(platform::shell::App& app);

// The signed-in account's key: [sync] names an e-mail and this device holds
// its key within `key_ttl_days`. Without an e-mail, Sync "no account is
// signed in"; with one but no key held, AccountWriteNeedsUnlock.
Result<sync_protocol::Key> require_signed_in(credential::SessionKeys& session_keys,
                                             kernel::config::AppState& state);

// ---- Sync state upkeep ----

// After a vault's identity was replaced: its per-vault tables forgotten
// (`forget_vault`), then its notices cleared one setter at a time
// (`clear_vault_verdicts`); the first failure is the result.
Result<void> clear_vault_sync_state(drive::state::SyncState& state, std::string_view vault_id);
// Raises the vault's replacement flag (reported as `recovered`), creating
// its entry when it has none; no other flag is touched.
Result<void> mark_vault_replaced(drive::state::SyncState& state, std::string_view vault_id);

// ---- A vault's sync store that won't open ----

// The failure of a read that opens a vault's sync store (its identity, its
// sync id, its enabled flag), as the user can act on it: a store a newer
// build wrote gives SyncDataNewerBuild, one whose migration history
// diverges from this build's gives SyncDataDivergent (the store's own error
// is dropped, the variant says what to do); any other error comes back
// unchanged.
CommandError classify_presence(CommandError error);

}  // namespace nolvi::features::sync::seat
