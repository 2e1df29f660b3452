/*
 * Implements the store's statement interface over SQLite by forwarding to the sqlstore wrapper and
 * translating its results. A connection hands out a cached statement wrapped as a Statement;
 * callers bind, step, read columns, then reset. Errors on that path pass through one conversion,
 * so callers see only StoreFailure. Transactions are opened and closed by plain SQL on the same
 * connection.
 */
#include "relay/store/sql/sqlite.hpp"

#include <sqlite3.h>

namespace nolvi::relay::sql {

StoreFailure failure(const sqlstore::StoreError& e) {
  // Only a full disk is marked here; the conflict mark stays at its default, so a lock wait that
  // times out arrives without it.
  return StoreFailure{e.text(), sqlstore::is_disk_full(e)};
}

namespace {

template <class T>
StoreResult<T> lift(sqlstore::StoreResult<T> r) {
  if (!r) return std::unexpected(failure(r.error()));
  // A void result has no value to move out, so success is returned empty.
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*r);
  }
}

class SqliteStatement final : public Statement {
 public:
  SqliteStatement(sqlite3* db, sqlstore::CachedStatement st) : db_(db), st_(std::move(st)) {}

  StoreResult<void> bind(int i, std::int64_t v) override { return lift(st_->bind(i, v)); }
  StoreResult<void> bind(int i, std::string_view v) override { return lift(st_->bind(i, v)); }
  StoreResult<void> bind_null(int i) override { return lift(st_->bind_null(i)); }
  StoreResult<void> bind_blob(int i, std::span<const std::uint8_t> v) override {
    return lift(st_->bind_blob(i, v));
  }
  StoreResult<void> bind_blob_lent(int i, std::span<const std::uint8_t> v) override {
    // The bytes are not copied: they must stay alive and unchanged until the statement has run.
    return lift(st_->bind_blob_borrowed(i, v));
  }
  StoreResult<bool> step() override { return lift(st_->step()); }
  StoreResult<void> run() override { return lift(st_->run()); }
  StoreResult<void> reset() override { return lift(st_->reset()); }
  bool column_null(int c) const override {
    return const_cast<sqlstore::CachedStatement&>(st_)->column_type(c) == SQLITE_NULL;
  }
  std::int64_t column_int64(int c) const override {
    return const_cast<sqlstore::CachedStatement&>(st_)->column_int64(c);
  }
  std::optional<std::string> column_text(int c) const override {
    return const_cast<sqlstore::CachedStatement&>(st_)->column_text(c);
  }
  std::optional<std::vector<std::uint8_t>> column_blob(int c) const override {
    return const_cast<sqlstore::CachedStatement&>(st_)->column_blob(c);
  }
  // SQLite counts per connection, not per statement: read this before another INSERT, UPDATE or
  // DELETE runs on the same connection.
  std::int64_t affected() const override { return sqlite3_changes64(db_); }

 private:
  sqlite3* db_;
  sqlstore::CachedStatement st_;
};

}  // namespace

StoreResult<std::unique_ptr<Statement>> SqliteConnection::prepare_cached(std::string_view sql) {
  auto st = conn_.prepare_cached(sql);
  if (!st) return std::unexpected(failure(st.error()));
  return std::make_unique<SqliteStatement>(conn_.handle(), std::move(*st));
}

StoreResult<void> SqliteConnection::exec(std::string_view sql) { return lift(conn_.exec(sql)); }

StoreResult<void> SqliteConnection::begin() {
  // The write lock from BEGIN on, where the busy timeout waits for it: a
  // deferred transaction that reads and then writes would be refused at
  // once when its upgrade finds the lock held.
  return lift(conn_.exec("BEGIN IMMEDIATE"));
}

StoreResult<void> SqliteConnection::commit() {
  if (auto r = conn_.exec("COMMIT"); !r) {
    // A COMMIT refused as busy leaves the transaction open, and the next BEGIN would then fail as
    // nested.
    rollback();
    return std::unexpected(failure(r.error()));
  }
  return {};
}

void SqliteConnection::rollback() {
  // A failed statement may already have ended the transaction.
  if (!sqlite3_get_autocommit(conn_.handle())) {
    sqlite3_exec(conn_.handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

}  // namespace nolvi::relay::sql
