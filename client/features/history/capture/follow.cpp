#include "client/base/log.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/sql.hpp"

namespace nolvi::features::history::capture {
namespace {

namespace sql = db::sql;

Result<RenameOutcome> rename_in(sqlstore::Connection& conn, std::string_view from,
                                std::string_view to, std::int64_t now) {
  auto tx = sql::lift(sqlstore::Transaction::begin(conn));
  if (!tx) return std::unexpected(tx.error());
  auto st = sql::prepare(conn,
                         "UPDATE history_pages SET path = ?2 WHERE path = ?1 AND NOT EXISTS "
                         "(SELECT 1 FROM history_pages WHERE path = ?2)");
  if (!st) return std::unexpected(st.error());
  if (auto b = sql::lift(st->bind(1, from)); !b) return std::unexpected(b.error());
  if (auto b = sql::lift(st->bind(2, to)); !b) return std::unexpected(b.error());
  const std::int64_t before = conn.total_changes();
  if (auto r = sql::lift(st->run()); !r) return std::unexpected(r.error());
  RenameOutcome outcome = RenameOutcome::Moved;
  if (conn.total_changes() == before) {
    // The file at `from` is gone either way; a destination with its own
    // page keeps its own timeline.
    auto retired = retire_page_at_path(conn, from, now);
    if (!retired) return std::unexpected(retired.error());
    outcome = *retired ? RenameOutcome::DestinationOccupied : RenameOutcome::NoSource;
  }
  if (auto c = sql::lift(tx->commit()); !c) return std::unexpected(c.error());
  return outcome;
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

RenameOutcome follow_rename(db::HistoryDb& db, std::string_view vault_id, std::string_view from,
                            std::string_view to) {
  const std::int64_t now = now_ms();
  bool changed = false;
  auto outcome = [&]() -> Result<RenameOutcome> {
    auto held = sql::hold_existing(db, vault_id, true);
    if (!held) return std::unexpected(held.error());
    if (!*held) return RenameOutcome::NoSource;  // no history.db: nothing to follow
    sqlstore::Connection& conn = (*held)->conn();
    const std::int64_t before = conn.total_changes();
    auto r = rename_in(conn, from, to, now);
    changed = conn.total_changes() != before;
    return r;
  }();

  if (changed) db.exhaustion().set_disk_full(std::nullopt, false);
  if (!outcome) {
    if (kernel::exhaustion::is_disk_full(outcome.error())) {
      db.exhaustion().set_disk_full(std::nullopt, true);
    }
    log::warn(kLogTarget, kRenameFailed,
              {{"vault_id", vault_id}, {"error", outcome.error().message()}});
    return RenameOutcome::NoSource;
  }
  if (*outcome != RenameOutcome::Moved) {
    log::debug(
        kLogTarget, kRenameFollowedNothing,
        {{"vault_id", vault_id}, {"from", from}, {"to", to}, {"outcome", outcome_name(*outcome)}});
  }
  return *outcome;
}

void retire_after_delete(db::HistoryDb* db, kernel::recovery::RecoveryStore* slots,
                         std::string_view vault_id, std::string_view path) {
  if (db != nullptr) {
    const std::int64_t now = now_ms();
    bool ran = false;
    bool changed = false;
    auto retired = [&]() -> Result<bool> {
      auto held = sql::hold_existing(*db, vault_id, true);
      if (!held) return std::unexpected(held.error());
      if (!*held) return false;  // no history.db: nothing to retire
      ran = true;
      sqlstore::Connection& conn = (*held)->conn();
      const std::int64_t before = conn.total_changes();
      auto r = retire_page_at_path(conn, path, now);
      changed = conn.total_changes() != before;
      return r;
    }();
    if (ran && (changed || !retired)) db->exhaustion().observe_data_root_result(retired);
    if (!retired) {
      log::warn(kLogTarget, kRetireFailed,
                {{"vault_id", vault_id}, {"error", retired.error().message()}});
    } else if (*retired) {
      log::debug(kLogTarget, kRetired, {{"vault_id", vault_id}, {"path", path}});
    }
  }
  if (slots != nullptr) {
    if (auto r = slots->discard_slot(vault_id, path); !r) {
      log::warn(kSlotsLogTarget, kSlotDiscardFailed,
                {{"vault_id", vault_id}, {"error", r.error().message()}});
    }
  }
}

}  // namespace nolvi::features::history::capture
