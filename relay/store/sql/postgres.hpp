#pragma once

// The statement interface over libpq, for a relay store kept in PostgreSQL:
// an owned connection (closed when it goes), statements whose `?N`
// parameters are sent as `$N` with their types (integers as bigint, text,
// bytes as bytea in binary) and prepared once per connection, results
// owned until the next step or reset, and a pool of connections that one
// relay node's operations lease one at a time. Inside a write transaction,
// a write whose answer nobody reads (Statement::send) goes out without a
// round trip of its own and is answered with the next statement waited for
// or with the commit.
//
//   auto pool = sql::PgPool::open("postgresql://relay@/relay?host=/run/pg", 16);
//   auto lease = (*pool)->take();
//   auto st = lease->prepare_cached("SELECT value FROM relay_meta WHERE key = ?1");
//
// A failure names PostgreSQL's own sentence; a serialization failure or a
// deadlock is marked `conflict` (the transaction may run again), a full
// disk `disk_full`.

#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "relay/store/sql/statement.hpp"

typedef struct pg_conn PGconn;
typedef struct pg_result PGresult;

namespace nolvi::relay::sql {

// An owned PGresult.
class PgResult {
 public:
  PgResult() = default;
  explicit PgResult(PGresult* r) : r_(r) {}
  PgResult(PgResult&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
  PgResult& operator=(PgResult&& o) noexcept;
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  ~PgResult();
  PGresult* get() const { return r_; }

 private:
  PGresult* r_ = nullptr;
};

// `?N` read as `$N`, outside quoted text.
std::string postgres_text(std::string_view sql);

class PgConnection final : public Connection {
 public:
  // Opens a connection to `url` (a libpq connection string or URI).
  static StoreResult<std::unique_ptr<PgConnection>> open(const std::string& url);
  ~PgConnection() override;
  PgConnection(const PgConnection&) = delete;
  PgConnection& operator=(const PgConnection&) = delete;

  Dialect dialect() const override { return Dialect::Postgres; }
  StoreResult<std::unique_ptr<Statement>> prepare_cached(std::string_view sql) override;
  StoreResult<void> exec(std::string_view sql) override;
  StoreResult<void> begin() override;
  StoreResult<void> commit() override;
  void rollback() override;

  // Runs `sql` (in PostgreSQL's own form) with parameters; prepared on this
  // connection the first time the text and types are seen. Inside a write
  // transaction a statement not waited for (`wait` false) is only sent, in
  // libpq's pipeline, with an empty result: the answers of what was sent are
  // read, in order, with the next statement waited for, exec or commit, and
  // the first failure among them is that call's.
  StoreResult<PgResult> run_prepared(const std::string& sql, const std::vector<unsigned>& types,
                                     const std::vector<const char*>& values,
                                     const std::vector<int>& lengths,
                                     const std::vector<int>& formats, bool wait = true);
  bool in_transaction() const { return in_transaction_; }
  // Whether the connection still works (else the pool opens another).
  bool healthy() const;
  PGconn* handle() const { return conn_; }

 private:
  explicit PgConnection(PGconn* c) : conn_(c) {}
  StoreFailure failure_of(const PGresult* r) const;
  // The server's name for `sql`, prepared the first time.
  StoreResult<std::string> prepared_name(const std::string& sql,
                                         const std::vector<unsigned>& types);
  // Puts the prepared statement `name` in the pipeline; false when libpq
  // could not (the connection is then broken).
  bool queue(const std::string& name, const std::vector<const char*>& values,
             const std::vector<int>& lengths, const std::vector<int>& formats);
  // Ends the pipeline: reads the answers of everything sent, in order; the
  // last one's result, or the first failure.
  StoreResult<PgResult> settle();

  PGconn* conn_ = nullptr;
  std::unordered_map<std::string, std::string> prepared_;
  bool in_transaction_ = false;
  // In pipeline mode, with `sent_` statements whose answers are unread.
  bool piped_ = false;
  int sent_ = 0;
  // The answers fell out of step with what was sent: not to be reused.
  bool broken_ = false;
};

// Connections to one database, opened as needed up to `size`, each leased
// to one thread at a time.
class PgPool {
 public:
  static StoreResult<std::unique_ptr<PgPool>> open(std::string url, std::size_t size);

  class Lease {
   public:
    Lease(PgPool& pool, std::unique_ptr<PgConnection> c) : pool_(&pool), conn_(std::move(c)) {}
    Lease(Lease&& o) noexcept = default;
    Lease& operator=(Lease&&) = delete;
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
    ~Lease();
    PgConnection& operator*() { return *conn_; }
    PgConnection* operator->() { return conn_.get(); }

   private:
    PgPool* pool_;
    std::unique_ptr<PgConnection> conn_;
  };

  // A free connection, waiting for one when all `size` are leased.
  StoreResult<Lease> take();
  std::size_t size() const { return size_; }
  const std::string& url() const { return url_; }

 private:
  PgPool(std::string url, std::size_t size) : url_(std::move(url)), size_(size) {}
  void give_back(std::unique_ptr<PgConnection> c);

  std::string url_;
  std::size_t size_;
  std::mutex mu_;
  std::condition_variable free_;
  std::vector<std::unique_ptr<PgConnection>> idle_;
  std::size_t open_ = 0;
};

}  // namespace nolvi::relay::sql
