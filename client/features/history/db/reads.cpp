#include "client/features/history/db/reads.hpp"

#include <limits>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/history/db/sql.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::features::history::db {

Result<void> bind_all(sqlstore::Statement& st, const std::vector<Param>& params) {
  int index = 1;
  for (const Param& p : params) {
    const sqlstore::StoreResult<void> r = std::visit(
        [&](const auto& v) -> sqlstore::StoreResult<void> {
          using V = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<V, std::int64_t>) {
            return st.bind(index, v);
          } else if constexpr (std::is_same_v<V, std::string>) {
            return st.bind(index, std::string_view(v));
          } else if constexpr (std::is_same_v<V, Blob>) {
            return st.bind_blob(index, v);
          } else {
            return st.bind_null(index);
          }
        },
        p);
    if (!r) return std::unexpected(sql::store_error(r.error()));
    ++index;
  }
  return {};
}

Result<std::optional<RecordRow>> next_record_row(sqlstore::Statement& st) {
  auto row = sql::lift(st.step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<RecordRow>();
  auto read = read_record_row(st);
  if (!read) return std::unexpected(read.error());
  return std::optional<RecordRow>(std::move(*read));
}

Result<std::vector<RecordRow>> collect_record_rows(sqlstore::Statement& st,
                                                   const std::vector<Param>& params) {
  if (auto b = bind_all(st, params); !b) return std::unexpected(b.error());
  std::vector<RecordRow> rows;
  for (;;) {
    auto row = next_record_row(st);
    if (!row) return std::unexpected(row.error());
    if (!*row) return rows;
    rows.push_back(std::move(**row));
  }
}

Result<std::int64_t> query_count(sqlstore::Connection& conn, std::string_view text,
                                 std::span<const std::uint8_t> param) {
  auto cached = sql::lift(conn.prepare_cached(text));
  if (!cached) return std::unexpected(cached.error());
  sqlstore::Statement* st = &**cached;
  if (auto b = sql::lift(st->bind_blob(1, param)); !b) return std::unexpected(b.error());
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(sql::io_other("a count query returned no row"));
  return st->column_int64(0);
}

Result<std::optional<Blob>> content_bytes(sqlstore::Connection& conn,
                                          const capture::ContentHash& hash) {
  auto st = sql::prepare(conn, "SELECT bytes FROM history_content WHERE hash = ?1");
  if (!st) return std::unexpected(st.error());
  if (auto b = sql::lift(st->bind_blob(1, hash)); !b) return std::unexpected(b.error());
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<Blob>();
  return std::optional<Blob>(st->column_blob(0).value_or(Blob{}));
}

Result<std::optional<capture::BlobLocator>> blob_locator(sqlstore::Connection& conn,
                                                         const capture::Plane& plane,
                                                         std::uint64_t actor, std::int64_t seq) {
  using Found = std::optional<capture::BlobLocator>;
  auto st = sql::prepare(conn,
                         "SELECT blob, blob_nonce, blob_len, blob_sha FROM history_records WHERE "
                         "plane = ?1 AND actor = ?2 AND seq = ?3 AND blob IS NOT NULL AND "
                         "blob_nonce IS NOT NULL AND blob_len IS NOT NULL AND blob_sha IS NOT "
                         "NULL");
  if (!st) return std::unexpected(st.error());
  if (auto b = bind_all(*st, {Blob(plane.begin(), plane.end()),
                              [&] {
                                const auto a = capture::actor_blob(actor);
                                return Blob(a.begin(), a.end());
                              }(),
                              seq});
      !b) {
    return std::unexpected(b.error());
  }
  auto row = sql::lift(st->step());
  if (!row) return std::unexpected(row.error());
  if (!*row) return Found();
  const auto blob = st->column_blob(0);
  const auto nonce = st->column_blob(1);
  const auto sha = st->column_blob(3);
  const std::int64_t len = st->column_int64(2);
  if (!blob || blob->size() != 16 || !nonce || nonce->size() != 24 || !sha || sha->size() != 32 ||
      st->column_type(2) != SQLITE_INTEGER || len < 0) {
    return Found();
  }
  capture::BlobLocator loc;
  std::copy(blob->begin(), blob->end(), loc.blob.begin());
  std::copy(nonce->begin(), nonce->end(), loc.blob_nonce.begin());
  std::copy(sha->begin(), sha->end(), loc.blob_sha.begin());
  loc.blob_len = len;
  return Found(loc);
}

Result<std::uint32_t> relay_delete_count(sqlstore::Connection& conn, const capture::Plane& plane) {
  auto n = query_count(conn, "SELECT COUNT(*) FROM history_relay_deletes WHERE plane = ?1", plane);
  if (!n) return std::unexpected(n.error());
  if (*n <= 0) return 0u;
  return static_cast<std::uint32_t>(
      std::min<std::int64_t>(*n, std::numeric_limits<std::uint32_t>::max()));
}

Result<DrawnCoordinate> draw_coordinate(sqlstore::Connection& conn,
                                        const capture::FloorSeqSource* source, std::uint8_t shared,
                                        const std::optional<capture::SealNonce>& nonce) {
  bool degraded = false;
  if (source != nullptr) {
    auto seq = source->next();
    if (seq) return DrawnCoordinate{source->actor, *seq, shared, nonce, false};
    log::warn(kLogTarget, kDrawFailed, {{"error", seq.error().message()}});
    degraded = true;
  }
  const auto zero = capture::actor_blob(0);
  auto next = query_count(
      conn, "SELECT COALESCE(MAX(seq), 0) + 1 FROM history_records WHERE actor = ?1", zero);
  if (!next) return std::unexpected(next.error());
  return DrawnCoordinate{0, *next, 2, std::nullopt, degraded};
}

std::string_view pause_reason_label(PauseReason reason) {
  switch (reason) {
    case PauseReason::Quota: return "quota";
    case PauseReason::Capped: return "capped";
    case PauseReason::Update: break;
  }
  return "update";
}

Result<void> pause_plane(HistoryDb& db, std::string_view vault_id, const capture::Plane& plane,
                         PauseReason reason, std::int64_t since_ms) {
  auto slot = db.slot(vault_id);
  if (!slot) return std::unexpected(slot.error());
  auto conn = HistoryDb::lock_slot(**slot, (*slot)->writer);
  if (!conn->has_value()) {
    auto opened = open_history_connection(db, **slot);
    if (!opened) return std::unexpected(opened.error());
    *conn = std::move(*opened);
  }
  const std::int64_t before = (*conn)->total_changes();
  auto result = [&]() -> Result<void> {
    auto st = sql::prepare(
        **conn,
        "INSERT INTO history_paused (plane, reason, since_ms) VALUES (?1, ?2, ?3) ON "
        "CONFLICT(plane) DO UPDATE SET reason = CASE WHEN history_paused.reason = 'update' THEN "
        "'update' ELSE excluded.reason END, since_ms = CASE WHEN history_paused.reason IN "
        "('update', excluded.reason) THEN history_paused.since_ms ELSE excluded.since_ms END");
    if (!st) return std::unexpected(st.error());
    if (auto b = bind_all(*st, {Blob(plane.begin(), plane.end()),
                                std::string(pause_reason_label(reason)), since_ms});
        !b) {
      return b;
    }
    return sql::lift(st->run());
  }();
  if (!result || (*conn)->total_changes() != before) {
    db.exhaustion().observe_data_root_result(result);
  }
  return result;
}

Result<std::optional<std::array<std::uint8_t, 16>>> HistoryDb::page_id_at_path(
    std::string_view vault_id, std::string_view path) {
  auto held = sql::hold_existing(*this, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::optional<capture::PageId>();
  return capture::page_id_for_path((*held)->conn(), path);
}

Result<std::vector<std::string>> HistoryDb::live_paths(std::string_view vault_id) {
  std::vector<std::string> paths;
  auto held = sql::hold_existing(*this, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return paths;
  auto st = sql::prepare((*held)->conn(), "SELECT path FROM history_pages WHERE path IS NOT NULL");
  if (!st) return std::unexpected(st.error());
  for (;;) {
    auto row = sql::lift(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) return paths;
    paths.push_back(st->column_text(0).value_or(""));
  }
}

Result<std::vector<std::array<std::uint8_t, 16>>> HistoryDb::alias_group_at_path(
    std::string_view vault_id, std::string_view path) {
  auto held = sql::hold_existing(*this, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return std::vector<capture::PageId>();
  auto live = capture::page_id_for_path((*held)->conn(), path);
  if (!live) return std::unexpected(live.error());
  if (!*live) return std::vector<capture::PageId>();
  return capture::alias_group((*held)->conn(), **live);
}

Result<std::set<std::pair<std::uint64_t, std::uint64_t>>> HistoryDb::own_shared_keys(
    std::string_view vault_id, const std::array<std::uint8_t, 16>& plane, std::uint64_t actor) {
  std::set<std::pair<std::uint64_t, std::uint64_t>> keys;
  auto held = sql::hold_existing(*this, vault_id, false);
  if (!held) return std::unexpected(held.error());
  if (!*held) return keys;
  auto st = sql::prepare((*held)->conn(),
                         "SELECT actor, seq FROM history_records WHERE plane = ?1 AND shared = 1 "
                         "AND actor = ?2 ORDER BY seq");
  if (!st) return std::unexpected(st.error());
  if (auto b = bind_all(*st, {sql::blob_of(plane), sql::blob_of(capture::actor_blob(actor))}); !b) {
    return std::unexpected(b.error());
  }
  for (;;) {
    auto row = sql::lift(st->step());
    if (!row) return std::unexpected(row.error());
    if (!*row) break;
    const auto stored = st->column_blob(0).value_or(std::vector<std::uint8_t>{});
    if (stored.size() != 8) continue;
    const std::int64_t seq = st->column_int64(1);
    keys.emplace(capture::actor_from_blob(std::span<const std::uint8_t, 8>(stored.data(), 8)),
                 seq < 0 ? 0 : static_cast<std::uint64_t>(seq));
  }
  return keys;
}

}  // namespace nolvi::features::history::db

namespace nolvi::features::history::db::reads {

std::string page_identity_text(const capture::PageId& page) {
  return sync_protocol::hex_lower(page);
}

std::optional<std::string> page_identity(HistoryDb& db, std::string_view vault_id,
                                         std::string_view path) {
  auto id = db.page_id_at_path(vault_id, path);
  if (!id) {
    log::warn(capture::kLogTarget, kIdentityUnreadable,
              {{"vault_id", vault_id}, {"path", path}, {"error", id.error().message()}});
    return std::nullopt;
  }
  if (!*id) return std::nullopt;
  return page_identity_text(**id);
}

std::optional<std::string> page_identity_if_managed(platform::shell::App& app,
                                                    std::string_view vault_id,
                                                    std::string_view path) {
  auto db = app.states().try_get<HistoryDb>();
  if (!db) return std::nullopt;
  return page_identity(*db, vault_id, path);
}

}  // namespace nolvi::features::history::db::reads
