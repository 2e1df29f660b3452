#pragma once

// The steps the sync commands share. `derive_wrapping_keys` turns the
// account's e-mail and password into the two keys that open what the
// account sealed on its devices (a vault's wrapped data key, this device's
// attestations). The third password key, the authentication hash that signs
// in at the relay, is wiped inside the call: nothing that only needs to
// open local material ever holds it.
//
//   auto keys = commands::derive_wrapping_keys(email, password, 1);
//   if (!keys) return std::unexpected(keys.error());
//   auto dek = seal::open_dek(keys->wrapping_key, vault_id, sealed);
//
// Each call is one full Argon2id run: slow by design, never per frame.
//
// `set_relay_url` is the sync worker's change of the configured relay
// address, which a move to another relay hands over to last. This build
// has no handler for that change yet: it answers Sync "moving an account is
// not available in this build".

#include <cstdint>
#include <optional>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/client/client.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::commands {

// Both keys wipe themselves when they are dropped.
struct WrappingKeys {
  sync_protocol::Key wrapping_key;
  sync_protocol::Key attest_key;
};

// The wrapping key and the attestation key of KDF `version`, derived with
// nothing appended to the authentication-hash label. The password's bytes
// are hashed as they are given. Fails with Sync "this app does not know
// KDF version <version>" or "invalid Argon2 KDF parameters".
Result<WrappingKeys> derive_wrapping_keys(std::string_view email, std::string_view password,
                                          std::uint8_t version);

// Makes `address` the configured relay: the sync worker's SetRelayUrl.
Result<void> set_relay_url(std::string_view address);

// ---- Forgetting the session's keys ----
//
// Signing out, or the relay refusing this device's key, ends the account's
// local session and empties every key container:
//
//   commands::forget_session_keys(relay, store, unlocked, session_keys, email,
//                                 session::KeyRefused::MasterPassword);

// Empties the account key slot, then deletes the cached keys of the
// normalised `email` from the credential store (its error is the result).
Result<void> forget_keyring_session(credential::SessionKeys& session_keys, std::string_view email);

// In order, stopping at the first failure (what was cleared stays
// cleared): the relay client drops its access token (Sync "relay client
// lock poisoned" on a broken lock); the session ends in the account store,
// its refresh-token entry deleted, with `refusal` recorded as the reason,
// or, without one, as a plain sign-out that also clears a recorded
// refusal; both key maps are emptied; then, with an e-mail,
// `forget_keyring_session`, else only the slot is emptied and the cached
// keys stay in the credential store.
Result<void> forget_session_keys(client::SharedRelayClient& relay,
                                 kernel::account::AccountStore& store,
                                 kernel::account::UnlockedKeys& unlocked,
                                 credential::SessionKeys& session_keys,
                                 std::optional<std::string_view> email,
                                 std::optional<account::session::KeyRefused> refusal);

// Seats the history key of the vault's bound root again: the account's
// `vault_roots` row for the vault must hold `bound_root` (else Sync "this
// vault's sync data is inconsistent"); its wrapped root opens under
// `account_key` (Sync "wrong password" when it does not) and the root's
// history key goes into the history-key map under the root id.
Result<void> reseat_vault_root(kernel::account::AccountStore& store,
                               kernel::account::UnlockedKeys& unlocked,
                               const sync_protocol::Key& account_key, std::string_view vault_id,
                               const sync_protocol::Id16& bound_root);

}  // namespace nolvi::features::sync::commands
