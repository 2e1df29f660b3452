/*
 * Decides whether bytes appearing at a path continue the document known there. reuse_answer first
 * tries the page live at the path, then the candidate from the path's history; path_reuse_question
 * finds the store for it and turns any error into a logged Ambiguous.
 */
#include "client/features/history/db/pages.hpp"

#include "client/base/log.hpp"
#include "client/features/history/db/sql.hpp"

namespace nolvi::features::history::db::pages {

Result<capture::ReuseAnswer> reuse_answer(sqlstore::Connection& conn, std::string_view path,
                                          std::span<const std::uint8_t> bytes) {
  using capture::Provenance;
  using capture::ReuseAnswer;
  auto live = capture::page_id_for_path(conn, path);
  if (!live) return std::unexpected(live.error());
  if (*live) {
    auto mark = capture::read_page_mark(conn, **live);
    if (!mark) return std::unexpected(mark.error());
    if (*mark) {
      const Provenance& p = (*mark)->provenance;
      // A restore counts only when its source is this same page. Restored from another page, even
      // equal bytes prove nothing here and the question moves on to the candidate.
      const bool continuity = p.kind == Provenance::Kind::Recovery ||
                              (p.kind == Provenance::Kind::Restore && p.source.page == **live);
      if (continuity && capture::content_address(bytes) == (*mark)->content) {
        return ReuseAnswer::Same;
      }
    }
  }
  // A live page that gave no proof does not mean Different; the candidate still decides.
  auto candidate = capture::resolve_history_page_id(conn, path);
  if (!candidate) return std::unexpected(candidate.error());
  if (!*candidate) return ReuseAnswer::Ambiguous;
  return capture::reuse_verdict((*candidate)->first, (*candidate)->second,
                                {Provenance::observed(), bytes});
}

capture::ReuseAnswer path_reuse_question(HistoryDb& db, std::string_view vault_id,
                                         std::string_view path,
                                         std::span<const std::uint8_t> bytes) {
  using capture::ReuseAnswer;
  // The lambda gathers the early error returns, so they share one warning and one fallback below.
  auto answer = [&]() -> Result<ReuseAnswer> {
    auto held = sql::hold_existing(db, vault_id, false);
    if (!held) return std::unexpected(held.error());
    if (!*held) return ReuseAnswer::Ambiguous;  // no history.db: no evidence, nothing to say
    return reuse_answer((*held)->conn(), path, bytes);
  }();
  if (!answer) {
    log::warn(capture::kLogTarget, kMarkUnreadable,
              {{"vault_id", vault_id}, {"path", path}, {"error", answer.error().message()}});
    return capture::ReuseAnswer::Ambiguous;
  }
  return *answer;
}

}  // namespace nolvi::features::history::db::pages
