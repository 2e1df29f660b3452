/*
 * Keeps the page rows of the history database in step with files that are renamed or deleted. A
 * rename moves a page's live path; when it cannot, the page live at the old path is retired, the
 * same step a delete takes. Both batch functions run all their paths in one transaction on an
 * existing store and compare total_changes before and after, which decides what the disk-full
 * state is told. Failures are logged and not passed on as errors. Deletes also discard recovery
 * slots, whatever became of the history part.
 */
#include "client/base/log.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/sql.hpp"

namespace nolvi::features::history::capture {
namespace {

namespace sql = db::sql;

// Inside the caller's transaction.
Result<RenameOutcome> rename_in(sqlstore::Connection& conn, std::string_view from,
                                std::string_view to, std::int64_t now) {
  // The check of the destination and the move are one statement, so a row changes only when a page
  // is live at `from` and none is live at `to`.
  auto st = sql::prepare(conn,
                         "UPDATE history_pages SET path = ?2 WHERE path = ?1 AND NOT EXISTS "
                         "(SELECT 1 FROM history_pages WHERE path = ?2)");
  if (!st) return std::unexpected(st.error());
  if (auto b = sql::lift(st->bind(1, from)); !b) return std::unexpected(b.error());
  if (auto b = sql::lift(st->bind(2, to)); !b) return std::unexpected(b.error());
  // total_changes is a running count, so only a difference says that this UPDATE matched a row. No
  // difference leaves open which condition failed; the retire below settles that.
  const std::int64_t before = conn.total_changes();
  if (auto r = sql::lift(st->run()); !r) return std::unexpected(r.error());
  if (conn.total_changes() != before) return RenameOutcome::Moved;
  // The file at `from` is gone either way; a destination with its own
  // page keeps its own timeline.
  auto retired = retire_page_at_path(conn, from, now);
  if (!retired) return std::unexpected(retired.error());
  // With pages live at both a.md and b.md, renaming a.md to b.md changes no row above, then
  // retires the page of a.md: DestinationOccupied. With no page at a.md the retire changes nothing
  // either: NoSource.
  return *retired ? RenameOutcome::DestinationOccupied : RenameOutcome::NoSource;
}

}  // namespace

std::string_view outcome_name(RenameOutcome outcome) {
  switch (outcome) {
    case RenameOutcome::Moved: return "Moved";
    case RenameOutcome::DestinationOccupied: return "DestinationOccupied";
    case RenameOutcome::NoSource: break;
  }
  return "NoSource";
}

// The row stays and only its path moves to `retired_path`, which is where resolve_history_page_id
// looks when a file appears at the path again. Answers false when no page was live there. It opens
// no transaction of its own.
Result<bool> retire_page_at_path(sqlstore::Connection& conn, std::string_view path,
                                 std::int64_t at_ms) {
  auto st = sql::prepare(conn,
                         "UPDATE history_pages SET path = NULL, retired_path = ?1, "
                         "retired_at_ms = ?2 WHERE path = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = sql::lift(st->bind(1, path)); !b) return std::unexpected(b.error());
  if (auto b = sql::lift(st->bind(2, at_ms)); !b) return std::unexpected(b.error());
  const std::int64_t before = conn.total_changes();
  if (auto r = sql::lift(st->run()); !r) return std::unexpected(r.error());
  return conn.total_changes() != before;
}

// Returns one outcome per rename, in the order given. Renames are applied in that order and see
// each other's effect: a to b followed by b to c takes the page of a to c.
std::vector<RenameOutcome> follow_renames(db::HistoryDb& db, std::string_view vault_id,
                                          std::span<const RenamedPath> renames) {
  if (renames.empty()) return {};
  const std::int64_t now = now_ms();
  bool changed = false;
  auto outcomes = [&]() -> Result<std::vector<RenameOutcome>> {
    auto held = sql::hold_existing(db, vault_id, true);
    if (!held) return std::unexpected(held.error());
    // No history.db: nothing to follow.
    if (!*held) return std::vector<RenameOutcome>(renames.size(), RenameOutcome::NoSource);
    sqlstore::Connection& conn = (*held)->conn();
    const std::int64_t before = conn.total_changes();
    // One commit for the lot: a folder of notes moves with one flush, and
    // a failure leaves every timeline where it was.
    auto r = [&]() -> Result<std::vector<RenameOutcome>> {
      auto tx = sql::lift(sqlstore::Transaction::begin(conn));
      if (!tx) return std::unexpected(tx.error());
      std::vector<RenameOutcome> done;
      done.reserve(renames.size());
      for (const auto& [from, to] : renames) {
        auto one = rename_in(conn, from, to, now);
        if (!one) return std::unexpected(one.error());
        done.push_back(*one);
      }
      if (auto c = sql::lift(tx->commit()); !c) return std::unexpected(c.error());
      return done;
    }();
    // SQLite does not take total_changes back on a rollback, so `changed` says that rows were
    // written, not that they were committed.
    changed = conn.total_changes() != before;
    return r;
  }();

  // Clearing comes before the failure branch: a batch can write some rows and then fill the disk,
  // and the full state has to be the one that remains.
  if (changed) db.exhaustion().set_disk_full(std::nullopt, false);
  if (!outcomes) {
    if (kernel::exhaustion::is_disk_full(outcomes.error())) {
      db.exhaustion().set_disk_full(std::nullopt, true);
    }
    log::warn(kLogTarget, kRenameFailed,
              {{"vault_id", vault_id}, {"error", outcomes.error().message()}});
    // Nothing was committed, so no page moved. The caller cannot tell this answer from a batch in
    // which no path had a page.
    return std::vector<RenameOutcome>(renames.size(), RenameOutcome::NoSource);
  }
  for (std::size_t i = 0; i < renames.size(); ++i) {
    if ((*outcomes)[i] == RenameOutcome::Moved) continue;
    log::debug(kLogTarget, kRenameFollowedNothing,
               {{"vault_id", vault_id},
                {"from", renames[i].first},
                {"to", renames[i].second},
                {"outcome", outcome_name((*outcomes)[i])}});
  }
  return std::move(*outcomes);
}

RenameOutcome follow_rename(db::HistoryDb& db, std::string_view vault_id, std::string_view from,
                            std::string_view to) {
  const RenamedPath rename{std::string(from), std::string(to)};
  // front() has an element because follow_renames answers one outcome for each rename, on failure
  // too.
  return follow_renames(db, vault_id, std::span(&rename, 1)).front();
}

void retire_after_delete(db::HistoryDb* db, kernel::recovery::RecoveryStore* slots,
                         std::string_view vault_id, std::string_view path) {
  const std::string one(path);
  retire_after_deletes(db, slots, vault_id, std::span<const std::string>(&one, 1));
}

// Either pointer may be null, which skips its half of the work.
void retire_after_deletes(db::HistoryDb* db, kernel::recovery::RecoveryStore* slots,
                          std::string_view vault_id, std::span<const std::string> paths) {
  if (paths.empty()) return;
  if (db != nullptr) {
    const std::int64_t now = now_ms();
    // Stays false when there is no store or it could not be held; the disk-full state is then left
    // alone.
    bool ran = false;
    bool changed = false;
    std::vector<std::string_view> retired_paths;
    auto retired = [&]() -> Result<void> {
      auto held = sql::hold_existing(*db, vault_id, true);
      if (!held) return std::unexpected(held.error());
      if (!*held) return {};  // no history.db: nothing to retire
      ran = true;
      sqlstore::Connection& conn = (*held)->conn();
      const std::int64_t before = conn.total_changes();
      auto r = [&]() -> Result<void> {
        auto tx = sql::lift(sqlstore::Transaction::begin(conn));
        if (!tx) return std::unexpected(tx.error());
        for (const std::string& path : paths) {
          auto one = retire_page_at_path(conn, path, now);
          if (!one) return std::unexpected(one.error());
          // The views point into `paths`, which outlives them. Logging waits until the transaction
          // is over, and the list is emptied on failure because the rollback made those pages live
          // again.
          if (*one) retired_paths.push_back(path);
        }
        return sql::lift(tx->commit());
      }();
      changed = conn.total_changes() != before;
      if (!r) retired_paths.clear();
      return r;
    }();
    if (ran && (changed || !retired)) db->exhaustion().observe_data_root_result(retired);
    if (!retired) {
      log::warn(kLogTarget, kRetireFailed,
                {{"vault_id", vault_id}, {"error", retired.error().message()}});
    }
    for (std::string_view path : retired_paths) {
      log::debug(kLogTarget, kRetired, {{"vault_id", vault_id}, {"path", path}});
    }
  }
  if (slots != nullptr) {
    for (const std::string& path : paths) {
      // One slot that fails to go is logged and the loop carries on with the other paths.
      if (auto r = slots->discard_slot(vault_id, path); !r) {
        log::warn(kSlotsLogTarget, kSlotDiscardFailed,
                  {{"vault_id", vault_id}, {"error", r.error().message()}});
      }
    }
  }
}

}  // namespace nolvi::features::history::capture
