#pragma once

// Moving a whole vault between folders, and so between devices: a transfer
// package is a plain folder holding the vault's files, a compacted copy of
// its sync store in ".nolvi-sync/sync.db" and, when asked for, of its page
// history in ".nolvi-history/history.db". `sync_export_vault` writes one
// from a configured vault, `sync_import_vault` turns one into a new vault,
// and `sync_cancel_transfer` stops the running one before it publishes.
//
//   auto staging = transfer::create_staging(dest, transfer::kExportPrefix);
//   transfer::Staging owned(*staging);               // removed on every way out
//   transfer::copy_vault_files(root, *staging, CopyMode::Strict, op, &activity);
//   transfer::publish_staging(*staging, dest, was_empty);   // one atomic move
//
// A package or an imported vault is assembled in a staging folder beside
// its destination (".nolvi-export-" or ".nolvi-import-" and six random
// letters and digits) that holds the marker file ".nolvi-staging"; a later
// transfer in the same folder removes a staging that still has its exact
// marker, and leaves everything else alone. The destination appears only
// through one move that never replaces anything. Transfers run one at a
// time on the blocking pool; the process-wide `TransferSlot` is where a
// cancel request waits for the running transfer to notice it, between
// chunks of 64 files and once more before the publish.
//
// A package comes from outside: its stores are opened read-only with their
// schema distrusted, within a time and memory bound, and must pass a quick
// check; what an import keeps of them is their rows, copied into stores
// of our own schema. No link is followed on any path read from it.
//
// What the vault import asks of a transfer package before it takes
// anything from it. A transfer package is an exported vault folder; it may
// carry the vault's page history as ".nolvi-history/history.db". The probe
// answers whether there is such a store, whether this build can read it,
// and whether its schema is this build's or an older one this build
// migrates when it first opens it. A store that exists but cannot be
// trusted stops the whole import, so notes never arrive without the
// history that came with them by accident.
//
//   auto answer = preflight::probe_export_history(export_folder);
//   if (!answer) return std::unexpected(answer.error());  // nothing imported
//   if (*answer == preflight::ExportHistory::NoHistory) ...  // notes alone
//
// The probe rests on the migration-ledger verdict, which compares the
// migrations a SQLite store records as applied with those this build
// embeds for it; the doctor's checks use the same verdict on a vault's own
// history store and on the account store.
//
// The package comes from outside: its store is opened read-only with its
// schema distrusted, and the probe never changes the export folder. All of
// it is synchronous and runs on the calling thread.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/activity/activity.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/kernel/fs/rename.hpp"
#include "client/kernel/fs/staged_write.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sqlstore/connection.hpp"
#include "sqlstore/migration.hpp"

namespace nolvi::features::history::db {
class HistoryDb;
}
namespace nolvi::features::sync::db {
class SyncDb;
}
namespace nolvi::features::sync::recovery {
struct VaultRegistry;
}

namespace nolvi::features::sync::transfer {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::transfer";

namespace migrations {

enum class LedgerState : std::uint8_t {
  // Every applied migration is an embedded one, and every embedded one is
  // applied.
  Current = 0,
  // Every applied migration is an embedded one, and some embedded one is
  // not applied yet; also a store that holds no table at all.
  Behind = 1,
  // The ledger holds a migration that equals no embedded one, or an
  // embedded migration is missing below the highest applied version.
  Mismatched = 2,
  // The ledger's rows cannot be read as migrations.
  LedgerUnreadable = 3,
  // The store has tables, but no ledger or an empty one.
  NoLedger = 4,
};

struct LedgerVerdict {
  LedgerState state = LedgerState::Behind;
  // The largest applied version; 0 for an empty store. Not meaningful for
  // LedgerUnreadable and NoLedger.
  std::int32_t highest_applied_version = 0;
  friend bool operator==(const LedgerVerdict&, const LedgerVerdict&) = default;
};

// Compares the store's ledger with `embedded` (migrations are equal when
// version, name and checksum are). `file_name` names the store in a ledger
// error. A failure to query the store is an Io error of kind other.
Result<LedgerVerdict> ledger_verdict(sqlstore::Connection& conn, std::string_view file_name,
                                     std::span<const sqlstore::Migration> embedded);

}  // namespace migrations

namespace history_db {

// The verdict on a history store: "history.db" with this build's history
// migrations.
Result<migrations::LedgerVerdict> ledger_verdict(sqlstore::Connection& conn);

}  // namespace history_db

namespace preflight {

enum class ExportHistory : std::uint8_t {
  // No history store file: the notes are imported alone.
  NoHistory = 0,
  // Readable, with this build's schema.
  SameSchema = 1,
  // Readable, from before migration version 2: migrated on first open.
  OlderSchema = 2,
};

// Where an export keeps its history store, below the export folder.
inline constexpr std::string_view kHistoryFolder = ".nolvi-history";

// The answer for the export folder `export_folder` (absolute). A store that
// cannot be opened, checked or judged, or that disagrees with this build,
// fails with ImportHistoryUnreadable carrying the folder; the first kind is
// also logged at warn "the export's history store could not be read".
Result<ExportHistory> probe_export_history(const std::filesystem::path& export_folder);

}  // namespace preflight

namespace preflight {

// Moves the folder `from` to `destination` in one step that never replaces
// an existing entry (renameat2 with RENAME_NOREPLACE). A taken name is Io
// of kind already exists; a file system without such a move moves nothing
// and answers Io of kind unsupported, "this filesystem can't move a folder
// atomically; nothing was moved: {destination}".
Result<void> atomic_move_unsupported(
    const std::filesystem::path& from, const std::filesystem::path& destination,
    const kernel::fs::RenameAt& rename = kernel::fs::rename_no_replace_at);

}  // namespace preflight

// ---- The package and its staging ----

inline constexpr std::string_view kExportPrefix = ".nolvi-export-";
inline constexpr std::string_view kImportPrefix = ".nolvi-import-";
inline constexpr std::string_view kMarkerName = ".nolvi-staging";
// Exactly these 33 bytes, the line feed included.
inline constexpr std::string_view kMarker = "nolvi transfer staging (ADR-278)\n";
inline constexpr std::string_view kSyncFolder = ".nolvi-sync";
inline constexpr std::string_view kSyncStoreName = "sync.db";
// Files between two cancel checks and progress reports.
inline constexpr std::size_t kChunkFiles = 64;
// An import leaves out files larger than this.
inline constexpr std::uint64_t kLenientLimitMib = 32;
inline constexpr std::uint64_t kLenientLimitBytes = kLenientLimitMib * 1024 * 1024;

// Random names of stagings and store copies: the prefix and six letters
// and digits; a creation tries at most this many before it gives up.
inline constexpr int kRandomChars = 6;
inline constexpr int kMaxNameAttempts = 65'536;
namespace names {
// `attempt` counts the names already found taken; the generator is
// reseeded from the system's random source before the fourth.
std::string random_name(std::string_view prefix, int attempt);
}  // namespace names

// Makes a new staging folder named `prefix` and six random letters and
// digits in the destination's parent (created when missing; stagings a
// crashed transfer left there are removed first), with its marker. A
// destination without a parent is InvalidPath "a transfer destination
// needs a parent folder: {destination}"; when 65,536 names are taken, Io
// "too many temporary files exist" naming the parent.
Result<std::filesystem::path> create_staging(const std::filesystem::path& destination,
                                             std::string_view prefix);

// Removes, in `folder`, every real folder named like a staging that holds
// the exact marker; with `remove_files`, also every other non-link entry
// of such a name (a store copy an interrupted import left). Links are
// never followed or removed. Never fails: a failed removal is logged.
void remove_dead_staging(const std::filesystem::path& folder, bool remove_files);

// A staging folder owned by one transfer: removed with its content when
// this is dropped, unless it was published meanwhile. Taken before any of
// its files is written, it holds the folder open from then on, so that
// its publish learns of a write-back error of any file written since.
class Staging {
 public:
  explicit Staging(std::filesystem::path path);
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging();
  const std::filesystem::path& path() const { return path_; }
  // The folder as opened when this was made; -1 when it could not be.
  int folder() const { return folder_.get(); }

 private:
  std::filesystem::path path_;
  kernel::fs::UniqueFd folder_;
};

enum class CopyMode : std::uint8_t {
  // An export: anything but an ordinary file stops it; no size limit.
  Strict,
  // An import: what can't be carried is listed and passed over.
  Lenient,
};

// One file an import did not carry.
struct SkippedFile {
  enum class Reason : std::uint8_t { Irregular, Oversized };
  std::string path;
  Reason reason = Reason::Irregular;
  friend bool operator==(const SkippedFile&, const SkippedFile&) = default;
};
// {"path", "reason": {"kind": "irregular"}} or {"kind": "oversized",
// "limit_mib": 32}.
platform::shell::Json to_json(const SkippedFile& skipped);

// The files of a vault or package folder as "/"-separated relative paths,
// sorted: every entry that is not a folder (links included, never
// followed), leaving out names that begin with "." and all below them, and
// names that are not UTF-8 (with a warning). A folder that can't be read
// fails the listing.
Result<std::vector<std::string>> list_package_files(const std::filesystem::path& root);

// Copies the listed files of `source` into `staging`, 64 a chunk; before
// each chunk a cancel request for `operation` ends the copy with
// TransferCancelled, after each the activity (when given) hears the count.
// A link on any component of a path, a folder, or anything else that is
// no ordinary file is irregular: ExportHasIrregularFile in strict mode,
// listed in lenient mode, as is a file above 32 MiB. Returns what was
// passed over, in listing order. The copies are not flushed one by one:
// `publish_staging` flushes the whole staging folder once.
Result<std::vector<SkippedFile>> copy_vault_files(const std::filesystem::path& source,
                                                  const std::filesystem::path& staging,
                                                  CopyMode mode, std::string_view operation,
                                                  const activity::ActivityHandle* activity);

// "VACUUM INTO ?1" with `target`: a consistent, compacted copy of the
// connection's database in a new file.
Result<void> vacuum_into(sqlstore::Connection& conn, const std::string& target);

enum class SnapshotOutcome : std::uint8_t { Copied, NotOpenable };

// The vault's history store copied into `target` on its reader connection,
// opened first when the slot holds none (and kept there). An open that
// finds no store, or one its retry latch refuses, is NotOpenable.
Result<SnapshotOutcome> snapshot_history_store(history::db::HistoryDb& db,
                                               std::string_view vault_id,
                                               const std::filesystem::path& target);

// What a store a package carries becomes under the data root: a new
// store of this program's own schema.
struct OwnSchema {
  std::string_view store_name;
  std::span<const sqlstore::Migration> migrations;
  // Run on the new, empty file before its tables are made.
  std::span<const std::string_view> first_pragmas;
};
OwnSchema sync_schema();
OwnSchema history_schema();

// The staged copy's path, or why the package's store could not be read
// into one (its own fault: not our schema, a view, over its time or
// memory bound).
using StagedCopy = std::expected<std::filesystem::path, CommandError>;

// Reads the package store `source` (no link followed) within a time and
// memory bound into a new temporary file ".nolvi-import-" and six letters
// in the target's folder (made when missing; the import removes the dead
// stagings and stale copies there once, before it stages both of its
// stores, and `install_store_copy` before it stages its one): a store made
// from `schema` at the migration level
// the package records, holding the package's rows and nothing else of it,
// flushed to the device. A failure removes the file; a failure of ours
// (the disk, the folder) is the outer error.
Result<StagedCopy> stage_store_copy(const std::filesystem::path& source,
                                    const std::filesystem::path& target, const OwnSchema& schema);
// Moves the staged copy into place; the target must not exist (the import
// refused a held store before). A failure removes the staged copy.
Result<void> persist_store_copy(const std::filesystem::path& temp,
                                const std::filesystem::path& target);
Result<void> install_store_copy(const std::filesystem::path& source,
                                const std::filesystem::path& target, const OwnSchema& schema);

// Makes a staged history copy local to this device: the pending rows of
// every other actor become local-only (shared 2) without a nonce, so they
// are never published from here. Without an account store, or when it
// can't tell this device's actor, the actor 0 stands in (warned).
Result<void> localize_foreign_history(kernel::account::AccountStore* store,
                                      const std::filesystem::path& staged);

// Puts everything written into the staging folder on the device
// (`kernel::fs::flush_tree`: its file system flushed once where it can be
// trusted to, else each file and folder), deletes the marker, removes the
// destination when it is an empty folder (`destination_was_empty`), and
// moves the staging there atomically, then flushes the destination's
// parent folder so the move is on the device too (a failure of that flush
// is logged: the move has happened); a failed move creates the removed
// folder again and returns the move's error. A failed flush before the
// move moves nothing and leaves the staging as it was.
Result<void> publish_staging(const Staging& staging, const std::filesystem::path& destination,
                             bool destination_was_empty, const kernel::fs::StagedFlush& flush = {},
                             const kernel::fs::RenameAt& rename = kernel::fs::rename_no_replace_at);
// The same for a staging folder given by its path, opened only now: a
// write-back error met before that open may go unreported by the whole
// flush, so a transfer that wrote the files publishes its `Staging`.
Result<void> publish_staging(const std::filesystem::path& staging,
                             const std::filesystem::path& destination, bool destination_was_empty,
                             const kernel::fs::RenameAt& rename = kernel::fs::rename_no_replace_at);

// ---- The running transfer ----

enum class SlotState : std::uint8_t { Running = 0, CancelRequested = 1, Publishing = 2 };

// The process-wide record of the running transfer's id and cancel state.
class TransferSlot {
 public:
  struct Content {
    std::optional<std::string> operation;
    SlotState state = SlotState::Running;
  };
  // Takes `operation` in, running; any earlier one is replaced.
  void register_operation(std::string operation);
  // A cancel request: only the running `operation` changes.
  void request_cancel(std::string_view operation);
  // Whether `operation` holds the slot with a cancel requested.
  bool cancel_requested(std::string_view operation);
  // Before the publish: TransferCancelled when a cancel is pending for
  // `operation`, else the slot turns publishing. True when it did.
  Result<bool> enter_publish(std::string_view operation);
  void clear();
  Content content();

 private:
  base::PoisonMutex<Content> content_;
};

// The process's slot, its transfer lock (held by one transfer at a time)
// and its operation ids "transfer-0", "transfer-1", ...
TransferSlot& transfer_slot();
std::mutex& transfer_lock();
std::string next_operation_id();

// ---- Export and import ----

// What a transfer works with. The vault registry (folder canonical forms,
// folder ids, registration) builds on this module and so is handed in.
struct TransferContext {
  db::SyncDb& sync_db;
  history::db::HistoryDb& history_db;
  kernel::config::AppState& state;
  // None where the account store is missing.
  kernel::account::AccountStore* account = nullptr;
  const recovery::VaultRegistry& vaults;
  activity::Notifier notifier;
};

// Writes a package of the configured vault `vault_id` into `dest`, a new
// or empty folder outside every configured vault, with the history store
// when `include_history`. The whole run shows as an activity of source
// export, cancellable until it publishes.
Result<void> run_export(const TransferContext& ctx, std::string_view vault_id,
                        const std::filesystem::path& dest, bool include_history);

// Where a package's history store stands against this build.
enum class HistorySpec : std::uint8_t { Absent, Current, Earlier };
// "absent", "current", "earlier".
std::string_view history_spec_name(HistorySpec spec);

struct ImportReport {
  kernel::config::Vault vault;
  std::vector<SkippedFile> skipped;
  HistorySpec history_spec = HistorySpec::Absent;
};
// {"vault": the vault list's entry, "skipped": [...], "history_spec": ...}.
platform::shell::Json to_json(const ImportReport& report);

// Turns the package `src` into a new vault at `dest` (new or empty, not
// overlapping `src`, outside every configured vault, with no store of a
// closed vault left at its id) and registers it. With `strip`, or when the
// package's sync store can't be read, the vault starts without sync
// history. A package sync store naming a vault that a store of this device
// already serves is refused before any file is copied.
Result<ImportReport> run_import(const TransferContext& ctx, const std::filesystem::path& src,
                                const std::filesystem::path& dest, bool strip);

// What an import records in the new vault's data folder ("import.pending")
// between the moment it publishes and the moment the vault is registered:
// the staging and the destination, and the names of the staged store
// copies beside the record.
inline constexpr std::string_view kPendingName = "import.pending";
struct PendingImport {
  std::filesystem::path staging;
  std::filesystem::path dest;
  bool dest_was_empty = false;
  std::optional<std::string> sync_temp;
  std::optional<std::string> history_temp;
};
// Written atomically and flushed; a path that is not UTF-8 is refused.
Result<void> write_pending_import(const std::filesystem::path& folder, const PendingImport& record);
void clear_pending_import(const std::filesystem::path& folder);

// At start, for every data folder holding a record: an import whose
// publish happened (its staging gone, its destination a folder) is
// finished (store copies moved into place, the vault registered); one
// that never published is taken back (store copies and staging removed,
// an empty destination folder made again). Failures are logged; the
// record then stays for the next start.
void finish_interrupted_imports(const std::filesystem::path& data_root,
                                kernel::config::AppState& state,
                                const recovery::VaultRegistry& vaults);

// Test builds stop the process here with SIGKILL when
// NOLVI_TEST_IMPORT_CRASH names `step`; other builds never read it.
void crash_point(std::string_view step);

// What the import command asks of the vault registry after the import:
// making the new vault the active one. Registered once at start-up.
struct VaultActivation {
  std::function<Result<void>(platform::shell::App&, std::string_view)> activate;
};

// sync_export_vault, sync_import_vault and sync_cancel_transfer.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::sync::transfer
