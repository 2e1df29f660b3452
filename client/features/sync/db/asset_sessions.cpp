// Staged asset uploads, the asset plane's cursor row and the sets that
// classifying asset rows reads. Blob lengths are checked after the store
// lock is given back.

#include <sqlite3.h>

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;
using sqlstore::Statement;

// A session row as stored, blobs of any length.
struct RawSession {
  // Revisions are unsigned 64-bit values kept in signed columns, so these two hold the bit pattern
  // and may be negative: an actor of 2^64 - 1 is stored as -1 and becomes 2^64 - 1 again when
  // decode_session casts it back.
  std::int64_t rev_counter = 0, rev_actor = 0;
  std::string token;
  Bytes nonce, sha256;
  std::int64_t total_len = 0;
  Bytes plain_hash;
  // `covered` stays an integer here; decode_session takes 0 as false and any other value as true.
  std::int64_t sent = 0, covered = 0;
};

// Turns a raw row into a typed session, failing at the first blob whose length is not exactly 24
// bytes for the nonce or 32 for either hash. It needs no connection, which lets asset_session call
// it after with_conn has returned. Both hashes share one message, so the error does not tell which
// of them was bad.
Result<AssetSession> decode_session(RawSession raw) {
  constexpr std::string_view kCorruptHash = "corrupt asset hash in sync.db";
  auto nonce = rows::exact_bytes<24>(raw.nonce, "corrupt asset nonce in sync.db");
  if (!nonce) return std::unexpected(std::move(nonce.error()));
  auto sha256 = rows::exact_bytes<32>(raw.sha256, kCorruptHash);
  if (!sha256) return std::unexpected(std::move(sha256.error()));
  auto plain_hash = rows::exact_bytes<32>(raw.plain_hash, kCorruptHash);
  if (!plain_hash) return std::unexpected(std::move(plain_hash.error()));
  return AssetSession{
      {static_cast<std::uint64_t>(raw.rev_counter), static_cast<std::uint64_t>(raw.rev_actor)},
      std::move(raw.token),
      *nonce,
      *sha256,
      raw.total_len,
      *plain_hash,
      raw.sent,
      raw.covered != 0};
}

// Reads the listed integer columns into `out` in order; the first column
// of another type fails.
Result<void> read_ints(Statement& st, std::initializer_list<std::pair<int, std::int64_t*>> out) {
  // Targets are written as the loop goes, so a failure at the second column leaves the first one
  // already set. Callers drop their half-filled values on an error and must keep doing so.
  for (auto [column, value] : out) {
    auto v = rows::read_required_int(st, column);
    if (!v) return std::unexpected(std::move(v.error()));
    *value = *v;
  }
  return {};
}

}  // namespace

namespace rows {

// The type is checked before the value is read because SQLite converts silently: column_int64 on a
// NULL gives 0, and on text whatever number it starts with. Without the check, a damaged row would
// pass for a real counter or cursor of 0.
Result<std::int64_t> read_required_int(Statement& st, int column) {
  if (st.column_type(column) != SQLITE_INTEGER) {
    return std::unexpected(connection::store_error(st.invalid_column_type(column)));
  }
  return st.column_int64(column);
}

}  // namespace rows

Result<std::optional<AssetSession>> SyncDb::asset_session(std::string_view vault_id,
                                                          const AssetId& asset) {
  // The lambda copies everything out of the statement into a RawSession, as the statement ends
  // with it. Its result has three outcomes: an error, an empty optional when the asset has no
  // session, or the raw row.
  auto raw = with_conn(vault_id, [&](Connection& conn) -> Result<std::optional<RawSession>> {
    auto st =
        rows::prepare_bound(conn,
                            "SELECT rev_counter, rev_actor, token, nonce, sha256, total_len,\n"
                            "    plain_hash, sent, covered\n"
                            "  FROM sync_asset_sessions WHERE asset = ?1",
                            {asset});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    if (!*row) return std::optional<RawSession>();
    RawSession r;
    if (auto ok = read_ints(**st, {{0, &r.rev_counter}, {1, &r.rev_actor}}); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    auto token = rows::read_required_text(**st, 2);
    if (!token) return std::unexpected(std::move(token.error()));
    r.token = std::move(*token);
    // The column numbers follow the SELECT list, where total_len at 5 sits between the two hashes;
    // it is read with the other integers below. A change to the SELECT has to be carried into all
    // three groups of reads.
    for (auto [column, blob] : {std::pair{3, &r.nonce}, {4, &r.sha256}, {6, &r.plain_hash}}) {
      auto bytes = rows::read_required_blob(**st, column);
      if (!bytes) return std::unexpected(std::move(bytes.error()));
      *blob = std::move(*bytes);
    }
    if (auto ok = read_ints(**st, {{5, &r.total_len}, {7, &r.sent}, {8, &r.covered}}); !ok) {
      return std::unexpected(std::move(ok.error()));
    }
    return std::optional(std::move(r));
  });
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!*raw) return std::optional<AssetSession>();
  auto session = decode_session(std::move(**raw));
  if (!session) return std::unexpected(std::move(session.error()));
  return std::optional(std::move(*session));
}

// Deleting a session that does not exist matches no row, which SQL does not treat as an error.
Result<void> SyncDb::delete_asset_session(std::string_view vault_id, const AssetId& asset) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn, "DELETE FROM sync_asset_sessions WHERE asset = ?1", {asset});
  });
}

// Collects raw ids under the connection and converts them afterwards. One id of the wrong length
// fails the whole call, so a caller never gets a partial map.
Result<std::map<AssetId, AssetRevision>> SyncDb::covered_asset_sessions(std::string_view vault_id) {
  using Raw = std::pair<Bytes, AssetRevision>;
  auto raw = with_conn(vault_id, [&](Connection& conn) {
    return rows::collect<Raw>(
        conn, "SELECT asset, rev_counter, rev_actor FROM sync_asset_sessions WHERE covered = 1", {},
        [](Statement& st) -> Result<Raw> {
          auto asset = rows::read_required_blob(st, 0);
          if (!asset) return std::unexpected(std::move(asset.error()));
          std::int64_t counter = 0, actor = 0;
          if (auto ok = read_ints(st, {{1, &counter}, {2, &actor}}); !ok) {
            return std::unexpected(std::move(ok.error()));
          }
          return Raw{std::move(*asset),
                     {static_cast<std::uint64_t>(counter), static_cast<std::uint64_t>(actor)}};
        });
  });
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::map<AssetId, AssetRevision> covered;
  for (const auto& [blob, revision] : *raw) {
    auto asset = asset_id_from_blob(blob);
    if (!asset) return std::unexpected(std::move(asset.error()));
    covered.emplace(*asset, revision);
  }
  return covered;
}

// An empty result means there is no asset to start from, while a stored blob that is not 16 bytes
// long is an error and is not taken as a fresh start.
Result<std::optional<AssetId>> SyncDb::asset_fetch_from(std::string_view vault_id) {
  auto blob = with_conn(vault_id, [&](Connection& conn) -> Result<std::optional<Bytes>> {
    auto st =
        rows::prepare_bound(conn, "SELECT fetch_from FROM sync_asset_cursor WHERE id = 0", {});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    // No cursor row and a NULL both mean the fetch leg starts afresh.
    if (!*row) return std::optional<Bytes>();
    return rows::read_blob_column(**st, 0);
  });
  if (!blob) return std::unexpected(std::move(blob.error()));
  if (!*blob) return std::optional<AssetId>();
  auto asset = asset_id_from_blob(**blob);
  if (!asset) return std::unexpected(std::move(asset.error()));
  return std::optional(*asset);
}

Result<void> SyncDb::set_asset_fetch_from(std::string_view vault_id,
                                          const std::optional<AssetId>& asset) {
  // The parameter only views the caller's id, so `asset` has to outlive the write below, which it
  // does as the call finishes before returning.
  const rows::Param value =
      asset ? rows::Param(std::span<const std::uint8_t>(*asset)) : rows::Param(std::monostate{});
  return with_conn_write(vault_id, [&](Connection& conn) {
    // Only fetch_from changes on an existing row: a `through` of 40 stays 40. When there is no row
    // yet, one is created with `through` at 0, so asset_cursor then returns 0 where it returned
    // none before.
    return rows::run(conn,
                     "INSERT INTO sync_asset_cursor (id, through, fetch_from) VALUES (0, 0, ?1)\n"
                     "             ON CONFLICT(id) DO UPDATE SET fetch_from = excluded.fetch_from",
                     {value});
  });
}

// Tells a missing row (none) from a stored 0. A `through` that is not an integer is an error.
Result<std::optional<std::int64_t>> SyncDb::asset_cursor(std::string_view vault_id) {
  return with_conn(vault_id, [&](Connection& conn) -> Result<std::optional<std::int64_t>> {
    auto st = rows::prepare_bound(conn, "SELECT through FROM sync_asset_cursor WHERE id = 0", {});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    if (!*row) return std::optional<std::int64_t>();
    auto through = rows::read_required_int(**st, 0);
    if (!through) return std::unexpected(std::move(through.error()));
    return std::optional(*through);
  });
}

// Stores the value as given, so it can also move the cursor back; advance_asset_cursor is the one
// that cannot. The fetch_from of an existing row is left alone.
Result<void> SyncDb::set_asset_cursor(std::string_view vault_id, std::int64_t through) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn,
                     "INSERT INTO sync_asset_cursor (id, through) VALUES (0, ?1)\n"
                     "             ON CONFLICT(id) DO UPDATE SET through = excluded.through",
                     {through});
  });
}

// The larger of the stored and the given value wins, decided inside one statement: with 50 stored,
// 40 leaves 50 and 70 makes it 70. With no row yet, the given value is stored as it is.
Result<void> SyncDb::advance_asset_cursor(std::string_view vault_id, std::int64_t through) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn,
                     "INSERT INTO sync_asset_cursor (id, through) VALUES (0, ?1)\n"
                     "             ON CONFLICT(id) DO UPDATE SET through = MAX(through, "
                     "excluded.through)",
                     {through});
  });
}

Result<AssetSets> AssetSets::gather(SyncDb& db, std::string_view vault_id,
                                    std::span<const AssetRow> rows,
                                    std::span<const AssetIntent> intents,
                                    std::uint64_t device_actor) {
  auto covered = db.covered_asset_sessions(vault_id);
  if (!covered) return std::unexpected(std::move(covered.error()));
  AssetSets sets;
  sets.device_actor = device_actor;
  // Keys and pointers refer into `rows` and are used only within this call; the owners filled
  // below copy the path and the id.
  std::map<std::string_view, const AssetRow*> candidates;
  for (const AssetRow& row : rows) {
    // A covered upload counts only at exactly the register's revision, live
    // row or not.
    if (row.reg) {
      // A session at counter 7 does not count once the register is at counter 8. This runs before
      // the is_live check, so a tombstoned row can still enter covered_current.
      auto session = covered->find(row.asset);
      if (session != covered->end() && session->second == row.reg->revision) {
        sets.covered_current.insert(row.asset);
      }
    }
    if (!row.is_live()) continue;
    // The highest identity key owns the path, whatever order the rows come in. An empty revision
    // sorts below any present one, so among a row without a register half and rows at (5, 1) and
    // (5, 3), the last one wins.
    auto [it, fresh] = candidates.try_emplace(row.path, &row);
    if (!fresh && row.identity_key() > it->second->identity_key()) it->second = &row;
  }
  for (const auto& [path, row] : candidates) sets.owners.emplace(std::string(path), row->asset);
  // Intents count whether or not their file has been trashed yet; several for one asset collapse
  // into one entry.
  for (const AssetIntent& intent : intents) sets.intent_assets.insert(intent.asset);
  return sets;
}

}  // namespace nolvi::features::sync::db
