#pragma once

// Signing out, and deleting the account: ending the session at the relay,
// the local sign-out that forgets the session and every key on this device,
// and DeleteAccount, which signs out once the relay deleted the account.
//
//   const commands::SignOutStates states{relay, store, unlocked, session_keys, sync_state,
//                                        app_state};
//   commands::sign_out(scheduler, store);          // the relay's side, never fails
//   auto done = commands::sign_out_locally(states);

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::state {
class SyncState;
}

namespace nolvi::features::sync::commands {

// Ends the session at the relay and never fails: a live access token
// (unexpired on the client's clock, or without an expiry) is sent to
// "POST /auth/logout"; a logout refused as unauthorized, an expired token
// or none at all refreshes the session first and logs out once more. Any
// failure is a debug line; the local sign-out follows whatever happened.
void sign_out(scheduler::Scheduler& scheduler, kernel::account::AccountStore& store);

// What signing out on this device reaches.
struct SignOutStates {
  relay_client::SharedRelayClient& relay;
  kernel::account::AccountStore& store;
  kernel::account::UnlockedKeys& unlocked;
  credential::SessionKeys& session_keys;
  drive::state::SyncState& sync_state;
  kernel::config::AppState& state;
};

// The local sign-out: [sync] read; the session and every key forgotten
// (`forget_session_keys` with [sync]'s e-mail); [sync] written without
// `email`, its other keys kept; every vault's account state reset. The
// first failure ends it; what was done stays done. The account's key
// records stay for a later sign-in as the same e-mail.
Result<void> sign_out_locally(const SignOutStates& states);

// DeleteAccount: Offline while the user chose to be offline; Sync "no
// account is signed in" without [sync]'s e-mail; the password's keys for
// the relay's origin; "DELETE /account" with the auth hash, within the
// session. A 401 there is told apart before the session is renewed: the
// relay is asked whether the password is the account's (a sign-in of its
// own, ended at once), and a refused one is MasterPasswordRejected with
// nothing on this device changed; otherwise the session is refreshed and
// the deletion sent once more, whose 401 is MasterPasswordRejected too.
// Other relay errors pass as they are. Once deleted: the account's rows
// wiped, then `sign_out_locally`. The keys are wiped on every path.
Result<void> delete_account(const SignOutStates& states,
                            const relay_client::Reachability& reachability,
                            const sync_protocol::SecretText& password);

}  // namespace nolvi::features::sync::commands
