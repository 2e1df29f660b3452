// Asset rows: reading `sync_assets` rows as stored, decoding them once the
// store lock is given back, the whole-row upsert, the two row orders, the
// refused tally and the register's path limit.

#include <sqlite3.h>

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "client/features/sync/db/sync_db.hpp"
#include "sync-protocol/assets.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;
using sqlstore::Statement;

// A row's 24 columns exactly as stored: blobs of any length, nullable
// columns as options.
struct RawAssetRow {
  // The members stand in the order of the selected columns, because `read_asset_row` fills them by
  // position. A member moved here without its column would put a value in the wrong field.
  Bytes asset;
  std::string path;
  std::optional<std::int64_t> rev_counter, rev_actor;
  std::optional<std::string> reg_path;
  std::optional<Bytes> reg_hash;
  std::optional<std::int64_t> reg_size;
  // Not an option, like `restore` below: a NULL in either column is a type error, not a zero.
  std::int64_t tombstone = 0;
  std::optional<Bytes> blob_seal;
  std::optional<std::int64_t> blob_total_len;
  std::optional<Bytes> blob_nonce;
  std::optional<std::int64_t> local_size, local_mtime_ms;
  std::optional<Bytes> local_hash;
  std::optional<std::int64_t> mat_counter, mat_actor;
  std::int64_t restore = 0;
  std::optional<std::string> cause;
  std::optional<Bytes> held_hash;
  std::optional<std::int64_t> kept_counter, kept_actor;
  std::optional<Bytes> kept_seal;
  std::optional<std::int64_t> kept_total_len;
  std::optional<Bytes> kept_nonce;
};

// Builds the error from the statement's current row, so it has to be called before the next step.
CommandError type_error(Statement& st, int column) {
  return connection::store_error(st.invalid_column_type(column));
}

// Column readers that collect the first failure and read on, so the row
// reader stays one list; the caller checks `failed` at the end.
struct ColumnReader {
  Statement& st;
  // Holds the first failure only. While it is set, the values read are placeholders and must not
  // be used.
  std::optional<CommandError> failed;

  void fail(int column) {
    if (!failed) failed = type_error(st, column);
  }
  // NULL is a valid answer here and gives an empty option. Another type is recorded as a failure,
  // and the read goes on with whatever SQLite converts the value to, which the caller then
  // discards.
  std::optional<std::int64_t> opt_int(int column) {
    if (st.column_type(column) == SQLITE_NULL) return std::nullopt;
    if (st.column_type(column) != SQLITE_INTEGER) fail(column);
    return st.column_int64(column);
  }
  // The strict form: NULL counts as a wrong type as well.
  std::int64_t int_(int column) {
    if (st.column_type(column) != SQLITE_INTEGER) fail(column);
    return st.column_int64(column);
  }
  std::optional<std::string> opt_text(int column) {
    if (st.column_type(column) == SQLITE_NULL) return std::nullopt;
    if (st.column_type(column) != SQLITE_TEXT) fail(column);
    return st.column_text(column);
  }
  // The empty string only fills the place of a missing value; a NULL has already been recorded as
  // a failure by then.
  std::string text(int column) {
    if (st.column_type(column) != SQLITE_TEXT) fail(column);
    return st.column_text(column).value_or("");
  }
  std::optional<Bytes> opt_blob(int column) {
    if (st.column_type(column) == SQLITE_NULL) return std::nullopt;
    if (st.column_type(column) != SQLITE_BLOB) fail(column);
    return st.column_blob(column).value_or(Bytes());
  }
  Bytes blob(int column) {
    if (st.column_type(column) != SQLITE_BLOB) fail(column);
    return st.column_blob(column).value_or(Bytes());
  }
};

Result<RawAssetRow> read_asset_row(Statement& st) {
  ColumnReader c{st, std::nullopt};
  // Braced initializers run from left to right, so the columns are read in order and the failure
  // reported is that of the lowest bad column. With plain function arguments that order would not
  // be guaranteed.
  RawAssetRow raw{c.blob(0),      c.text(1),      c.opt_int(2),   c.opt_int(3),   c.opt_text(4),
                  c.opt_blob(5),  c.opt_int(6),   c.int_(7),      c.opt_blob(8),  c.opt_int(9),
                  c.opt_blob(10), c.opt_int(11),  c.opt_int(12),  c.opt_blob(13), c.opt_int(14),
                  c.opt_int(15),  c.int_(16),     c.opt_text(17), c.opt_blob(18), c.opt_int(19),
                  c.opt_int(20),  c.opt_blob(21), c.opt_int(22),  c.opt_blob(23)};
  if (c.failed) return std::unexpected(std::move(*c.failed));
  return raw;
}

constexpr std::string_view kCorruptHash = "corrupt asset hash in sync.db";
constexpr std::string_view kCorruptSeal = "corrupt asset seal in sync.db";
constexpr std::string_view kCorruptNonce = "corrupt asset nonce in sync.db";

// These two carry unsigned 64-bit counters and actors through SQLite's signed integers without
// loss: 2^64 - 1 is stored as -1 and reads back as 2^64 - 1. Stored values of 2^63 and up are
// negative, so SQL would order them below the small ones; revisions are compared after decoding
// instead.
std::uint64_t unsigned_of(std::int64_t v) { return static_cast<std::uint64_t>(v); }
std::int64_t stored(std::uint64_t v) { return static_cast<std::int64_t>(v); }

// Checks the two lengths, 16 bytes for the seal and 24 for the nonce, and passes `total_len` on as
// stored.
Result<AssetBlobRef> blob_ref(const Bytes& seal, std::int64_t total_len, const Bytes& nonce) {
  auto s = rows::exact_bytes<16>(seal, kCorruptSeal);
  if (!s) return std::unexpected(std::move(s.error()));
  auto n = rows::exact_bytes<24>(nonce, kCorruptNonce);
  if (!n) return std::unexpected(std::move(n.error()));
  return AssetBlobRef{*s, total_len, *n};
}

// The checks run in a fixed order, so a row with several faults always
// reports the same one: register hash, blob seal and nonce, kept seal and
// nonce, local hash, asset id, held hash.
Result<AssetRow> decode_asset_row(RawAssetRow raw) {
  AssetRow row;
  row.path = std::move(raw.path);
  // A register exists only when all five columns are set. If one is NULL the row decodes without a
  // register, and its tombstone, blob and kept columns are not looked at.
  if (raw.rev_counter && raw.rev_actor && raw.reg_path && raw.reg_hash && raw.reg_size) {
    auto hash = rows::exact_bytes<32>(*raw.reg_hash, kCorruptHash);
    if (!hash) return std::unexpected(std::move(hash.error()));
    AssetRegister reg{{unsigned_of(*raw.rev_counter), unsigned_of(*raw.rev_actor)},
                      std::move(*raw.reg_path),
                      *hash,
                      *raw.reg_size,
                      raw.tombstone != 0,
                      std::nullopt,
                      std::nullopt};
    // The blob is likewise all or nothing: a seal without its length or nonce reads as no blob,
    // not as corruption.
    if (raw.blob_seal && raw.blob_total_len && raw.blob_nonce) {
      auto blob = blob_ref(*raw.blob_seal, *raw.blob_total_len, *raw.blob_nonce);
      if (!blob) return std::unexpected(std::move(blob.error()));
      reg.blob = *blob;
    }
    // The kept slot pairs a revision of its own with a blob reference, and needs all five of its
    // columns. It does not depend on `blob` being present.
    if (raw.kept_counter && raw.kept_actor && raw.kept_seal && raw.kept_nonce &&
        raw.kept_total_len) {
      auto blob = blob_ref(*raw.kept_seal, *raw.kept_total_len, *raw.kept_nonce);
      if (!blob) return std::unexpected(std::move(blob.error()));
      reg.kept =
          AssetKeptSlot{{unsigned_of(*raw.kept_counter), unsigned_of(*raw.kept_actor)}, *blob};
    }
    row.reg = std::move(reg);
  }
  // Size and modification time make up the local state and the hash is an extra, so a file can be
  // known without having been hashed. A hash without the other two is dropped.
  if (raw.local_size && raw.local_mtime_ms) {
    AssetLocal local{*raw.local_size, *raw.local_mtime_ms, std::nullopt};
    if (raw.local_hash) {
      auto hash = rows::exact_bytes<32>(*raw.local_hash, kCorruptHash);
      if (!hash) return std::unexpected(std::move(hash.error()));
      local.hash = *hash;
    }
    row.local = local;
  }
  auto asset = asset_id_from_blob(raw.asset);
  if (!asset) return std::unexpected(std::move(asset.error()));
  row.asset = *asset;
  if (raw.held_hash) {
    auto hash = rows::exact_bytes<32>(*raw.held_hash, kCorruptHash);
    if (!hash) return std::unexpected(std::move(hash.error()));
    row.held_hash = *hash;
  }
  // A revision needs both halves; a lone counter or actor reads as never materialized.
  if (raw.mat_counter && raw.mat_actor) {
    row.materialized = AssetRevision{unsigned_of(*raw.mat_counter), unsigned_of(*raw.mat_actor)};
  }
  row.restore = raw.restore != 0;
  // A label this build does not know reads as no cause, and the row's
  // next write stores none.
  if (raw.cause) row.cause = parse_asset_cause(*raw.cause);
  return row;
}

// Every row of `sql` as stored, read under the lock.
Result<std::vector<RawAssetRow>> raw_rows(Connection& conn, std::string_view sql,
                                          std::initializer_list<rows::Param> params) {
  return rows::collect<RawAssetRow>(conn, sql, params, read_asset_row);
}

// Decoded after the lock is given back; one bad row fails them all.
Result<std::vector<AssetRow>> decode_all(Result<std::vector<RawAssetRow>> raw) {
  if (!raw) return std::unexpected(std::move(raw.error()));
  std::vector<AssetRow> decoded;
  decoded.reserve(raw->size());
  for (RawAssetRow& r : *raw) {
    // Moves the row out, so `raw` holds only emptied rows afterwards.
    auto row = decode_asset_row(std::move(r));
    if (!row) return std::unexpected(std::move(row.error()));
    decoded.push_back(std::move(*row));
  }
  return decoded;
}

// `where` is whatever follows the table name, an ORDER BY included. It is pasted in as SQL, so
// values belong in bound parameters such as ?1.
std::string select_assets(std::string_view where) {
  return fmt::format("SELECT {} FROM sync_assets {}", kAssetColumns, where);
}

// On a known asset id this updates the row in place. INSERT OR REPLACE would delete the old row
// first, which would disturb the delete intents that refer to it by foreign key. A new column has
// to be added to the insert list, the placeholders, the SET list and the parameters below, and to
// the reading side; one left out of SET would keep its old value on an update.
constexpr std::string_view kUpsertAsset =
    "INSERT INTO sync_assets (asset, path, rev_counter, rev_actor, reg_path, reg_hash, reg_size,\n"
    "    tombstone, blob_seal, blob_total_len, blob_nonce, local_size, local_mtime_ms, "
    "local_hash,\n"
    "    mat_counter, mat_actor, restore, cause, held_hash, kept_counter, kept_actor, kept_seal,\n"
    "    kept_total_len, kept_nonce)\n"
    "  VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18,\n"
    "    ?19, ?20, ?21, ?22, ?23, ?24)\n"
    "  ON CONFLICT(asset) DO UPDATE SET path = excluded.path, rev_counter = excluded.rev_counter,\n"
    "    rev_actor = excluded.rev_actor, reg_path = excluded.reg_path,\n"
    "    reg_hash = excluded.reg_hash, reg_size = excluded.reg_size,\n"
    "    tombstone = excluded.tombstone, blob_seal = excluded.blob_seal,\n"
    "    blob_total_len = excluded.blob_total_len, blob_nonce = excluded.blob_nonce,\n"
    "    local_size = excluded.local_size, local_mtime_ms = excluded.local_mtime_ms,\n"
    "    local_hash = excluded.local_hash, mat_counter = excluded.mat_counter,\n"
    "    mat_actor = excluded.mat_actor, restore = excluded.restore, cause = excluded.cause,\n"
    "    held_hash = excluded.held_hash, kept_counter = excluded.kept_counter,\n"
    "    kept_actor = excluded.kept_actor, kept_seal = excluded.kept_seal,\n"
    "    kept_total_len = excluded.kept_total_len, kept_nonce = excluded.kept_nonce";

// Replaces the row in every column: nothing of a stored row survives.
Result<void> upsert_asset_row(Connection& conn, const AssetRow& row) {
  using P = rows::Param;
  const P null{std::monostate{}};
  auto integer = [&](std::optional<std::int64_t> v) { return v ? P(*v) : null; };
  // Takes a pointer so that an absent value can be passed as null and stored as NULL. The
  // parameter is a view of the bytes, not a copy, so `row` has to stay alive until the statement
  // has run.
  auto bytes = [&](const auto* v) { return v ? P(std::span<const std::uint8_t>(*v)) : null; };
  // Null pointers stand for the absent parts, and `blob` and `kept` are null whenever the register
  // is. A row without a register therefore stores NULL in all those columns and 0 as its
  // tombstone, which is what the path query's `tombstone = 0` test expects of it.
  const AssetRegister* reg = row.reg ? &*row.reg : nullptr;
  const AssetBlobRef* blob = reg && reg->blob ? &*reg->blob : nullptr;
  const AssetKeptSlot* kept = reg && reg->kept ? &*reg->kept : nullptr;
  const AssetLocal* local = row.local ? &*row.local : nullptr;
  const std::optional<AssetRevision>& mat = row.materialized;
  return rows::run(conn, kUpsertAsset,
                   {std::span<const std::uint8_t>(row.asset),
                    std::string_view(row.path),
                    reg ? P(stored(reg->revision.counter)) : null,
                    reg ? P(stored(reg->revision.actor)) : null,
                    reg ? P(std::string_view(reg->path)) : null,
                    bytes(reg ? &reg->hash : nullptr),
                    reg ? P(reg->size) : null,
                    P(std::int64_t{reg && reg->tombstone ? 1 : 0}),
                    bytes(blob ? &blob->seal : nullptr),
                    blob ? P(blob->total_len) : null,
                    bytes(blob ? &blob->nonce : nullptr),
                    local ? P(local->size) : null,
                    local ? P(local->mtime_ms) : null,
                    bytes(local && local->hash ? &*local->hash : nullptr),
                    integer(mat ? std::optional(stored(mat->counter)) : std::nullopt),
                    integer(mat ? std::optional(stored(mat->actor)) : std::nullopt),
                    P(std::int64_t{row.restore ? 1 : 0}),
                    row.cause ? P(asset_cause_label(*row.cause)) : null,
                    bytes(row.held_hash ? &*row.held_hash : nullptr),
                    kept ? P(stored(kept->revision.counter)) : null,
                    kept ? P(stored(kept->revision.actor)) : null,
                    bytes(kept ? &kept->blob.seal : nullptr),
                    kept ? P(kept->blob.total_len) : null,
                    bytes(kept ? &kept->blob.nonce : nullptr)});
}

}  // namespace

// Prints the bytes as decimal numbers, so an id that starts with the bytes 1 and 255 begins
// "AssetId([1, 255, ".
std::string asset_id_debug(const AssetId& asset) {
  return fmt::format("AssetId([{}])", fmt::join(asset, ", "));
}

// Accepts exactly 16 bytes; anything shorter or longer is an error, never cut or padded.
Result<AssetId> asset_id_from_blob(std::span<const std::uint8_t> bytes) {
  return rows::exact_bytes<16>(bytes, "corrupt asset id in sync.db");
}

// The labels are what the `cause` column stores. Renaming one makes rows already written with the
// old label read as having no cause.
std::string_view asset_cause_label(AssetCause cause) {
  switch (cause) {
    case AssetCause::TooLarge: return "too-large";
    case AssetCause::PathTooLong: return "path-too-long";
    case AssetCause::Quota: return "quota";
    case AssetCause::TransferFailed: return "transfer-failed";
  }
  // Reached only by a value outside the enumerators.
  return "transfer-failed";
}

// Compares against the labels of `asset_cause_label`, so the spellings exist in one place. A new
// cause has to join this list too, or it would be stored and then read back as none.
std::optional<AssetCause> parse_asset_cause(std::string_view label) {
  for (auto cause : {AssetCause::TooLarge, AssetCause::PathTooLong, AssetCause::Quota,
                     AssetCause::TransferFailed}) {
    if (label == asset_cause_label(cause)) return cause;
  }
  return std::nullopt;
}

// A tombstone alone does not end a row: while a hashed local file remains, the row still counts as
// live. A row without a register is live as well, since nothing has deleted it.
bool AssetRow::is_live() const { return !reg || !reg->tombstone || (local && local->hash); }

// The asset id is part of the key, so two different assets at the same revision still have
// different keys and a choice between them does not depend on row order.
AssetIdentityKey AssetRow::identity_key() const {
  return {reg ? std::optional(reg->revision) : std::nullopt, asset};
}

// Orders by path, then live rows before dead ones, then the greater identity key first. The first
// live row of a path is thus the one `live_asset_at_path` returns. Equal rows compare false in
// both directions, as `std::sort` requires.
bool AssetRow::path_before(const AssetRow& a, const AssetRow& b) {
  if (auto c = a.path <=> b.path; c != 0) return c < 0;
  if (a.is_live() != b.is_live()) return a.is_live();
  return a.identity_key() > b.identity_key();
}

namespace assets {

// Encodes a trial entry and measures it, so the 1024 bytes cover the whole entry and not the path
// alone; exactly 1024 still fits. The digests are fillers of fixed size, since only the length
// matters here.
bool path_within_register_limit(std::string_view path, std::uint64_t size) {
  const sync_protocol::assets::AssetEntry probe{std::string(path), sync_protocol::Digest{},
                                                sync_protocol::Digest{}, size, 0};
  return sync_protocol::assets::encode_asset_entry(probe).size() <= 1024;
}

}  // namespace assets

Result<std::vector<AssetRow>> SyncDb::asset_rows(std::string_view vault_id) {
  static const std::string sql = select_assets("ORDER BY asset");
  // `with_conn` returns before `decode_all` starts, so decoding a large table does not keep other
  // users of the store waiting.
  return decode_all(with_conn(vault_id, [&](Connection& conn) { return raw_rows(conn, sql, {}); }));
}

// Three outcomes: an error, an empty option when no row has this id, or the decoded row.
Result<std::optional<AssetRow>> SyncDb::asset_row(std::string_view vault_id, const AssetId& asset) {
  static const std::string sql = select_assets("WHERE asset = ?1");
  auto raw = with_conn(vault_id, [&](Connection& conn) -> Result<std::optional<RawAssetRow>> {
    auto st = rows::prepare_bound(conn, sql, {asset});
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    if (!*row) return std::optional<RawAssetRow>();
    auto read = read_asset_row(**st);
    // A column of the wrong type is an error, kept apart from a row that is not there.
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional(std::move(*read));
  });
  if (!raw) return std::unexpected(std::move(raw.error()));
  if (!*raw) return std::optional<AssetRow>();
  auto row = decode_asset_row(std::move(**raw));
  if (!row) return std::unexpected(std::move(row.error()));
  return std::optional(std::move(*row));
}

Result<std::optional<AssetRow>> SyncDb::live_asset_at_path(std::string_view vault_id,
                                                           std::string_view path) {
  // The query only narrows the set, and `is_live` decides. It lets through each live row and some
  // that are not: a tombstoned row with a `local_size` but no `local_hash` matches here and is
  // skipped in the loop.
  static const std::string sql =
      select_assets("WHERE path = ?1 AND (tombstone = 0 OR local_size IS NOT NULL)");
  auto at_path = decode_all(
      with_conn(vault_id, [&](Connection& conn) { return raw_rows(conn, sql, {path}); }));
  if (!at_path) return std::unexpected(std::move(at_path.error()));
  std::optional<AssetRow> owner;
  for (AssetRow& row : *at_path) {
    if (!row.is_live()) continue;
    // Several live assets can share one path. The greatest identity key wins, so the answer is the
    // same in whatever order SQLite returns the rows.
    if (!owner || row.identity_key() > owner->identity_key()) owner = std::move(row);
  }
  return owner;
}

// One statement replaces the whole row, so pass a complete `AssetRow`: a part left empty is
// written as NULL and erases what was stored.
Result<void> SyncDb::put_asset(std::string_view vault_id, const AssetRow& row) {
  return with_conn_write(vault_id, [&](Connection& conn) { return upsert_asset_row(conn, row); });
}

Result<void> SyncDb::put_assets(std::string_view vault_id, std::span<const AssetRow* const> batch) {
  // Nothing to write touches nothing, not even the store.
  if (batch.empty()) return {};
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    // One transaction for the batch. A failing row returns before the commit, so the rows written
    // ahead of it are not kept either.
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(connection::store_error(tx.error()));
    for (const AssetRow* row : batch) {
      if (auto r = upsert_asset_row(conn, *row); !r) return r;
    }
    if (auto r = tx->commit(); !r) return std::unexpected(connection::store_error(r.error()));
    return {};
  });
}

// Counts the assets refused for their size or their path length. With 3 rows too-large, 2
// path-too-long and 5 quota, the result is 5: quota and transfer-failed rows are grouped by the
// query but left out of the sum.
Result<std::uint32_t> SyncDb::refused_asset_count(std::string_view vault_id) {
  using Count = std::pair<std::optional<std::string>, std::uint32_t>;
  auto counts = with_conn(vault_id, [&](Connection& conn) {
    return rows::collect<Count>(
        conn, "SELECT cause, COUNT(*) FROM sync_assets WHERE cause IS NOT NULL GROUP BY cause", {},
        [](Statement& st) -> Result<Count> {
          ColumnReader c{st, std::nullopt};
          auto cause = c.opt_text(0);
          const std::int64_t n = c.int_(1);
          if (c.failed) return std::unexpected(std::move(*c.failed));
          // Checked before the cast, which would otherwise cut a larger count down to its low 32
          // bits without notice.
          if (n < 0 || n > std::numeric_limits<std::uint32_t>::max()) {
            return std::unexpected(connection::store_error(
                sqlstore::StoreError::other("Integral value out of range at index: 1")));
          }
          return Count{std::move(cause), static_cast<std::uint32_t>(n)};
        });
  });
  if (!counts) return std::unexpected(std::move(counts.error()));
  std::uint32_t refused = 0;  // wraps, as a 32-bit tally does
  for (const auto& [label, n] : *counts) {
    // A label that does not parse gives an empty option, which equals neither cause below, so
    // those rows add nothing.
    const auto cause = label ? parse_asset_cause(*label) : std::nullopt;
    if (cause == AssetCause::TooLarge || cause == AssetCause::PathTooLong) refused += n;
  }
  return refused;
}

}  // namespace nolvi::features::sync::db
