/*
 * Compares the migrations a store's ledger records as applied with the embedded list, and reports
 * a state together with the highest applied version. The ledger is checked before its rows are
 * read, and `compare` sees them only when there is at least one. A missing or empty ledger is
 * settled by whether the store holds other tables. An unreadable ledger is a verdict, while other
 * store failures are returned as errors.
 */
#include <algorithm>

#include "client/features/history/for_sync.hpp"
#include "client/features/sync/transfer/transfer.hpp"
#include "client/kernel/cache_db/store.hpp"

namespace nolvi::features::sync::transfer {
namespace {

using kernel::cache_db::to_command_error;
using migrations::LedgerState;
using migrations::LedgerVerdict;

// Whether the store holds any schema object that belongs to another table
// than the ledger.
sqlstore::StoreResult<bool> holds_other_schema(sqlstore::Connection& conn) {
  // Matching on `tbl_name` instead of `name` counts the ledger's own indexes and triggers as part
  // of it. NOCASE follows SQLite, where table names ignore case.
  auto st = conn.prepare(
      "SELECT EXISTS (SELECT 1 FROM sqlite_master WHERE tbl_name <> ?1 COLLATE NOCASE)");
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = st->bind(1, sqlstore::kLedgerTable); !r) return std::unexpected(r.error());
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  return *row && st->column_int64(0) != 0;
}

// `applied` must not be empty, since `front()` is read at once. With versions 1, 2 and 3 embedded,
// applied rows 1 and 2 give Behind with 2, rows 1 and 3 give Mismatched with 3, and all three give
// Current with 3.
LedgerVerdict compare(std::span<const sqlstore::AppliedMigration> applied,
                      std::span<const sqlstore::Migration> embedded) {
  std::int32_t highest = applied.front().version;
  for (const auto& row : applied) highest = std::max(highest, row.version);

  auto is_applied = [&](std::int32_t version) {
    return std::ranges::any_of(applied, [&](const auto& row) { return row.version == version; });
  };
  auto is_embedded = [&](const sqlstore::AppliedMigration& row) {
    return std::ranges::any_of(embedded, [&](const sqlstore::Migration& m) {
      return m.version == row.version && m.name == row.name && m.checksum() == row.checksum;
    });
  };

  // A row has to agree in version, name and checksum, so an edited migration or a version this
  // program doesn't know is a mismatch. After this the version alone is enough to tell what was
  // applied.
  if (!std::ranges::all_of(applied, is_embedded)) return {LedgerState::Mismatched, highest};
  // Every embedded migration is versioned: one missing at or below the
  // highest applied version was skipped, not merely not yet run.
  for (const auto& m : embedded) {
    if (!is_applied(m.version) && m.version <= highest) return {LedgerState::Mismatched, highest};
  }
  const bool pending =
      std::ranges::any_of(embedded, [&](const auto& m) { return !is_applied(m.version); });
  return {pending ? LedgerState::Behind : LedgerState::Current, highest};
}

}  // namespace

Result<LedgerVerdict> migrations::ledger_verdict(sqlstore::Connection& conn,
                                                 std::string_view file_name,
                                                 std::span<const sqlstore::Migration> embedded) {
  if (auto r = sqlstore::check_migration_ledger(conn, file_name); !r) {
    CommandError error = to_command_error(r.error());
    if (kernel::cache_db::is_ledger_unreadable(error))
      return LedgerVerdict{LedgerState::LedgerUnreadable, 0};
    return std::unexpected(std::move(error));
  }
  auto exists = sqlstore::ledger_exists(conn);
  if (!exists) return std::unexpected(to_command_error(exists.error()));
  if (*exists) {
    auto applied = sqlstore::read_applied_migrations(conn);
    if (!applied) return std::unexpected(to_command_error(applied.error()));
    if (!applied->empty()) return compare(*applied, embedded);
  }
  // Reached with no ledger or with one that has no rows. Tables without a recorded migration give
  // NoLedger; a store with nothing in it is merely Behind at version 0, with every embedded
  // migration still to run.
  auto other = holds_other_schema(conn);
  if (!other) return std::unexpected(to_command_error(other.error()));
  if (*other) return LedgerVerdict{LedgerState::NoLedger, 0};
  return LedgerVerdict{LedgerState::Behind, 0};
}

Result<migrations::LedgerVerdict> history_db::ledger_verdict(sqlstore::Connection& conn) {
  return migrations::ledger_verdict(conn, history::db::kStoreName,
                                    history::db::history_migrations());
}

}  // namespace nolvi::features::sync::transfer
