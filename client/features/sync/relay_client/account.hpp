#pragma once

// The account's endpoints: its devices and vault index, the root records,
// the key epoch and the kit seed, sign-in and registration before a
// session exists, and the account operations a session makes (reset,
// deletion, key-epoch begin, password change).

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/features/sync/relay_client/session.hpp"
#include "client/features/sync/relay_client/wire_reader.hpp"

namespace nolvi::features::sync::relay_client {

// ---- The account: devices and the vault index ---------------------------------
//
// Account-level writes carry the account-write capability, which proves to
// the relay that this device holds the account's current wrapping key for
// this very relay:
//
//   auto cap = relay_client::account_write_capability(relay_address, keys.wrapping_key);
//   relay_client::delete_device(relay, keys.wrapping_key, actor);   // takes the lock
//   auto guard = relay.lock();                                 // the lists run inside it
//   auto devices = relay_client::list_devices(*guard);

// HKDF-SHA256 of the wrapping key over the account-write label and the
// relay's origin text: one relay, one capability, whatever form its address
// takes. Never stored. Fails with the origin's RelayAddressInvalid.
Result<sync_protocol::Key> account_write_capability(std::string_view relay_address,
                                                    const sync_protocol::Key& wrapping_key);

// Retires the device `actor` of the account ("DELETE /devices/<actor>").
// Takes the relay-client lock itself and holds it to the end; the
// capability and its text are wiped on every path.
Result<void> delete_device(SharedRelayClient& relay, const sync_protocol::Key& wrapping_key,
                           std::uint64_t actor);

struct DeviceEntry {
  std::uint64_t actor = 0;
  std::string label;
  std::uint64_t created_s = 0;
  std::uint64_t last_seen_s = 0;
  std::optional<std::vector<std::uint8_t>> attest;
};
struct DevicesResponse {
  std::vector<DeviceEntry> devices;
  std::uint64_t read_seq = 0;
};

// The only key source the relay names.
enum class KeySource : std::uint8_t { Derived };

struct VaultIndexEntry {
  std::array<std::uint8_t, 16> vault{};
  std::uint64_t created_at = 0;
  std::uint64_t bytes = 0;
  std::optional<std::array<std::uint8_t, 16>> root;
  std::optional<KeySource> key_source;
  std::optional<std::array<std::uint8_t, 16>> superseded_by;
  std::optional<std::vector<std::uint8_t>> superseded_by_certificate;
};
struct VaultsResponse {
  std::vector<VaultIndexEntry> vaults;
  std::uint64_t allowance_bytes = 0;
};

class BodyWriter;

// Writes "key_source":"derived", the one key source, as the next member of
// an object being written.
void ser_key_source_field(BodyWriter& body);

namespace relay_wire {
// The "devices" and "vaults" members with the reader at their value:
// arrays of their entries in array order; any entry that fails fails the
// whole answer with the reader's text.
std::expected<std::vector<DeviceEntry>, std::string> read_device_entry(WireReader& devices);
std::expected<std::vector<VaultIndexEntry>, std::string> read_vault_index_entry(WireReader& vaults);
// A "key_source" value: "derived" or null.
std::expected<std::optional<KeySource>, std::string> read_key_source(WireReader& reader);

// The whole answers of the account's reads.
std::expected<DevicesResponse, std::string> read_devices_response(std::string_view body);
std::expected<VaultsResponse, std::string> read_vaults_response(std::string_view body);
}  // namespace relay_wire

// The answer bodies the lists read at most.
inline constexpr std::size_t kDeviceListLimit = 5 * 1024 * 1024;
inline constexpr std::size_t kVaultIndexLimit = 1024 * 1024;

// "GET /devices" and "GET /vaults", inside the caller's hold of the lock.
Result<DevicesResponse> list_devices(RelayClient& client);
Result<VaultsResponse> list_vaults(RelayClient& client);

// ---- Root records ---------------------------------------------------------------

using RootBytes = std::array<std::uint8_t, 16>;

struct RootRecord {
  RootBytes root{};
  std::vector<std::uint8_t> blob;
  std::uint64_t epoch = 0;
  std::optional<RootBytes> generation;
  std::optional<RootBytes> stored_generation;
  std::optional<KeySource> key_source;
  std::optional<RootBytes> predecessor;
  std::optional<std::vector<std::uint8_t>> predecessor_certificate;
  std::optional<RootBytes> successor;
  std::optional<std::vector<std::uint8_t>> successor_certificate;
  std::optional<RootBytes> parent;
  std::optional<std::vector<std::uint8_t>> record;
  bool retired = false;
  std::vector<std::uint8_t> kit_wrap;  // empty when the relay holds none
};

// The root the new one succeeds.
struct PredecessorLink {
  RootBytes predecessor{};
  std::vector<std::uint8_t> certificate;  // may be empty
  RootBytes founding_generation{};
  // The vault's write capability, which the relay checks for the vault
  // bound to the predecessor.
  sync_protocol::Key vault_write;
};

// The Done payload of a root write.
struct RootStored {
  friend bool operator==(const RootStored&, const RootStored&) = default;
};
using RootWrite = std::variant<RootStored, PredecessorConflict, BoundRootConflict>;

namespace relay_wire {
std::expected<RootRecord, std::string> read_root_record(std::string_view body);
}  // namespace relay_wire

// "GET /roots/<hex>" inside the caller's hold of the lock: the record, or
// none when the relay has no such root. A record that names another root
// than the one asked for is an unreadable answer.
Result<std::optional<RootRecord>> get_root(RelayClient& client, const RootBytes& root);

// "PUT /roots/<hex>", fenced by the client's key epoch and kit generation,
// which the caller sets under its hold of the lock. The relay answers a
// repeat of a stored write as it answered the write, so a write whose
// answer was lost may be sent again.
Result<FencedOutcome<RootWrite>> put_root(RelayClient& client, const RootBytes& root,
                                          std::span<const std::uint8_t> blob,
                                          std::span<const std::uint8_t> kit_wrap,
                                          const std::optional<PredecessorLink>& link,
                                          const sync_protocol::Key& account_write);

// The body of a root write, compact JSON.
std::string write_root_body(std::span<const std::uint8_t> blob,
                            std::span<const std::uint8_t> kit_wrap,
                            const std::optional<PredecessorLink>& link);

// ---- The key epoch and the kit seed -------------------------------------------

struct KeyEpochStatus {
  std::uint64_t key_epoch = 0;
  bool changing = false;
};

struct KitSeedRecord {
  std::vector<std::uint8_t> blob;
  std::uint64_t kit_generation = 0;
};

namespace relay_wire {
std::expected<KeyEpochStatus, std::string> read_key_epoch_status(std::string_view body);
std::expected<KitSeedRecord, std::string> read_kit_seed_record(std::string_view body);
}  // namespace relay_wire

// "GET /account/key-epoch" and "GET /account/kit-seed" (none when the relay
// holds no seed), inside the caller's hold of the lock.
Result<KeyEpochStatus> get_key_epoch(RelayClient& client);
Result<std::optional<KitSeedRecord>> get_kit_seed(RelayClient& client);

// "PUT /account/kit-seed", fenced by the client's key epoch alone; the kit
// generation travels in the body.
Result<FencedOutcome<std::monostate>> put_kit_seed(RelayClient& client,
                                                   std::span<const std::uint8_t> blob,
                                                   std::uint64_t kit_generation,
                                                   const sync_protocol::Key& account_write);

// {"blob":[...],"kit_generation":n}, appended to `out`.
void write_kit_seed_body(std::span<const std::uint8_t> blob, std::uint64_t kit_generation,
                         std::string& out);

// ---- Sign-in and registration -------------------------------------------------
//
// The operations before a session exists, each sent once inside the
// caller's hold of the relay-client lock, without "authorization" or
// "nolvi-relay". The e-mail is already normalised (email_required_error);
// the auth hash is the derived hash's hexadecimal text.
//
//   auto guard = relay.lock();
//   auto tokens = relay_client::login(*guard, email, auth_hash, verifier);
//   auto done = relay_client::reset_code_refusal(relay_client::reset_complete(*guard, ...));

// The digest that lets the relay check the account-write capability later.
using AccountVerifier = std::array<std::uint8_t, 32>;

struct RegisterResponse {
  // The relay still waits for the address to be verified.
  bool pending_verification = false;
};

// "POST /auth/login": the new session's tokens. A 401 is SignInRefused; a
// 403 refusal "suspended" is AccountSuspended with its sentence,
// "address_unverified" AddressUnverified (logged at debug); any other 403
// is the status fault.
Result<TokenResponse> login(RelayClient& client, std::string_view email,
                            const sync_protocol::SecretText& auth_hash,
                            const AccountVerifier& verifier);

// "POST /auth/register", "invitation" null without one. A 403 refusal
// "invitation_refused" is InvitationRefused (logged at debug).
Result<RegisterResponse> register_account(
    RelayClient& client, std::string_view email, const sync_protocol::SecretText& auth_hash,
    const std::optional<sync_protocol::SecretText>& invitation);

// "POST /auth/verify" with the code the relay mailed; the answer is dropped.
Result<void> verify_address(RelayClient& client, std::string_view email,
                            const sync_protocol::SecretText& token,
                            const sync_protocol::SecretText& auth_hash);

// "POST /auth/reset/complete" with the mailed reset code: the new session's
// tokens. A refused code is the 401 fault until reset_code_refusal reads it.
Result<TokenResponse> reset_complete(RelayClient& client, std::string_view email,
                                     const sync_protocol::SecretText& token,
                                     const sync_protocol::SecretText& new_auth_hash,
                                     const AccountVerifier& verifier);

// A refused session (the 401 fault, through trace wrappers) becomes
// ResetCodeRefused, the error it replaces dropped; anything else passes.
CommandError reset_code_refusal(CommandError error);
template <class T>
Result<T> reset_code_refusal(Result<T> result) {
  if (result) return result;
  return std::unexpected(reset_code_refusal(std::move(result.error())));
}

// ---- Account operations with a session ----------------------------------------
//
// Deleting the account, rebinding its authentication to a new auth hash and
// beginning a new key epoch. The auth hashes are the derived hashes'
// hexadecimal texts; they travel in a body the pipeline wipes once sent.
// Callers refresh a refused session and run the operation once more.
//
//   auto guard = relay.lock();
//   auto gone = relay_client::delete_account(*guard, auth_hash);
//   auto moved = relay_client::rebind(*guard, current_hash, new_hash);
//   auto begun = relay_client::begin_key_epoch(relay, auth_key);   // takes the lock

// {"kind":"reset_window"}: the password was reset less than a day ago.
struct ResetWindowRefusal {
  static std::optional<ResetWindowRefusal> from_body(std::string_view body);
};
// {"kind":"superseded"}: another device changed the password.
struct DeleteSupersededRefusal {
  static std::optional<DeleteSupersededRefusal> from_body(std::string_view body);
};
// {"key_epoch":n}: the epoch the relay opened.
struct KeyEpochBegun {
  std::uint64_t key_epoch = 0;
  static std::optional<KeyEpochBegun> from_body(std::string_view body);
};

// What beginning a key epoch came to: Begun with the epoch opened,
// Conflict with the relay's current epoch, Changing (a change already under
// way) or NoChange with the epoch the relay names.
struct KeyEpochBeginOutcome {
  enum class Kind : std::uint8_t { Begun, Conflict, Changing, NoChange };
  Kind kind = Kind::Begun;
  std::uint64_t key_epoch = 0;  // 0 for Changing
  friend bool operator==(const KeyEpochBeginOutcome&, const KeyEpochBeginOutcome&) = default;
};

// "DELETE /account", sent once, inside the caller's hold of the lock. A 409
// reset-window refusal is ResetWindowActive, a 412 supersession
// MasterPasswordSuperseded.
Result<void> delete_account(RelayClient& client, const sync_protocol::SecretText& auth_hash);

// "POST /auth/rebind", inside the caller's hold of the lock. A 409
// reset-window refusal is ResetWindowActive, a key-epoch change under way
// KeyEpochChanging.
Result<void> rebind(RelayClient& client, const sync_protocol::SecretText& current_auth_hash,
                    const sync_protocol::SecretText& new_auth_hash);

// "POST /account/key-epoch/begin" with the auth key's hexadecimal text.
// Takes the relay-client lock itself and holds it to the end, pauses
// included; 408, 429 and 503 are re-issued after their Retry-After.
Result<KeyEpochBeginOutcome> begin_key_epoch(SharedRelayClient& relay,
                                             const sync_protocol::Key& auth_key);

// What a password flip sends beside the two auth hashes: the staged kit
// seed (none when the account has no kit) and the digest of the new
// account-write capability.
struct PasswordFlip {
  bool retune = false;
  std::optional<KitSeedRecord> kit_seed;
  AccountVerifier account_verifier{};
};

// "POST /auth/change-password", fenced by the client's key epoch, inside
// the caller's hold of the lock. A refusal naming the kit is its kit
// error; a superseded lease (a key-epoch conflict, or no change declared)
// is KeyEpochStale, another device's change under way KeyEpochChanging;
// the old auth hash refused is the 401 fault.
Result<void> change_password(RelayClient& client, const sync_protocol::Key& old_auth_hash,
                             const sync_protocol::Key& new_auth_hash, const PasswordFlip& flip);

}  // namespace nolvi::features::sync::relay_client
