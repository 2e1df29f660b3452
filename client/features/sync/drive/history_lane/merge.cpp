#include "client/features/sync/drive/history_lane/history_lane.hpp"

// The merge's side of a plane's pause.
namespace nolvi::features::sync::drive::history_lane::merge {

namespace sql = history::db::sql;

Result<bool> lift_pause(const HistoryLaneContext& cx, HistoryPauseReason reason) {
  // Only the reason named goes: lifting a quota pause must never let a
  // plane waiting for an update publish.
  return in_transaction<bool>(
      cx.history, cx.vault_id, [&](sqlstore::Connection& conn) -> Result<std::pair<bool, bool>> {
        auto st = sql::prepare(conn, "DELETE FROM history_paused WHERE plane = ?1 AND reason = ?2");
        if (!st) return std::unexpected(st.error());
        if (auto b = sql::lift(st->bind_blob(1, cx.plane)); !b) return std::unexpected(b.error());
        if (auto b = sql::lift(st->bind(2, history::db::pause_reason_label(reason))); !b) {
          return std::unexpected(b.error());
        }
        const std::int64_t before = conn.total_changes();
        if (auto r = sql::lift(st->run()); !r) return std::unexpected(r.error());
        return std::pair(conn.total_changes() != before, true);
      });
}

}  // namespace nolvi::features::sync::drive::history_lane::merge
