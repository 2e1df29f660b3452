// A page's persisted receive frontier and its confirmation rows: how far a
// relay has attested holding this device's frames, its last advisory and
// the re-ship floor. Each operation is one autocommit statement; vectors
// are encoded before the connection is taken and decoded after it is
// given back, so the shared lock is held only for the statement itself.

#include <sqlite3.h>

#include <type_traits>
#include <variant>

#include "client/features/sync/db/sync_db.hpp"
#include "sync-mappings-wire/registers.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

}  // namespace

namespace codec {

Bytes encode_version_vector(const VersionVector& vv) {
  Bytes out;
  sync_mappings_wire::codec::encode_version_vector(vv, out);
  return out;
}

// The label is put in front of the codec's message, so an undecodable blob reports which stored
// value it was: the same decoder failing on a checkpoint's cut reads "corrupt gc cut: ...", on a
// frontier "decode sync frontier: ...".
Result<VersionVector> decode_labelled_version_vector(std::string_view label,
                                                     std::span<const std::uint8_t> bytes) {
  auto vv = sync_mappings_wire::codec::decode_version_vector(bytes);
  if (!vv) {
    return std::unexpected(CommandError::sync(
        std::string(label) + ": " + std::string(sync_protocol::compact::to_text(vv.error()))));
  }
  return std::move(*vv);
}

}  // namespace codec

namespace rows {

// NULL and a zero-length blob stay apart: NULL gives no value, an empty blob gives an empty Bytes.
// Text or a number in the column is an error, not converted.
Result<std::optional<Bytes>> read_blob_column(sqlstore::Statement& st, int column) {
  if (st.column_type(column) == SQLITE_NULL) return std::optional<Bytes>();
  if (st.column_type(column) != SQLITE_BLOB) {
    return std::unexpected(connection::store_error(st.invalid_column_type(column)));
  }
  return std::optional<Bytes>(st.column_blob(column).value_or(Bytes()));
}

// For columns where NULL is damage too: it fails here as a wrong column type instead of reading as
// absent.
Result<Bytes> read_required_blob(sqlstore::Statement& st, int column) {
  if (st.column_type(column) != SQLITE_BLOB) {
    return std::unexpected(connection::store_error(st.invalid_column_type(column)));
  }
  return st.column_blob(column).value_or(Bytes());
}

// Binds by position: the first entry of `params` goes to ?1, the second to ?2, so the list's order
// must follow the numbers in the SQL. The first bind that fails ends the call, and the caller then
// gets the error and no half-bound statement.
Result<sqlstore::CachedStatement> prepare_bound(Connection& conn, std::string_view sql,
                                                std::initializer_list<Param> params) {
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(connection::store_error(st.error()));
  int index = 0;
  for (const Param& param : params) {
    ++index;
    auto bound = std::visit(
        [&](const auto& value) -> sqlstore::StoreResult<void> {
          using T = std::decay_t<decltype(value)>;
          // `monostate` stands for SQL NULL and spans bind as blobs; the remaining alternatives go
          // to the `bind` overload for their type.
          if constexpr (std::is_same_v<T, std::monostate>) {
            return (*st)->bind_null(index);
          } else if constexpr (std::is_same_v<T, std::span<const std::uint8_t>>) {
            return (*st)->bind_blob(index, value);
          } else {
            return (*st)->bind(index, value);
          }
        },
        param);
    if (!bound) return std::unexpected(connection::store_error(bound.error()));
  }
  return std::move(*st);
}

Result<void> run(Connection& conn, std::string_view sql, std::initializer_list<Param> params) {
  auto st = prepare_bound(conn, sql, params);
  if (!st) return std::unexpected(std::move(st.error()));
  if (auto r = (*st)->run(); !r) return std::unexpected(connection::store_error(r.error()));
  return {};
}

}  // namespace rows

Result<void> SyncDb::store_frontier(std::string_view vault_id, const PageId& page,
                                    const VersionVector& vv) {
  const Bytes encoded = codec::encode_version_vector(vv);
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn, statements::kUpsertFrontier, {page, encoded});
  });
}

Result<std::optional<VersionVector>> SyncDb::frontier(std::string_view vault_id,
                                                      const PageId& page) {
  // Three outcomes: an error from the read or the decode, no value when the query yields no blob,
  // or the decoded vector. A damaged blob is never passed off as a missing frontier.
  auto blob = with_conn(vault_id, [&](Connection& conn) {
    return rows::first_blob(conn, "SELECT vv FROM sync_frontier WHERE page = ?1", {page});
  });
  if (!blob) return std::unexpected(std::move(blob.error()));
  if (!*blob) return std::optional<VersionVector>();
  auto vv = codec::decode_labelled_version_vector("decode sync frontier", **blob);
  if (!vv) return std::unexpected(std::move(vv.error()));
  return std::optional<VersionVector>(std::move(*vv));
}

// `through` only rises, while `advisory` is replaced on every call, even one whose `through` is
// lower than the stored one. An armed re-ship floor is left as it is. Example of the unsigned
// comparison: 2^63 is stored as the most negative integer, so against a stored 5 the signs differ
// and the negative one wins. With equal signs MAX is right: 2^64-1 and 2^64-2 are stored as -1 and
// -2, and -1 is kept.
Result<void> SyncDb::confirm_through(std::string_view vault_id, const PageId& page, ActorId actor,
                                     std::uint64_t through, const VersionVector& advisory) {
  const Bytes encoded = codec::encode_version_vector(advisory);
  return with_conn_write(vault_id, [&](Connection& conn) {
    // Unsigned values travel as signed integers with the same bits.
    return rows::run(
        conn,
        "INSERT INTO sync_confirmed (page, actor, through, advisory)\n"
        "                 VALUES (?1, ?2, ?3, ?4)\n"
        "                 ON CONFLICT(page, actor) DO UPDATE SET\n"
        // The larger as unsigned values: a seq of 2^63 or more
        // is stored negative, and a plain MAX would let a
        // smaller one replace it.
        "                     through = CASE WHEN (through < 0) = (excluded.through < 0)\n"
        "                         THEN MAX(through, excluded.through)\n"
        "                         WHEN through < 0 THEN through ELSE excluded.through END,\n"
        "                     advisory = excluded.advisory",
        {page, static_cast<std::int64_t>(actor), static_cast<std::int64_t>(through), encoded});
  });
}

// Arms the re-ship floor, or clears it with NULL when `floor` is none. An existing row keeps its
// `through` and advisory, so clearing the floor restores the old confirmed point. By
// `kUnconfirmedOwnFrame`, with `through` 40 a floor of 10 makes frames from 11 up unconfirmed
// again; with NULL only those from 41 up are.
Result<void> SyncDb::set_reship_from(std::string_view vault_id, const PageId& page, ActorId actor,
                                     std::optional<std::uint64_t> floor) {
  // Used only when the page and actor have no row yet: the new row starts at `through` 0 with the
  // encoding of an empty vector as its advisory.
  const Bytes empty_advisory = codec::encode_version_vector(VersionVector{});
  // A floor of 0 is not the same as none: 0 is stored and puts every frame with a seq above 0 back
  // among the unconfirmed, while none becomes NULL and has no effect on the selection.
  const rows::Param floor_param =
      floor ? rows::Param(static_cast<std::int64_t>(*floor)) : rows::Param(std::monostate{});
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn,
                     "INSERT INTO sync_confirmed (page, actor, through, advisory, reship_from)\n"
                     "                 VALUES (?1, ?2, 0, ?3, ?4)\n"
                     "                 ON CONFLICT(page, actor) DO UPDATE SET reship_from = "
                     "excluded.reship_from",
                     {page, static_cast<std::int64_t>(actor), empty_advisory, floor_param});
  });
}

}  // namespace nolvi::features::sync::db
