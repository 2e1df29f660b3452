/*
 * Settles which history page lives at a vault path and which pages are bound to a sync page, with
 * plain SQL over the history tables. Reads that take a HistoryDb hold an existing store and answer
 * for a missing one themselves; those that take a Connection work inside whatever the caller has
 * open. Writes run in in_transaction, whose callback returns its result paired with a flag for
 * whether there is anything to keep. A claim checks the path, then the candidate, and only then
 * merges a disposable page away and moves the candidate in. A binding goes in as a row first, then
 * a drawn coordinate, then the "bind" record, and a failed draw gives up the row too.
 */
#include <fmt/format.h>

#include <algorithm>

#include "client/base/log.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "sync-protocol/history_frame.hpp"
#include "sync-protocol/nonces.hpp"

// History page identities and their bindings to the sync pages of a
// generation.
namespace nolvi::features::sync::drive::history_lane::bind {
namespace {

namespace capture = history::capture;
namespace sql = history::db::sql;
using history::db::HistoryDb;

// Finds a row only for a page that exists, so an unknown id is not disposable. A mark with no
// provenance counts as 'observed'. One record of another kind, such as a "bind" record, is enough
// to keep the page, and so is a binding or an alias row naming it on either side. merge_page
// relies on the last two: it moves neither bindings nor aliases.
constexpr std::string_view kDisposable =
    "SELECT 1 FROM history_pages p WHERE p.id = ?1 AND COALESCE(p.mark_provenance, 'observed') = "
    "'observed' AND NOT EXISTS (SELECT 1 FROM history_records r WHERE r.page = p.id AND NOT "
    "(r.kind = 'revision' AND r.revision_kind = 'projection' AND r.own = 1 AND r.shared = 2)) AND "
    "NOT EXISTS (SELECT 1 FROM history_bindings b WHERE b.page = p.id) AND NOT EXISTS (SELECT 1 "
    "FROM history_aliases a WHERE a.alias = p.id OR a.canonical = p.id)";

// Parameters bind by position, the first to ?1, so the order of the list must follow the numbers
// in the text and not the order in which they appear there. An UPDATE or DELETE that matches no
// row still counts as success.
Result<void> run_with(sqlstore::Connection& conn, std::string_view text,
                      const std::vector<history::db::Param>& params) {
  auto st = sql::prepare(conn, text);
  if (!st) return std::unexpected(st.error());
  if (auto b = history::db::bind_all(*st, params); !b) return b;
  return sql::lift(st->run());
}

// A one-row query over blob parameters: whether it found a row.
Result<bool> exists(sqlstore::Connection& conn, std::string_view text,
                    const std::vector<history::db::Param>& params) {
  auto st = sql::prepare(conn, text);
  if (!st) return std::unexpected(st.error());
  if (auto b = history::db::bind_all(*st, params); !b) return std::unexpected(b.error());
  // Only whether the first step yields a row matters; no column is read, which is why the queries
  // select a bare 1.
  return sql::lift(st->step());
}

history::db::Param blob(std::span<const std::uint8_t> bytes) { return sql::blob_of(bytes); }
history::db::Param text(std::string_view value) { return std::string(value); }

// An absent value becomes SQL NULL, while a present but empty one stays an empty blob, so a mark
// copied between pages keeps the difference.
history::db::Param nullable(const std::optional<std::vector<std::uint8_t>>& bytes) {
  if (!bytes) return std::monostate{};
  return *bytes;
}

}  // namespace

// ---- Reads ----

Result<std::vector<PageId>> select_bound_pages(sqlstore::Connection& conn, const Id16& generation,
                                               const Id16& page_id) {
  // SQLite compares blobs byte by byte, so the order here is the ascending one callers are
  // promised.
  auto st = sql::prepare(
      conn,
      "SELECT page FROM history_bindings WHERE generation = ?1 AND page_id = ?2 ORDER BY page");
  if (!st) return std::unexpected(st.error());
  if (auto b = history::db::bind_all(*st, {blob(generation), blob(page_id)}); !b) {
    return std::unexpected(b.error());
  }
  std::vector<PageId> out;
  for (;;) {
    auto row = sql::lift(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    // A NULL column is read as an empty blob, which then fails the 16-byte check like any other
    // malformed id instead of being skipped.
    auto page = capture::id16_from_blob(st->column_blob(0).value_or(history::db::Blob{}),
                                        "history binding page");
    if (!page) return std::unexpected(page.error());
    out.push_back(*page);
  }
  return out;
}

Result<std::vector<PageId>> bound_pages(sqlstore::Connection& conn, const Id16& generation,
                                        const Id16& page_id) {
  return select_bound_pages(conn, generation, page_id);
}

Result<std::vector<PageId>> bound_pages(HistoryDb& history, std::string_view vault_id,
                                        const Id16& generation, const Id16& page_id) {
  auto held = sql::hold_existing(history, vault_id, false);
  if (!held) return std::unexpected(held.error());
  // No store means no bindings yet: an empty list, not an error.
  if (!*held) return std::vector<PageId>();
  return select_bound_pages((*held)->conn(), generation, page_id);
}

Result<std::vector<PageId>> alias_group_of(HistoryDb& history, std::string_view vault_id,
                                           const PageId& page) {
  auto held = sql::hold_existing(history, vault_id, false);
  if (!held) return std::unexpected(held.error());
  // Without a store every id is its own group.
  if (!*held) return std::vector<PageId>{page};
  return capture::alias_group((*held)->conn(), page);
}

Result<bool> page_is_disposable(sqlstore::Connection& conn, const PageId& page) {
  return exists(conn, kDisposable, {blob(page)});
}

Result<bool> page_is_disposable(HistoryDb& history, std::string_view vault_id, const PageId& page) {
  auto held = sql::hold_existing(history, vault_id, false);
  if (!held) return std::unexpected(held.error());
  // Without a store there is no page to merge away, so the answer is the cautious one.
  if (!*held) return false;
  return page_is_disposable((*held)->conn(), page);
}

// A page that was retired from the path but has since come to live somewhere does not count,
// because its path is no longer NULL. Claiming a path also clears the claimer's retired_path.
Result<bool> path_is_retired(sqlstore::Connection& conn, std::string_view path) {
  return exists(conn,
                "SELECT 1 FROM history_pages WHERE path IS NULL AND retired_path = ?1 LIMIT 1",
                {text(path)});
}

// The outer optional tells a missing row from a row with neither path. claim_derived_page treats
// these differently: it inserts in the first case and updates in the second.
Result<std::optional<PagePaths>> page_paths(sqlstore::Connection& conn, const PageId& page) {
  auto st = sql::prepare(conn, "SELECT path, retired_path FROM history_pages WHERE id = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = history::db::bind_all(*st, {blob(page)}); !b) return std::unexpected(b.error());
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<PagePaths>();
  return std::optional<PagePaths>(PagePaths{st->column_text(0), st->column_text(1)});
}

// ---- Merging a disposable page ----

Result<void> set_marks(sqlstore::Connection& conn, const PageId& page, const Marks& marks) {
  // All five columns are written each time, absent ones as NULL, so nothing of the page's earlier
  // mark survives beside the new one.
  return run_with(conn,
                  "UPDATE history_pages SET mark_content = ?2, mark_provenance = ?3, "
                  "mark_source_page = ?4, mark_source_actor = ?5, mark_source_seq = ?6 WHERE id = "
                  "?1",
                  {blob(page), nullable(marks.content),
                   marks.provenance ? history::db::Param(*marks.provenance) : std::monostate{},
                   nullable(marks.source_page), nullable(marks.source_actor),
                   marks.source_seq ? history::db::Param(*marks.source_seq) : std::monostate{}});
}

namespace {

// Whether anything in the store names a page as where it was restored
// from: a record's source page, a page's mark source. Neither column has
// an index, so each question about one page reads the whole table; a
// batch of claims asks once, at its first merge, and leaves out the
// questions no row can answer (its claims only repoint the sources there
// are, never make one).
struct RestoreSources {
  // Both default to true, so a merge that has not asked runs each statement. A wrong true costs
  // only a table scan; a wrong false would leave rows naming a page that has been deleted.
  bool records = true;
  bool marks = true;
};

// The answer is about the whole store and not one page, which is what lets a batch reuse it for
// later merges.
Result<RestoreSources> restore_sources(sqlstore::Connection& conn) {
  auto records =
      exists(conn, "SELECT 1 FROM history_records WHERE source_page IS NOT NULL LIMIT 1", {});
  if (!records) return std::unexpected(records.error());
  auto marks =
      exists(conn, "SELECT 1 FROM history_pages WHERE mark_source_page IS NOT NULL LIMIT 1", {});
  if (!marks) return std::unexpected(marks.error());
  return RestoreSources{*records, *marks};
}

// Must run inside a transaction, since a failure halfway leaves records split between the two
// pages. The two ids must differ: with equal ids the repointing changes nothing and the final
// DELETE drops the page itself. The marks are handed back and not written, so the caller decides
// whether `into` takes them. Bindings and aliases of `from` are left alone, which suits a
// disposable page, as it has none.
Result<Marks> merge_page(sqlstore::Connection& conn, const PageId& from, const PageId& into,
                         const RestoreSources& sources) {
  Marks marks;
  {
    auto st = sql::prepare(conn,
                           "SELECT mark_content, mark_provenance, mark_source_page, "
                           "mark_source_actor, mark_source_seq FROM history_pages WHERE id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = history::db::bind_all(*st, {blob(from)}); !b) return std::unexpected(b.error());
    auto row = sql::lift(st->step());
    if (!row) return std::unexpected(row.error());
    // The marks must come from a real row; carrying on with empty ones would wipe the mark of the
    // page that takes them over.
    if (!*row) {
      return std::unexpected(sql::io_other(fmt::format(
          "history page {} to merge is gone", history::db::reads::page_identity_text(from))));
    }
    marks.content = st->column_blob(0);
    marks.provenance = st->column_text(1);
    marks.source_page = st->column_blob(2);
    marks.source_actor = st->column_blob(3);
    // SQLite reads a NULL integer column as 0, so the type is checked first to keep "no sequence"
    // apart from sequence 0.
    if (st->column_type(4) != SQLITE_NULL) marks.source_seq = st->column_int64(4);
  }

  // The pending records of the page change below; a pending record keeps
  // its nonce until the relay stores it, so a changed one must never go
  // out under the nonce its old bytes were sealed with.
  struct Key {
    std::vector<std::uint8_t> plane;
    std::vector<std::uint8_t> actor;
    std::int64_t seq;
  };
  // The keys are gathered in full before any update, so the query is not stepping through rows
  // while they change. This must also come before the repointing below, after which no record
  // would match `from` any more.
  std::vector<Key> pending;
  {
    // A record that merely names the page as its source changes too, so it is included. When the
    // store has no source pages at all, that half of the condition is dropped and the table need
    // not be searched for it.
    auto st = sql::prepare(
        conn, sources.records
                  ? "SELECT plane, actor, seq FROM history_records WHERE shared = 0 AND nonce IS "
                    "NOT NULL AND (page = ?1 OR source_page = ?1)"
                  : "SELECT plane, actor, seq FROM history_records WHERE shared = 0 AND nonce IS "
                    "NOT NULL AND page = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto b = history::db::bind_all(*st, {blob(from)}); !b) return std::unexpected(b.error());
    for (;;) {
      auto row = sql::lift(st->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      pending.push_back({st->column_blob(0).value_or(history::db::Blob{}),
                         st->column_blob(1).value_or(history::db::Blob{}), st->column_int64(2)});
    }
  }
  for (const Key& k : pending) {
    // Drawn inside the loop, so two pending records never end up with one nonce between them.
    const capture::SealNonce nonce = sync_protocol::nonces::fresh();
    if (auto r = run_with(
            conn,
            "UPDATE history_records SET nonce = ?4 WHERE plane = ?1 AND actor = ?2 AND seq = ?3",
            {k.plane, k.actor, k.seq, blob(nonce)});
        !r) {
      return std::unexpected(r.error());
    }
  }

  // Each statement carries a flag for whether any row could match it. The records' own page is
  // repointed every time; the two source columns are skipped when the batch found them empty
  // throughout the store.
  for (const auto& [repoint, wanted] :
       {std::pair<std::string_view, bool>{"UPDATE history_records SET page = ?2 WHERE page = ?1",
                                          true},
        {"UPDATE history_records SET source_page = ?2 WHERE source_page = ?1", sources.records},
        {"UPDATE history_pages SET mark_source_page = ?2 WHERE mark_source_page = ?1",
         sources.marks}}) {
    if (!wanted) continue;
    if (auto r = run_with(conn, repoint, {blob(from), blob(into)}); !r) {
      return std::unexpected(r.error());
    }
  }
  // Last, once records and marks name `into`. It also frees the path `from` held, before claim_in
  // gives that path to the candidate.
  if (auto r = run_with(conn, "DELETE FROM history_pages WHERE id = ?1", {blob(from)}); !r) {
    return std::unexpected(r.error());
  }
  return marks;
}

}  // namespace

Result<Marks> merge_page_into(sqlstore::Connection& conn, const PageId& from, const PageId& into) {
  // With no batch answer to lean on, the defaults make the merge look for restore sources itself.
  return merge_page(conn, from, into, RestoreSources{});
}

// ---- Claiming a path ----

namespace {

using ClaimStep = std::pair<ClaimOutcome, bool>;

// One candidate's claim inside the caller's transaction: its outcome and
// whether it wrote. With `sources`, a batch's answer on restore sources,
// asked at its first merge; without, a merge asks everything.
Result<ClaimStep> claim_in(sqlstore::Connection& conn, std::string_view path,
                           const PageId& candidate, std::optional<RestoreSources>* sources) {
  using Step = ClaimStep;
  // The checks run from the path to the candidate, and the first that refuses decides the outcome.
  // Nothing is written until all have passed, so a refusal can truthfully report that it wrote
  // nothing.
  auto live = capture::page_id_for_path(conn, path);
  if (!live) return std::unexpected(live.error());
  std::optional<PageId> merged;
  if (!*live) {
    // An empty path is not always free: if a page was retired from it, the claim is refused and
    // the retirement stands.
    auto retired = path_is_retired(conn, path);
    if (!retired) return std::unexpected(retired.error());
    if (*retired) return Step{ClaimOutcome::RetiredHere, false};
  } else if (**live == candidate) {
    return Step{ClaimOutcome::AlreadyThere, false};
  } else {
    auto disposable = page_is_disposable(conn, **live);
    if (!disposable) return std::unexpected(disposable.error());
    if (!*disposable) return Step{ClaimOutcome::Held, false};
    // Only remembered here. The candidate may still turn out to live elsewhere, and merging now
    // would have deleted the page for nothing.
    merged = **live;
  }

  // The candidate is known not to live at this path, so any live path found for it is a different
  // one.
  auto elsewhere = exists(conn, "SELECT 1 FROM history_pages WHERE id = ?1 AND path IS NOT NULL",
                          {blob(candidate)});
  if (!elsewhere) return std::unexpected(elsewhere.error());
  if (*elsewhere) return Step{ClaimOutcome::Elsewhere, false};

  // A candidate may be new to the store or have a row without a live path, perhaps a retired one.
  // The insert makes the row in the first case and leaves it as it is in the second, so the
  // updates below have a row to change.
  if (auto r =
          run_with(conn, "INSERT OR IGNORE INTO history_pages (id) VALUES (?1)", {blob(candidate)});
      !r) {
    return std::unexpected(r.error());
  }
  std::optional<Marks> marks;
  if (merged) {
    // A null pointer means there is no batch; an empty optional means a batch that has not merged
    // yet. The scans therefore wait for the first merge and are not made at all by a batch that
    // merges nothing.
    if (sources != nullptr && !*sources) {
      auto asked = restore_sources(conn);
      if (!asked) return std::unexpected(asked.error());
      *sources = *asked;
    }
    auto taken =
        merge_page(conn, *merged, candidate, sources != nullptr ? **sources : RestoreSources{});
    if (!taken) return std::unexpected(taken.error());
    marks = std::move(*taken);
  }
  // Comes after the merge, so two rows do not hold the path at once. Clearing the retirement
  // matters for a candidate that was retired before, which would otherwise be both live and
  // retired.
  if (auto r = run_with(conn,
                        "UPDATE history_pages SET path = ?2, retired_path = NULL, "
                        "retired_at_ms = NULL WHERE id = ?1",
                        {blob(candidate), text(path)});
      !r) {
    return std::unexpected(r.error());
  }
  // The claimer is now the document that was at the path: its mark
  // is that page's, whole.
  if (marks) {
    // Done only after a merge; a candidate that took an empty path keeps its own mark.
    if (auto r = set_marks(conn, candidate, *marks); !r) return std::unexpected(r.error());
  }
  return Step{ClaimOutcome::Claimed, true};
}

}  // namespace

Result<ClaimOutcome> claim_path_for(HistoryDb& history, std::string_view vault_id,
                                    std::string_view path, const PageId& candidate) {
  // The null sources make the merge, if there is one, ask everything, as there are no later claims
  // to share an answer with.
  return in_transaction<ClaimOutcome>(history, vault_id, [&](sqlstore::Connection& conn) {
    return claim_in(conn, path, candidate, nullptr);
  });
}

// Claims run in order and each sees what the earlier ones did. With page X living nowhere and both
// paths free, the claims (a.md, X) and (b.md, X) come out as Claimed and Elsewhere, while (a.md,
// X) given twice comes out as Claimed and AlreadyThere.
Result<std::vector<ClaimOutcome>> claim_paths_for(
    HistoryDb& history, std::string_view vault_id,
    std::span<const std::pair<std::string, PageId>> claims) {
  using Outcomes = std::vector<ClaimOutcome>;
  if (claims.empty()) return Outcomes();
  return in_transaction<Outcomes>(
      history, vault_id, [&](sqlstore::Connection& conn) -> Result<std::pair<Outcomes, bool>> {
        std::optional<RestoreSources> sources;
        Outcomes outcomes;
        bool wrote = false;
        for (const auto& [path, candidate] : claims) {
          auto step = claim_in(conn, path, candidate, &sources);
          if (!step) return std::unexpected(step.error());
          outcomes.push_back(step->first);
          // One claim that wrote is enough to keep the transaction; the refused ones beside it
          // wrote nothing.
          wrote = wrote || step->second;
        }
        return std::pair(std::move(outcomes), wrote);
      });
}

// Each candidate is tried in a transaction of its own, in the order given. If the first lives at
// another path and the second lives nowhere, the results are Elsewhere, then Claimed, and the
// answer is true.
Result<bool> claim_path(const HistoryLaneContext& cx, std::string_view path,
                        std::span<const PageId> candidates) {
  for (const PageId& candidate : candidates) {
    auto outcome = claim_path_for(cx.history, cx.vault_id, path, candidate);
    if (!outcome) return std::unexpected(outcome.error());
    switch (*outcome) {
      case ClaimOutcome::Claimed: return true;
      case ClaimOutcome::Elsewhere: continue;
      // These three settle the matter for the path, so trying further candidates could not claim
      // it. AlreadyThere gives false as well: the result says whether something changed, not
      // whether the path is taken by a candidate.
      case ClaimOutcome::AlreadyThere:
      case ClaimOutcome::Held:
      case ClaimOutcome::RetiredHere: return false;
    }
  }
  return false;
}

// ---- Bindings ----

namespace {

// The binding row alone; whether it is new.
Result<bool> insert_binding_row(sqlstore::Connection& conn, const Id16& generation,
                                const Id16& page_id, const PageId& page) {
  // Kept prepared on the connection: a vault's first upload binds every
  // page in a few transactions, and parsing the statement again for each
  // row cost most of what the row itself did.
  auto cached = sql::lift(conn.prepare_cached(
      "INSERT OR IGNORE INTO history_bindings (generation, page_id, page) VALUES (?1, ?2, ?3)"));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement* st = &**cached;
  // An ignored insert succeeds just like a real one, so the change counter tells them apart: it
  // stays at, say, 7 when the binding exists and goes to 8 when the row is new.
  const std::int64_t before = conn.total_changes();
  // Each bind runs only if the one before it worked, so the error reported below is the first one.
  auto b = st->bind_blob(1, generation);
  if (b) b = st->bind_blob(2, page_id);
  if (b) b = st->bind_blob(3, page);
  if (!b) return std::unexpected(sql::store_error(b.error()));
  if (auto r = sql::lift(st->run()); !r) return std::unexpected(r.error());
  return conn.total_changes() != before;
}

// Every pending record is sealed under a nonce of its own, however many
// bindings one capture plane serves.
std::optional<capture::SealNonce> record_nonce(const RecordStamp& stamp) {
  // Only a record with shared 0 gets a nonce, the same condition by which merge_page finds the
  // pending records it must seal afresh.
  if (stamp.capture.shared != 0) return std::nullopt;
  return sync_protocol::nonces::fresh();
}

// The "bind" record that shares a new binding, at its drawn coordinate.
Result<void> insert_bind_record(sqlstore::Connection& conn, const Id16& generation,
                                const Id16& page_id, const PageId& page, const RecordStamp& stamp,
                                const history::db::DrawnCoordinate& coord) {
  // Actor, sequence, shared state and nonce come from the coordinate, so the row matches what was
  // drawn; the stamp gives just the plane and the time.
  capture::NewRecord record;
  record.plane = stamp.capture.plane;
  record.actor = coord.actor;
  record.seq = coord.seq;
  record.kind = "bind";
  record.page = page;
  record.minted_at_ms = stamp.minted_at_ms;
  record.own = true;
  record.shared = coord.shared;
  record.nonce = coord.nonce;
  record.generation = generation;
  record.page_id = page_id;
  if (auto r = capture::insert_record(conn, record); !r) return std::unexpected(r.error());
  return {};
}

}  // namespace

Result<bool> insert_binding(sqlstore::Connection& conn, const Id16& generation, const Id16& page_id,
                            const PageId& page, const RecordStamp& stamp) {
  // Records of the zero plane stay on this device for good: nothing to
  // share a binding with.
  if (stamp.capture.plane == capture::Plane{}) return false;
  // Checked before the first write, so a device that has no source of sequences leaves the store
  // untouched.
  const auto floor = capture::floor_seq_source(stamp.capture);
  if (!floor) return false;

  auto fresh = insert_binding_row(conn, generation, page_id, page);
  if (!fresh) return std::unexpected(fresh.error());
  // The row goes in before the draw so that a binding already known uses up no sequence and gets
  // no second record.
  if (!*fresh) return false;
  auto coord =
      history::db::draw_coordinate(conn, &*floor, stamp.capture.shared, record_nonce(stamp));
  if (!coord) return std::unexpected(coord.error());
  // A binding other devices could never learn of is not kept.
  if (coord->degraded) return false;
  if (auto r = insert_bind_record(conn, generation, page_id, page, stamp, *coord); !r)
    return std::unexpected(r.error());
  return true;
}

Result<std::vector<bool>> record_bindings(HistoryDb& history,
                                          kernel::account::AccountStore* account,
                                          std::string_view vault_id, const Id16& generation,
                                          std::span<const std::pair<Id16, PageId>> bindings,
                                          std::int64_t now_ms) {
  // One flag for each input, in input order, so the early returns below already give a full answer
  // of false.
  std::vector<bool> recorded(bindings.size(), false);
  if (bindings.empty()) return recorded;
  const RecordStamp stamp{capture::capture_plane(history, account, vault_id, false), now_ms};
  if (stamp.capture.plane == capture::Plane{}) return recorded;
  const auto floor = capture::floor_seq_source(stamp.capture);
  if (!floor) return recorded;
  auto done = in_transaction<bool>(
      history, vault_id, [&](sqlstore::Connection& conn) -> Result<std::pair<bool, bool>> {
        // Positions of the bindings whose row is new. A pair given twice counts once: if entries 0
        // and 2 are equal and 1 differs, this holds 0 and 1, and entry 2 stays false.
        std::vector<std::size_t> fresh;
        for (std::size_t i = 0; i < bindings.size(); ++i) {
          auto row = insert_binding_row(conn, generation, bindings[i].first, bindings[i].second);
          if (!row) return std::unexpected(row.error());
          if (*row) fresh.push_back(i);
        }
        if (fresh.empty()) return std::pair(false, false);
        // One draw for the whole block. When it fails, none of the
        // bindings could be shared, so none is kept.
        const auto count = static_cast<std::int64_t>(fresh.size());
        auto last = capture::draw_floor_seqs(*floor->store, floor->actor, count);
        if (!last) {
          // A failed draw is logged and not returned as an error: callers see false for each
          // binding, and as the rows are not kept, a later call finds them new again.
          log::warn(history::db::kLogTarget, history::db::kDrawFailed,
                    {{"error", last.error().message()}});
          return std::pair(false, false);
        }
        // The draw gives the last sequence of the block. For 3 bindings and a last of 12, the
        // records take 10, 11 and 12.
        std::int64_t seq = *last - count + 1;
        for (const std::size_t i : fresh) {
          const history::db::DrawnCoordinate coord{floor->actor, seq++, stamp.capture.shared,
                                                   record_nonce(stamp), false};
          if (auto r = insert_bind_record(conn, generation, bindings[i].first, bindings[i].second,
                                          stamp, coord);
              !r) {
            return std::unexpected(r.error());
          }
          recorded[i] = true;
        }
        return std::pair(true, true);
      });
  if (!done) return std::unexpected(std::move(done.error()));
  // The flags were set inside the transaction, before its outcome was known; if it reports that
  // nothing was recorded, they must not claim otherwise.
  if (!*done) std::fill(recorded.begin(), recorded.end(), false);
  return recorded;
}

Result<bool> commit_binding(HistoryDb& history, std::string_view vault_id,
                            const BindingRequest& request) {
  return in_transaction<bool>(
      history, vault_id, [&](sqlstore::Connection& conn) -> Result<std::pair<bool, bool>> {
        auto recorded =
            insert_binding(conn, request.generation, request.page_id, request.page, request.stamp);
        if (!recorded) return std::unexpected(recorded.error());
        // The one flag serves as result and as keep flag, so a binding row whose coordinate could
        // not be drawn goes away with the transaction.
        return std::pair(*recorded, *recorded);
      });
}

Result<bool> record_binding(HistoryDb& history, kernel::account::AccountStore* account,
                            std::string_view vault_id, const Id16& generation, const Id16& page_id,
                            const PageId& page, std::int64_t now_ms) {
  BindingRequest request{
      generation, page_id, page,
      RecordStamp{capture::capture_plane(history, account, vault_id, false), now_ms}, ""};
  // Settled before a transaction is opened. insert_binding makes the same check for callers that
  // arrive by another way.
  if (request.stamp.capture.plane == capture::Plane{}) return false;
  return commit_binding(history, vault_id, request);
}

// ---- Derived identities ----

Result<bool> claim_derived_page(HistoryDb& history, std::string_view vault_id,
                                const BindingRequest& request) {
  // Page and binding are kept together or not at all. Unlike claim_in, this never merges: a page
  // already living at the path, disposable or not, ends the adoption, and so does a retirement
  // from it.
  return in_transaction<bool>(
      history, vault_id, [&](sqlstore::Connection& conn) -> Result<std::pair<bool, bool>> {
        constexpr std::pair<bool, bool> kNothing{false, false};
        auto live = capture::page_id_for_path(conn, request.path);
        if (!live) return std::unexpected(live.error());
        if (*live) return kNothing;
        auto retired = path_is_retired(conn, request.path);
        if (!retired) return std::unexpected(retired.error());
        if (*retired) return kNothing;

        auto paths = page_paths(conn, request.page);
        if (!paths) return std::unexpected(paths.error());
        // The derived id may have no row yet, or a row with neither path, and both can take this
        // path. In either case the page now lives here within the transaction.
        if (!*paths) {
          if (auto r = run_with(conn, "INSERT INTO history_pages (id, path) VALUES (?1, ?2)",
                                {blob(request.page), text(request.path)});
              !r) {
            return std::unexpected(r.error());
          }
        } else if (!(*paths)->first && !(*paths)->second) {
          if (auto r = run_with(conn, "UPDATE history_pages SET path = ?2 WHERE id = ?1",
                                {blob(request.page), text(request.path)});
              !r) {
            return std::unexpected(r.error());
          }
        } else {
          // Live at another path, or retired: that document is not this one.
          return kNothing;
        }
        auto recorded =
            insert_binding(conn, request.generation, request.page_id, request.page, request.stamp);
        if (!recorded) return std::unexpected(recorded.error());
        // When no binding was recorded, the page row or path written just above is given up too,
        // so no derived page is left at the path unbound.
        return std::pair(*recorded, *recorded);
      });
}

Result<bool> adopt_derived_page(const HistoryLaneContext& cx, const capture::CapturePlane& capture,
                                std::string_view path, const Id16& page_id) {
  BindingRequest request;
  request.generation = cx.generation;
  request.page_id = page_id;
  // The id depends on the plane and the sync page id alone; neither the path nor the generation
  // enters into it. With the zero plane the adoption comes to nothing, because insert_binding
  // refuses it and the transaction keeps no page.
  request.page = sync_protocol::history::history_page_id(capture.plane, page_id);
  request.stamp = RecordStamp{capture, cx.clock.now_ms()};
  request.path = std::string(path);
  return claim_derived_page(cx.history, cx.vault_id, request);
}

}  // namespace nolvi::features::sync::drive::history_lane::bind
