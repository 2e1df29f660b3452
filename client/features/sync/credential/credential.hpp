#pragma once

// The signed-in account's keys and their credential-store cache (below).
// The relay address's origin these bind to is the relay client's
// (`relay_client::relay_origin`).

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/platform/keyring/keyring.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/secret.hpp"

// ---- The signed-in account's keys and their credential-store cache ----
//
// `SessionKeys` holds the keys of the signed-in account in one slot (the
// account key and, mostly, the attestation key) and a handle on the OS
// credential store where the unlock keeps them between runs, under the
// account's normalised e-mail: the account key (32 bytes), the unlock time
// as a LEB128 varint of Unix seconds, the attestation key (32 bytes).
//
//   credential::SessionKeys session(platform::keyring::secret_service("nolvi-sync"));
//   session.cache_keys(email, account_key, attest_key, now);   // unlock
//   auto held = session.held_or_cached(email, credential::key_lifetime(ttl_days), now);
//   session.forget(email);                                     // sign-out
//
// Without a credential store (no Secret Service) nothing is cached: the
// reader finds nothing and the writer keeps the keys in memory only. The
// keys are never written to a file instead. The slot's lock is never held
// across a credential-store call, and every key copy and fetched value is
// zeroed before it is released.

namespace nolvi::features::sync::credential {

// The credential-store service the account keys are cached under (the
// refresh token has its own, "nolvi-sync-session").
inline constexpr std::string_view kKeyCacheService = "nolvi-sync";
// How long a cached unlock lasts without `key_ttl_days`: 30 days.
inline constexpr std::uint64_t kDefaultKeyLifetime = 2'592'000;

// The lifetime of a cached unlock in seconds: `key_ttl_days` times 86,400,
// saturating at the largest value (no limit), or 30 days without it.
std::uint64_t key_lifetime(std::optional<std::uint64_t> key_ttl_days);

// The account key slot: a tag, then two 32-byte keys.
struct KeySlot {
  enum Tag : std::uint8_t { HeldAccountOnly = 0, HeldBoth = 1, Empty = 2 };
  std::uint8_t tag = Empty;
  std::array<std::uint8_t, 32> account{};
  std::array<std::uint8_t, 32> attestation{};
};

// The keys a held slot gives: the account key and the attestation key or
// its absence. Both wipe themselves.
struct HeldKeys {
  sync_protocol::Key account;
  std::optional<sync_protocol::Key> attestation;
};

class SessionKeys {
 public:
  // `cache` is the credential store's entries, null without one.
  explicit SessionKeys(std::shared_ptr<platform::keyring::Keyring> cache);
  // The slot is zeroed with the object.
  ~SessionKeys();
  SessionKeys(const SessionKeys&) = delete;
  SessionKeys& operator=(const SessionKeys&) = delete;

  // The held keys when the slot is filled; else the cached entry of the
  // normalised `email`, restored into the slot when it is no older than
  // `lifetime` seconds at `now` (a stamp in the future counts as fresh). An
  // entry that is too old or does not decode is deleted and none comes
  // back (a failed delete is the error instead). Credential-store errors
  // are returned as they are; a poisoned slot: Sync "unlocked-keys lock
  // poisoned".
  Result<std::optional<HeldKeys>> held_or_cached(std::string_view email, std::uint64_t lifetime,
                                                 std::uint64_t now);
  // The account key alone of `held_or_cached`.
  Result<std::optional<sync_protocol::Key>> held_account_key(std::string_view email,
                                                             std::uint64_t lifetime,
                                                             std::uint64_t now);
  // Fills the slot with both keys and caches them with the time `now` under
  // the normalised `email`. A credential store that refuses the write is
  // logged and the keys stay in memory only.
  Result<void> cache_keys(std::string_view email, const sync_protocol::Key& account_key,
                          const sync_protocol::Key& attestation_key, std::uint64_t now);
  // Zeroes the slot and leaves it empty.
  Result<void> empty_slot();
  // Deletes the cached entry of the normalised `email`; nothing without a
  // credential store.
  Result<void> delete_cached(std::string_view email);

  // Marks the slot's lock broken, as a holder that failed mid-use does.
  void poison() { slot_.poison(); }

 private:
  Result<void> fill(const sync_protocol::Key& account, const sync_protocol::Key& attestation);

  std::shared_ptr<platform::keyring::Keyring> cache_;
  base::PoisonMutex<KeySlot> slot_;
};

// ---- The password's keys ----
//
// `derive_wrapping_keys` turns the account's e-mail and password into the
// two keys that open what the account sealed on its devices (a vault's
// wrapped data key, this device's attestations). The third password key,
// the authentication hash that signs in at the relay, is wiped inside the
// call: nothing that only needs to open local material ever holds it.
//
//   auto keys = credential::derive_wrapping_keys(email, password, 1);
//   if (!keys) return std::unexpected(keys.error());
//   auto dek = seal::open_dek(keys->wrapping_key, vault_id, sealed);
//
// Each call is one full Argon2id run: slow by design, never per frame.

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

// The password keys of KDF version 1 for the normalised e-mail, bound to
// the relay's origin: one full Argon2id run.
Result<sync_protocol::derive::PasswordKeys> derive_keys(std::string_view email,
                                                        const sync_protocol::SecretText& password,
                                                        std::string_view origin);
// The authentication hash as the relay takes it: 64 lower-case hex digits.
sync_protocol::SecretText auth_hex(const sync_protocol::Key& auth_hash);
// The SHA-256 of the account-write capability at the relay: the relay keeps
// only this digest, so it can check the capability later without holding
// it. The capability itself is wiped at once.
Result<relay_client::AccountVerifier> account_verifier(std::string_view relay_address,
                                                       const sync_protocol::Key& wrapping_key);

// ---- The account requests' input rules ----

inline constexpr std::size_t kPasswordMinChars = 12;
inline constexpr std::size_t kPasswordMaxBytes = 128;
inline constexpr std::size_t kEmailMaxBytes = 254;
inline constexpr std::size_t kDeviceNameMaxChars = 64;

// A new master password, counted as it is hashed (its bytes as given):
// fewer than 12 characters (Unicode scalar values) is Sync "password must
// be at least 12 characters"; more than 128 bytes PasswordTooLong.
Result<void> check_new_password(const sync_protocol::SecretText& password);
// The trimmed device name: Sync "give this device a name" when nothing is
// left, "a device name must be at most 64 characters" past 64 characters.
Result<std::string> check_device_name(std::string_view name);
// The code trimmed of surrounding white space; empty, Sync `required`.
Result<sync_protocol::SecretText> trimmed_code(const sync_protocol::SecretText& code,
                                               std::string_view required);

}  // namespace nolvi::features::sync::credential

namespace nolvi::features::sync::credential {

// Zeroes both keys of the slot. (The caller then marks it empty.)
void zero_key_slot(credential::KeySlot& slot);

}  // namespace nolvi::features::sync::credential
