// The frame log: every sealed frame this device made or accepted, per page
// and wire coordinate, and the registry's frames under the all-zero page.
// Rows are never replaced: a frame made or delivered twice keeps its first
// copy.

#include <sqlite3.h>

#include <fmt/format.h>

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

// Stamps at or above this are not clock readings anyone produced; letting
// one into the clock would pin every later stamp near the top.
constexpr std::uint64_t kClockCeiling = std::uint64_t{1} << 61;

// Actors, seqs and clock halves are unsigned and stored with the same bits
// as signed integers.
std::int64_t as_stored(std::uint64_t v) { return static_cast<std::int64_t>(v); }

CommandError store_failure(const sqlstore::StoreError& e) { return connection::store_error(e); }

}  // namespace

namespace frame_log {

namespace {

constexpr std::string_view kInsertFrameSql =
    "INSERT OR IGNORE INTO sync_frames (page, actor, seq, frame) VALUES (?1, ?2, ?3, ?4)";

}  // namespace

Result<void> insert(Connection& conn, const PageId& page, ActorId actor, std::uint64_t seq,
                    std::span<const std::uint8_t> frame) {
  auto st = conn.prepare_cached(kInsertFrameSql);
  if (!st) return std::unexpected(store_failure(st.error()));
  for (auto r : {(*st)->bind_blob(1, page), (*st)->bind(2, as_stored(actor)),
                 (*st)->bind(3, as_stored(seq)), (*st)->bind_blob(4, frame)}) {
    if (!r) return std::unexpected(store_failure(r.error()));
  }
  if (auto r = (*st)->run(); !r) return std::unexpected(store_failure(r.error()));
  return {};
}

Result<void> journal(Connection& conn, const std::optional<JournalFrame>& frame) {
  if (!frame) return {};
  return insert(conn, kRegistryPage, frame->actor, frame->seq, frame->frame);
}

// The baseline goes in first. Inside a stretch's transaction the caller's
// transaction is a savepoint, and every store page it changes that an
// earlier page of the stretch changed too (the free pages the baseline's
// overflow chain is built from, the shared table and index leaves, the
// header) is copied into the savepoint's sub-journal, once for the
// savepoint and once again for the upsert's own statement, which its
// trigger runs under a statement journal. Written before the frames, the
// upsert's statement is the savepoint's first, so the two copies are one,
// and the sub-journal of a page of about 5 KB stays within what SQLite
// keeps in memory: once it outgrows that it becomes a file, written with
// two system calls a copied page for the rest of the transaction.
Result<void> insert_own_edit(Connection& conn, const PageId& page,
                             std::span<const sync_protocol::Envelope> envelopes,
                             std::span<const Bytes> frames,
                             std::span<const std::uint8_t> baseline) {
  if (auto r = baselines::upsert(conn, page, baseline); !r) return r;
  if (frames.empty()) return {};
  // One statement for the edit's frames, the page bound once: an edit
  // stores dozens of frames, and taking the statement from the cache and
  // giving it back for each costs more than binding it. A frame's bytes
  // stay in `frames` until the statement is reset after its row.
  auto st = conn.prepare_cached(kInsertFrameSql);
  if (!st) return std::unexpected(store_failure(st.error()));
  if (auto r = (*st)->bind_blob(1, page); !r) return std::unexpected(store_failure(r.error()));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const sync_protocol::Envelope& e = envelopes[i];
    const std::int64_t changes = conn.total_changes();
    for (auto r : {(*st)->bind(2, as_stored(e.actor)), (*st)->bind(3, as_stored(e.seq)),
                   (*st)->bind_blob_borrowed(4, frames[i])}) {
      if (!r) return std::unexpected(store_failure(r.error()));
    }
    auto ran = (*st)->run();
    // Reset before the result is read, so that the frame's bytes are no
    // longer the statement's whatever happens next.
    auto reset = (*st)->reset();
    if (!ran) return std::unexpected(store_failure(ran.error()));
    if (!reset) return std::unexpected(store_failure(reset.error()));
    // The log keeps the first bytes at a coordinate, so a seq already
    // stored would leave the old frame there while the new one shipped:
    // two different frames under one (actor, seq). Never commit that.
    if (conn.total_changes() == changes) {
      return std::unexpected(CommandError::sync(
          fmt::format("own frame {} of actor {} is already stored", e.seq, e.actor)));
    }
  }
  return {};
}

}  // namespace frame_log

Result<std::vector<FrameRow>> SyncDb::page_frames(std::string_view vault_id, const PageId& page) {
  return with_conn(vault_id, [&](Connection& conn) -> Result<std::vector<FrameRow>> {
    auto st = conn.prepare_cached(
        "SELECT actor, seq, frame FROM sync_frames WHERE page = ?1 ORDER BY actor, seq");
    if (!st) return std::unexpected(store_failure(st.error()));
    if (auto r = (*st)->bind_blob(1, page); !r) return std::unexpected(store_failure(r.error()));
    std::vector<FrameRow> rows;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(store_failure(row.error()));
      if (!*row) return rows;
      for (int col : {0, 1}) {
        if ((*st)->column_type(col) != SQLITE_INTEGER) {
          return std::unexpected(store_failure((*st)->invalid_column_type(col)));
        }
      }
      if ((*st)->column_type(2) != SQLITE_BLOB) {
        return std::unexpected(store_failure((*st)->invalid_column_type(2)));
      }
      rows.push_back({static_cast<ActorId>((*st)->column_int64(0)),
                      static_cast<std::uint64_t>((*st)->column_int64(1)),
                      (*st)->column_blob(2).value_or(Bytes())});
    }
  });
}

Result<void> SyncDb::prune_frames(std::string_view vault_id, const PageId& page,
                                  const VersionVector& floor) {
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    for (const auto& [actor, through] : floor.counts) {
      auto st = conn.prepare_cached(
          "DELETE FROM sync_frames WHERE page = ?1 AND actor = ?2 AND seq <= ?3");
      if (!st) return std::unexpected(store_failure(st.error()));
      for (auto r : {(*st)->bind_blob(1, page), (*st)->bind(2, as_stored(actor)),
                     (*st)->bind(3, as_stored(through))}) {
        if (!r) return std::unexpected(store_failure(r.error()));
      }
      if (auto r = (*st)->run(); !r) return std::unexpected(store_failure(r.error()));
    }
    return {};
  });
}

namespace {

// Logs one registry frame and raises the register clock to its stamp,
// inside the caller's transaction.
Result<void> log_registry_frame(Connection& conn, ActorId actor, std::uint64_t seq,
                                std::span<const std::uint8_t> frame, const PageRegister& reg) {
  if (auto r = frame_log::insert(conn, kRegistryPage, actor, seq, frame); !r) return r;
  if (reg.stamp.physical < kClockCeiling && reg.stamp.logical < kClockCeiling) {
    auto clock = register_clock::read(conn);
    if (!clock) return std::unexpected(std::move(clock.error()));
    if (reg.stamp > *clock) {
      if (auto r = register_clock::write(conn, reg.stamp); !r) return r;
    }
  }
  return {};
}

}  // namespace

Result<void> SyncDb::store_registry_frame(std::string_view vault_id, ActorId actor,
                                          std::uint64_t seq, std::span<const std::uint8_t> frame,
                                          const PageRegister& reg) {
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(store_failure(tx.error()));
    if (auto r = log_registry_frame(conn, actor, seq, frame, reg); !r) return r;
    if (auto r = tx->commit(); !r) return std::unexpected(store_failure(r.error()));
    return {};
  });
}

Result<void> SyncDb::store_registry_frames(std::string_view vault_id, ActorId actor,
                                           std::span<const FramedRegister> frames) {
  if (frames.empty()) return {};
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(store_failure(tx.error()));
    for (const FramedRegister& framed : frames) {
      if (auto r = log_registry_frame(conn, actor, framed.envelope.seq, framed.frame, framed.reg);
          !r) {
        return r;
      }
    }
    if (auto r = tx->commit(); !r) return std::unexpected(store_failure(r.error()));
    return {};
  });
}

}  // namespace nolvi::features::sync::db
