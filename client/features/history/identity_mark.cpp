// The identity verdict on a file at a reused path, for the sync round.

#include "client/base/log.hpp"
#include "client/features/history/db/pages.hpp"
#include "client/features/history/db/sql.hpp"
#include "client/features/history/history.hpp"

namespace nolvi::features::history {

Result<capture::ReuseAnswer> identity_mark_verdict(db::HistoryDb& db, std::string_view vault_id,
                                                   std::string_view path,
                                                   std::span<const std::uint8_t> bytes) {
  auto held = db::sql::hold_existing(db, vault_id, false);
  if (!held) return std::unexpected(std::move(held.error()));
  // No history.db: no evidence either way.
  if (!*held) return capture::ReuseAnswer::Ambiguous;
  auto answer = db::pages::reuse_answer((*held)->conn(), path, bytes);
  if (!answer) {
    log::warn(capture::kLogTarget, db::pages::kMarkUnreadable,
              {{"vault_id", vault_id}, {"path", path}, {"error", answer.error().message()}});
    return capture::ReuseAnswer::Ambiguous;
  }
  return *answer;
}

}  // namespace nolvi::features::history
