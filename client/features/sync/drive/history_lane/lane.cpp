/*
 * Keeps the lane's place in the relay's history: it reads the stored history cursor, polls for
 * records after it, and hands the answer to the fold, which lands the records and moves the
 * cursor. Two cursors are in play: the history cursor from history.db selects the records, while
 * the sync cursor, raised by what the relay has answered this round, goes into the request's mode.
 * After the fold, marks in the sync state say whether another round is needed.
 */
#include <algorithm>

#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"

// The history cursor, the history poll and the landing of its answer.
namespace nolvi::features::sync::drive::history_lane {

namespace sql = history::db::sql;

// An absent row stays distinct from a stored 0 here; history_cursor folds the two together for the
// poll.
Result<std::optional<std::uint64_t>> sweep::select_history_cursor(sqlstore::Connection& conn,
                                                                  const Id16& plane) {
  auto st = sql::prepare(conn, "SELECT after FROM history_cursor WHERE plane = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = sql::lift(st->bind_blob(1, plane)); !b) return std::unexpected(b.error());
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::uint64_t>();
  // The schema keeps the cursor at 0 or above.
  return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st->column_int64(0)));
}

// The connection is opened while the slot's guard is held, so two callers can't both find it empty
// and open one. A failed open leaves the slot empty, and the next call tries again. The returned
// Held shares ownership of the slot, which keeps the guarded connection alive for as long as it is
// in use.
Result<sql::Held> hold_writer(history::db::HistoryDb& history, std::string_view vault_id) {
  auto slot = history.slot(vault_id);
  if (!slot) return std::unexpected(slot.error());
  std::shared_ptr<history::db::HistorySlot> s = std::move(*slot);
  sql::Held held{s, history::db::HistoryDb::lock_slot(*s, s->writer)};
  if (!held.guard->has_value()) {
    auto opened = history::db::open_history_connection(history, *s);
    if (!opened) return std::unexpected(opened.error());
    *held.guard = std::move(*opened);
  }
  return held;
}

Result<std::uint64_t> history_cursor(history::db::HistoryDb& history, std::string_view vault_id,
                                     const Id16& plane) {
  // Looks for an existing store rather than calling hold_writer, because a read has no reason to
  // create one.
  auto held = sql::hold_existing(history, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::uint64_t{0};
  auto after = sweep::select_history_cursor((*held)->conn(), plane);
  if (!after) return std::unexpected(after.error());
  return after->value_or(0);
}

Result<relay_client::BatchResponse> exchange_lane(const HistoryLaneContext& cx,
                                                  relay_client::BatchRequest& request) {
  auto stored = cx.sync.cursor(cx.vault_id);
  if (!stored) return std::unexpected(stored.error());
  // With 40 stored and 55 remembered, the poll names 55. If the relay answers that this is ahead
  // of it, 55 is dropped and the poll goes out again with 40. With nothing remembered beyond 40
  // there is no retry, as it would repeat the same request.
  const bool remembered = cx.relay_through > *stored;
  // Overwrites whatever mode the caller set, so callers fill in the rest of the request and leave
  // this field alone.
  request.mode = relay_client::batch_mode::Poll{remembered ? cx.relay_through : *stored};
  auto answer = cx.relay.exchange_batch(request);
  if (answer && remembered && answer->verdict == relay_client::BatchVerdict::CursorOverAdvanced) {
    cx.relay_through = 0;
    request.mode = relay_client::batch_mode::Poll{*stored};
    answer = cx.relay.exchange_batch(request);
  }
  if (!answer) return answer;
  // Taking the maximum keeps an answer with a lower `through` from pulling the remembered cursor
  // back within the round.
  if (answer->verdict == relay_client::BatchVerdict::Ok && answer->through)
    cx.relay_through = std::max(cx.relay_through, *answer->through);
  return answer;
}

namespace lane {
namespace {

// kMisfitAnswer ends in an open parenthesis, which is closed here: "ForeignVault" ends the
// sentence as "(ForeignVault)".
CommandError misfit(std::string_view verdict) {
  std::string text(kMisfitAnswer);
  text += verdict;
  text += ')';
  return CommandError::sync(std::move(text));
}

}  // namespace

Result<HistoryPoll> poll_history(const HistoryLaneContext& cx) {
  auto after = history_cursor(cx.history, cx.vault_id, cx.plane);
  if (!after) return std::unexpected(after.error());

  // Only a read: no pages, no history to publish, no asset lane.
  relay_client::BatchRequest request;
  request.vault = cx.generation;
  // The history part must be present even though it carries no writes: its `after` is what asks
  // for records.
  request.history.emplace();
  request.history->after = *after;
  auto answer = exchange_lane(cx, request);
  if (!answer) return std::unexpected(answer.error());

  using V = relay_client::BatchVerdict;
  // An Ok verdict without a history part means the relay has no plane, which is a result and not
  // an error. A cursor ahead of the relay is also handed back as a value, so the caller can react
  // to it. WriteRefused leaves the switch for the error below.
  switch (answer->verdict) {
    case V::Ok:
      if (!answer->history) return NoPlane{};
      return HistoryPoll(std::move(*answer->history));
    case V::CursorOverAdvanced: return CursorOverAdvanced{};
    case V::ForeignVault: return std::unexpected(misfit("ForeignVault"));
    case V::PushWithheld: return std::unexpected(misfit("PushWithheld"));
    case V::Refused:
      return std::unexpected(relay_client::fault::unrecognised_refusal(answer->sentence));
    case V::WriteRefused: break;
  }
  return std::unexpected(CommandError::write_refused());
}

bool answer_has_more(const HistoryResponse& answer) {
  return answer.cut || answer.next.has_value();
}

// The fold comes first, so a failed fold leaves the marks as they were. If setting a mark fails,
// an error is returned although the fold has already succeeded. An answer that isn't cut but has a
// `next` still counts as more.
Result<std::pair<bool, bool>> apply_history_answer(const HistoryLaneContext& cx,
                                                   const HistoryResponse& answer) {
  if (!cx.fold) return std::unexpected(CommandError::sync(std::string(kNoMerge)));
  const auto records = records_for_fold(answer.records);
  // An answer without records still moves the cursor to where it ends.
  auto folded = cx.fold(cx, records, answer.through);
  if (!folded) return std::unexpected(folded.error());
  const bool more = answer_has_more(answer);
  auto marked = more ? note_history_behind(cx.state, cx.vault_id)
                     : set_history_catching_up(cx.state, cx.vault_id, false);
  if (!marked) return std::unexpected(marked.error());
  return std::pair(folded->merged, more);
}

// Sets the behind mark first; if that fails, the catching-up status is left untouched.
Result<void> note_history_behind(state::SyncState& state, std::string_view vault_id) {
  if (auto r = state.mark_history_behind(vault_id); !r) return r;
  return set_history_catching_up(state, vault_id, true);
}

Result<void> set_history_catching_up(state::SyncState& state, std::string_view vault_id, bool on) {
  return state.set_history_catching_up(vault_id, on);
}

// The ciphertext is a view into the answer's rows, so the answer must outlive the result. The
// values are listed in the field order of RelayHistoryRecord; `actor` and `seq` have the same
// type, so swapping them would still compile.
std::vector<RelayHistoryRecord> records_for_fold(std::span<const HistoryRow> records) {
  std::vector<RelayHistoryRecord> out;
  out.reserve(records.size());
  for (const HistoryRow& row : records) {
    out.push_back({row.actor, row.seq, row.nonce, row.ciphertext, row.blob});
  }
  return out;
}

}  // namespace lane
}  // namespace nolvi::features::sync::drive::history_lane

namespace nolvi::features::sync::drive::history_lane {

// Goes through note_history_behind, so a requested follow-up sets the same two marks as an answer
// that has more.
Result<void> request_history_followup(state::SyncState& state, std::string_view vault_id) {
  return lane::note_history_behind(state, vault_id);
}

}  // namespace nolvi::features::sync::drive::history_lane
