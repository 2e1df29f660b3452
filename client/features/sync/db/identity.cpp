// The identity row: the vault id and the cached root.

#include <sqlite3.h>

#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

// For a row SQLite could read but whose contents break this table's rules, such as a wrong length.
// A column of the wrong type goes through `column_type_error` instead.
CommandError other(std::string text) {
  return CommandError::io(IoError(IoErrorKind::Other, std::move(text)));
}

CommandError column_type_error(const sqlstore::Statement& st, int column) {
  return connection::store_error(st.invalid_column_type(column));
}

// A column that must be a blob or NULL.
Result<std::optional<Bytes>> optional_blob(const sqlstore::Statement& st, int column) {
  switch (st.column_type(column)) {
    case SQLITE_NULL: return std::optional<Bytes>();
    case SQLITE_BLOB: {
      return std::optional<Bytes>(st.column_blob(column).value_or(Bytes()));
    }
    default: return std::unexpected(column_type_error(st, column));
  }
}

}  // namespace

namespace identity {

// The strict form: a row whose vault id is NULL is an error, not an absent id.
Result<std::optional<VaultId>> read_vault_id(Connection& conn) {
  return read_vault_id(conn, NullVaultId::Fails);
}

// No row gives none. `null_id` decides only what a NULL id means; another column type or a blob of
// any length but 16 fails in both modes. `store_identity_root` can create the row without naming
// `vault_id`, so a row existing does not by itself mean an id was stored.
Result<std::optional<VaultId>> read_vault_id(Connection& conn, NullVaultId null_id) {
  auto st = conn.prepare_cached("SELECT vault_id FROM sync_identity WHERE id = 0");
  if (!st) return std::unexpected(connection::store_error(st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(connection::store_error(row.error()));
  if (!*row) return std::optional<VaultId>();
  // Has to come before the blob check below, which would turn the NULL into a type error.
  if (null_id == NullVaultId::ReadsAsNone && (*st)->column_type(0) == SQLITE_NULL) {
    return std::optional<VaultId>();
  }
  if ((*st)->column_type(0) != SQLITE_BLOB) return std::unexpected(column_type_error(**st, 0));
  const Bytes bytes = (*st)->column_blob(0).value_or(Bytes());
  // Checked before the copy, which writes as many bytes as the blob has into a fixed-size id.
  if (bytes.size() != 16) return std::unexpected(other("sync_identity.vault_id is not 16 bytes"));
  VaultId id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return std::optional<VaultId>(id);
}

}  // namespace identity

// The argument selects which store to open; the result is the id recorded inside it.
Result<std::optional<VaultId>> SyncDb::vault_id(std::string_view vault_id) {
  return with_conn(vault_id, [&](Connection& conn) -> Result<std::optional<VaultId>> {
    // Asked before every page of a pass: under the read batch a read-ahead
    // holds on to, the identity row is read once.
    const ReadAhead* ahead = read_ahead_on(vault_id, conn);
    // Two levels of optional: the outer one says the row was already read under this batch, the
    // inner one whether it held an id. A remembered "no id" is therefore answered from here as
    // well.
    if (ahead && ahead->identity) return *ahead->identity;
    auto read = identity::read_vault_id(conn);
    // Only a successful read is remembered, so after a failure the next call asks the database
    // again.
    if (read && ahead) ahead->identity = *read;
    return read;
  });
}

// Gives none when there is no row, or when the root or its wrap is NULL. Column types are checked
// before that, so a wrongly typed column fails even in a row without a root; the root's length,
// the key source's text and a missing epoch matter only once both blobs are present.
Result<std::optional<CachedRoot>> SyncDb::identity_root(std::string_view vault_id) {
  return with_conn(vault_id, [](Connection& conn) -> Result<std::optional<CachedRoot>> {
    auto st = conn.prepare_cached(
        "SELECT root, wrapped_root, key_source, kit_wrap, epoch FROM sync_identity WHERE id = 0");
    if (!st) return std::unexpected(connection::store_error(st.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(connection::store_error(row.error()));
    if (!*row) return std::optional<CachedRoot>();
    // Read in column order: the first column of a wrong type decides.
    auto root = optional_blob(**st, 0);
    if (!root) return std::unexpected(std::move(root.error()));
    auto wrapped_root = optional_blob(**st, 1);
    if (!wrapped_root) return std::unexpected(std::move(wrapped_root.error()));
    if ((*st)->column_type(2) != SQLITE_TEXT) return std::unexpected(column_type_error(**st, 2));
    const std::string key_source = (*st)->column_text(2).value_or("");
    auto kit_wrap = optional_blob(**st, 3);
    if (!kit_wrap) return std::unexpected(std::move(kit_wrap.error()));
    const int epoch_type = (*st)->column_type(4);
    // NULL passes for now, because a row that holds no root may lack an epoch; it is refused
    // further down once a root is known to be there.
    if (epoch_type != SQLITE_NULL && epoch_type != SQLITE_INTEGER) {
      return std::unexpected(column_type_error(**st, 4));
    }
    // A root without its wrap is of no use.
    if (!*root || !*wrapped_root) return std::optional<CachedRoot>();
    if (epoch_type == SQLITE_NULL) {
      return std::unexpected(other("sync_identity holds a root with no epoch"));
    }
    if ((*root)->size() != 16) return std::unexpected(other("sync_identity.root is not 16 bytes"));
    if (key_source != "derived") return std::unexpected(other("unknown key source " + key_source));
    CachedRoot cached;
    std::copy((*root)->begin(), (*root)->end(), cached.root.begin());
    cached.wrapped_root = std::move(**wrapped_root);
    cached.key_source = KeySource::Derived;
    cached.kit_wrap = std::move(*kit_wrap);
    cached.epoch = (*st)->column_int64(4);
    return std::optional<CachedRoot>(std::move(cached));
  });
}

// Writes the single row, id 0, in one statement, so root, wrap and epoch change together. Passing
// no `kit_wrap` stores NULL and so drops an earlier one. An existing row's vault id is not in the
// update list and stays.
Result<void> SyncDb::store_identity_root(std::string_view vault_id, const RootId& root,
                                         std::span<const std::uint8_t> wrapped_root,
                                         std::optional<std::span<const std::uint8_t>> kit_wrap,
                                         std::int64_t epoch) {
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    auto st = conn.prepare_cached(
        "INSERT INTO sync_identity (id, root, wrapped_root, key_source, kit_wrap, epoch) "
        "VALUES (0, ?1, ?2, ?3, ?4, ?5) ON CONFLICT(id) DO UPDATE SET root = excluded.root, "
        "wrapped_root = excluded.wrapped_root, key_source = excluded.key_source, "
        "kit_wrap = excluded.kit_wrap, epoch = excluded.epoch");
    if (!st) return std::unexpected(connection::store_error(st.error()));
    // All five binds run, in order, before the loop looks at the first result; the earliest
    // failure is the one returned, and the statement is then not run.
    for (auto r :
         {(*st)->bind_blob(1, root), (*st)->bind_blob(2, wrapped_root),
          (*st)->bind(3, std::string_view("derived")),
          kit_wrap ? (*st)->bind_blob(4, *kit_wrap) : (*st)->bind_null(4), (*st)->bind(5, epoch)}) {
      if (!r) return std::unexpected(connection::store_error(r.error()));
    }
    if (auto r = (*st)->run(); !r) return std::unexpected(connection::store_error(r.error()));
    return {};
  });
}

}  // namespace nolvi::features::sync::db
