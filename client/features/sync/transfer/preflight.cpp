#include <system_error>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/transfer/transfer.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "sqlstore/foreign.hpp"

namespace nolvi::features::sync::transfer {
namespace {

using kernel::cache_db::to_command_error;
using migrations::LedgerState;
using migrations::LedgerVerdict;
using preflight::ExportHistory;

// Only a store that is plainly absent means "no history". A store whose
// status cannot be read may well exist, so it goes on to the open, which
// then fails with the reason.
bool plainly_absent(const std::filesystem::path& store) {
  std::error_code ec;
  const auto status = std::filesystem::status(store, ec);
  if (ec) return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory;
  return status.type() != std::filesystem::file_type::regular;
}

// Opens the package's store, checks it and takes the verdict; the
// connection is closed on every way out.
Result<LedgerVerdict> judge(const std::filesystem::path& store) {
  std::error_code ec;
  const auto size = std::filesystem::file_size(store, ec);
  auto from = sqlstore::ForeignStore::open(store, sqlstore::foreign_bounds_for(ec ? 0 : size));
  if (!from) return std::unexpected(to_command_error(from.error()));
  if (auto r = history::db::run_quick_check(from->conn()); !r) {
    return std::unexpected(to_command_error(from->explain(std::move(r.error()))));
  }
  auto verdict = history_db::ledger_verdict(from->conn());
  if (!verdict && from->timed_out()) {
    return std::unexpected(to_command_error(from->timeout_error()));
  }
  return verdict;
}

}  // namespace

Result<ExportHistory> preflight::probe_export_history(const std::filesystem::path& export_folder) {
  const auto store = export_folder / kHistoryFolder / history::db::kStoreName;
  if (plainly_absent(store)) return ExportHistory::NoHistory;

  auto unreadable = [&] {
    return std::unexpected(
        CommandError::import_history_unreadable(base::utf8_lossy(export_folder.native())));
  };
  auto verdict = judge(store);
  if (!verdict) {
    log::warn(kLogTarget, "the export's history store could not be read",
              {log::Field("error", verdict.error().message())});
    return unreadable();
  }
  switch (verdict->state) {
    case LedgerState::Current: return ExportHistory::SameSchema;
    case LedgerState::Behind:
      return verdict->highest_applied_version < 2 ? ExportHistory::OlderSchema
                                                  : ExportHistory::SameSchema;
    case LedgerState::Mismatched:
    case LedgerState::LedgerUnreadable:
    case LedgerState::NoLedger: break;
  }
  return unreadable();
}

}  // namespace nolvi::features::sync::transfer
