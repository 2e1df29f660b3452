/*
 * Applies a thinning plan to the history tables and keeps track of which deletions the relay is
 * still owed. prune_history loads summaries, has the plan drawn up from them, deletes through
 * delete_records, then repairs the labels of forgotten pages. mark_stored covers the opposite
 * timing, where the relay confirms a record whose row is already gone; both paths meet in
 * queue_relay_delete. No function here opens a transaction, so an error midway leaves earlier
 * statements for the caller to roll back.
 */
#include "client/features/history/db/prune.hpp"

#include <algorithm>
#include <map>
#include <set>
#include <string>

#include "client/base/log.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/reads.hpp"
#include "client/features/history/db/sql.hpp"

namespace nolvi::features::history::db::prune {
namespace {

using thin::Id16;
using thin::KindCode;

// Unknown text gives nullopt, which makes load_record_summaries pass over the row instead of
// planning with a guessed kind.
std::optional<KindCode> kind_code(std::string_view text) {
  if (text == "revision") return KindCode::Revision;
  if (text == "bind") return KindCode::Bind;
  if (text == "checkpoint") return KindCode::Checkpoint;
  if (text == "forget") return KindCode::Forget;
  return std::nullopt;
}

// The inner IS NOT NULL is essential: a single NULL in the list would make NOT IN yield NULL for
// every unmatched hash, and nothing would ever count as unreferenced. The sum, the detach and the
// delete in delete_records share this text so that they pick the same rows.
constexpr std::string_view kUnreferenced =
    "hash NOT IN (SELECT content FROM history_records WHERE content IS NOT NULL)";

Result<void> exec(sqlstore::Connection& conn, std::string_view text) {
  return sql::lift(conn.exec(text));
}

// Works in two passes. The first query finds forgotten pages with no live path that still carry a
// label; the update then clears a page only if no revision or checkpoint is left in its whole
// alias group. A forgotten page whose alias still has a revision therefore keeps its labels.
Result<void> clear_forgotten_labels(sqlstore::Connection& conn) {
  auto st = sql::prepare(conn,
                         "SELECT p.id FROM history_pages p WHERE p.path IS NULL AND "
                         "(p.retired_path IS NOT NULL OR p.display_path IS NOT NULL OR "
                         "p.mark_content IS NOT NULL) AND EXISTS (SELECT 1 FROM history_records "
                         "f WHERE f.page = p.id AND f.kind = 'forget')");
  if (!st) return std::unexpected(st.error());
  // Ids are collected before any update, so that no read cursor is open on history_pages while its
  // rows change.
  std::vector<std::vector<std::uint8_t>> ids;
  for (;;) {
    auto row = sql::lift(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    ids.push_back(st->column_blob(0).value_or(std::vector<std::uint8_t>{}));
  }
  const std::string update =
      "UPDATE history_pages SET retired_path = NULL, retired_at_ms = NULL, display_path = NULL, "
      "mark_content = NULL, mark_provenance = NULL, mark_source_page = NULL, "
      "mark_source_actor = NULL, mark_source_seq = NULL WHERE id = ?1 AND EXISTS (SELECT 1 FROM "
      "history_records WHERE page = ?1 AND kind = 'forget') AND NOT EXISTS (SELECT 1 FROM "
      "history_records WHERE kind IN ('revision', 'checkpoint') AND page IN (" +
      std::string(capture::alias_group_members_sql()) + "))";
  auto up = sql::prepare(conn, update);
  if (!up) return std::unexpected(up.error());
  for (const auto& id : ids) {
    if (auto r = sql::lift(up->reset()); !r) return std::unexpected(r.error());
    if (auto b = sql::lift(up->bind_blob(1, id)); !b) return std::unexpected(b.error());
    if (auto r = sql::lift(up->run()); !r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

// The LEFT JOIN keeps records that have no content row; an inner join would hide them from the
// plan.
Result<std::vector<thin::RecordSummary>> load_record_summaries(sqlstore::Connection& conn) {
  auto st = sql::prepare(conn,
                         "SELECT r.plane, r.actor, r.seq, r.kind, r.page, r.minted_at_ms, "
                         "r.shared, r.own, r.checkpoint_id, r.content, " +
                             std::string(kContentLength) +
                             " FROM history_records r LEFT JOIN history_content c ON c.hash = "
                             "r.content");
  if (!st) return std::unexpected(st.error());
  std::vector<thin::RecordSummary> out;
  for (;;) {
    auto row = sql::lift(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto plane = sql::fixed<16>(st->column_blob(0));
    const auto actor = sql::fixed<8>(st->column_blob(1));
    const auto page = sql::fixed<16>(st->column_blob(4));
    const std::int64_t seq = st->column_int64(2);
    const std::int64_t minted = st->column_int64(5);
    const std::int64_t shared = st->column_int64(6);
    const auto kind = kind_code(st->column_text(3).value_or(""));
    // A malformed row is skipped, not treated as a failure, so one bad row cannot block the whole
    // prune. The plan does not see it and so cannot name it for deletion. The accepted values of
    // shared are 0, 1 and 2.
    if (!plane || !actor || !page || !kind || seq < 0 || minted < 0 || shared < 0 || shared > 2) {
      continue;
    }
    thin::RecordSummary s;
    if (*kind == KindCode::Checkpoint) {
      const auto cp = sql::fixed<16>(st->column_blob(8));
      // Only a checkpoint needs this id; without a valid one the row is left out like any
      // malformed row.
      if (!cp) continue;
      s.checkpoint_id = *cp;
    }
    s.plane = *plane;
    s.actor = capture::actor_from_blob(*actor);
    s.seq = seq;
    s.page = *page;
    s.minted_at_ms = minted;
    s.kind = *kind;
    s.shared = static_cast<std::uint8_t>(shared);
    s.own = st->column_int64(7) != 0;
    s.content = sql::fixed<32>(st->column_blob(9));
    // Clamped before the cast, since -1 would otherwise become 18446744073709551615 bytes.
    s.content_len = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st->column_int64(10)));
    out.push_back(s);
  }
  return out;
}

// Inserts the owed delete, or merges its gate into the one already queued for the same record. Say
// the queued gate is (7, 12) and a request brings (7, 20). While the forget at (7, 12) has shared
// 0 or 1, the old gate stays; once that row is gone or has shared 2, (7, 20) replaces it. A
// request without a gate sets both columns to NULL.
Result<void> queue_relay_delete(sqlstore::Connection& conn, const Id16& plane, std::uint64_t actor,
                                std::int64_t seq, const std::optional<thin::Gate>& gate) {
  // A gate stays while its forget is still to reach (or on) the relay; an
  // ungated request on either side wins, so nothing owed waits forever.
  constexpr std::string_view kGateAlive =
      "EXISTS (SELECT 1 FROM history_records f WHERE f.plane = history_relay_deletes.plane AND "
      "f.actor = history_relay_deletes.gate_actor AND f.seq = history_relay_deletes.gate_seq AND "
      "f.shared IN (0, 1))";
  std::string text =
      "INSERT INTO history_relay_deletes (plane, actor, seq, gate_actor, gate_seq) VALUES (?1, "
      "?2, ?3, ?4, ?5) ON CONFLICT(plane, actor, seq) DO UPDATE SET gate_actor = CASE WHEN "
      "excluded.gate_actor IS NULL OR history_relay_deletes.gate_actor IS NULL THEN NULL WHEN ";
  text += kGateAlive;
  // Both columns repeat the same conditions so that actor and seq come from the same gate. SQLite
  // evaluates the right-hand sides before it assigns, so the second CASE still sees the old
  // gate_actor.
  text +=
      " THEN history_relay_deletes.gate_actor ELSE excluded.gate_actor END, gate_seq = CASE WHEN "
      "excluded.gate_actor IS NULL OR history_relay_deletes.gate_actor IS NULL THEN NULL WHEN ";
  text += kGateAlive;
  text += " THEN history_relay_deletes.gate_seq ELSE excluded.gate_seq END";
  auto st = sql::prepare(conn, text);
  if (!st) return std::unexpected(st.error());
  const auto actor_bytes = capture::actor_blob(actor);
  if (auto b = sql::lift(st->bind_blob(1, plane)); !b) return std::unexpected(b.error());
  if (auto b = sql::lift(st->bind_blob(2, actor_bytes)); !b) return std::unexpected(b.error());
  if (auto b = sql::lift(st->bind(3, seq)); !b) return std::unexpected(b.error());
  if (gate) {
    const auto gate_actor = capture::actor_blob(gate->actor);
    if (auto b = sql::lift(st->bind_blob(4, gate_actor)); !b) return std::unexpected(b.error());
    if (auto b = sql::lift(st->bind(5, gate->seq)); !b) return std::unexpected(b.error());
  } else {
    // A NULL gate_actor is what the CASE above reads as ungated.
    if (auto b = sql::lift(st->bind_null(4)); !b) return std::unexpected(b.error());
    if (auto b = sql::lift(st->bind_null(5)); !b) return std::unexpected(b.error());
  }
  return sql::lift(st->run());
}

namespace {

using Coordinate = std::pair<std::uint64_t, std::int64_t>;

// Marks the pending rows of the records shared, one statement for each
// actor's seqs (bound as one JSON array, never written into the text): the
// coordinates whose rows it changed. A push's records are one actor's, so a
// load of them is marked by one statement instead of one each.
Result<std::set<Coordinate>> mark_pending(sqlstore::Connection& conn, const Id16& plane,
                                          std::span<const StoredRecord> records) {
  std::map<std::uint64_t, std::string> seqs;
  for (const StoredRecord& r : records) {
    std::string& list = seqs[r.actor];
    // Seqs 4 and 9 of one actor build "[4,9"; the closing bracket is added just before binding. A
    // list exists only once it has a seq, so it is never empty.
    list += list.empty() ? '[' : ',';
    list += std::to_string(r.seq);
  }
  // Only rows with shared 0 change and come back through RETURNING. A coordinate missing from the
  // result may be marked already or have no row at all, and mark_stored tells the two apart.
  auto mark = sql::prepare(conn,
                           "UPDATE history_records SET shared = 1, nonce = NULL WHERE plane = ?1 "
                           "AND actor = ?2 AND shared = 0 AND seq IN (SELECT value FROM "
                           "json_each(?3)) RETURNING seq");
  if (!mark) return std::unexpected(mark.error());
  std::set<Coordinate> marked;
  for (auto& [actor, list] : seqs) {
    list += ']';
    const auto actor_bytes = capture::actor_blob(actor);
    if (auto x = sql::lift(mark->reset()); !x) return std::unexpected(x.error());
    auto b = mark->bind_blob(1, plane);
    // Each bind runs only if the one before succeeded, so the check below sees the first error.
    if (b) b = mark->bind_blob(2, actor_bytes);
    if (b) b = mark->bind(3, std::string_view(list));
    if (!b) return std::unexpected(sql::store_error(b.error()));
    // Stepped until no row is left, both to collect each changed seq and to let the statement
    // finish before its next reset.
    for (;;) {
      auto row = sql::lift(mark->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      marked.emplace(actor, mark->column_int64(0));
    }
  }
  return marked;
}

}  // namespace

// Sorts the records into three cases. Given seq 4 with shared 0, seq 5 with shared 1 and seq 6
// without a row: 4 is marked, 5 is skipped, and 6 gets a relay delete, so the answer is 1. Marking
// comes first because its result shows which records need the slower lookups, one by one.
Result<std::uint64_t> mark_stored(sqlstore::Connection& conn, const Id16& plane,
                                  std::span<const StoredRecord> records) {
  if (records.empty()) return 0;
  auto marked = mark_pending(conn, plane, records);
  if (!marked) return std::unexpected(marked.error());
  auto gone = sql::prepare(conn,
                           "SELECT NOT EXISTS (SELECT 1 FROM history_records WHERE plane = ?1 AND "
                           "actor = ?2 AND seq = ?3)");
  if (!gone) return std::unexpected(gone.error());
  auto forget = sql::prepare(conn,
                             "SELECT actor, seq FROM history_records WHERE plane = ?1 AND page = "
                             "?2 AND kind = 'forget' AND shared IN (0, 1) ORDER BY minted_at_ms "
                             "DESC, actor DESC, seq DESC LIMIT 1");
  if (!forget) return std::unexpected(forget.error());
  // Both ask of one record: the plane, its actor and its seq.
  const auto bind_record = [&](auto& st, const auto& actor, std::int64_t seq) -> Result<void> {
    if (auto x = sql::lift(st->reset()); !x) return x;
    if (auto b = sql::lift(st->bind_blob(1, plane)); !b) return b;
    if (auto b = sql::lift(st->bind_blob(2, actor)); !b) return b;
    return sql::lift(st->bind(3, seq));
  };
  std::uint64_t owed = 0;
  for (const StoredRecord& r : records) {
    if (marked->contains({r.actor, r.seq})) continue;
    const auto actor = capture::actor_blob(r.actor);
    if (auto b = bind_record(gone, actor, r.seq); !b) return std::unexpected(b.error());
    // SELECT NOT EXISTS always yields one row, so only the error needs a check.
    if (auto row = sql::lift(gone->step()); !row) return std::unexpected(row.error());
    if (gone->column_int64(0) == 0) continue;  // marked already, or local only

    std::optional<thin::Gate> gate;
    // Looks for the newest forget of the page with shared 0 or 1, the same states that keep a gate
    // alive in queue_relay_delete. Actor and seq break ties in time, so the choice is repeatable.
    // If none is found, the delete is queued ungated.
    if (auto x = sql::lift(forget->reset()); !x) return std::unexpected(x.error());
    if (auto b = sql::lift(forget->bind_blob(1, plane)); !b) return std::unexpected(b.error());
    if (auto b = sql::lift(forget->bind_blob(2, r.page)); !b) return std::unexpected(b.error());
    auto row = sql::lift(forget->step());
    if (!row) return std::unexpected(row.error());
    if (*row) {
      const auto gate_actor = sql::fixed<8>(forget->column_blob(0));
      if (gate_actor)
        gate = thin::Gate{capture::actor_from_blob(*gate_actor), forget->column_int64(1)};
    }
    if (auto q = queue_relay_delete(conn, plane, r.actor, r.seq, gate); !q) {
      return std::unexpected(q.error());
    }
    ++owed;
  }
  return owed;
}

Result<thin::PruneReport> delete_records(sqlstore::Connection& conn, const thin::DropSet& drops,
                                         const thin::PruneScope& scope,
                                         const std::optional<thin::Gate>& gate) {
  thin::PruneReport report;
  // An empty set skips the sweeps as well; content orphaned in some other way stays until a call
  // that drops something.
  if (drops.empty()) return report;
  auto st = sql::prepare(conn,
                         "DELETE FROM history_records WHERE plane = ?1 AND actor = ?2 AND "
                         "seq = ?3 RETURNING shared");
  if (!st) return std::unexpected(st.error());
  for (const thin::Coordinate& c : drops) {
    if (auto r = sql::lift(st->reset()); !r) return std::unexpected(r.error());
    const auto actor_bytes = capture::actor_blob(c.actor);
    if (auto b = sql::lift(st->bind_blob(1, c.plane)); !b) return std::unexpected(b.error());
    if (auto b = sql::lift(st->bind_blob(2, actor_bytes)); !b) return std::unexpected(b.error());
    if (auto b = sql::lift(st->bind(3, c.seq)); !b) return std::unexpected(b.error());
    auto row = sql::lift(st->step());
    if (!row) return std::unexpected(row.error());
    // No such row, so there is no shared state to judge by and nothing is queued.
    if (!*row) continue;
    // Read before the next step, which moves past the returned row and completes the DELETE.
    const std::int64_t shared = st->column_int64(0);
    if (auto r = sql::lift(st->step()); !r) return std::unexpected(r.error());
    // Only a shared row of the scope's own plane, in mode 1, owes the relay a delete. A row
    // dropped with shared 0 is not queued here; if the relay later answers it stored, mark_stored
    // finds it gone and queues it then.
    if (scope.mode == 1 && c.plane == scope.plane && shared == 1) {
      if (auto q = queue_relay_delete(conn, c.plane, c.actor, c.seq, gate); !q) {
        return std::unexpected(q.error());
      }
      ++report.relay_deletes;
    }
  }
  // What is reclaimed counts texts, whatever a row stores of them.
  auto sum =
      sql::prepare(conn, "SELECT COALESCE(SUM(" + std::string(kContentLength) +
                             "), 0) FROM history_content c WHERE " + std::string(kUnreferenced));
  if (!sum) return std::unexpected(sum.error());
  // Has to be measured after the records are gone but before the content is deleted: earlier the
  // texts would still be referenced, later there would be nothing left to add up.
  if (auto row = sql::lift(sum->step()); !row) return std::unexpected(row.error());
  report.bytes_reclaimed =
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, sum->column_int64(0)));
  // Runs while the unreferenced rows still exist, because the predicate it is given would match
  // nothing after the delete below.
  if (auto r = detach_dependents(conn, kUnreferenced); !r) return std::unexpected(r.error());
  if (auto r = exec(conn, "DELETE FROM history_content WHERE " + std::string(kUnreferenced)); !r) {
    return std::unexpected(r.error());
  }
  // A page with a live path stays even without records. This comes after the record deletes, which
  // are what leaves a page empty.
  if (auto r = exec(conn,
                    "DELETE FROM history_pages WHERE path IS NULL AND id NOT IN (SELECT page "
                    "FROM history_records)");
      !r) {
    return std::unexpected(r.error());
  }
  report.records_dropped = drops.size();
  return report;
}

// Changes a label only when no remaining revision has that path. If "a.md" is shown and the
// revisions left are "b.md" at time 5 and "c.md" at time 9, the label becomes "b.md"; if "c.md"
// was shown, it stays, though it is not the oldest.
Result<void> refresh_display_paths(sqlstore::Connection& conn) {
  return exec(
      conn,
      "UPDATE history_pages SET display_path = (SELECT r.path FROM history_records r WHERE "
      "r.page = history_pages.id AND r.kind = 'revision' ORDER BY r.minted_at_ms, r.actor, "
      "r.seq LIMIT 1) WHERE path IS NULL AND display_path IS NOT NULL AND EXISTS (SELECT 1 "
      "FROM history_records f WHERE f.page = history_pages.id AND f.kind = 'forget') AND "
      "EXISTS (SELECT 1 FROM history_records r WHERE r.page = history_pages.id AND r.kind = "
      "'revision') AND NOT EXISTS (SELECT 1 FROM history_records r WHERE r.page = "
      "history_pages.id AND r.kind = 'revision' AND r.path = history_pages.display_path)");
}

Result<thin::PruneReport> prune_history(sqlstore::Connection& conn, const thin::PruneScope& scope) {
  if (scope.mode == 2) return thin::PruneReport{};
  auto summaries = load_record_summaries(conn);
  if (!summaries) return std::unexpected(summaries.error());
  const thin::DropSet drops = thin::plan_drops(*summaries, scope);
  // Passing no gate makes these relay deletes ungated, and it also lifts the gate of a delete
  // already queued for the same record.
  auto report = delete_records(conn, drops, scope, std::nullopt);
  if (!report) return std::unexpected(report.error());
  // Both label steps depend on which records are left, so they follow the deletes. They run even
  // when the plan dropped nothing.
  if (auto r = refresh_display_paths(conn); !r) return std::unexpected(r.error());
  if (auto r = clear_forgotten_labels(conn); !r) return std::unexpected(r.error());
  return report;
}

void reclaim_free_pages(sqlstore::Connection& conn) {
  auto st = sql::prepare(conn, "PRAGMA incremental_vacuum");
  // Carries a prepare error into done, which keeps the loop below from using a statement that does
  // not exist.
  Result<void> done = st ? Result<void>() : Result<void>(std::unexpected(st.error()));
  while (done) {
    auto row = sql::lift(st->step());
    if (!row) {
      done = std::unexpected(row.error());
      break;
    }
    if (!*row) break;
  }
  if (!done) {
    log::debug(kLogTarget, "history store did not reclaim free pages",
               {{"error", done.error().message()}});
  }
}

}  // namespace nolvi::features::history::db::prune
