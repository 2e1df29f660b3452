#pragma once

// The statement interface over one sqlstore/ connection: the store's SQLite
// backend runs its operations through this adaptor, and keeps the
// connection itself (raw()) for what only SQLite has (its write-ahead log,
// checkpoints, pragmas).
//
//   sql::SqliteConnection c(std::move(*opened));
//   auto st = c.prepare_cached("SELECT 1");

#include "relay/store/sql/statement.hpp"
#include "sqlstore/connection.hpp"
#include "sqlstore/error.hpp"

namespace nolvi::relay::sql {

// A store failure with SQLite's sentence, marked when the disk is full.
StoreFailure failure(const sqlstore::StoreError& e);

class SqliteConnection final : public Connection {
 public:
  explicit SqliteConnection(sqlstore::Connection c) : conn_(std::move(c)) {}

  Dialect dialect() const override { return Dialect::Sqlite; }
  StoreResult<std::unique_ptr<Statement>> prepare_cached(std::string_view sql) override;
  StoreResult<void> exec(std::string_view sql) override;
  StoreResult<void> begin() override;
  StoreResult<void> commit() override;
  void rollback() override;

  sqlstore::Connection& raw() { return conn_; }

 private:
  sqlstore::Connection conn_;
};

}  // namespace nolvi::relay::sql
