#include "client/features/sync/drive/history_lane/history_lane.hpp"

// What publication of the plane waits for.
namespace nolvi::features::sync::drive::history_lane::publish {

namespace sql = history::db::sql;

Result<std::optional<PlanePause>> read_pause(sqlstore::Connection& conn, const Id16& plane) {
  auto st = sql::prepare(conn, "SELECT reason, since_ms FROM history_paused WHERE plane = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = sql::lift(st->bind_blob(1, plane)); !b) return std::unexpected(b.error());
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PlanePause>();
  // A reason written by a newer build, or a start no clock gave, holds
  // nothing back here.
  const std::optional<std::string> reason = st->column_text(0);
  const std::int64_t since = st->column_int64(1);
  if (!reason || since < 0) return std::optional<PlanePause>();
  for (auto r :
       {HistoryPauseReason::Quota, HistoryPauseReason::Capped, HistoryPauseReason::Update}) {
    if (*reason == history::db::pause_reason_label(r)) {
      return std::optional<PlanePause>(PlanePause{r, since});
    }
  }
  return std::optional<PlanePause>();
}

Result<std::optional<PlanePause>> read_pause(history::db::HistoryDb& history,
                                             std::string_view vault_id, const Id16& plane) {
  auto held = sql::hold_existing(history, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::optional<PlanePause>();
  return read_pause((*held)->conn(), plane);
}

}  // namespace nolvi::features::sync::drive::history_lane::publish
