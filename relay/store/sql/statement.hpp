#pragma once

// The small statement interface the relay's store operations are written
// against, so that one operation code serves every database: a connection
// prepares statements (from its own cache), binds parameters by number
// (`?1`, `?2`, ... in the text; an adaptor rewrites them for its database),
// steps through rows and reads columns, and says how many rows a statement
// changed. A backend's adaptor implements it (SQLite over sqlstore/ in
// sqlite.hpp, PostgreSQL over libpq in postgres.hpp).
//
//   auto st = conn.prepare_cached("SELECT value FROM relay_meta WHERE key = ?1");
//   if (!st) return std::unexpected(st.error());
//   if (auto r = (*st)->bind(1, key); !r) return std::unexpected(r.error());
//   auto row = (*st)->step();
//   if (row && *row) text = (*st)->column_text(0);
//
// A statement goes back to its connection (reset, bindings cleared) when
// the lease ends; it must not outlive the connection.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "relay/store/store.hpp"

namespace nolvi::relay::sql {

class Statement {
 public:
  virtual ~Statement() = default;

  virtual StoreResult<void> bind(int index, std::int64_t value) = 0;
  virtual StoreResult<void> bind(int index, std::string_view value) = 0;
  virtual StoreResult<void> bind_null(int index) = 0;
  // NULL in the place of a value of that kind, for a database that types
  // each parameter (`?4 IS NULL OR actor <> ?4` needs ?4's type).
  enum class Kind { Integer, Text, Bytes };
  virtual StoreResult<void> bind_null(int index, Kind) { return bind_null(index); }
  // The bytes as a blob; an empty span binds an empty blob, not NULL.
  virtual StoreResult<void> bind_blob(int index, std::span<const std::uint8_t> value) = 0;
  // The same, the bytes read where they are instead of copied first: they
  // must outlive the statement's lease. A database whose driver copies
  // them anyway binds them as bind_blob does.
  virtual StoreResult<void> bind_blob_lent(int index, std::span<const std::uint8_t> value) {
    return bind_blob(index, value);
  }

  // Advances to the next row: true on a row, false when done.
  virtual StoreResult<bool> step() = 0;
  // Steps until done.
  virtual StoreResult<void> run() = 0;
  // Runs a statement whose rows and count nobody reads. Inside a write
  // transaction a database server may take it with the next statement that
  // is waited for, saving a round trip: its failure is then that
  // statement's, or the commit's, and the transaction fails all the same.
  virtual StoreResult<void> send() { return run(); }
  // Back to before the first row; the bindings stay.
  virtual StoreResult<void> reset() = 0;

  virtual bool column_null(int column) const = 0;
  // Integers (and truth values, as 0 or 1); 0 for NULL.
  virtual std::int64_t column_int64(int column) const = 0;
  // Nothing for NULL.
  virtual std::optional<std::string> column_text(int column) const = 0;
  virtual std::optional<std::vector<std::uint8_t>> column_blob(int column) const = 0;

  // The rows the last run or step of an INSERT, UPDATE or DELETE changed.
  virtual std::int64_t affected() const = 0;
};

// Where a statement's text differs by database, the operations ask.
enum class Dialect { Sqlite, Postgres };

class Connection {
 public:
  virtual ~Connection() = default;

  virtual Dialect dialect() const = 0;
  // The statement for `sql`, from the connection's cache.
  virtual StoreResult<std::unique_ptr<Statement>> prepare_cached(std::string_view sql) = 0;
  // Runs statements that return no rows the caller wants.
  virtual StoreResult<void> exec(std::string_view sql) = 0;

  // A write transaction: the database's own isolation for one operation
  // (SQLite takes the write lock at once; PostgreSQL reads committed rows
  // and locks what it tests).
  virtual StoreResult<void> begin() = 0;
  virtual StoreResult<void> commit() = 0;
  virtual void rollback() = 0;
};

// begin() at creation; rollback() at destruction unless committed.
class Transaction {
 public:
  static StoreResult<Transaction> begin(Connection& c) {
    if (auto r = c.begin(); !r) return std::unexpected(r.error());
    return Transaction(c);
  }
  Transaction(Transaction&& o) noexcept : conn_(std::exchange(o.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction() {
    if (conn_) conn_->rollback();
  }
  StoreResult<void> commit() {
    auto* c = std::exchange(conn_, nullptr);
    return c->commit();
  }

 private:
  explicit Transaction(Connection& c) : conn_(&c) {}
  Connection* conn_;
};

}  // namespace nolvi::relay::sql
