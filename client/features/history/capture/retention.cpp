/*
 * Prunes a vault's history down to a scope that depends on what the account store says about the
 * vault's root. run_retention_pass fetches the stores from the app, retention_pass takes the
 * vault's turn and logs the result, and apply_retention does the work in one transaction on an
 * existing store. Only apply_retention returns its error; the pass ends in a log line.
 */
#include "client/base/log.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/prune.hpp"
#include "client/features/history/db/sql.hpp"
#include "client/features/history/history.hpp"

namespace nolvi::features::history::capture {
namespace {

namespace sql = db::sql;

constexpr std::string_view kRootUnreadableForPass =
    "the history pass could not read the vault's root";
constexpr std::string_view kPassDone = "history retention pass";
constexpr std::string_view kPassFailed = "history retention pass failed";

// A root that could not be learnt gives 2, whether the account store is missing or the read
// failed. A successful read that finds no root gives 0, and a root found gives 1 along with it. A
// failed read is thus not mistaken for a vault without a root.
thin::PruneScope scope_for(kernel::account::AccountStore* account, std::string_view vault_id) {
  if (account == nullptr) return {2, {}};
  auto root = account->load_vault_root(vault_id);
  if (!root) {
    log::warn(kLogTarget, kRootUnreadableForPass,
              {{"vault_id", vault_id}, {"error", root.error().message()}});
    return {2, {}};
  }
  if (!*root) return {0, {}};
  return {1, (*root)->root};
}

}  // namespace

Result<std::optional<thin::PruneReport>> apply_retention(db::HistoryDb& db,
                                                         std::string_view vault_id,
                                                         const thin::PruneScope& scope) {
  bool changed = false;
  auto outcome = [&]() -> Result<std::optional<thin::PruneReport>> {
    auto held = sql::hold_existing(db, vault_id, true);
    if (!held) return std::unexpected(held.error());
    // No store exists, so there is nothing to prune: an empty report, not an error.
    if (!*held) return std::optional<thin::PruneReport>();
    sqlstore::Connection& conn = (*held)->conn();
    const std::int64_t before = conn.total_changes();
    auto done = [&]() -> Result<thin::PruneReport> {
      auto tx = sql::lift(sqlstore::Transaction::begin(conn));
      if (!tx) return std::unexpected(tx.error());
      auto report = db::prune::prune_history(conn, scope);
      if (!report) return std::unexpected(report.error());
      if (auto c = sql::lift(tx->commit()); !c) return std::unexpected(c.error());
      // Runs after the commit, so nothing that happens here can roll the prune back.
      db::prune::reclaim_free_pages(conn);
      return *report;
    }();
    changed = conn.total_changes() != before;
    if (!done) return std::unexpected(done.error());
    return std::optional<thin::PruneReport>(*done);
  }();
  // A pass that succeeded without changing a row is not reported. A failure is, including one to
  // get hold of the store.
  if (!outcome || changed) db.exhaustion().observe_data_root_result(outcome);
  return outcome;
}

void retention_pass(db::HistoryDb& db, kernel::account::AccountStore* account,
                    std::string_view vault_id) {
  // The turn is taken first, so a refused one costs no read of the account. It is not given back
  // if the pass then fails.
  if (!db.take_retention_turn(vault_id)) return;
  const thin::PruneScope scope = scope_for(account, vault_id);
  auto report = apply_retention(db, vault_id, scope);
  if (!report) {
    log::warn(kLogTarget, kPassFailed,
              {{"vault_id", vault_id}, {"error", report.error().message()}});
  } else if (*report) {
    log::debug(kLogTarget, kPassDone,
               {{"vault_id", vault_id},
                {"records_dropped", (*report)->records_dropped},
                {"bytes_reclaimed", (*report)->bytes_reclaimed}});
  }
}

}  // namespace nolvi::features::history::capture

namespace nolvi::features::history {

void run_retention_pass(platform::shell::App& app, std::string_view vault_id) {
  auto db = app.states().try_get<db::HistoryDb>();
  if (!db) return;
  auto account = app.states().try_get<kernel::account::AccountStore>();
  // Without an account store `get()` is null, which scope_for accepts.
  capture::retention_pass(*db, account.get(), vault_id);
}

}  // namespace nolvi::features::history
