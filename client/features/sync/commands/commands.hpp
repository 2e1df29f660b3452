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
// has no sync worker: it answers Sync "moving an account is not available
// in this build".

#include <cstdint>
#include <string_view>

#include "client/error/command_error.hpp"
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

}  // namespace nolvi::features::sync::commands
