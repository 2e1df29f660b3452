#pragma once

// Unlocking the account with its master password, and changing that
// password: Unlock checks the password against each synced vault's saved key
// before it seats any key; ChangeMasterPassword checks the new password and
// the current one at the relay before the change itself.
//
//   const commands::UnlockStates states{relay, sync_db, unlocked, session_keys, store,
//                                       sync_state, app_state};
//   auto outcome = commands::unlock(states, password);  // verified, or the notice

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
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::state {
class SyncState;
}
namespace nolvi::features::sync::db {
class SyncDb;
}  // namespace nolvi::features::sync::db

namespace nolvi::features::sync::commands {

inline constexpr std::string_view kUnverifiedPassword =
    "Password stored, but it could not be verified against any synced vault yet.";

// Unlock's answer: whether a vault data key was seated, and the notice of
// a password no synced vault could check.
struct UnlockOutcome {
  bool verified = false;
  std::optional<std::string> warning;
};
// {"verified": bool, "warning": text or null}, in that order.
platform::shell::Json unlock_outcome_json(const UnlockOutcome& outcome);

// What unlocking reaches.
struct UnlockStates {
  relay_client::SharedRelayClient& relay;
  db::SyncDb& sync_db;
  kernel::account::UnlockedKeys& unlocked;
  credential::SessionKeys& session_keys;
  kernel::account::AccountStore& store;
  drive::state::SyncState& sync_state;
  kernel::config::AppState& state;
};

// Unlock: Sync "no account is signed in" without [sync]'s e-mail; the
// password's wrapping and verifier keys (KDF version 1). Each configured
// vault with a sync store, an identity and a saved key that decodes is
// checked in list order: its saved key opens under the wrapping key, or
// the roots another device's password change re-wrapped are adopted (its
// changed-elsewhere mark then cleared). A vault marked changed elsewhere
// whose key still opens has the relay asked, once per unlock, whether the
// password is still the account's: a 401 is UnlockPasswordSuperseded.
// Checked vaults none of which opened: UnlockPasswordIncorrect, nothing
// seated. Then every opened data key is seated under its vault id, each
// enabled vault's held root that opens has its history key seated under
// the root id, the account keys are seated and cached and an unfinished
// password change is settled (those three only warned about). No vault to
// check: the unverified notice. Store read errors while checking are the
// result; every key list is wiped on every path.
Result<UnlockOutcome> unlock(const UnlockStates& states, const sync_protocol::SecretText& password);

// ---- Changing the master password ----

// ChangeMasterPassword: the new password's rules (`check_new_password`);
// TransitionPending while a vault has an open lineage transition (before
// the relay is asked anything); Sync "no account is signed in"; the
// account's open KDF change read. The current password is checked at the
// relay: without an open change a refusal starts the change from the
// stored KDF version with the refusal noted, and any other failure ends
// the request; with one, the change resumes from its recorded versions
// and the check's verdict is passed on. Then the change itself.
Result<void> change_master_password(const UnlockStates& states,
                                    const sync_protocol::SecretText& current_password,
                                    const sync_protocol::SecretText& new_password);

}  // namespace nolvi::features::sync::commands
