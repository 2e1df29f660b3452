#pragma once

// The account store, "account.db" in the data root: this device's actor
// id, the signed-in account and its session records, the vault roots, the
// account key epoch, the recovery-kit record, lineage and transition
// markers, the records of an unfinished password change, and two counter
// floors that nothing else can rebuild. One store for the machine; it
// survives a sign-out, so every row that belongs to an account carries its
// e-mail.
//
// Start-up opens it once and registers the result as the core's
// `kernel::account::AccountStore`:
//
//   auto store = account::open_or_degrade(data_root, exhaustion);
//   app.states().manage<kernel::account::AccountStore>(store);
//
// A store that cannot be opened does not stop the program: the launch is
// degraded and every operation fails with "account DB unavailable this
// session (degraded launch)". Only confirmed corruption ever moves the
// file, and only aside, never away.
//
// The row operations below take any registered store: each takes its
// lock, runs one statement or one transaction and releases it. Writes
// feed the data root's disk-full latch.
//
//   auto kit = account::load_recovery_kit(store);
//   if (!kit) return std::unexpected(kit.error());

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "client/base/poison_mutex.hpp"
#include "client/base/random.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "sqlstore/connection.hpp"
#include "sqlstore/migration.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::account {

using kernel::account::AccountStore;
using kernel::account::StoredVaultRoot;

inline constexpr std::string_view kStoreName = "account.db";
inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::account";

// ---- The file ----

// The store's migrations in version order: "V1__account" and
// "V2__history_seq_floor". Their texts are frozen.
const std::vector<sqlstore::Migration>& migrations();

// Why the store did not open. Only `Corrupt` (SQLite found the file
// malformed or not a database, or its quick check did not answer "ok")
// may move the file.
struct AccountOpenFailure {
  enum class Class : std::uint8_t { Corrupt, Other };
  Class failure_class = Class::Other;
  CommandError error;
};

using OpenOutcome = std::expected<sqlstore::Connection, AccountOpenFailure>;

// Opens the store at `path` (created 0600 when missing), applies the store
// pragmas, checks it and brings its schema up to date. A recorded
// migration the program does not ship, or one whose text changed, is
// refused without changing anything.
OpenOutcome open_file(const std::filesystem::path& path);

class Store;

// The start-up step: creates the data root (0700) when missing and opens
// "account.db" in it. Confirmed corruption is moved aside ("account.db.
// corrupt-<secs>", with its journal) and a fresh store takes its place;
// every other failure, a full disk among them, leaves the file as it is
// and gives a degraded store. `open` is the opener (tests inject one).
std::shared_ptr<Store> open_or_degrade(
    const std::filesystem::path& data_root, kernel::exhaustion::ExhaustionState exhaustion,
    const std::function<OpenOutcome(const std::filesystem::path&)>& open = open_file);

// The store: its one connection behind a lock that breaks when a holder
// leaves by an exception, or no connection for the whole run after a
// degraded launch.
class Store final : public AccountStore {
 public:
  // `random` draws the device actor id (tests fix it).
  Store(std::optional<sqlstore::Connection> conn, kernel::exhaustion::ExhaustionState exhaustion,
        base::RandomFill random = &base::secure_random);

  // Io "account DB unavailable this session (degraded launch)" without a
  // connection, Io "account-db lock poisoned" once a holder failed.
  Result<kernel::account::AccountLock> lock() override;
  // The stored actor id; a store without its account row draws 8 random
  // bytes, stores them and answers them.
  Result<std::uint64_t> device_actor_id() override;
  Result<std::optional<StoredVaultRoot>> load_vault_root(std::string_view vault_id) override;
  // Claims the vault's row for the signed-in account and writes it (an
  // unclaimed row is claimed; an empty or absent kit wrap is stored as NULL
  // with no rotation), then drops the refused lineages the write outgrew:
  // lost hand-overs of the new root at an epoch not above the row's, and
  // every refusal of a root the vault left unless another row of the
  // account still holds it. Another account's row is Sync "this vault is
  // synced by another account on this device. Sign in as that account to
  // sync it (<id>)", with nothing written.
  Result<void> set_vault_root(std::string_view vault_id, const StoredVaultRoot& row) override;
  // The vault's open lineage transition: a "rejoin" of `transition.root`
  // toward `transition.vault_id`, replacing any earlier one; and its end.
  Result<void> record_pending_transition(
      std::string_view vault_id, const kernel::account::PendingTransition& transition) override;
  Result<void> clear_pending_transition(std::string_view vault_id) override;

  bool degraded() const { return !available_; }

 private:
  using Slot = std::optional<sqlstore::Connection>;
  bool available_;
  std::shared_ptr<base::PoisonMutex<Slot>> conn_;
  base::RandomFill random_;
};

// ---- Account row and vault roots ----

// The vault's root row for the signed-in account (or an unclaimed row), or
// none. Sync errors: "a stored RootId is not 16 bytes" (checked first),
// "a stored generation id is not 16 bytes", "unknown key source <text>".
Result<std::optional<StoredVaultRoot>> read_vault_root(AccountStore& store,
                                                       std::string_view vault_id);
// The root of the vault's row for the signed-in account (or an unclaimed
// row) as stored, whatever its width; none without a row.
Result<std::optional<std::vector<std::uint8_t>>> root_for_local_vault(AccountStore& store,
                                                                      std::string_view vault_id);
// The signed-in account's refused-lineage artifacts under `root`, undecoded,
// in the order SQLite gives them.
Result<std::vector<std::vector<std::uint8_t>>> refused_lineage_artifacts(
    AccountStore& store, std::span<const std::uint8_t> root);
// Deletes the account's refusals under `root` unless a row of the account
// (or an unclaimed one) still holds it; the rows deleted.
Result<std::int64_t> clear_refused_lineage(AccountStore& store, std::span<const std::uint8_t> root);
// Forgets the vault's held root: its row of the signed-in account (or an
// unclaimed one) is deleted, then the refusals under that root unless
// another row still holds it; rows of another account stay. Reported to
// the disk-full latch.
Result<void> forget_vault_root(AccountStore& store, std::string_view vault_id);
// The root a write of `row` moves the vault away from: `previous` when it
// is not the row's root (a stored value of another width differs).
std::optional<std::vector<std::uint8_t>> replaced_root(
    const std::optional<std::vector<std::uint8_t>>& previous, const StoredVaultRoot& row);
// Writes the vault's row as an unclaimed one (from a sync store's cache,
// which knows no account): Sync "this vault is synced by another account
// on this device, so Nolvi left its synced copy alone (<id>)" when an
// account holds it.
Result<void> reseed_unclaimed_vault_root(AccountStore& store, std::string_view vault_id,
                                         const StoredVaultRoot& row);
// The account row's e-mail and device label; none without the row or value.
Result<std::optional<std::string>> load_email(AccountStore& store);
Result<std::optional<std::string>> device_label(AccountStore& store);
// The relay origin the account's credential was derived for; none without
// the row or value.
Result<std::optional<std::string>> bound_origin(AccountStore& store);
// "UPDATE account SET device_label = ?1 WHERE id = 0".
Result<void> set_device_label(AccountStore& store, std::string_view label);
// The account key epoch this device believes in; none when never learned
// (callers read it as 0).
Result<std::optional<std::int64_t>> load_key_epoch(AccountStore& store);

// ---- The account's relay credential ----

// Makes sure the account row exists, then records the KDF version the relay
// last accepted ("UPDATE account SET kdf_version = ?1 WHERE id = 0").
Result<void> set_kdf_version(AccountStore& store, std::uint8_t version);
// Records the canonical relay origin the credential was derived for. A
// store without the account row is left as it is: nothing written, nothing
// reported to the disk-full latch.
Result<void> set_bound_origin(AccountStore& store, std::string_view origin);

// The key set a credential was derived as, with the KDF version it was
// derived under.
struct DerivedCredential {
  sync_protocol::derive::PasswordKeys keys;
  std::uint8_t kdf_version = 1;
};

// Moves the account's credential from the relay of `current_origin` to the
// relay of `new_origin`: derives the auth hash for each origin and asks the
// current relay to rebind ("POST /auth/rebind") within the session (the
// access token refreshed first when about to expire; after a 401 the
// session refreshed and the rebind sent once more). The suspension notice
// follows the outcome. On success the current origin's key set comes back;
// nothing is written to account.db (the caller records the KDF version and
// the new origin). The relay-client lock is never held across a
// derivation.
Result<DerivedCredential> rebind_credential(std::string_view email,
                                            const sync_protocol::SecretText& password,
                                            std::string_view current_origin,
                                            std::string_view new_origin,
                                            relay_client::SharedRelayClient& relay,
                                            AccountStore& store);

// Keeps the suspension notice in step with a relay call's outcome: success
// or a refused session (401) clears it, the relay's suspension records it
// with its sentence, any other failure leaves it as it was.
void track_suspension(AccountStore& store, const Result<void>& outcome);
template <class T>
void track_suspension(AccountStore& store, const Result<T>& outcome) {
  if (outcome) return track_suspension(store, Result<void>());
  track_suspension(store, Result<void>(std::unexpected(outcome.error())));
}

// ---- The account purge and the stored KDF version ----

// Removes in one transaction what account.db keeps for the account of
// `email`: its kit, lineage and refusal rows, its vault roots and every
// unclaimed one, all password-change records, transition markers and the
// key epoch; the account row keeps this device's identity and session with
// its KDF pair, bound origin, KDF version and account instance cleared. A
// failure leaves everything as it was; the outcome feeds the data root's
// disk-full latch (a purge that changed nothing reports nothing).
Result<void> wipe_account(AccountStore& store, std::string_view email);
// Gives this device a new actor id (made first when the account row has
// none): eight fresh bytes from the secure random source replace the old
// id, so nothing this device writes from now on continues what it wrote
// before. The new id; the write feeds the disk-full latch.
Result<std::uint64_t> renew_device_actor_id(AccountStore& store);
// Writes `email` back into the account row when the row's e-mail is NULL,
// so that cached keys a start-over could not delete can still be found by
// the address they are filed under; a row that names an e-mail keeps it.
Result<void> restore_email_if_cleared(AccountStore& store, std::string_view email);
// Deletes the account at the relay ("DELETE /account" with the auth hash)
// within the session: refreshed first when about to expire, refreshed and
// sent once more after a 401, whose answer then stands.
Result<void> delete_remote_account(relay_client::SharedRelayClient& relay, AccountStore& store,
                                   const sync_protocol::SecretText& auth_hash);

// The KDF version the account row records; none without the row or value.
// A stored value outside 0..255 or of another type is an error.
Result<std::optional<std::uint8_t>> kdf_version(AccountStore& store);
// Column `column` of `row` as an optional small version: NULL is none, an
// integer 0..255 its value; an index past the row ("Invalid column index:
// <i>"), an integer out of range ("Integral value out of range at index
// <i>: <v>") or another type ("Invalid column type <type> at index: <i>,
// name: <name>") is an error.
Result<std::optional<std::uint8_t>> read_optional_version(const sqlstore::Statement& row,
                                                          int column);

// ---- Recovery kit ----

// The device's half of the account's recovery kit.
struct StoredRecoveryKit {
  std::string email;
  // The seed sealed under the account key for `kit_generation`.
  std::vector<std::uint8_t> wrapped_seed;
  std::int64_t kit_generation = 0;
  std::int64_t kit_rotation = 0;
  bool kit_pending = false;
  bool seed_published = false;
  // A password change's re-wrap of the seed, for `kit_generation` + 1, and
  // the lease epoch it belongs to.
  std::optional<std::vector<std::uint8_t>> new_wrapped_seed;
  std::optional<std::int64_t> key_epoch;
  friend bool operator==(const StoredRecoveryKit&, const StoredRecoveryKit&) = default;
};

// The signed-in account's kit row; a row left by another account reads as
// none.
Result<std::optional<StoredRecoveryKit>> load_recovery_kit(AccountStore& store);
// Makes sure the account row exists, then in one transaction stamps the
// account row with the kit's e-mail and writes the kit row. On failure
// neither changes.
Result<void> store_recovery_kit(AccountStore& store, const StoredRecoveryKit& kit);
// The kit row's counters, 0 without a row.
Result<std::int64_t> kit_generation(AccountStore& store);
Result<std::int64_t> kit_rotation(AccountStore& store);

// ---- Root lineage ----

// A chain's stored form: the count as a varint, then each 16-byte root id,
// oldest first.
std::vector<std::uint8_t> encode_lineage_chain(std::span<const std::array<std::uint8_t, 16>> chain);
// Io "a stored lineage chain does not decode: <why>".
Result<std::vector<std::array<std::uint8_t, 16>>> decode_lineage_chain(
    std::span<const std::uint8_t> bytes);
// The chain stored for `root` under the signed-in account, undecoded; none
// when there is none.
Result<std::optional<std::vector<std::uint8_t>>> stored_root_lineage(
    AccountStore& store, const std::array<std::uint8_t, 16>& root);
// Files `chain` (oldest first, `root` last) under the signed-in account;
// without a signed-in e-mail nothing is stored and the call succeeds.
Result<void> set_root_lineage(AccountStore& store, const std::array<std::uint8_t, 16>& root,
                              std::span<const std::array<std::uint8_t, 16>> chain);

// ---- Password-change records ----

// One `pending_rewrap` row without its lease epoch.
struct PendingRewrapRow {
  std::string local_vault_id;
  std::vector<std::uint8_t> vault_id;
  std::vector<std::uint8_t> new_wrapped;
  std::int64_t put_done = 0;
  std::optional<std::vector<std::uint8_t>> root;
  std::optional<std::vector<std::uint8_t>> new_wrapped_root;
  friend bool operator==(const PendingRewrapRow&, const PendingRewrapRow&) = default;
};

// The columns the row reader takes, in its order.
inline constexpr std::string_view kPendingRewrapColumns =
    "local_vault_id, vault_id, new_wrapped, put_done, root, new_wrapped_root";
// Maps the current row of a statement selecting `kPendingRewrapColumns`.
// A column of another SQLite type fails with SQLite's conversion error.
Result<PendingRewrapRow> read_pending_rewrap_row(const sqlstore::Statement& st);

struct KdfChange {
  std::uint8_t from = 0;
  std::uint8_t to = 0;
  friend bool operator==(const KdfChange&, const KdfChange&) = default;
};

// The open credential change, none when there is none (or no account row).
Result<std::optional<KdfChange>> kdf_change(AccountStore& store);
// Makes sure the account row exists, then records the open change.
Result<void> set_kdf_change(AccountStore& store, KdfChange change);
// The change's target becomes the KDF version and the pair is cleared; no
// open change: nothing changes.
Result<void> settle_kdf_change(AccountStore& store);
// Whether the credential is marked for a re-tune to a newer KDF version:
// `change_from_kdf` is 1 and `change_to_kdf` NULL. False without the row.
Result<bool> kdf_retune_marked(AccountStore& store);
// Version 1 and no open change, whatever was open.
Result<void> reset_kdf_version(AccountStore& store);
Result<void> store_key_epoch(AccountStore& store, std::int64_t epoch);
// The epoch of the row with the smallest local vault id, none when empty.
Result<std::optional<std::int64_t>> pending_rewrap_epoch(AccountStore& store);
// One unfinished password change's marker for a vault: the vault key (and
// the root key, where this device holds the root) wrapped under the new
// password, and whether the new wrap reached the relay.
struct PendingRewrap {
  std::string local_vault_id;
  std::vector<std::uint8_t> new_wrapped;
  std::optional<std::vector<std::uint8_t>> new_wrapped_root;
  std::array<std::uint8_t, 16> vault_id{};
  std::optional<std::array<std::uint8_t, 16>> root;
  bool put_done = false;
  friend bool operator==(const PendingRewrap&, const PendingRewrap&) = default;
};
// Every marker, by local vault id (byte order); empty when no change is
// unfinished. One malformed marker fails the whole read, so nothing resumes
// from part of a change: Io "pending_rewrap.vault_id is not 16 bytes", Io
// "a stored RootId is not 16 bytes".
Result<std::vector<PendingRewrap>> pending_rewraps(AccountStore& store);
Result<void> write_pending_rewraps(AccountStore& store, const std::vector<PendingRewrapRow>& rows,
                                   std::int64_t epoch);
Result<void> mark_put_done(AccountStore& store, std::string_view local_vault_id);
// Every row back to "not put" under the new lease epoch.
Result<void> restamp_pending_rewraps(AccountStore& store, std::int64_t epoch);
Result<void> clear_pending_rewraps(AccountStore& store);

}  // namespace nolvi::features::sync::account

namespace nolvi::features::sync::account {

// The device's kit row with the new wrap of its seed (sealed under the new
// account key for the next kit generation); none without a kit row.
struct KitStaging {
  account::StoredRecoveryKit kit;
  std::vector<std::uint8_t> new_wrapped_seed;
};

struct StagedSeed {
  std::vector<std::uint8_t> wrapped_seed;
  std::int64_t kit_generation = 0;
  friend bool operator==(const StagedSeed&, const StagedSeed&) = default;
};

// Stores the kit row with the new seed wrap staged under the lease
// `epoch`; answers the staged wrap and the generation it is sealed for.
// Nothing to stage: none, nothing written.
Result<std::optional<StagedSeed>> stage_kit_seed(account::AccountStore& store,
                                                 const std::optional<KitStaging>& staging,
                                                 std::int64_t epoch);

}  // namespace nolvi::features::sync::account

namespace nolvi::features::sync::account::kdf {

// The version to derive with: the stored one when this build knows it,
// else 1 (also without one).
std::uint8_t effective_version(std::optional<std::uint8_t> stored);

}  // namespace nolvi::features::sync::account::kdf
