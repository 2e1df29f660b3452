#pragma once

// `nolvi doctor`'s checks: a read-only look at one vault's stores, for a
// user or a support engineer at a terminal. The command line (client/lib)
// loads the configuration without writing anything, reads the piped
// password and asks for the report:
//
//   auto state = kernel::config::AppState::load_read_only();
//   auto report = doctor::run_checks(*state, vault_arg, password);
//   if (!report) ...  // "nolvi doctor: " + report.error(), exit 2
//
// The run picks the vault (the folder given, else the sole configured one,
// else the configured one the current folder is), decides whether sync is
// on for it (its "sync.db" holds a vault id), unlocks the vault's data key
// from the password when it is, and runs the checks in report order: the
// sync store's checks when sync is on, then the four checks of the local
// stores (attachments, history store, folder witness, account store).
//
// Every store is opened with SQLite's read-only flag and nothing is
// created, moved, migrated or logged: whatever a check meets ends up in
// its lines of the report, never in a failure of the run. All of it runs
// on the calling thread.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/doctor/data_key.hpp"
#include "client/features/sync/doctor/report.hpp"
#include "client/kernel/capture/clock.hpp"
#include "client/kernel/config/app_state.hpp"
#include "sqlstore/connection.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::doctor {

// The check names, in report order.
inline constexpr std::string_view kSyncStoreReadable = "sync store";
inline constexpr std::string_view kCoherence = "files ↔ sync.db coherence";
inline constexpr std::string_view kGcCheckpoints = "GC checkpoint validity";
inline constexpr std::string_view kRegistry = "registry agreement";
inline constexpr std::string_view kAdvisory = "advisory frontier progress";
inline constexpr std::string_view kDecisions = "notes waiting for a decision";
inline constexpr std::string_view kUnreferencedAssets = "unreferenced assets";
inline constexpr std::string_view kHistoryStore = "history store";
inline constexpr std::string_view kPresenceWitness = "vault presence witness";
inline constexpr std::string_view kAccountStore = "account store";

// The "locked:" reasons of the key unlock.
inline constexpr std::string_view kLockedNoPassword =
    "locked: no password on stdin. Pipe one in to run the checks that need the key";
inline constexpr std::string_view kLockedNoEmail =
    "locked: no account email in config, and the vault key is derived from it with the password. "
    "Sign in once first";
inline constexpr std::string_view kLockedWrongPassword =
    "locked: the password given didn't unlock the vault key";
inline constexpr std::string_view kLockedDefault = "locked: the vault key isn't unlocked";
// The key is held but this machine has no device to restore pages as.
inline constexpr std::string_view kLockedNoDevice =
    "locked: no device found in account.db (this machine has never synced)";

// ---- The run ----

struct ChosenVault {
  std::string id;
  std::filesystem::path path;
};

// The vault to check: `vault_path` made canonical (its id the FNV-1a 64 of
// the canonical text; the configured list is not read), else the sole
// configured vault, else the configured vault whose path is the current
// folder's canonical text. The error is the run's failure text.
std::expected<ChosenVault, std::string> choose_vault(kernel::config::AppState& state,
                                                     const std::optional<std::string>& vault_path);

// The whole run over the data root of the environment (`NOLVI_DATA`, else
// the default); the failure text is printed after "nolvi doctor: ".
std::expected<DoctorReport, std::string> run_checks(
    kernel::config::AppState& state, const std::optional<std::string>& vault_path,
    const std::optional<sync_protocol::SecretText>& password);

// Opens an existing SQLite file with the read-only and URI flags (never
// creating it) and a busy timeout of 5 seconds.
sqlstore::StoreResult<sqlstore::Connection> open_read_only(const std::filesystem::path& path);

// ---- The vault key ----

// The key the sync checks replay frames with, or the "locked:" reason
// they are skipped with.
using VaultKey = std::variant<sync_protocol::Key, std::string>;

// This device's actor id from "account.db" in the data root; none when the
// file is missing or can't be read.
std::optional<std::uint64_t> read_actor_id(const std::filesystem::path& data_root);

// The KDF version the account row records; none when the file, the row or
// the value is missing, or anything fails.
std::optional<std::uint8_t> read_recorded_kdf_version(const std::filesystem::path& data_root);

// Unlocks the data key of the vault `vault_id` (whose sync store `db`
// holds `sync_vault` and its wrapped key) with the account e-mail of the
// configuration and the password. Never fails: every way it can't is a
// "locked:" reason. `derive` is the key derivation (tests count it).
VaultKey unlock_vault_key(kernel::config::AppState& state, db::SyncDb& db,
                          std::string_view vault_id, const sync_protocol::VaultId& sync_vault,
                          const std::optional<sync_protocol::SecretText>& password,
                          const DeriveKeys& derive = credential::derive_wrapping_keys);

// ---- The checks ----

// The clock the advisory check reads: milliseconds since the Unix epoch.
using NowMs = std::function<std::int64_t()>;

// The five checks of the vault's sync store (`vault` is its sync id), in
// report order. Without a key the two that replay frames are skipped with
// its "locked:" reason; without an actor the first one is.
std::vector<Check> run_sync_checks(db::SyncDb& db, std::string_view vault_id,
                                   const std::filesystem::path& vault_root,
                                   const sync_protocol::VaultId& vault, const VaultKey& key,
                                   std::optional<std::uint64_t> actor,
                                   const NowMs& now = kernel::capture::now_ms);

// Does each registered page's projection equal its file's bytes, and has
// every stored starting point a path?
Check check_coherence(db::SyncDb& db, std::string_view vault_id,
                      const std::filesystem::path& vault_root, const sync_protocol::VaultId& vault,
                      const sync_protocol::Key& key, std::uint64_t actor);
// Can each page be rebuilt from its checkpoint and the frames it retains?
// `actor` is who the replay runs as.
Check check_gc_checkpoints(db::SyncDb& db, std::string_view vault_id,
                           const sync_protocol::VaultId& vault, const sync_protocol::Key& key,
                           std::uint64_t actor);
// Registered pages without a file, and standing relay purges.
Check check_registry(db::SyncDb& db, std::string_view vault_id,
                     const std::filesystem::path& vault_root);
// Whether the relay's advisory frontier has stalled for 30 days while this
// device kept adding frames.
Check check_advisory(db::SyncDb& db, std::string_view vault_id, const NowMs& now);
// Path-reuse questions the user has not ruled on.
Check check_decisions(db::SyncDb& db, std::string_view vault_id);

// The four checks of the local stores, in report order.
std::vector<Check> run_local_checks(const std::filesystem::path& data_root,
                                    std::string_view vault_id,
                                    const std::filesystem::path& vault_root);

Check check_unreferenced_assets(const std::filesystem::path& vault_root);
Check check_presence_witness(const std::filesystem::path& data_root, std::string_view vault_id);
Check check_account_store(const std::filesystem::path& data_root);
Check check_history_store(const std::filesystem::path& data_root, std::string_view vault_id);

// ---- What the store checks share ----

// A check's lines while it runs; a finding line makes it a Finding.
struct Lines {
  std::vector<std::string> findings;
  std::vector<std::string> notes;
  Check into_check(std::string_view name) &&;
};

// The summary of damaged copies set aside beside a store, given the count
// and the total of their sizes.
using DamagedSummary = std::string (*)(std::size_t count, std::uint64_t total_bytes);
std::string account_damaged_summary(std::size_t count, std::uint64_t total_bytes);
std::string history_damaged_summary(std::size_t count, std::uint64_t total_bytes);

// Adds to `lines` the copies named "<store file name>.corrupt-*" beside
// `store_path`: the summary and one line per copy in name order as
// findings; a folder that can't be listed as one note.
void scan_damaged_copies(const std::filesystem::path& store_path, DamagedSummary summary,
                         Lines& lines);

// The finding of a check that did not run because the configured vault id
// is not one folder name.
Check unreadable_vault_id_finding(std::string_view name);

}  // namespace nolvi::features::sync::doctor
