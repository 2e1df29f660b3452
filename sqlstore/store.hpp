#pragma once

// The one opening sequence of every SQLite store of the program. A store is
// described by a StoreSpec (its file name, its migrations, its own pragmas,
// how long to wait on a lock and what to do with a damaged file); the
// opener prepares each connection the same way: busy timeout, the store
// pragmas with the journal mode read back, PRAGMA quick_check, a
// readability check of the migration ledger, then the migrations. A failure
// is a StoreFault that says whether deleting (or setting aside) the file
// and starting afresh could cure it; the StoreSpec's FaultPolicy decides what is
// done about it.
//
//   StoreSpec spec{.file_name = "cache.db", .migrations = cache_migrations(),
//                  .policy = cache_policy()};
//   auto conn = open_or_create(dir / "cache.db", spec, env);
//
// Transient trouble (a lock held elsewhere, a full disk, an I/O error, a
// read-only mount, a refused permission) never deletes a store. A store's
// "-journal" goes wherever the store goes, so SQLite never rolls a stale
// journal into another file of the same name.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlstore/connection.hpp"
#include "sqlstore/env.hpp"
#include "sqlstore/error.hpp"
#include "sqlstore/migration.hpp"

namespace nolvi::sqlstore {

inline constexpr std::chrono::milliseconds kBusyTimeout{5'000};

// What a store's owner does with a file that starting afresh would cure.
struct FaultPolicy {
  enum class Action {
    // Delete the file (and its journal) and create it afresh.
    Delete,
    // Move it aside under a quarantine name and create it afresh.
    Quarantine,
    // Leave the file exactly as it is and give the fault back: for a store
    // that only its operator may restore (from a backup), where starting
    // afresh would lose what others rely on.
    Refuse,
  };
  Action action = Action::Delete;
  std::string quarantine_reason = "corrupt";
  // Logged (warning) when the fault is not curable; the file stays.
  std::string unusable_message;
  // Logged (error) when the fault is curable but the disk is full; the file
  // stays.
  std::string out_of_space_message;
  // Logged (warning) before the file is deleted or moved aside.
  std::string recreating_message;
};

struct StoreSpec {
  std::string file_name;  // "cache.db": named in logs and ledger errors
  std::vector<Migration> migrations;
  // The journal mode set at open and read back: "DELETE", or "WAL" for a
  // store that many readers use beside one writer.
  std::string journal_mode = "DELETE";
  // Run after the shared pragmas, in order.
  std::vector<std::string> extra_pragmas;
  std::chrono::milliseconds busy_timeout = kBusyTimeout;
  FaultPolicy policy;
  // For stores that may arrive from elsewhere: see
  // Connection::distrust_schema.
  bool distrust_schema = false;
  // Set to the store's name in messages ("sync store") for stores whose
  // migrations must run with foreign-key enforcement off: see
  // migrate_unenforced. Empty: enforcement stays on while migrating.
  std::string unenforced_migrations;
};

struct StoreFault {
  bool rebuildable = false;
  StoreError error;
};

template <class T>
using FaultResult = std::expected<T, StoreFault>;

// The journal file SQLite keeps beside a store: the path plus "-journal".
std::filesystem::path journal_path(const std::filesystem::path& store);

// ---- Classifiers ----

// Rebuildable exactly for SQLITE_CORRUPT and SQLITE_NOTADB.
StoreFault classify_open_error(StoreError error);
// Rebuildable unless SQLite failed with a transient code: busy, locked,
// full, I/O error, read-only, can't open, permission or out of memory. A
// failure without an SQLite code (a divergent or missing version) is
// rebuildable.
StoreFault classify_migration_failure(StoreError error);

// ---- Preparation ----

// Passes `wanted` ("DELETE" unless given) in any letter case; anything else
// fails with SQLITE_ERROR and "journal_mode is <answer>, not the <wanted>
// this store requires".
StoreResult<void> check_journal_mode(std::string_view answer, std::string_view wanted = "DELETE");
// journal_mode=<journal_mode> (read back), synchronous=FULL,
// secure_delete=1, foreign_keys=ON, then `extra` in order.
StoreResult<void> apply_store_pragmas(Connection& conn, const std::vector<std::string>& extra = {},
                                      std::string_view journal_mode = "DELETE");
// A corruption-class error "quick_check failed: <answer>".
StoreError quick_check_failed(std::string_view answer);

// Runs the migrations with foreign-key enforcement off, switches it on
// again whatever their outcome (a failure to do so wins over theirs), then
// counts the rows left violating a foreign key: any fail as corruption,
// "<owner> migration left <n> dangling foreign-key rows". Migrations that
// applied stay applied.
StoreResult<void> migrate_unenforced(Connection& conn, std::span<const Migration> migrations,
                                     const Clock& now, std::string_view owner);

// Busy timeout, the store pragmas (and the StoreSpec's distrust), quick_check,
// the ledger check, then the migrations; each failure classified.
FaultResult<Connection> prepare_connection(Connection conn, const StoreSpec& spec, const Env& env);

// ---- Owner-only files ----

// Creates `folder` and its missing ancestors, each new one mode 0700.
StoreResult<void> create_private_dirs(const std::filesystem::path& folder);
// The tolerance rule of the owner-only steps: a refusal for permission, a
// read-only file system or an unsupported operation is logged ("the
// filesystem refuses the store's owner-only mode; continuing anyway") and
// counts as success; any other failure is returned.
StoreResult<void> set_owner_only_mode(const std::filesystem::path& path, std::string_view step,
                                      StoreResult<void> result, const Env& env);
// Creates the store's folder (a failure is returned) and makes it 0700
// under the tolerance rule with the step word `step` ("dir").
StoreResult<void> prepare_store_dir(const std::filesystem::path& folder, std::string_view step,
                                    const Env& env);
// After a store file was created, deleted or moved: makes the file 0600
// (when it exists) under the tolerance rule and flushes its folder.
StoreResult<void> after_create(const std::filesystem::path& store, const Env& env);

// ---- Opening ----

// Whether the path names nothing: true only when the question is answered
// with "no such file" (or a folder on the way is not one).
bool certainly_absent(const std::filesystem::path& path);

// Creates an empty store file owner-only (0600) unless something is there
// already, so that SQLite's first journal inherits the mode too.
StoreResult<void> create_private_file(const std::filesystem::path& path);

// Opens with the create flag and prepares.
FaultResult<Connection> create_store(const std::filesystem::path& path, const StoreSpec& spec,
                                     const Env& env);
// create_store, then after_create; a fault gives its error (no second
// recreation).
StoreResult<Connection> create_store_afresh(const std::filesystem::path& path,
                                            const StoreSpec& spec, const Env& env);
// The StoreSpec's fault policy. Not rebuildable, rebuildable on a full disk,
// or any fault under the Refuse action: logs and gives the error, the file
// untouched. Otherwise logs, deletes
// (or quarantines) the file with its journal and creates the store afresh.
// Nothing (an empty optional) when the file was already gone: the caller
// decides whether to create it.
StoreResult<std::optional<Connection>> settle_fault(const std::filesystem::path& path,
                                                    StoreFault fault, const StoreSpec& spec,
                                                    const Env& env);

// Deletes the store file and its journal (the journal also when the file
// is already gone). True when the file was there; its folder is then
// flushed. A failure to delete either is returned.
StoreResult<bool> delete_store(const std::filesystem::path& path, const Env& env);

// Creates the folder (owner-only), opens or creates the store and prepares
// it; a fault goes through the policy, and a file found gone is created.
StoreResult<Connection> open_or_create(const std::filesystem::path& path, const StoreSpec& spec,
                                       const Env& env);
// Opens only a store that exists: nothing (an empty optional) when there
// is no file, or when the policy found it gone; creates nothing.
StoreResult<std::optional<Connection>> open_existing_store(const std::filesystem::path& path,
                                                           const StoreSpec& spec, const Env& env);
// Opens or creates the file in a folder that must already exist: nothing
// when the folder does not, or when the policy found the file gone.
StoreResult<std::optional<Connection>> open_in_existing_dir(const std::filesystem::path& path,
                                                            const StoreSpec& spec, const Env& env);

// ---- Quarantine ----

// Moves the store file (and its journal, to the new name plus "-journal")
// to "<path>.<reason>-<unix seconds>", then "...-2" up to "...-1000" while
// names are taken; never replaces a file. Logs "store file quarantined".
// All names taken: "no free quarantine name near <logged path>", the file
// in place. A failed move leaves the file in place.
StoreResult<std::filesystem::path> quarantine_file(std::string_view store_name,
                                                   const std::filesystem::path& path,
                                                   std::string_view reason, const Env& env);

}  // namespace nolvi::sqlstore
