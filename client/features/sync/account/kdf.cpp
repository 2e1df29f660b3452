// The KDF version the account row records, and the version to derive with.

#include <fmt/format.h>
#include <sqlite3.h>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/rows.hpp"
#include "sqlstore/connection.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::account {

// Keeps three outcomes apart: SQL NULL gives an empty optional, an integer from 0 to 255 gives the
// version, and any other value or type gives an error.
Result<std::optional<std::uint8_t>> read_optional_version(const sqlstore::Statement& row,
                                                          int column) {
  // SQLite leaves the result undefined for a column index outside the row, so the bounds are
  // checked before the type is asked for.
  if (column < 0 || column >= sqlite3_column_count(row.handle())) {
    return std::unexpected(rows::store_error(
        sqlstore::StoreError::other(fmt::format("Invalid column index: {}", column))));
  }
  switch (row.column_type(column)) {
    case SQLITE_NULL: return std::optional<std::uint8_t>();
    case SQLITE_INTEGER: {
      const std::int64_t value = row.column_int64(column);
      // The range check must come before the narrowing cast: a stored 300 would otherwise turn
      // into 44 and pass for a version.
      if (value < 0 || value > 255) {
        return std::unexpected(rows::store_error(sqlstore::StoreError::other(
            fmt::format("Integral value out of range at index {}: {}", column, value))));
      }
      return std::optional<std::uint8_t>(static_cast<std::uint8_t>(value));
    }
    default: return std::unexpected(rows::store_error(row.invalid_column_type(column)));
  }
}

// The reader yields an optional inside an optional. The outer one is empty without an account row,
// the inner one when the column is NULL, and both end as "no version recorded".
Result<std::optional<std::uint8_t>> kdf_version(AccountStore& store) {
  auto read = rows::read_one<std::optional<std::uint8_t>>(
      store, "SELECT kdf_version FROM account WHERE id = 0", nullptr,
      [](const sqlstore::Statement& st) { return read_optional_version(st, 0); });
  if (!read) return std::unexpected(read.error());
  if (!*read) return std::optional<std::uint8_t>();
  return **read;
}

}  // namespace nolvi::features::sync::account

namespace nolvi::features::sync::account::kdf {

// Gives 1 for a missing version and for one that kdf_params does not know, so a caller gets a
// version it can derive with.
std::uint8_t effective_version(std::optional<std::uint8_t> stored) {
  if (!stored) return 1;
  // A version this build does not know falls back to the first one.
  if (!sync_protocol::derive::kdf_params(*stored)) return 1;
  return *stored;
}

}  // namespace nolvi::features::sync::account::kdf
