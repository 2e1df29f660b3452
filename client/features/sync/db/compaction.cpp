// Compaction bookkeeping beside the page's gc checkpoint: whether this
// device owes the relay a republish of its compaction (queued, or parked
// after a refusal), the staged compaction upload, and the decision, from
// what the relay reports of a page, to queue a republish or discharge it.
// The checkpoint itself has one writer, SyncDb::store_gc, which refuses a
// cut that would move back.

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

// Keeps a page's republish debt as a row in `sync_republish` and its staged compaction as a
// `sync_part_sessions` row of the compaction kind. Control centres on `note_compaction_republish`,
// which weighs the stored checkpoint against the relay's report, then either queues a row or
// discharges the debt through `drop_compaction_republish`. That decision spans several separate
// store calls, so the checkpoint is read a second time before a staged session is judged spent.
// Blobs are copied out inside the connection callback and decoded after it returns.
const std::string_view kCompaction = part_kind_label(PartKind::Compaction);

}  // namespace

Result<void> SyncDb::queue_republish(std::string_view vault_id, const PageId& page) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    // Queueing again never un-parks a row.
    return rows::run(conn, "INSERT OR IGNORE INTO sync_republish (page) VALUES (?1)", {page});
  });
}

// This is an UPDATE, so it parks only a page that already has a queued row; for a page without one
// it changes nothing and still succeeds. The relay's vector is stored encoded beside the flag.
Result<void> SyncDb::park_republish(std::string_view vault_id, const PageId& page,
                                    const VersionVector& refused_against) {
  const Bytes encoded = codec::encode_version_vector(refused_against);
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn,
                     "UPDATE sync_republish SET parked = 1, refused_against = ?2 WHERE page = ?1",
                     {page, encoded});
  });
}

// The row's mere presence is the debt: `parked` is not consulted, so a parked republish counts as
// owed just like a queued one.
Result<bool> SyncDb::republish_owed(std::string_view vault_id, const PageId& page) {
  return with_conn(vault_id, [&](Connection& conn) {
    return rows::any_row(conn, "SELECT 1 FROM sync_republish WHERE page = ?1", {page});
  });
}

// One transaction covers both deletes, so a staged session can't be discarded while the debt it
// served stays on record. Pass `drop_session` as false to clear the debt and keep the staged
// upload.
Result<void> SyncDb::drop_compaction_republish(std::string_view vault_id, bool drop_session,
                                               const PageId& page) {
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(connection::store_error(tx.error()));
    if (drop_session) {
      if (auto r = rows::run(conn, statements::kDeletePartSession, {page, kCompaction}); !r) {
        return r;
      }
    }
    if (auto r = rows::run(conn, "DELETE FROM sync_republish WHERE page = ?1", {page}); !r) {
      return r;
    }
    // The deletes take effect only here; each error return above leaves without committing.
    if (auto r = tx->commit(); !r) return std::unexpected(connection::store_error(r.error()));
    return {};
  });
}

// Yields an empty optional both when no session is staged and when its cut column is NULL, so a
// caller can't tell the two apart. A cut that is present but fails to decode is an error.
Result<std::optional<VersionVector>> SyncDb::compaction_session_cut(std::string_view vault_id,
                                                                    const PageId& page) {
  auto blob = with_conn(vault_id, [&](Connection& conn) -> Result<std::optional<Bytes>> {
    auto st = rows::prepare_bound(
        conn, "SELECT cut FROM sync_part_sessions WHERE page = ?1 AND kind = ?2",
        {page, kCompaction});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    if (!*row) return std::optional<Bytes>();
    return rows::read_blob_column(**st, 0);
  });
  if (!blob) return std::unexpected(std::move(blob.error()));
  if (!*blob) return std::optional<VersionVector>();
  auto cut = codec::decode_labelled_version_vector("decode part session cut", **blob);
  if (!cut) return std::unexpected(std::move(cut.error()));
  return std::optional<VersionVector>(std::move(*cut));
}

// Stricter than `compaction_session_cut`: no row is an empty optional, but a row with any of its
// three columns NULL is an error, because a partial checkpoint can't be uploaded.
Result<std::optional<CompactionCheckpoint>> SyncDb::compaction_session_checkpoint(
    std::string_view vault_id, const PageId& page) {
  using Raw = std::array<std::optional<Bytes>, 3>;
  auto raw = with_conn(vault_id, [&](Connection& conn) -> Result<std::optional<Raw>> {
    auto st = rows::prepare_bound(
        conn, "SELECT cut, floor, state FROM sync_part_sessions WHERE page = ?1 AND kind = ?2",
        {page, kCompaction});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    if (!*row) return std::optional<Raw>();
    Raw out;
    // The index follows the SELECT's column order, and the structured binding below relies on the
    // same order: cut, floor, state. Change all three together.
    for (int i = 0; i < 3; ++i) {
      auto blob = rows::read_blob_column(**st, i);
      if (!blob) return std::unexpected(std::move(blob.error()));
      out[i] = std::move(*blob);
    }
    return std::optional<Raw>(std::move(out));
  });
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!*raw) return std::optional<CompactionCheckpoint>();
  auto& [cut_blob, floor_blob, state] = **raw;
  if (!cut_blob || !floor_blob || !state) {
    return std::unexpected(CommandError::sync(
        "note " + page_id_debug(page) +
        " has an unfinished clean-up that is missing data, so it can't be finished on this "
        "device"));
  }
  auto cut = codec::decode_labelled_version_vector("decode part session cut", *cut_blob);
  if (!cut) return std::unexpected(std::move(cut.error()));
  auto floor = codec::decode_labelled_version_vector("decode part session floor", *floor_blob);
  if (!floor) return std::unexpected(std::move(floor.error()));
  return std::optional(CompactionCheckpoint{
      .cut = std::move(*cut), .floor = std::move(*floor), .state = std::move(*state)});
}

Result<void> SyncDb::note_compaction_republish(std::string_view vault_id, const PageId& page,
                                               const VersionVector& prune_floor,
                                               const VersionVector& server_vv) {
  auto checkpoint = gc_cut_floor(vault_id, page);
  if (!checkpoint) return std::unexpected(std::move(checkpoint.error()));
  // With no checkpoint there is no compaction to compare, so a row already in `sync_republish` is
  // left alone.
  if (!*checkpoint) return {};
  const auto& [cut, floor] = **checkpoint;
  // For one actor, a local floor of 128 against a relay prune floor of 64 enters this branch. If
  // the local cut is then 130 and the relay reports 100, the republish is queued; if the relay
  // reports 130, nothing is queued. Neither outcome removes an existing row.
  if (floor.exceeds(prune_floor)) {
    // The relay pruned less than this device compacted: it needs the
    // compaction again, unless it already holds everything the cut covers.
    if (cut.exceeds(server_vv)) return queue_republish(vault_id, page);
    return {};
  }
  // The relay has pruned past the compaction: an owed republish is moot.
  auto owed = republish_owed(vault_id, page);
  if (!owed) return std::unexpected(std::move(owed.error()));
  // Returning here spares a write transaction when no debt is recorded; a staged session is left
  // as it is.
  if (!*owed) return {};
  auto session_cut = compaction_session_cut(vault_id, page);
  if (!session_cut) return std::unexpected(std::move(session_cut.error()));
  // Read again because the checkpoint may have moved since the first read, and the staged cut must
  // be matched against the current one.
  auto now = gc_cut_floor(vault_id, page);
  if (!now) return std::unexpected(std::move(now.error()));
  // Only a session staged at exactly the current cut is spent.
  const bool drop_session = *session_cut && *now && **session_cut == (*now)->first;
  return drop_compaction_republish(vault_id, drop_session, page);
}

}  // namespace nolvi::features::sync::db
