#pragma once

// The master-password change of this device, and what this device does
// about another device's.
//
// A change re-wraps every key of the account under the new password
// before it tells the relay (re-wrap first, flip last), so a crash at any
// step leaves every vault openable under exactly one of the two passwords.
// It records its plan in account.db before the first relay write, takes
// the account's key-epoch lease, publishes each re-wrapped root under the
// lease, sweeps the relay's own list of roots, flips the password and
// writes the new wraps back locally:
//
//   auto check = password_change::verify_current_password(relay, email, current);
//   auto done = password_change::change_master_password(
//       ctx, {current, next, 1, 1, /*retune=*/false, !check->accepted});
//
// A change cut short resumes from its records: a later call with the same
// new password, or the sign-in or unlock that proves that password
// (`settle_at_sign_in`), which finishes it once the relay took the flip or
// lets it go when the account moved on without it.
//
// Another device's change re-wraps every root of the account under the new
// password; this device still holds each root wrapped under the old one.
// When the user signs in or unlocks here with the new password, each
// vault's root is taken from the relay again:
//
//   auto key = password_change::adopt_rewrapped_roots(relay, account, sync,
//                                                     account_key, sync_id, "v1");
//   if (key) ... the vault's data key, re-wrapped under the new password
//
// Everything here runs on the sync worker thread. Passwords travel in
// wiped strings and every derived key wipes itself on every way out.

#include <cstdint>
#include <optional>
#include <string_view>

#include <string>
#include <vector>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::db {
class SyncDb;
}  // namespace nolvi::features::sync::db

namespace nolvi::kernel::config {
class AppState;
}  // namespace nolvi::kernel::config

namespace nolvi::features::sync::password_change {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::password_change";

// When the vault's held root no longer opens under `account_key` and the
// relay's copy of it does, takes the relay's copy into account.db and the
// sync store's cache (with a kit wrap when one can be made) and, when the
// root's generation is `sync_id`, re-wraps the data key under the key.
// The data key in that last case, else none. Relay and read failures are
// dropped; failed writes are logged.
std::optional<sync_protocol::Key> adopt_rewrapped_roots(relay_client::SharedRelayClient& relay,
                                                        kernel::account::AccountStore& account,
                                                        db::SyncDb& sync,
                                                        const sync_protocol::Key& account_key,
                                                        const sync_protocol::VaultId& sync_id,
                                                        std::string_view local_vault_id);

// ---- Checking the current password ----

// Accepted (with the KDF version the check derived under, 1) or refused
// by the relay.
struct CurrentPasswordCheck {
  bool accepted = false;
  std::uint8_t kdf_version = 1;
  friend bool operator==(const CurrentPasswordCheck&, const CurrentPasswordCheck&) = default;
};

// Signs in with `password` on a relay client of its own (the shared one's
// address, never its session) and ends that session at once: Accepted,
// or Refused when the relay refused the sign-in as unauthorized. Any other
// failure is returned.
Result<CurrentPasswordCheck> verify_current_password(relay_client::SharedRelayClient& relay,
                                                     std::string_view email,
                                                     const sync_protocol::SecretText& password);

// ---- The change ----

using sync_protocol::derive::PasswordKeys;

// What the change reaches.
struct Context {
  relay_client::SharedRelayClient& relay;
  db::SyncDb& sync;
  credential::SessionKeys& session;
  kernel::account::AccountStore& account;
  kernel::config::AppState& config;
};

struct ChangeRequest {
  const sync_protocol::SecretText& current_password;
  // The same as the current one for a re-tune.
  const sync_protocol::SecretText& new_password;
  std::uint8_t from_kdf = 1;
  std::uint8_t to_kdf = 1;
  // Sent with the flip: a re-tune of the same password to another KDF.
  bool retune = false;
  // The relay refused the handler's check of the current password.
  bool current_refused = false;
};

// Changes the master password (or re-tunes it): checks the keys open
// under the current password, plans the re-wrap, aligns the kit with the
// relay, takes the key-epoch lease, records the plan, publishes and flips,
// then writes the new wraps back. Taken over once by another device's
// lease (KeyEpochStale), it re-declares and sweeps again; a second
// KeyEpochStale is returned.
Result<void> change_master_password(const Context& ctx, const ChangeRequest& request);

// The lease request (POST /account/key-epoch/begin with the current auth
// hash) within the session: refreshed first when about to expire, once
// more after a 401.
Result<relay_client::KeyEpochBeginOutcome> begin_key_epoch(relay_client::SharedRelayClient& relay,
                                                           kernel::account::AccountStore& account,
                                                           const PasswordKeys& current);
// A 401 of the lease request is PasswordChangeCurrentRejected.
Result<relay_client::KeyEpochBeginOutcome> reject_on_unauthorized(
    Result<relay_client::KeyEpochBeginOutcome> begun);
// With `current_refused`, a kit refusal or "this device's recovery kit
// will not open under its password" is PasswordChangeCurrentRejected.
CommandError map_current_password_refusal(CommandError error, bool current_refused);

// How the relay's kit record stands to the device's kit row: this
// device's staged seed at the next generation, the row's own seed, or
// anything else (no record included).
enum class RelayKit : std::uint8_t { Staged, Current, Other };
RelayKit compare_relay_kit(const account::StoredRecoveryKit& row,
                           const std::optional<relay_client::KitSeedRecord>& record);

// Brings the device's kit in line with the relay under the current
// password; true when the relay already holds this device's staged seed
// (the flip happened).
Result<bool> align_kit_with_relay(relay_client::SharedRelayClient& relay,
                                  kernel::account::AccountStore& account,
                                  const sync_protocol::Key& current_account_key);

// One vault as the change found it under the current password.
struct RewrapRoot {
  sync_protocol::Id16 root{};
  sync_protocol::Key key;
};
struct RewrapItem {
  std::string local_vault_id;
  sync_protocol::VaultId vault_id{};
  sync_protocol::Key data_key;
  std::optional<RewrapRoot> root;
};
// The plan rows of `items`, sealed under the new account key, none put.
Result<std::vector<account::PendingRewrap>> rewrap_items(const std::vector<RewrapItem>& items,
                                                         const PasswordKeys& next);

// ---- Publishing the re-wraps and the flip ----

struct Sweep {
  // The plan; rows whose root is written get `put_done`.
  std::vector<account::PendingRewrap>& plan;
  std::uint64_t key_epoch = 0;
  relay_client::SharedRelayClient& relay;
  kernel::account::AccountStore& account;
  const PasswordKeys& current;
  const PasswordKeys& next;
  const sync_protocol::Key& current_account_write;
  bool retune = false;
  std::optional<account::StagedSeed> staged;
  std::string_view origin;
};

// Writes each unwritten plan row's root, re-wraps every other root of the
// relay's vault list that the current password or the kit opens, then
// flips the password at the relay.
Result<void> sweep_and_flip(const Sweep& sweep);
// The same within the session: refreshed first when about to expire, and
// after a 401 refreshed and run once more (rows already put are skipped).
Result<void> sweep_and_flip_refreshing(const Sweep& sweep);

// ---- After the flip ----

// Writes the change back on this device: commits the staged kit seed,
// stores each row's new wraps (a vault whose identity moved meanwhile is
// skipped with a warning), caches the new keys, settles the KDF version
// and deletes the rows.
Result<void> finish_change(db::SyncDb& sync, credential::SessionKeys& session,
                           kernel::account::AccountStore& account, std::string_view email,
                           const sync_protocol::Key& account_key,
                           const sync_protocol::Key& attest_key,
                           const std::vector<account::PendingRewrap>& rows);

// ---- Settling at sign-in and unlock ----

// The relay's kit-seed record within the session; none when it holds none.
Result<std::optional<relay_client::KitSeedRecord>> read_relay_kit(
    relay_client::SharedRelayClient& relay, kernel::account::AccountStore& account);
// Whether the unfinished change's flip reached the relay.
Result<bool> relay_shows_flip(relay_client::SharedRelayClient& relay,
                              kernel::account::AccountStore& account,
                              const sync_protocol::Key& account_key);
// At a sign-in (`at_sign_in`) or unlock with the password whose keys are
// given: finishes an unfinished change heading for that password once the
// relay took its flip, lets it go at sign-in when the account's kit moved
// on under that password without it, or leaves it open.
Result<void> settle_at_sign_in(relay_client::SharedRelayClient& relay, db::SyncDb& sync,
                               credential::SessionKeys& session,
                               kernel::account::AccountStore& account, std::string_view email,
                               const sync_protocol::Key& account_key,
                               const sync_protocol::Key& attest_key, bool at_sign_in);

}  // namespace nolvi::features::sync::password_change
