// The identity row's operations: the vault id, the wrapped data key, the
// enabled flag and the whole identity installed at once.

#include <sqlite3.h>

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

// The one identity column `sql` selects, or none without a row; a value
// is read by `read`.
template <class T, class Read>
Result<std::optional<T>> read_identity_column(Connection& conn, std::string_view sql, Read read) {
  // Failures to prepare or step go through store_error, so callers get one error type.
  auto st = conn.prepare_cached(sql);
  if (!st) return std::unexpected(connection::store_error(st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(connection::store_error(row.error()));
  // A missing row is a success holding an empty optional, which keeps "nothing stored yet" apart
  // from a failed read.
  if (!*row) return std::optional<T>();
  // `read` must run here, while the statement still stands on its row.
  return read(**st);
}

}  // namespace

namespace identity {

// Two optionals are nested here: the outer one tells whether the row exists, the inner one whether
// its column holds a blob.
Result<std::optional<Bytes>> read_wrapped_dek(Connection& conn) {
  auto read = read_identity_column<std::optional<Bytes>>(
      conn, "SELECT wrapped_dek FROM sync_identity WHERE id = 0",
      [](sqlstore::Statement& st) -> Result<std::optional<std::optional<Bytes>>> {
        auto blob = rows::read_blob_column(st, 0);
        if (!blob) return std::unexpected(std::move(blob.error()));
        return std::optional<std::optional<Bytes>>(std::move(*blob));
      });
  if (!read) return std::unexpected(std::move(read.error()));
  // A missing row and a row without a key both come out as an empty optional, so a caller can't
  // tell them apart.
  if (!*read) return std::optional<Bytes>();
  return std::move(**read);
}

Result<bool> read_enabled(Connection& conn) {
  auto read = read_identity_column<bool>(
      conn, "SELECT enabled FROM sync_identity WHERE id = 0",
      [](sqlstore::Statement& st) -> Result<std::optional<bool>> {
        // SQLite converts NULL or text to an integer on request, so without this check a damaged
        // value could pass for a plain "disabled" instead of an error.
        if (st.column_type(0) != SQLITE_INTEGER) {
          return std::unexpected(connection::store_error(st.invalid_column_type(0)));
        }
        return std::optional<bool>(st.column_int64(0) != 0);
      });
  if (!read) return std::unexpected(std::move(read.error()));
  // Without an identity row, sync counts as disabled.
  return read->value_or(false);
}

}  // namespace identity

// The callback returns a plain SyncIdentity, and with_existing_conn adds the optional. A store
// that has no identity row therefore doesn't become an empty result through the key or the flag:
// those read as no key and false.
Result<std::optional<SyncIdentity>> SyncDb::load_identity(std::string_view vault_id) {
  // Three statements under one hold of the lock: no writer comes between.
  return with_existing_conn(vault_id, [](Connection& conn) -> Result<SyncIdentity> {
    SyncIdentity out;
    auto id = identity::read_vault_id(conn);
    if (!id) return std::unexpected(std::move(id.error()));
    auto dek = identity::read_wrapped_dek(conn);
    if (!dek) return std::unexpected(std::move(dek.error()));
    auto enabled = identity::read_enabled(conn);
    if (!enabled) return std::unexpected(std::move(enabled.error()));
    out.vault_id = *id;
    out.wrapped_dek = std::move(*dek);
    out.enabled = *enabled;
    return out;
  });
}

// A caller that needs the key and the flag to match should use load_identity, since this and
// is_enabled each make their own with_conn call.
Result<std::optional<Bytes>> SyncDb::wrapped_dek(std::string_view vault_id) {
  return with_conn(vault_id, identity::read_wrapped_dek);
}

Result<bool> SyncDb::is_enabled(std::string_view vault_id) {
  return with_conn(vault_id, identity::read_enabled);
}

// This is a bare UPDATE: with no row 0 it changes nothing, SQLite reports no error for that, and
// is_enabled keeps answering false.
Result<void> SyncDb::set_enabled(std::string_view vault_id, bool enabled) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    // The flag is bound as integer 1 or 0, the type read_enabled insists on.
    return rows::run(conn, "UPDATE sync_identity SET enabled = ?1 WHERE id = 0",
                     {std::int64_t{enabled ? 1 : 0}});
  });
}

// Creates row 0 if needed; on an existing row it replaces the key and leaves vault_id, enabled and
// key_source alone. After store_vault_id has inserted row 0, for example, this call hits the id
// conflict and fills in wrapped_dek beside the stored id.
Result<void> SyncDb::store_wrapped_dek(std::string_view vault_id,
                                       std::span<const std::uint8_t> wrapped) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn,
                     "INSERT INTO sync_identity (id, wrapped_dek, key_source) VALUES (0, ?1, "
                     "'derived') ON CONFLICT(id) DO UPDATE SET wrapped_dek = excluded.wrapped_dek",
                     {wrapped});
  });
}

// `vault_id` picks the store to open, while `id` is the value written. It is an upsert like
// store_wrapped_dek, so the two can run in either order without erasing each other's column.
Result<void> SyncDb::store_vault_id(std::string_view vault_id, const VaultId& id) {
  return with_conn_write(vault_id, [&](Connection& conn) {
    return rows::run(conn,
                     "INSERT INTO sync_identity (id, vault_id, key_source) VALUES (0, ?1, "
                     "'derived') ON CONFLICT(id) DO UPDATE SET vault_id = excluded.vault_id",
                     {std::span<const std::uint8_t>(id)});
  });
}

// Overwrites each column it names, so nothing of an earlier identity is mixed with the new one
// there. It also sets enabled to 1, even if set_enabled had turned sync off.
Result<void> SyncDb::install_identity(std::string_view vault_id,
                                      const kernel::account::StoredVaultRoot& root,
                                      std::span<const std::uint8_t> wrapped_dek) {
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(connection::store_error(tx.error()));
    // A recovery kit's wrap is NULL when there is none, never an empty blob.
    const rows::Param kit_wrap = !root.kit_wrap || root.kit_wrap->empty()
                                     ? rows::Param()
                                     : rows::Param(std::span<const std::uint8_t>(*root.kit_wrap));
    // The vault_id column receives root.generation. A NULL kit_wrap replaces an older kit's wrap
    // too, because the conflict branch copies it from excluded like the rest.
    if (auto r = rows::run(
            conn,
            "INSERT INTO sync_identity (id, vault_id, wrapped_dek, enabled, root, wrapped_root, "
            "key_source, kit_wrap, epoch) VALUES (0, ?1, ?2, 1, ?3, ?4, ?5, ?6, ?7) "
            "ON CONFLICT(id) DO UPDATE SET vault_id = excluded.vault_id, "
            "wrapped_dek = excluded.wrapped_dek, enabled = 1, root = excluded.root, "
            "wrapped_root = excluded.wrapped_root, key_source = excluded.key_source, "
            "kit_wrap = excluded.kit_wrap, epoch = excluded.epoch",
            {std::span<const std::uint8_t>(root.generation), wrapped_dek,
             std::span<const std::uint8_t>(root.root),
             std::span<const std::uint8_t>(root.wrapped_root), std::string_view("derived"),
             kit_wrap, root.epoch});
        !r) {
      return r;
    }
    // Success is reported only once the commit has gone through.
    if (auto r = tx->commit(); !r) return std::unexpected(connection::store_error(r.error()));
    return {};
  });
}

}  // namespace nolvi::features::sync::db
