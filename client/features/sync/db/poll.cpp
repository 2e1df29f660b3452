// A poll's results and the page plane's coordinates: the frames a round
// reads back, the one transaction that lands a poll (frames, frontiers,
// reports and the change cursor together), the report frontiers with this
// device's own coordinate folded in, the confirmations and the cursors.
// Vectors are encoded before the connection is taken and decoded after it
// is given back, so the shared lock is held for the statements alone; the
// shared report rows alone are decoded under it, to be kept with the mark
// they were read under.

#include <sqlite3.h>

#include <algorithm>

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

// Unsigned values travel as signed integers with the same bits.
std::int64_t as_stored(std::uint64_t v) { return static_cast<std::int64_t>(v); }

CommandError column_type(const sqlstore::Statement& st, int column) {
  return connection::store_error(st.invalid_column_type(column));
}

// A nullable blob column and a nullable integer column, as read.
struct CoordinateRow {
  Bytes page;
  std::optional<Bytes> vv;
  std::optional<std::uint64_t> own_seq;
  std::optional<Bytes> cut;
};

Result<std::optional<std::uint64_t>> optional_integer(const sqlstore::Statement& st, int column) {
  switch (st.column_type(column)) {
    case SQLITE_NULL: return std::optional<std::uint64_t>();
    case SQLITE_INTEGER:
      return std::optional<std::uint64_t>(static_cast<std::uint64_t>(st.column_int64(column)));
    default: return std::unexpected(column_type(st, column));
  }
}

// Columns `first`.. as (vv, own seq, cut) of a coordinate row.
Result<void> read_coordinates(sqlstore::Statement& st, int first, CoordinateRow& row) {
  auto vv = rows::read_blob_column(st, first);
  if (!vv) return std::unexpected(std::move(vv.error()));
  auto own = optional_integer(st, first + 1);
  if (!own) return std::unexpected(std::move(own.error()));
  auto cut = rows::read_blob_column(st, first + 2);
  if (!cut) return std::unexpected(std::move(cut.error()));
  row.vv = std::move(*vv);
  row.own_seq = *own;
  row.cut = std::move(*cut);
  return {};
}

// The stored frontier (empty without one) with the own coordinate folded in.
Result<VersionVector> report_vector(std::string_view label, ActorId own, const CoordinateRow& row) {
  VersionVector vv;
  if (row.vv) {
    auto decoded = codec::decode_labelled_version_vector(label, *row.vv);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    vv = std::move(*decoded);
  }
  std::optional<std::span<const std::uint8_t>> cut;
  if (row.cut) cut = *row.cut;
  if (auto r = fold_own_coordinate(vv, own, row.own_seq, cut); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return vv;
}

constexpr std::string_view kAdvanceCursor =
    "INSERT INTO sync_cursor (id, through) VALUES (0, ?1) "
    "ON CONFLICT(id) DO UPDATE SET through = MAX(through, excluded.through)";

}  // namespace

Result<void> fold_own_coordinate(VersionVector& vv, ActorId own,
                                 std::optional<std::uint64_t> highest_seq,
                                 std::optional<std::span<const std::uint8_t>> cut) {
  std::uint64_t seq = highest_seq.value_or(0);
  // Frames at or below the gc floor are gone from the log: the cut still
  // vouches for them.
  if (cut) {
    auto decoded = codec::decode_labelled_version_vector("decode gc cut", *cut);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    seq = std::max(seq, decoded->counter(own));
  }
  if (seq != 0) vv.counts[own] = seq;
  return {};
}

Result<std::vector<Bytes>> SyncDb::frames_after(std::string_view vault_id, const PageId& page,
                                                ActorId actor, std::uint64_t after,
                                                std::int64_t limit) {
  return with_conn(vault_id, [&](Connection& conn) -> Result<std::vector<Bytes>> {
    auto st = rows::prepare_bound(conn,
                                  "SELECT frame FROM sync_frames WHERE page = ?1 AND actor = ?2 "
                                  "AND seq > ?3 ORDER BY seq LIMIT ?4",
                                  {page, as_stored(actor), as_stored(after), limit});
    if (!st) return std::unexpected(std::move(st.error()));
    std::vector<Bytes> frames;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(connection::store_error(row.error()));
      if (!*row) return frames;
      auto frame = rows::read_required_blob(**st, 0);
      if (!frame) return std::unexpected(std::move(frame.error()));
      frames.push_back(std::move(*frame));
    }
  });
}

Result<bool> SyncDb::has_frames_after(std::string_view vault_id, const PageId& page, ActorId actor,
                                      std::uint64_t after) {
  return with_conn(vault_id, [&](Connection& conn) {
    return rows::any_row(
        conn, "SELECT 1 FROM sync_frames WHERE page = ?1 AND actor = ?2 AND seq > ?3 LIMIT 1",
        {page, as_stored(actor), as_stored(after)});
  });
}

Result<void> SyncDb::commit_ingest(std::string_view vault_id, const IngestBatch& batch) {
  std::vector<Bytes> frontiers;
  frontiers.reserve(batch.received.size());
  for (const ReceivedPage& p : batch.received) {
    frontiers.push_back(codec::encode_version_vector(p.frontier));
  }
  std::vector<Bytes> reports;
  reports.reserve(batch.acked.size());
  for (const AckedReport& r : batch.acked) {
    reports.push_back(codec::encode_version_vector(r.last_acked));
  }
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    // One poll lands whole or not at all.
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(connection::store_error(tx.error()));
    for (std::size_t i = 0; i < batch.received.size(); ++i) {
      const ReceivedPage& p = batch.received[i];
      for (const ReceivedFrame& f : p.frames) {
        if (auto r = frame_log::insert(conn, p.page, f.actor, f.seq, f.frame); !r) return r;
      }
      if (auto r = rows::run(conn, statements::kUpsertFrontier, {p.page, frontiers[i]}); !r) {
        return r;
      }
    }
    for (std::size_t i = 0; i < batch.acked.size(); ++i) {
      if (auto r = rows::run(conn, statements::kUpsertReport, {batch.acked[i].page, reports[i]});
          !r) {
        return r;
      }
    }
    if (auto r = rows::run(conn, kAdvanceCursor, {batch.through}); !r) return r;
    if (auto r = tx->commit(); !r) return std::unexpected(connection::store_error(r.error()));
    return {};
  });
}

Result<std::optional<VersionVector>> SyncDb::last_acked(std::string_view vault_id,
                                                        const PageId& page) {
  auto blob = with_conn(vault_id, [&](Connection& conn) {
    return rows::first_blob(conn, "SELECT last_acked FROM sync_reports WHERE page = ?1", {page});
  });
  if (!blob) return std::unexpected(std::move(blob.error()));
  if (!*blob) return std::optional<VersionVector>();
  auto vv = codec::decode_labelled_version_vector("decode last_acked", **blob);
  if (!vv) return std::unexpected(std::move(vv.error()));
  return std::optional<VersionVector>(std::move(*vv));
}

Result<VersionVector> SyncDb::page_report_coordinates(std::string_view vault_id, ActorId actor) {
  auto row = with_conn(vault_id, [&](Connection& conn) -> Result<CoordinateRow> {
    auto st = rows::prepare_bound(
        conn,
        "SELECT (SELECT vv FROM sync_frontier WHERE page = ?2), (SELECT MAX(seq) FROM "
        "sync_frames WHERE page = ?2 AND actor = ?1), (SELECT cut FROM sync_gc WHERE page = ?2)",
        {as_stored(actor), kRegistryPage});
    if (!st) return std::unexpected(std::move(st.error()));
    auto stepped = (*st)->step();
    if (!stepped) return std::unexpected(connection::store_error(stepped.error()));
    CoordinateRow out;
    if (auto r = read_coordinates(**st, 0, out); !r) return std::unexpected(std::move(r.error()));
    return out;
  });
  if (!row) return std::unexpected(std::move(row.error()));
  return report_vector("decode registry frontier", actor, *row);
}

// Every page with a frontier, a frame of the actor or a collection
// checkpoint, once, with its frontier, the actor's highest seq on it and
// its cut. The actor's frames are read in one pass of the frame index
// (there is no index by actor, so any question about them reads it all),
// and each page's highest seq is taken from that pass, not looked up page
// by page; pages without a frontier come after those with one.
constexpr std::string_view kReportRows =
    "WITH own AS (SELECT page, MAX(seq) AS top FROM sync_frames WHERE actor = ?1 GROUP BY page) "
    "SELECT f.page, f.vv, o.top, g.cut FROM sync_frontier f LEFT JOIN own o ON o.page = f.page "
    "LEFT JOIN sync_gc g ON g.page = f.page UNION ALL SELECT p.page, NULL, o.top, g.cut FROM "
    "(SELECT page FROM own UNION SELECT page FROM sync_gc) p LEFT JOIN own o ON o.page = p.page "
    "LEFT JOIN sync_gc g ON g.page = p.page WHERE NOT EXISTS (SELECT 1 FROM sync_frontier WHERE "
    "page = p.page)";

namespace {

Result<std::vector<CoordinateRow>> read_report_rows(Connection& conn, ActorId actor) {
  auto st = rows::prepare_bound(conn, kReportRows, {as_stored(actor)});
  if (!st) return std::unexpected(std::move(st.error()));
  std::vector<CoordinateRow> out;
  for (;;) {
    auto stepped = (*st)->step();
    if (!stepped) return std::unexpected(connection::store_error(stepped.error()));
    if (!*stepped) return out;
    CoordinateRow row;
    auto page = rows::read_required_blob(**st, 0);
    if (!page) return std::unexpected(std::move(page.error()));
    row.page = std::move(*page);
    if (auto r = read_coordinates(**st, 1, row); !r) return std::unexpected(std::move(r.error()));
    out.push_back(std::move(row));
  }
}

Result<std::map<PageId, VersionVector>> decode_report_rows(const std::vector<CoordinateRow>& read,
                                                           ActorId actor) {
  std::map<PageId, VersionVector> reports;
  for (const CoordinateRow& row : read) {
    auto page = connection::page_id_from_blob(row.page);
    if (!page) return std::unexpected(std::move(page.error()));
    auto vv = report_vector("decode page frontier", actor, row);
    if (!vv) return std::unexpected(std::move(vv.error()));
    reports.emplace(*page, std::move(*vv));
  }
  return reports;
}

}  // namespace

Result<std::map<PageId, VersionVector>> SyncDb::report_rows(std::string_view vault_id,
                                                            ActorId actor) {
  auto read = with_conn(vault_id, [&](Connection& conn) { return read_report_rows(conn, actor); });
  if (!read) return std::unexpected(std::move(read.error()));
  return decode_report_rows(*read, actor);
}

Result<std::shared_ptr<const std::map<PageId, VersionVector>>> SyncDb::shared_rows(
    std::string_view vault_id, ActorId actor, std::optional<KeptReports>& kept, bool every_row,
    Result<std::map<PageId, VersionVector>> (*read)(Connection&, ActorId)) {
  using Shared = std::shared_ptr<const std::map<PageId, VersionVector>>;
  // The mark is taken before the rows are read, and they are decoded and
  // kept under the same lock: a change made after it moves the mark, so
  // what is kept is never newer than the mark it is kept under, and a store
  // set aside in between cannot leave rows of the old one beside the new
  // connection's mark.
  return with_conn(vault_id, [&](Connection& conn) -> Result<Shared> {
    std::optional<StoreMark> mark =
        every_row ? every_row_mark(vault_id, conn) : store_mark(vault_id, conn);
    if (mark && kept && kept->vault_id == vault_id && kept->actor == actor && kept->mark == *mark) {
      return kept->rows;
    }
    auto decoded = read(conn, actor);
    if (!decoded) return std::unexpected(std::move(decoded.error()));
    Shared rows = std::make_shared<const std::map<PageId, VersionVector>>(std::move(*decoded));
    // Rows read inside a write transaction may hold its own uncommitted
    // writes, which a rollback takes back without moving the mark: they
    // answer this ask only.
    if (mark && sqlite3_txn_state(conn.handle(), "main") != SQLITE_TXN_WRITE) {
      kept = KeptReports{std::string(vault_id), actor, *mark, rows};
    }
    return rows;
  });
}

Result<std::shared_ptr<const std::map<PageId, VersionVector>>> SyncDb::shared_report_rows(
    std::string_view vault_id, ActorId actor) {
  return shared_rows(
      vault_id, actor, kept_reports_, false,
      [](Connection& conn, ActorId actor) -> Result<std::map<PageId, VersionVector>> {
        auto read = read_report_rows(conn, actor);
        if (!read) return std::unexpected(std::move(read.error()));
        return decode_report_rows(*read, actor);
      });
}

namespace {

using RawAcked = std::vector<std::pair<Bytes, Bytes>>;

Result<RawAcked> read_acked(Connection& conn, ActorId actor) {
  return rows::collect<std::pair<Bytes, Bytes>>(
      conn,
      "SELECT page, last_acked FROM sync_reports r WHERE EXISTS (SELECT 1 FROM sync_frontier "
      "WHERE page = r.page) OR EXISTS (SELECT 1 FROM sync_frames WHERE page = r.page AND actor "
      "= ?1) OR EXISTS (SELECT 1 FROM sync_gc WHERE page = r.page)",
      {as_stored(actor)}, [](sqlstore::Statement& st) -> Result<std::pair<Bytes, Bytes>> {
        auto page = rows::read_required_blob(st, 0);
        if (!page) return std::unexpected(std::move(page.error()));
        auto acked = rows::read_required_blob(st, 1);
        if (!acked) return std::unexpected(std::move(acked.error()));
        return std::pair{std::move(*page), std::move(*acked)};
      });
}

Result<std::map<PageId, VersionVector>> decode_acked(const RawAcked& read) {
  std::map<PageId, VersionVector> acked;
  for (const auto& [blob, encoded] : read) {
    auto page = connection::page_id_from_blob(blob);
    if (!page) return std::unexpected(std::move(page.error()));
    auto vv = codec::decode_labelled_version_vector("decode last_acked", encoded);
    if (!vv) return std::unexpected(std::move(vv.error()));
    acked.emplace(*page, std::move(*vv));
  }
  return acked;
}

}  // namespace

Result<std::map<PageId, VersionVector>> SyncDb::acked_reports(std::string_view vault_id,
                                                              ActorId actor) {
  auto read = with_conn(vault_id, [&](Connection& conn) { return read_acked(conn, actor); });
  if (!read) return std::unexpected(std::move(read.error()));
  return decode_acked(*read);
}

Result<std::shared_ptr<const std::map<PageId, VersionVector>>> SyncDb::shared_acked_reports(
    std::string_view vault_id, ActorId actor) {
  // The acknowledged reports live outside the read-ahead's tables, and a
  // poll that stores one changes no fact row: they hold only while this
  // handle changed no row at all.
  return shared_rows(
      vault_id, actor, kept_acked_, true,
      [](Connection& conn, ActorId actor) -> Result<std::map<PageId, VersionVector>> {
        auto read = read_acked(conn, actor);
        if (!read) return std::unexpected(std::move(read.error()));
        return decode_acked(*read);
      });
}

Result<std::map<PageId, std::int64_t>> SyncDb::confirmed_for_actor(std::string_view vault_id,
                                                                   ActorId actor) {
  using Raw = std::vector<std::pair<Bytes, std::int64_t>>;
  auto read = with_conn(vault_id, [&](Connection& conn) -> Result<Raw> {
    auto st = rows::prepare_bound(conn, "SELECT page, through FROM sync_confirmed WHERE actor = ?1",
                                  {as_stored(actor)});
    if (!st) return std::unexpected(std::move(st.error()));
    Raw out;
    for (;;) {
      auto stepped = (*st)->step();
      if (!stepped) return std::unexpected(connection::store_error(stepped.error()));
      if (!*stepped) return out;
      auto page = rows::read_required_blob(**st, 0);
      if (!page) return std::unexpected(std::move(page.error()));
      if ((*st)->column_type(1) != SQLITE_INTEGER) return std::unexpected(column_type(**st, 1));
      out.emplace_back(std::move(*page), (*st)->column_int64(1));
    }
  });
  if (!read) return std::unexpected(std::move(read.error()));
  std::map<PageId, std::int64_t> confirmed;
  for (const auto& [blob, through] : *read) {
    auto page = connection::page_id_from_blob(blob);
    if (!page) return std::unexpected(std::move(page.error()));
    confirmed.emplace(*page, through);
  }
  return confirmed;
}

Result<std::optional<PageId>> SyncDb::probe_after(std::string_view vault_id) {
  auto blob = with_conn(vault_id, [](Connection& conn) -> Result<std::optional<Bytes>> {
    auto st = conn.prepare_cached("SELECT probe_after FROM sync_cursor WHERE id = 0");
    if (!st) return std::unexpected(connection::store_error(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    if (!*row) return std::optional<Bytes>();
    return rows::read_blob_column(**st, 0);
  });
  if (!blob) return std::unexpected(std::move(blob.error()));
  if (!*blob) return std::optional<PageId>();
  auto page = connection::page_id_from_blob(**blob);
  if (!page) return std::unexpected(std::move(page.error()));
  return std::optional<PageId>(*page);
}

Result<void> SyncDb::set_probe_after(std::string_view vault_id, const PageId& page) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn,
                     "INSERT INTO sync_cursor (id, through, probe_after) VALUES (0, 0, ?1) "
                     "ON CONFLICT(id) DO UPDATE SET probe_after = excluded.probe_after",
                     {page});
  });
}

Result<void> SyncDb::advance_cursor(std::string_view vault_id, std::int64_t through) {
  return with_conn_write(
      vault_id, [&](Connection& conn) { return rows::run(conn, kAdvanceCursor, {through}); });
}

Result<void> SyncDb::reset_change_cursor(std::string_view vault_id) {
  return with_conn_write(vault_id, [](Connection& conn) {
    return rows::run(conn,
                     "INSERT INTO sync_cursor (id, through) VALUES (0, 0) "
                     "ON CONFLICT(id) DO UPDATE SET through = 0",
                     {});
  });
}

Result<std::uint32_t> SyncDb::unconfirmed_frame_count(std::string_view vault_id, ActorId actor) {
  return with_conn(vault_id, [&](Connection& conn) -> Result<std::uint32_t> {
    auto st = rows::prepare_bound(
        conn,
        "SELECT COUNT(*) FROM sync_frames f LEFT JOIN sync_confirmed c ON c.page = f.page AND "
        "c.actor = f.actor WHERE f.actor = ?1 AND f.page != ?2 AND f.seq > COALESCE(c.through, 0)",
        {as_stored(actor), kRegistryPage});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    return static_cast<std::uint32_t>((*st)->column_int64(0));
  });
}

}  // namespace nolvi::features::sync::db
