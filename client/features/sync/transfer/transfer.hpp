#pragma once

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

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "client/error/command_error.hpp"
#include "sqlstore/connection.hpp"
#include "sqlstore/migration.hpp"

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

}  // namespace nolvi::features::sync::transfer
