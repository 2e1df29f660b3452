#pragma once

// A thin RAII layer over the SQLite C API: a connection that closes itself,
// prepared statements with typed binding and column reads, and a
// transaction that rolls back unless committed. Every failure is a
// StoreError carrying SQLite's extended result code and the errno SQLite
// last saw.
//
//   auto conn = Connection::open(path, OpenMode::Create);
//   auto tx = Transaction::begin(*conn);
//   auto st = conn->prepare("INSERT INTO t (a) VALUES (?1)");
//   st->bind(1, std::int64_t{7});
//   st->step();
//   tx->commit();
//
// A connection is opened without SQLite's own mutex: its owner makes sure
// only one thread uses it at a time. `prepare_cached` keeps the last 16
// statements a connection prepared that way (or as many as
// `set_statement_cache` says), for owners that run the same few statements
// again and again.

#include <sqlite3.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sqlstore/error.hpp"

namespace nolvi::sqlstore {

enum class OpenMode {
  // Read-write; the file must exist.
  Existing,
  // Read-write, creating the file when it is missing.
  Create,
  // Read-only; the file must exist.
  ReadOnly,
};

inline constexpr std::size_t kStatementCacheCapacity = 16;

class Statement;
class CachedStatement;

class Connection {
 public:
  // Opens `path` read-write with URI file names and no internal mutex.
  static StoreResult<Connection> open(const std::filesystem::path& path, OpenMode mode);
  // A private in-memory database.
  static StoreResult<Connection> open_in_memory();
  // Opens a store file that came from outside (one carried in a transfer
  // package) for reading only: never created or written, a symbolic link
  // at `path` refused, and the file's schema distrusted (functions with
  // side effects refused in its views, triggers and constraints; the
  // defensive mode on) before any statement runs. A store in
  // write-ahead-log mode is refused too: reading one adds "-wal" and
  // "-shm" files beside it, and the folder it sits in must stay as it was.
  static StoreResult<Connection> open_untrusted(const std::filesystem::path& path);

  Connection(Connection&& other) noexcept;
  Connection& operator=(Connection&& other) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  sqlite3* handle() const { return db_; }

  // Runs one or more statements that return no rows the caller wants.
  StoreResult<void> exec(std::string_view sql);
  StoreResult<Statement> prepare(std::string_view sql);
  // The statement for `sql` from the connection's cache, prepared when it
  // is not there. It goes back, reset and with its bindings cleared, when
  // the lease ends; the cache keeps the most recently returned ones.
  StoreResult<CachedStatement> prepare_cached(std::string_view sql);
  // How many statements the cache keeps: an owner whose operations run
  // more distinct statements than the default would prepare them anew.
  void set_statement_cache(std::size_t capacity);
  // The first column of the first row as text; nothing when there is no
  // row or the value is NULL.
  StoreResult<std::optional<std::string>> query_text(std::string_view sql);

  StoreResult<void> set_busy_timeout(std::chrono::milliseconds timeout);
  // Rows changed since the connection opened.
  std::int64_t total_changes() const;

  // For a file that may come from elsewhere: SQL functions named in its
  // schema are not trusted (trusted_schema off), and nothing may write to
  // the schema directly or otherwise damage the file on purpose (the
  // defensive flag).
  StoreResult<void> distrust_schema();

  // The connection's last error as a StoreError with code `code`.
  StoreError error(int code) const;

 private:
  friend class CachedStatement;
  struct CacheEntry;
  explicit Connection(sqlite3* db);
  void give_back(std::string sql, Statement statement);
  void close();

  sqlite3* db_ = nullptr;
  // Most recently returned first; finalised before the connection closes.
  std::unique_ptr<std::list<CacheEntry>> cache_;
  std::size_t cache_capacity_ = kStatementCacheCapacity;
};

// A prepared statement. Column and parameter indexes follow SQLite's own
// numbering: parameters from 1, columns from 0.
class Statement {
 public:
  Statement(Statement&& other) noexcept
      : db_(other.db_), stmt_(std::exchange(other.stmt_, nullptr)) {}
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  sqlite3_stmt* handle() const { return stmt_; }

  StoreResult<void> bind(int index, std::int64_t value);
  StoreResult<void> bind(int index, std::string_view value);
  StoreResult<void> bind_null(int index);
  // The bytes as a blob (copied); an empty span binds an empty blob, not NULL.
  StoreResult<void> bind_blob(int index, std::span<const std::uint8_t> value);
  // The same without the copy, for large blobs: the bytes must stay where
  // they are, unchanged, until the statement is rebound, reset or finalized.
  StoreResult<void> bind_blob_borrowed(int index, std::span<const std::uint8_t> value);

  // Advances to the next row: true on a row, false when done.
  StoreResult<bool> step();
  // Steps until done.
  StoreResult<void> run();
  StoreResult<void> reset();

  int column_type(int column) const { return sqlite3_column_type(stmt_, column); }
  std::int64_t column_int64(int column) const { return sqlite3_column_int64(stmt_, column); }
  // The value as text (SQLite converts other types); nothing for NULL.
  std::optional<std::string> column_text(int column) const;
  // The same text in place, valid until the next step, reset or read of
  // the column as another type; nothing for NULL.
  std::optional<std::string_view> column_view(int column) const;
  // The value's bytes as a blob; nothing for NULL.
  std::optional<std::vector<std::uint8_t>> column_blob(int column) const;
  // The column's declared name, for messages.
  std::string column_name(int column) const;
  // The error of reading the column as another type than it holds:
  // "Invalid column type Null at index: 0, name: vault_id".
  StoreError invalid_column_type(int column) const;

 private:
  friend class Connection;
  Statement(sqlite3* db, sqlite3_stmt* stmt) : db_(db), stmt_(stmt) {}
  StoreError error(int code) const;

  sqlite3* db_;
  sqlite3_stmt* stmt_;
};

// A statement lent by a connection's cache; returned when it ends. The
// connection must outlive it.
class CachedStatement {
 public:
  CachedStatement(CachedStatement&& other) noexcept
      : conn_(std::exchange(other.conn_, nullptr)),
        sql_(std::move(other.sql_)),
        statement_(std::move(other.statement_)) {}
  CachedStatement& operator=(CachedStatement&&) = delete;
  CachedStatement(const CachedStatement&) = delete;
  CachedStatement& operator=(const CachedStatement&) = delete;
  ~CachedStatement();

  Statement& operator*() { return statement_; }
  Statement* operator->() { return &statement_; }

 private:
  friend class Connection;
  CachedStatement(Connection& conn, std::string sql, Statement statement)
      : conn_(&conn), sql_(std::move(sql)), statement_(std::move(statement)) {}
  Connection* conn_;
  std::string sql_;
  Statement statement_;
};

// BEGIN on creation; ROLLBACK at destruction unless committed.
class Transaction {
 public:
  static StoreResult<Transaction> begin(Connection& conn);
  // Takes the write lock at BEGIN, where the busy timeout waits for it. A
  // deferred transaction that reads first and then writes is refused
  // outright ("database is locked") when its upgrade finds the lock held
  // for a moment, as a WAL reader may hold it to read the log's index.
  static StoreResult<Transaction> begin_immediate(Connection& conn);

  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  Transaction& operator=(const Transaction&) = delete;
  ~Transaction();

  StoreResult<void> commit();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

}  // namespace nolvi::sqlstore
