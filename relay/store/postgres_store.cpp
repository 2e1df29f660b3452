#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "relay/store/postgres_schema.hpp"
#include "relay/store/sql/operations.hpp"
#include "relay/store/sql/postgres.hpp"
#include "relay/store/store.hpp"
#include "sqlstore/migration.hpp"

namespace nolvi::relay {
namespace {

// The advisory lock the nodes of one database take to migrate it, so that
// nodes starting together migrate it once ("nolvi-r" in ASCII).
constexpr std::int64_t kMigrationLock = 0x6e6f6c76692d72;

// How often a transaction the database gave up (a serialization failure,
// a deadlock) runs again before its failure is answered.
constexpr int kConflictRetries = 3;

// A connection that could not be had: every use fails with why.
class Unreachable final : public sql::Connection {
 public:
  explicit Unreachable(StoreFailure f) : f_(std::move(f)) {}
  sql::Dialect dialect() const override { return sql::Dialect::Postgres; }
  StoreResult<std::unique_ptr<sql::Statement>> prepare_cached(std::string_view) override {
    return std::unexpected(f_);
  }
  StoreResult<void> exec(std::string_view) override { return std::unexpected(f_); }
  StoreResult<void> begin() override { return std::unexpected(f_); }
  StoreResult<void> commit() override { return std::unexpected(f_); }
  void rollback() override {}

 private:
  StoreFailure f_;
};

// The PostgreSQL backend: every operation leases a connection of the pool
// and runs as its own transaction, beside the others of this node and of
// other nodes; what a compare-and-set tests, it locks.
class PostgresStore final : public sql::SqlStore {
 public:
  explicit PostgresStore(std::unique_ptr<sql::PgPool> pool) : pool_(std::move(pool)) {}

  StoreResult<SyncResult> sync_batch(const SyncBatch& b) override {
    // A batch that stores nothing (a poll, a sweep) reads one snapshot and
    // locks nothing, beside the vault's writers.
    if (stores_nothing(b)) {
      auto lease = read(true);
      return batch(b);
    }
    auto held = write();
    return in_transaction([&] { return batch(b); });
  }

 protected:
  // A connection of the pool for one operation on this thread; a read's
  // runs in one read-only snapshot.
  class PgLease final : public Held {
   public:
    PgLease(StoreResult<sql::PgPool::Lease> lease, bool reading) : lease_(std::move(lease)) {
      if (!lease_) {
        failed_.emplace(lease_.error());
        t_conn = &*failed_;
        return;
      }
      t_conn = &**lease_;
      if (reading) {
        reading_ = (*lease_)->exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY").has_value();
        t_reading = reading_;
      }
    }
    ~PgLease() override {
      if (reading_) (void)(*lease_)->exec("COMMIT");
      t_conn = nullptr;
      t_reading = false;
    }
    PgLease(const PgLease&) = delete;
    PgLease& operator=(const PgLease&) = delete;

   private:
    StoreResult<sql::PgPool::Lease> lease_;
    std::optional<Unreachable> failed_;
    bool reading_ = false;
  };
  // An operation inside another keeps the outer one's connection.
  struct Inner final : Held {};

  OpLease read(bool) override {
    if (t_conn) return std::make_unique<Inner>();
    return std::make_unique<PgLease>(pool_->take(), true);
  }
  OpLease write() override {
    if (t_conn) return std::make_unique<Inner>();
    return std::make_unique<PgLease>(pool_->take(), false);
  }
  // One statement alone runs as its own transaction: no snapshot to open
  // and close around it.
  OpLease glance() override { return write(); }
  sql::Connection& conn() override { return *t_conn; }
  // What a write transaction tests, it locks: one vault's writers queue on
  // its row, one account's on its row, while others run beside them.
  bool row_locks() override { return !t_reading; }

  StoreResult<void> transaction(const std::function<StoreResult<void>()>& body) override {
    // A read's snapshot is its transaction already.
    if (t_reading) return body();
    for (int attempt = 0;; ++attempt) {
      StoreResult<void> out;
      {
        auto tx = sql::Transaction::begin(conn());
        if (!tx) return std::unexpected(tx.error());
        out = body();
        if (out) out = tx->commit();
      }
      if (out || !out.error().conflict || attempt == kConflictRetries) return out;
    }
  }

 private:
  static thread_local sql::Connection* t_conn;
  static thread_local bool t_reading;
  std::unique_ptr<sql::PgPool> pool_;
};

thread_local sql::Connection* PostgresStore::t_conn = nullptr;
thread_local bool PostgresStore::t_reading = false;

// The first row's first column, or nothing.
StoreResult<std::optional<std::string>> first_text(sql::Connection& c, std::string_view q) {
  auto st = c.prepare_cached(q);
  if (!st) return std::unexpected(st.error());
  auto row = (*st)->step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<std::string>();
  return (*st)->column_text(0);
}

// Brings the schema to this relay's under the migration lock. A ledger
// that is not this relay's (a migration of another text, one it does not
// know) is refused as damage, with nothing changed.
std::expected<void, OpenFailure> migrate(sql::PgConnection& c, const Clock& clock) {
  auto fail = [](bool damaged, std::string text) {
    return std::unexpected(OpenFailure{damaged, std::move(text)});
  };
  if (auto r = c.exec(fmt::format("SELECT pg_advisory_lock({})", kMigrationLock)); !r) {
    return fail(false, r.error().text);
  }
  struct Unlock {
    sql::PgConnection& c;
    ~Unlock() { (void)c.exec(fmt::format("SELECT pg_advisory_unlock({})", kMigrationLock)); }
  } unlock{c};
  auto exists = first_text(c, "SELECT to_regclass('refinery_schema_history') IS NOT NULL");
  if (!exists) return fail(false, exists.error().text);
  if (*exists != std::optional<std::string>("t")) {
    if (auto r = c.exec(postgres_schema::kLedger); !r) {
      return fail(false, "the migration ledger cannot be created: " + r.error().text);
    }
  }
  const auto shipped = postgres_schema::migrations();
  std::vector<sqlstore::AppliedMigration> applied;
  {
    auto st = c.prepare_cached(
        "SELECT version, name, checksum FROM refinery_schema_history ORDER BY version ASC");
    if (!st) return fail(false, "the migration ledger cannot be read: " + st.error().text);
    for (;;) {
      auto row = (*st)->step();
      if (!row) return fail(false, "the migration ledger cannot be read: " + row.error().text);
      if (!*row) break;
      auto checksum = sqlstore::parse_checksum((*st)->column_text(2).value_or(""));
      if (!checksum || (*st)->column_null(0) || (*st)->column_null(1)) {
        return fail(true, "a migration ledger row cannot be read");
      }
      applied.push_back({static_cast<std::int32_t>((*st)->column_int64(0)),
                         (*st)->column_text(1).value_or(""), *checksum});
    }
  }
  std::int64_t current = -1;
  for (const auto& row : applied) {
    auto it = std::ranges::find(shipped, row.version, &sqlstore::Migration::version);
    if (it == shipped.end()) {
      return fail(true, fmt::format("applied migration V{}__{} is missing from this system",
                                    row.version, row.name));
    }
    if (it->name != row.name || it->checksum() != row.checksum) {
      return fail(
          true, fmt::format("applied migration V{}__{} (checksum {}) diverges from this "
                            "system's {} (checksum {})",
                            row.version, row.name, row.checksum, it->full_name(), it->checksum()));
    }
    current = std::max<std::int64_t>(current, row.version);
  }
  for (const auto& m : shipped) {
    if (std::ranges::any_of(applied, [&](const auto& r) { return r.version == m.version; })) {
      continue;
    }
    if (m.version <= current) {
      return fail(true, fmt::format("migration {} is missing from the store's history though "
                                    "version {} is applied",
                                    m.full_name(), current));
    }
    auto tx = sql::Transaction::begin(c);
    StoreResult<void> r =
        tx ? postgres_schema::apply(c, m, clock) : StoreResult<void>(std::unexpected(tx.error()));
    if (r) r = tx->commit();
    if (!r)
      return fail(false, fmt::format("migration {} failed: {}", m.full_name(), r.error().text));
  }
  return {};
}

}  // namespace

bool is_database_url(std::string_view db) {
  return db.starts_with("postgresql://") || db.starts_with("postgres://");
}

std::expected<std::unique_ptr<Store>, OpenFailure> open_postgres_store(
    const std::string& url, const Clock& clock, const StoreOpening& opening) {
  auto pool = sql::PgPool::open(url, std::max<std::size_t>(opening.readers, 1));
  if (!pool) return std::unexpected(OpenFailure{false, pool.error().text});
  {
    auto lease = (*pool)->take();
    if (!lease) return std::unexpected(OpenFailure{false, lease.error().text});
    if (auto m = migrate(**lease, clock); !m) return std::unexpected(m.error());
  }
  return std::make_unique<PostgresStore>(std::move(*pool));
}

std::expected<std::unique_ptr<Store>, OpenFailure> open_store(const std::string& db,
                                                              const Clock& clock,
                                                              const StoreOpening& opening) {
  if (is_database_url(db)) return open_postgres_store(db, clock, opening);
  return open_sqlite_store(db, clock, opening);
}

}  // namespace nolvi::relay
