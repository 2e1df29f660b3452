#pragma once

// Inside the account store's folder only: running one statement under a
// held lock, the error form of a store failure, and the disk-full latch's
// reporting rule. Callers outside go through account.hpp.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/kernel/account/account_store.hpp"
#include "sqlstore/connection.hpp"
#include "sqlstore/error.hpp"

namespace nolvi::features::sync::account::rows {

// Io of kind "other" carrying the SQLite failure.
CommandError store_error(const sqlstore::StoreError& error);

using Binder = std::function<sqlstore::StoreResult<void>(sqlstore::Statement&)>;

// Prepares `sql` from the connection's cache, binds and runs it; the rows
// it changed.
Result<std::int64_t> run(sqlstore::Connection& conn, std::string_view sql,
                         const Binder& bind = nullptr);

// A write's outcome for the data root's disk-full latch: a failure always,
// a success only when it changed a row.
void observe(const kernel::account::AccountStore& store, const Result<std::int64_t>& changed);
// For writes whose success always counts (a transaction, an upsert).
void observe(const kernel::account::AccountStore& store, const Result<void>& outcome);

// Takes the lock, runs one write and reports it.
Result<void> write(kernel::account::AccountStore& store, std::string_view sql,
                   const Binder& bind = nullptr);

// Column readers: a value of another SQLite type fails with SQLite's
// conversion error ("Invalid column type ...").
Result<std::vector<std::uint8_t>> blob(const sqlstore::Statement& st, int col);
Result<std::optional<std::vector<std::uint8_t>>> optional_blob(const sqlstore::Statement& st,
                                                               int col);
Result<std::string> text(const sqlstore::Statement& st, int col);
Result<std::optional<std::string>> optional_text(const sqlstore::Statement& st, int col);
Result<std::int64_t> integer(const sqlstore::Statement& st, int col);
Result<std::optional<std::int64_t>> optional_integer(const sqlstore::Statement& st, int col);

// Takes the lock and reads the first row of `sql` with `read`; none
// without a row.
template <class T, class Read>
Result<std::optional<T>> read_one(kernel::account::AccountStore& store, std::string_view sql,
                                  const Binder& bind, Read&& read) {
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->prepare_cached(sql);
  if (!st) return std::unexpected(store_error(st.error()));
  if (bind) {
    if (auto r = bind(**st); !r) return std::unexpected(store_error(r.error()));
  }
  auto row = (*st)->step();
  if (!row) return std::unexpected(store_error(row.error()));
  if (!*row) return std::optional<T>();
  Result<T> value = read(**st);
  if (!value) return std::unexpected(value.error());
  return std::optional<T>(std::move(*value));
}

}  // namespace nolvi::features::sync::account::rows
