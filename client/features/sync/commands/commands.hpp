#pragma once

// The account requests of the sync worker: Register, VerifyAddress,
// ResetComplete, SetRelayUrl and StartOver. Each checks and normalises its
// inputs in a fixed order (the rules are the credential room's) before any
// key is derived, any store written or the relay called, so a bad input
// fails fast with a plain sentence:
//
//   auto waiting = commands::registration::handle(relay, store, reach, payload,
//                                                 commands::SignIn::built_in());
//   // an address waiting for its code, or none once signed in
//   auto done = commands::verify::handle(relay, reach, payload);
//
// Register and ResetComplete end in the sign-in (`SignIn::over`, the same
// body as Login's); StartOver gathers its vaults and then runs its body
// (`StartOverSteps::body`, `start_over_locally` in this build).
//
// The front end's account commands live here as well, on the one helper
// every sync command that sends a request shares (`ask`).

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
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/kernel/witness/witness.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::state {
class SyncState;
}
namespace nolvi::features::sync::db {
class SyncDb;
enum class IdentityRuling;
}  // namespace nolvi::features::sync::db
namespace nolvi::features::sync::transition {
struct Handlers;
}
namespace nolvi::kernel::fs {
class FileWriteLock;
}

namespace nolvi::features::sync::commands {

// ---- The command side ----
//
// A sync command hands its work to the worker: it reads its arguments by
// their camelCase keys into one request's payload, exactly as they came
// (nothing trimmed or checked: the worker does that), sends it and waits
// for the one reply off the runtime's threads:
//
//   constexpr commands::Argument kArgs[] = {{"email", commands::Field::Email},
//                                           {"masterPassword", commands::Field::Password}};
//   if (auto reply = commands::ask(call, RequestKind::Login, kArgs))
//     platform::shell::answer(call.reply, commands::reply_json(std::move(*reply)));
//
// Passwords, codes and kit words go straight into the wiped string type,
// and the call's own copies of them are wiped once read.

// Where an argument goes in the payload.
enum class Field : std::uint8_t {
  Email,
  DeviceName,
  Invitation,
  VaultId,
  Path,
  Url,
  Password,
  NewPassword,
  Token,
  Words,  // a list of strings
};
struct Argument {
  std::string_view key;
  Field field;
};

// Reads each argument into its field. A missing one, or one of another
// type, is the shell's argument error.
std::expected<scheduler::Payload, std::string> read_payload(platform::shell::Invocation& call,
                                                            std::span<const Argument> arguments);

// The round trip of one request for the call: the registered Scheduler
// ("scheduler"), then `Scheduler::ask` on the blocking pool. None when the
// call was refused (its reply sent), and nothing was queued.
std::optional<scheduler::Reply> ask(platform::shell::Invocation& call, scheduler::RequestKind kind,
                                    scheduler::Payload payload);
// The arguments read, then the round trip.
std::optional<scheduler::Reply> ask(platform::shell::Invocation& call, scheduler::RequestKind kind,
                                    std::span<const Argument> arguments);

// A reply as the command's JSON: null for a kind without a value, a JSON
// value as it is; any other form is the worker's fault.
Result<platform::shell::Json> reply_json(scheduler::Reply reply);
// The whole command: `ask` with the arguments, then the reply answered as
// `shape` writes it (`reply_json` unless given).
using ReplyShape = Result<platform::shell::Json> (*)(scheduler::Reply);
void ask_and_answer(platform::shell::Invocation&& call, scheduler::RequestKind kind,
                    std::span<const Argument> arguments = {}, ReplyShape shape = &reply_json);

// The account commands (`sync_register`, `sync_login`, `sync_logout`,
// `sync_unlock`, `sync_change_master_password`, `sync_delete_account`,
// `sync_start_over`, `sync_set_relay_url`, `sync_rebind_relay`).
std::span<const platform::shell::CommandBinding> commands();
// The recovery-kit, password-reset and address-verification commands
// (`sync_set_up_recovery_kit`, `sync_rotate_recovery_kit` with
// {"adopted_winner"}, `sync_reveal_recovery_kit` with the 24 words,
// `sync_save_recovery_kit`, `sync_acknowledge_recovery_kit`,
// `sync_request_address_verification`, `sync_verify_address`,
// `sync_reset_request`, `sync_reset_complete`, `sync_reset_undo`,
// `sync_reset_cancel`, `sync_reset_with_kit_words` and
// `sync_reset_with_kit_file` with {"reopened","unopenable"}, and
// `sync_reset_mint_account_kit` with {"minted"}).
std::span<const platform::shell::CommandBinding> kit_and_reset_commands();

// ---- Signing in ----
//
// Login, and the end of Register and ResetComplete: the session the relay
// gave is installed, then the steps that only improve the account's
// standing (the key epoch, the cached keys, an unfinished password change,
// keys re-wrapped elsewhere, the recovery kit) run with a warning when they
// fail, and the steps that make this device a member of the account ([sync]
// `email`, the device label, the device's registration at the relay) undo
// the session when they fail:
//
//   const commands::SignInStates states{relay, store, session_keys, sync_db,
//                                       sync_state, app_state, reachability};
//   auto done = commands::login(states, " Ada@Example.com ", password, "laptop", true);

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

// ---- The relay requests outside a session ----
//
// Each takes the relay-client lock itself.

// The normalised address, after Offline while the reachability is 1, and
// Sync "an email address is required" when nothing is left of it.
Result<std::string> email_required_error(std::string_view email,
                                         const relay_client::Reachability& reachability);

// The relay mails a verification code (or a reset code) to the address.
// Each is sent once as {"email": address}, under the relay-client lock the
// call takes; an address over 254 bytes once normalised is refused with
// AddressTooLong before anything is sent.
Result<void> request_address_verification(std::string_view email,
                                          relay_client::SharedRelayClient& relay,
                                          const relay_client::Reachability& reachability);
Result<void> reset_request(std::string_view email, relay_client::SharedRelayClient& relay,
                           const relay_client::Reachability& reachability);

// Takes back a password reset by proving the previous password: its auth
// hash for KDF version 1 and the current relay's origin goes as
// "previous_auth_hash". A refused session reads as ResetUndoRefused. On
// success the account records KDF version 1 when [sync]'s e-mail is this
// address. The derived keys are wiped before the request is sent.
Result<void> reset_undo(std::string_view email, const sync_protocol::SecretText& previous_password,
                        relay_client::SharedRelayClient& relay,
                        kernel::account::AccountStore& store, kernel::config::AppState& state,
                        const relay_client::Reachability& reachability);

// Cancels a reset with the trimmed code from the reset e-mail; a refused
// session reads as ResetCancelRefused.
Result<void> reset_cancel(const sync_protocol::SecretText& code,
                          relay_client::SharedRelayClient& relay,
                          const relay_client::Reachability& reachability);

// What a move to another relay hands its last steps to; tests put their own.
struct RebindSteps {
  // The move at the current relay (e-mail, password, current relay
  // address, new origin): the KDF version of the moved credential.
  std::function<Result<std::uint8_t>(
      std::string_view, const sync_protocol::SecretText&, std::string_view, std::string_view,
      relay_client::SharedRelayClient&, kernel::account::AccountStore&)>
      move_account;
  // The sync worker's change of the configured relay address.
  std::function<Result<void>(std::string_view)> set_relay_url;
  // This build's own: the move at the current relay, then the worker's
  // relay change (commands::relay::set_relay_url) over these states.
  static RebindSteps built_in(relay_client::SharedRelayClient& relay,
                              kernel::account::AccountStore& store,
                              drive::state::SyncState& sync_state, kernel::config::AppState& state,
                              relay_client::Reachability& reachability);
};

// Moves the signed-in account to the relay at `new_address`: the trimmed
// address must have a usable origin and answer "/health" with 2xx and an
// accepted protocol version (probed over a transport of its own, without
// the relay-client lock); then the current relay moves the account, the
// account records the KDF version and the new origin, [sync]'s relay_url
// becomes the trimmed address (nothing else of the file changes), and the
// worker's relay change finishes. Nothing changes before the move
// succeeds; a later failure keeps what was done.
Result<void> rebind_relay(std::string_view new_address, const sync_protocol::SecretText& password,
                          relay_client::SharedRelayClient& relay,
                          kernel::account::AccountStore& store, kernel::config::AppState& state,
                          const relay_client::Reachability& reachability, const RebindSteps& steps);

// ---- Starting over ----

enum class StartOverOutcome : std::uint8_t { Complete, SavedKeyKept };
// "Complete", "SavedKeyKept".
std::string_view start_over_outcome_name(StartOverOutcome outcome);

// What a start-over works on.
struct StartOverInputs {
  scheduler::Scheduler& scheduler;
  db::SyncDb& sync_db;
  kernel::account::AccountStore& store;
  kernel::account::UnlockedKeys& unlocked;
  credential::SessionKeys& session_keys;
  drive::state::SyncState& sync_state;
  kernel::config::AppState& state;
};

struct StartOverSteps {
  // Whether a vault's store file exists: a missing file or folder, or a
  // path through a file, is an answer (false); anything else an Io error.
  std::function<Result<bool>(const std::filesystem::path&)> store_exists;
  // The changes themselves (the session, the device identity, the stores,
  // the configuration, the credential store), given the account's e-mail
  // when known, the configured vaults, the candidate vault ids and the
  // closed ones; sets the flag when the saved key stayed in the
  // credential store.
  std::function<Result<void>(StartOverInputs&, const std::optional<std::string>& email,
                             const std::vector<kernel::config::Vault>& vaults,
                             const std::vector<std::string>& candidates,
                             const std::vector<std::string>& closed, bool& key_kept)>
      body;
  // The file system's answer, and `start_over_locally` with its outcome.
  static StartOverSteps built_in();
};

// The start-over's changes, in this order, the first failure ending it:
// each candidate's sync store (with its journal) deleted, `discarded` set
// once a file went, and a closed candidate taken out of
// `closed_vault_ids` (the other ids keep their order); with an e-mail the
// account's rows wiped; a new device actor id; the relay session ended
// (`sign_out`); the session and both key maps forgotten; with an e-mail
// the account's cached keys deleted from the credential store: when that
// fails (warned) the e-mail is written back into an account row that lost
// it and the answer is true; then [sync] loses `email` and every vault's
// account state is reset.
Result<bool> start_over_locally(StartOverInputs& inputs, const std::vector<std::string>& vault_ids,
                                const std::vector<std::string>& closed,
                                const std::optional<std::string>& email, bool& discarded);
// The reply: a failure once a store was discarded is StartOverIncomplete
// carrying it (the user must run it again); any other result as it is.
Result<StartOverOutcome> start_over_outcome(Result<bool> result, bool discarded);

// StartOver: StartOverStoreUnavailable when account.db did not open at
// launch (nothing else read); then [sync], the account's e-mail ([sync]'s,
// else the account row's), the configured vaults and the closed ids are
// read; the candidate vault ids (ascending, each once) are the data root's
// entries named by 16 lower-case hexadecimal digits, the configured and
// the closed ids and the vaults whose sync store is open, each kept only
// when its store path can be formed. Every candidate's store must answer
// whether it exists before the body runs; nothing is changed before it.
Result<StartOverOutcome> start_over(StartOverInputs& inputs,
                                    const StartOverSteps& steps = StartOverSteps::built_in());

// ---- Signing out, deleting the account ----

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

// ---- Unlocking ----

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

// ---- Vault folders ----

// The configured vault of the id; Vault "unknown vault: <id>" otherwise.
Result<kernel::config::Vault> find_vault(kernel::config::AppState& state,
                                         std::string_view vault_id);
// Its folder, a relative one made absolute against the configuration's
// folder.
Result<std::filesystem::path> find_vault_path(kernel::config::AppState& state,
                                              std::string_view vault_id);

// ---- Turning sync on for a vault, and rebuilding its store ----
//
// The worker's EnableVault and RebuildVault. Both check, in order: the
// user's choice to be offline, an account store that opened, the access
// token kept fresh, the account's recovery kit on the relay (adopted, or
// minted and published), a kit the user has not yet acknowledged, and the
// signed-in account's key. Both end by publishing the vault's sealed label:
//
//   const commands::VaultStates st{relay, sync_db, store, unlocked, session_keys,
//                                  sync_state, app_state, reachability, handlers};
//   auto target = commands::enable_scan_target(app_state, lookup, "v1");
//   auto on = commands::enable_vault(st, "v1", target);
//   auto new_lineage = commands::rebuild_vault(st, "v1");  // true: joined as a new lineage

struct VaultStates {
  relay_client::SharedRelayClient& relay;
  db::SyncDb& sync_db;
  kernel::account::AccountStore& store;
  kernel::account::UnlockedKeys& unlocked;
  credential::SessionKeys& session_keys;
  drive::state::SyncState& sync_state;
  kernel::config::AppState& state;
  const relay_client::Reachability& reachability;
  // The lineage driver's steps.
  const transition::Handlers& handlers;
  // For the asset scan of enable; none, no scan.
  kernel::fs::FileWriteLock* write_lock = nullptr;
};

// The account's recovery kit made sure of at the relay: without a local kit
// row, for an account with an e-mail, the relay's kit is taken on or a kit
// is minted (pending) and published; a local kit whose seed the relay does
// not hold yet, and with no re-wrap staged, is published. The signed-in
// check runs only when something is to be done.
Result<void> ensure_account_kit(const VaultStates& st);
// RecoveryKitPending while the local kit waits for the user's
// acknowledgement.
Result<void> refuse_pending_kit(kernel::account::AccountStore& store);

// PUT /vaults/{vault}/meta with the vault's label (its folder's name),
// sealed under the vault key, with the held root's headers when this
// device holds one. Vault "unknown vault: <id>" for a vault not
// configured; Sync "this vault has no synced copy" without an identity.
// The caller holds the relay client locked.
Result<void> publish_vault_label(relay_client::RelayClient& relay, db::SyncDb& sync_db,
                                 kernel::account::AccountStore& store,
                                 kernel::account::UnlockedKeys& unlocked,
                                 kernel::config::AppState& state, std::string_view vault_id);
// The same under the relay-client lock, for a vault that restarted on a new
// relay vault: a failure is only warned about with `warning`.
void republish_vault_label(const VaultStates& st, std::string_view vault_id,
                           std::string_view warning);

// Where enable records the vault's assets: its configured folder, and the
// folder identity its cache database holds on record.
struct ScanTarget {
  std::filesystem::path folder;
  kernel::witness::RecordedIdentity witness;
};
using WitnessLookup =
    std::function<std::optional<kernel::witness::RecordedIdentity>(std::string_view)>;
// Vault "unknown vault: <id>" for a vault not configured.
Result<ScanTarget> enable_scan_target(kernel::config::AppState& state, const WitnessLookup& lookup,
                                      std::string_view vault_id);

// EnableVault: the preconditions; the vault's store opened (its refusal
// classified); for a store without an identity the open lineage
// transition driven (TransitionPending when it stays open); the vault's key
// opened, or for a vault new to sync its identity made and published; the
// label published (the relay's key refusal fails the request, any other
// failure is warned about); then, given a target, the vault's assets
// recorded (a failure warned about).
Result<void> enable_vault(const VaultStates& st, std::string_view vault_id,
                          const Result<ScanTarget>& scan);

// How a rebuild reads the store it is asked to rebuild (tests put their
// own); unset, a private open of the vault's sync.db.
using IdentityRead = std::function<Result<std::optional<sync_protocol::Id16>>(std::string_view)>;

// RebuildVault: the preconditions, the vault configured, then
// `rebuild_unreadable_store` and the label published (the relay's key
// refusal fails the request). True when the vault joined the relay as a
// new lineage.
Result<bool> rebuild_vault(const VaultStates& st, std::string_view vault_id,
                           const IdentityRead& read = nullptr);
// A readable store is Sync "this vault's sync data can be read, so there's
// nothing to rebuild"; a read that failed for another reason than the
// store's damage (a full disk, a busy store) is that error. Otherwise the
// store is set aside ("sync.db.corrupt-<secs>", never deleted): an open
// first publish is finished first; then the vault is handed over to a
// fresh generation of the root this device holds (false), or, holding
// none, joins the relay as a new lineage (true).
Result<bool> rebuild_unreadable_store(const VaultStates& st, std::string_view vault_id,
                                      const sync_protocol::Key& account_key,
                                      const IdentityRead& read = nullptr);

// The vault commands: `sync_enable_vault`, `sync_rebuild_vault`
// ("KeptIdentity" or "NewIdentity"), `sync_reestablish_vault`,
// `sync_new_vault_identity`, `sync_reset_vault`, `sync_supersede_vault`,
// the identity rulings (`sync_identity_same_document`,
// `sync_identity_new_document`, `sync_identity_delete_file`,
// `sync_identity_rule_all`) and `sync_dismiss_notice`.
std::span<const platform::shell::CommandBinding> vault_commands();

// The rulings of `sync_identity_rule_all`, each path by a statement of its
// own: the questions ruled, and the paths whose ruling failed (logged).
struct RuledCount {
  std::uint64_t ruled = 0;
  std::uint64_t failed = 0;
};
RuledCount rule_all_identities(db::SyncDb& sync_db, std::string_view vault_id,
                               std::span<const std::string> paths, db::IdentityRuling ruling);

}  // namespace nolvi::features::sync::commands
