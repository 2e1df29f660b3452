#pragma once

// Signing in, and the account requests that end in it or change the relay:
// Login, and the end of Register and ResetComplete (`SignIn::over`), with
// VerifyAddress and SetRelayUrl beside them. Each checks and normalises its
// inputs in a fixed order (the rules are the credential room's) before any
// key is derived, any store written or the relay called, so a bad input
// fails fast with a plain sentence. The session the relay gave is
// installed, then the steps that only improve the account's standing (the
// key epoch, the cached keys, an unfinished password change, keys re-wrapped
// elsewhere, the recovery kit) run with a warning when they fail, and the
// steps that make this device a member of the account ([sync] `email`, the
// device label, the device's registration at the relay) undo the session
// when they fail:
//
//   const commands::SignInStates states{relay, store, session_keys, sync_db,
//                                       sync_state, app_state, reachability};
//   auto done = commands::login(states, " Ada@Example.com ", password, "laptop", true);
//   auto waiting = commands::registration::handle(relay, store, reach, payload,
//                                                 commands::SignIn::over(states, false));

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
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/features/sync/scheduler/requests.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::state {
class SyncState;
}
namespace nolvi::features::sync::db {
class SyncDb;
}  // namespace nolvi::features::sync::db

namespace nolvi::features::sync::commands {

// What a sign-in reaches.
struct SignInStates {
  relay_client::SharedRelayClient& relay;
  kernel::account::AccountStore& store;
  credential::SessionKeys& session_keys;
  db::SyncDb& sync_db;
  drive::state::SyncState& sync_state;
  kernel::config::AppState& state;
  const relay_client::Reachability& reachability;
};

// Login (`is_login`; false at the end of a registration): Offline while
// the user chose to be offline; the e-mail normalised (Sync "an email
// address is required" when nothing is left); the device name checked;
// the keys derived for the relay's origin; "POST /auth/login". A refused
// sign-in (401) of the e-mail the account row names, whose credential is
// bound to another relay origin, is WrongRelayOrigin naming both; any
// other refusal passes as it is. Then `complete_sign_in`, and after it the
// KDF re-tune. The keys are wiped on every path.
Result<void> login(const SignInStates& states, std::string_view email,
                   const sync_protocol::SecretText& password, std::string_view device_name,
                   bool is_login);

// Finishes a sign-in with the relay's token answer: the session installed
// (another e-mail than the row's drops that account's unfinished re-wraps,
// KDF change and refused-key reason), the access session given to the
// relay client, then the key epoch, the keys seated, an unfinished password
// change settled, re-wrapped vault keys adopted and the recovery kit
// settled (each only warned about when it fails; at a registration a kit
// slot that can't be read publishes this device's kit); then [sync]
// `email`, the device label and the device's registration (POST /devices),
// whose failure ends the session again and is the result; last the
// refused-key reason is cleared. `email` is normalised, `device_name`
// checked, `relay_address` the client's address the keys were derived for.
Result<void> complete_sign_in(const SignInStates& states, std::string_view email,
                              sync_protocol::derive::PasswordKeys keys,
                              relay_client::TokenResponse session, std::string_view device_name,
                              bool is_login, std::string_view relay_address);

// After a sign-in with `password`: when the account's credential is marked
// for a re-tune (the change pair reads 1 and nothing), changes the master
// password to itself under the newest KDF version; TransitionPending while
// a vault has an open lineage transition. Every failure is only warned
// about.
void retune_kdf_after_sign_in(const SignInStates& states,
                              const sync_protocol::SecretText& password);

// Puts both keys in the account key slot and caches them under the
// normalised e-mail with the unlock time `now`; without a credential store
// they stay in memory only.
Result<void> seat_account_keys(credential::SessionKeys& session_keys, std::string_view email,
                               const sync_protocol::Key& wrapping_key,
                               const sync_protocol::Key& verifier_key, std::uint64_t now);

// ResetMintAccountKit, given the signed-in account's key: the token
// refreshed when about to expire; Sync "no account is signed in" without an
// account e-mail. A kit row whose seed opens under the key is published
// unless it is already (false); otherwise a fresh kit is minted for the
// relay's next kit generation, stored pending and published (true).
Result<bool> reset_mint_account_kit(const sync_protocol::Key& wrapping_key,
                                    relay_client::SharedRelayClient& relay,
                                    kernel::account::AccountStore& store);

// What Register and ResetComplete hand on once the relay accepted them.
struct SignIn {
  // Signs in as the Login request does (the e-mail as the user typed it,
  // the password, the device name, which is checked there).
  std::function<Result<void>(std::string_view email, const sync_protocol::SecretText& password,
                             std::string_view device_name)>
      login;
  // Installs the relay's new session and finishes the sign-in (the
  // normalised e-mail, the keys, the device name, the relay address).
  std::function<Result<void>(std::string_view email, sync_protocol::derive::PasswordKeys keys,
                             std::string_view device_name, relay_client::TokenResponse session,
                             std::string_view relay_address)>
      complete_sign_in;
  // `login` and `complete_sign_in` over the states; `is_login` is false at
  // the end of a registration.
  static SignIn over(const SignInStates& states, bool is_login);
};

namespace registration {
// Register: Offline while the user chose to be offline; the e-mail (at most
// 254 bytes once normalised, else AddressTooLong) and the password checked;
// this device's actor id (the account row made); the keys derived for the
// relay's origin; "POST /auth/register" with the trimmed invitation (null
// when none is left). While the relay waits for the address to be verified
// the reply is the normalised e-mail and nothing else is stored; otherwise
// the first kit is minted and the sign-in runs with the e-mail as typed.
Result<std::optional<std::string>> handle(relay_client::SharedRelayClient& relay,
                                          kernel::account::AccountStore& store,
                                          const relay_client::Reachability& reachability,
                                          const scheduler::Payload& payload, const SignIn& sign_in);
}  // namespace registration

namespace verify {
// VerifyAddress: Offline or the e-mail's refusal, the trimmed code
// ("a verification code is required"), the password; then "POST
// /auth/verify". A 401 is VerificationCodeRefused. Nothing signs in.
Result<void> handle(relay_client::SharedRelayClient& relay,
                    const relay_client::Reachability& reachability,
                    const scheduler::Payload& payload);
}  // namespace verify

namespace reset {
// ResetComplete: Offline or the e-mail's refusal, the trimmed code ("a
// reset code is required"), the new password, the device name; then
// "POST /auth/reset/complete" with the SHA-256 of the new account-write key
// as the account verifier. A 401 is ResetCodeRefused; the relay's session
// goes to `sign_in.complete_sign_in`, whose result is the reply.
Result<void> complete(relay_client::SharedRelayClient& relay,
                      const relay_client::Reachability& reachability,
                      const scheduler::Payload& payload, const SignIn& sign_in);
}  // namespace reset

namespace relay {
// SetRelayUrl: Offline while the user chose to be offline; the trimmed
// address must have a usable origin (its refusal changes nothing). Then,
// under the relay-client lock, the installed session ends as a plain
// sign-out (row, keyring entry, suspension notice, recorded key refusal;
// a failure leaves the client as it was) and the client takes the address
// without an access token; the reachability becomes unknown, every vault's
// account state is reset, and [sync]'s relay_url becomes the trimmed
// address with the rest of the file kept. What was done stays done when a
// later step fails.
Result<void> set_relay_url(relay_client::SharedRelayClient& relay,
                           kernel::account::AccountStore& store,
                           drive::state::SyncState& sync_state, kernel::config::AppState& state,
                           relay_client::Reachability& reachability, std::string_view address);
}  // namespace relay

}  // namespace nolvi::features::sync::commands
