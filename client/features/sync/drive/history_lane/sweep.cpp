#include <algorithm>
#include <limits>
#include <optional>

#include <sqlite3.h>

#include "client/base/log.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/drive/history_lane/history_lane.hpp"
#include "sync-protocol/nonces.hpp"

// The plane's relay cursor, the sweep against the relay's key listing and
// the moving of this device's rows to fresh coordinates.
namespace nolvi::features::sync::drive::history_lane::sweep {
namespace {

namespace capture = history::capture;
namespace sql = history::db::sql;
using history::db::Param;

constexpr std::uint64_t kStoredMax =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

Param actor_param(std::uint64_t actor) { return sql::blob_of(capture::actor_blob(actor)); }
Param int_param(std::uint64_t value) { return static_cast<std::int64_t>(value); }
Param blob_param(std::span<const std::uint8_t> bytes) { return sql::blob_of(bytes); }

Result<sqlstore::Statement> prepared(sqlstore::Connection& conn, std::string_view text,
                                     const std::vector<Param>& params) {
  auto st = sql::prepare(conn, text);
  if (!st) return std::unexpected(st.error());
  if (auto b = history::db::bind_all(*st, params); !b) return std::unexpected(b.error());
  return st;
}

// Runs a write; the rows it changed.
Result<std::uint64_t> changed_by(sqlstore::Connection& conn, std::string_view text,
                                 const std::vector<Param>& params) {
  auto st = prepared(conn, text, params);
  if (!st) return std::unexpected(st.error());
  const std::int64_t before = conn.total_changes();
  if (auto r = sql::lift(st->run()); !r) return std::unexpected(r.error());
  return static_cast<std::uint64_t>(conn.total_changes() - before);
}

capture::SealNonce fresh_nonce() { return sync_protocol::nonces::fresh(); }

std::uint64_t stored_actor(const sqlstore::Statement& st, int column) {
  const auto bytes = st.column_blob(column).value_or(std::vector<std::uint8_t>{});
  if (bytes.size() != 8) return 0;
  return capture::actor_from_blob(std::span<const std::uint8_t, 8>(bytes.data(), 8));
}

// Whether this store holds the key in any form: a record, a record it will
// not land, or a record it owes the relay a delete for.
Result<bool> key_is_new(sqlstore::Statement& st, const Id16& plane, const SweepKey& key) {
  // No stored seq reaches that far, so nothing here can name the key.
  if (key.second > kStoredMax) return true;
  if (auto r = sql::lift(st.reset()); !r) return std::unexpected(r.error());
  if (auto r = sql::lift(st.bind_blob(1, plane)); !r) return std::unexpected(r.error());
  if (auto r = sql::lift(st.bind_blob(2, capture::actor_blob(key.first))); !r) {
    return std::unexpected(r.error());
  }
  if (auto r = sql::lift(st.bind(3, static_cast<std::int64_t>(key.second))); !r) {
    return std::unexpected(r.error());
  }
  return sql::lift(st.step());
}

// Whether some listed key names nothing this store holds. The plane's
// records are read once in key order beside the listing, which on a
// settled plane lists only keys held as records; a listed key no record
// holds is asked of every table that can name it.
Result<bool> any_key_new(sqlstore::Connection& conn, const Id16& plane, const KeySet& keys) {
  auto lookup = prepared(
      conn,
      "SELECT 1 WHERE NOT EXISTS (SELECT 1 FROM history_records WHERE plane = ?1 AND actor = ?2 "
      "AND seq = ?3) AND NOT EXISTS (SELECT 1 FROM history_skipped WHERE plane = ?1 AND actor = "
      "?2 AND seq = ?3) AND NOT EXISTS (SELECT 1 FROM history_relay_deletes WHERE plane = ?1 AND "
      "actor = ?2 AND seq = ?3)",
      {});
  if (!lookup) return std::unexpected(lookup.error());
  auto records =
      prepared(conn, "SELECT actor, seq FROM history_records WHERE plane = ?1 ORDER BY actor, seq",
               {blob_param(plane)});
  if (!records) return std::unexpected(records.error());
  // The next record at or past the key, in the listing's order: a key is
  // a record's only when its actor is an 8-byte blob (big-endian, so
  // blobs sort as the numbers do) and its seq an integer; other rows can
  // match no key and are passed over.
  std::optional<SweepKey> record;
  bool ended = false;
  const auto next_record = [&]() -> Result<void> {
    for (;;) {
      auto row = sql::lift(records->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) {
        ended = true;
        record.reset();
        return {};
      }
      if (records->column_type(0) != SQLITE_BLOB || records->column_type(1) != SQLITE_INTEGER)
        continue;
      const auto actor = records->column_blob(0).value_or(std::vector<std::uint8_t>{});
      const std::int64_t seq = records->column_int64(1);
      if (actor.size() != 8 || seq < 0) continue;
      record = SweepKey{capture::actor_from_blob(std::span<const std::uint8_t, 8>(actor.data(), 8)),
                        static_cast<std::uint64_t>(seq)};
      return {};
    }
  };
  if (auto r = next_record(); !r) return std::unexpected(r.error());
  for (const SweepKey& key : keys) {
    while (!ended && *record < key) {
      if (auto r = next_record(); !r) return std::unexpected(r.error());
    }
    if (!ended && *record == key) continue;
    auto fresh = key_is_new(*lookup, plane, key);
    if (!fresh) return std::unexpected(fresh.error());
    if (*fresh) return true;
  }
  return false;
}

// The keys of the plane's rows the shared thinning rule keeps.
Result<KeySet> kept_keys(sqlstore::Connection& conn, const Id16& plane) {
  auto summaries = history::db::prune::load_record_summaries(conn);
  if (!summaries) return std::unexpected(summaries.error());
  const auto drops = history::thin::plan_drops(*summaries, {1, plane});
  KeySet kept;
  for (const auto& s : *summaries) {
    if (s.plane != plane || s.seq < 0) continue;
    if (drops.contains({s.plane, s.actor, s.seq})) continue;
    kept.emplace(s.actor, static_cast<std::uint64_t>(s.seq));
  }
  return kept;
}

struct OldActorRow {
  SweepKey key;
  std::int64_t shared = 0;
};

Result<std::vector<OldActorRow>> old_actor_rows(sqlstore::Connection& conn, const Id16& plane,
                                                std::uint64_t actor) {
  auto st = prepared(conn,
                     "SELECT actor, seq, shared FROM history_records WHERE plane = ?1 AND own = 1 "
                     "AND shared IN (0, 1) AND actor <> ?2 AND actor <> ?3 ORDER BY actor, seq",
                     {blob_param(plane), actor_param(actor), actor_param(0)});
  if (!st) return std::unexpected(st.error());
  std::vector<OldActorRow> out;
  for (;;) {
    auto row = sql::lift(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const std::int64_t seq = st->column_int64(1);
    if (seq < 0) continue;
    out.push_back({{stored_actor(*st, 0), static_cast<std::uint64_t>(seq)}, st->column_int64(2)});
  }
  return out;
}

Result<SweepReport> settle(sqlstore::Connection& conn, const HistoryLaneContext& cx,
                           const SweepListing& listing, const KeySet& shared) {
  SweepReport report;
  report.keys = listing.keys.size();

  auto fresh = any_key_new(conn, cx.plane, listing.keys);
  if (!fresh) return std::unexpected(fresh.error());
  const bool any_new = *fresh;

  auto cursor = read_cursor(conn, cx.plane);
  if (!cursor) return std::unexpected(cursor.error());
  // The only two questions the kept set answers: whether an unlisted
  // snapshot key is sent again, and whether an unlisted old-actor row the
  // relay held moves to fresh coordinates.
  const auto reship_asks = [&](const SweepKey& key) { return !listing.keys.contains(key); };
  const auto rekey_asks = [&](const OldActorRow& row) {
    return row.shared != 0 && !listing.keys.contains(row.key);
  };
  KeySet kept;
  std::optional<std::vector<OldActorRow>> old_rows;
  const auto read_old_rows = [&]() -> Result<void> {
    auto rows = old_actor_rows(conn, cx.plane, cx.actor);
    if (!rows) return std::unexpected(rows.error());
    old_rows = std::move(*rows);
    return {};
  };
  if (any_new) {
    // The relay holds records this device never merged: read its feed again
    // from the start. Nothing it lacks can be judged lost until then.
    if (auto w = write_cursor(conn, cx.plane, 0); !w) return std::unexpected(w.error());
    report.cursor_reset = *cursor != 0;
  } else {
    if (*cursor == 0) {
      if (auto w = write_cursor(conn, cx.plane, listing.through); !w) {
        return std::unexpected(w.error());
      }
      report.capture_adopted = true;
    }
    // The kept set is asked only about rows the listing lacks: snapshot
    // keys, and old-actor rows the relay held. On a settled plane every one
    // of them is listed, and reading every record of the store to plan the
    // thinning would be work thrown away. When it is asked, it is planned
    // here, before the steps below write a row: the plan depends on the
    // rows' publication states, which they change.
    bool asked = std::ranges::any_of(shared, reship_asks);
    if (!asked) {
      // No snapshot key can be reshipped, so nothing is written before
      // the old-actor rows are read: read once, here.
      if (auto r = read_old_rows(); !r) return std::unexpected(r.error());
      asked = std::ranges::any_of(*old_rows, rekey_asks);
    }
    if (asked) {
      auto k = kept_keys(conn, cx.plane);
      if (!k) return std::unexpected(k.error());
      kept = std::move(*k);
    }
  }

  for (const SweepKey& key : shared) {
    if (!reship_asks(key) || !kept.contains(key)) continue;
    const auto nonce = fresh_nonce();
    // A row that stopped being shared since the snapshot is no longer ours
    // to send again.
    auto n = changed_by(
        conn,
        "UPDATE history_records SET shared = 0, nonce = ?4 WHERE plane = ?1 AND "
        "actor = ?2 AND seq = ?3 AND shared = 1",
        {blob_param(cx.plane), actor_param(key.first), int_param(key.second), blob_param(nonce)});
    if (!n) return std::unexpected(n.error());
    report.reshipped += *n;
  }

  if (!old_rows) {
    if (auto r = read_old_rows(); !r) return std::unexpected(r.error());
  }
  const SeqDraw draw = [&cx] { return draw_seq(cx); };
  for (const OldActorRow& row : *old_rows) {
    const bool listed = listing.keys.contains(row.key);
    if (row.shared == 0 && listed) {
      auto n =
          changed_by(conn,
                     "UPDATE history_records SET shared = 1, nonce = NULL WHERE plane = ?1 "
                     "AND actor = ?2 AND seq = ?3",
                     {blob_param(cx.plane), actor_param(row.key.first), int_param(row.key.second)});
      if (!n) return std::unexpected(n.error());
      report.confirmed += *n;
    } else if ((!listed && row.shared == 0) || (rekey_asks(row) && kept.contains(row.key))) {
      auto moved = rekey_own_record(conn, cx.plane, row.key.first, row.key.second, cx.actor, draw);
      if (!moved) return std::unexpected(moved.error());
      ++report.rekeyed;
    }
  }
  return report;
}

}  // namespace

Result<std::uint64_t> read_cursor(sqlstore::Connection& conn, const Id16& plane) {
  auto st =
      prepared(conn, "SELECT after FROM history_cursor WHERE plane = ?1", {blob_param(plane)});
  if (!st) return std::unexpected(st.error());
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::uint64_t{0};
  const std::int64_t after = st->column_int64(0);
  return after < 0 ? std::uint64_t{0} : static_cast<std::uint64_t>(after);
}

Result<void> write_cursor(sqlstore::Connection& conn, const Id16& plane, std::uint64_t after) {
  auto n = changed_by(conn,
                      "INSERT INTO history_cursor (plane, after) VALUES (?1, ?2) ON "
                      "CONFLICT(plane) DO UPDATE SET after = excluded.after",
                      {blob_param(plane), int_param(std::min(after, kStoredMax))});
  if (!n) return std::unexpected(n.error());
  return {};
}

Result<std::uint64_t> draw_seq(const HistoryLaneContext& cx) {
  auto seq = capture::draw_floor_seq(cx.account, cx.actor);
  if (!seq) return std::unexpected(seq.error());
  return static_cast<std::uint64_t>(*seq);
}

Result<SweepKey> rekey_own_record(sqlstore::Connection& conn, const Id16& plane,
                                  std::uint64_t old_actor, std::uint64_t old_seq,
                                  std::uint64_t new_actor, const SeqDraw& draw) {
  auto seq = draw();
  if (!seq) return std::unexpected(seq.error());
  const auto nonce = fresh_nonce();
  const Param old_a = actor_param(old_actor);
  const Param old_s = int_param(old_seq);
  const Param new_a = actor_param(new_actor);
  const Param new_s = int_param(*seq);
  if (auto n = changed_by(conn,
                          "UPDATE history_records SET actor = ?4, seq = ?5, nonce = CASE WHEN "
                          "shared = 2 THEN NULL ELSE ?6 END, shared = CASE WHEN shared = 2 THEN 2 "
                          "ELSE 0 END WHERE plane = ?1 AND actor = ?2 AND seq = ?3",
                          {blob_param(plane), old_a, old_s, new_a, new_s, blob_param(nonce)});
      !n) {
    return std::unexpected(n.error());
  }
  if (auto n = changed_by(conn,
                          "UPDATE history_relay_deletes SET gate_actor = ?3, gate_seq = ?4 WHERE "
                          "plane = ?5 AND gate_actor = ?1 AND gate_seq = ?2",
                          {old_a, old_s, new_a, new_s, blob_param(plane)});
      !n) {
    return std::unexpected(n.error());
  }

  // A pending restore seals its source's coordinate: with the source moved
  // its bytes change, and bytes that change never reuse a nonce.
  std::vector<std::tuple<std::vector<std::uint8_t>, std::vector<std::uint8_t>, std::int64_t>>
      restores;
  {
    auto st = prepared(conn,
                       "SELECT plane, actor, seq FROM history_records WHERE shared = 0 AND nonce "
                       "IS NOT NULL AND (own = 1 AND source_actor = ?1 AND source_seq = ?2)",
                       {old_a, old_s});
    if (!st) return std::unexpected(st.error());
    for (;;) {
      auto row = sql::lift(st->step());
      if (!row) return std::unexpected(row.error());
      if (!*row) break;
      restores.emplace_back(st->column_blob(0).value_or(std::vector<std::uint8_t>{}),
                            st->column_blob(1).value_or(std::vector<std::uint8_t>{}),
                            st->column_int64(2));
    }
  }
  for (const auto& [p, a, s] : restores) {
    const auto renewed = fresh_nonce();
    if (auto n = changed_by(conn,
                            "UPDATE history_records SET nonce = ?4 WHERE plane = ?1 AND actor = "
                            "?2 AND seq = ?3",
                            {p, a, s, blob_param(renewed)});
        !n) {
      return std::unexpected(n.error());
    }
  }
  if (auto n = changed_by(conn,
                          "UPDATE history_records SET source_actor = ?3, source_seq = ?4 WHERE "
                          "own = 1 AND source_actor = ?1 AND source_seq = ?2",
                          {old_a, old_s, new_a, new_s});
      !n) {
    return std::unexpected(n.error());
  }
  if (auto n = changed_by(conn,
                          "UPDATE history_pages SET mark_source_actor = ?3, mark_source_seq = ?4 "
                          "WHERE mark_source_actor = ?1 AND mark_source_seq = ?2",
                          {old_a, old_s, new_a, new_s});
      !n) {
    return std::unexpected(n.error());
  }
  return SweepKey{new_actor, *seq};
}

Result<void> sweep_history(const HistoryLaneContext& cx, const SweepListing& listing,
                           const KeySet& shared) {
  auto report = in_transaction<SweepReport>(
      cx.history, cx.vault_id,
      [&](sqlstore::Connection& conn) -> Result<std::pair<SweepReport, bool>> {
        auto settled = settle(conn, cx, listing, shared);
        if (!settled) return std::unexpected(settled.error());
        return std::pair(*settled, true);
      });
  if (!report) return std::unexpected(report.error());
  if (report->cursor_reset) {
    if (auto r = request_history_followup(cx.state, cx.vault_id); !r) return r;
  }
  log::debug(kLaneTarget, kSweepSettled,
             {{"local_id", cx.vault_id},
              {"keys", report->keys},
              {"cursor_reset", report->cursor_reset},
              {"capture_adopted", report->capture_adopted},
              {"reshipped", report->reshipped},
              {"confirmed", report->confirmed},
              {"rekeyed", report->rekeyed}});
  return {};
}

}  // namespace nolvi::features::sync::drive::history_lane::sweep
