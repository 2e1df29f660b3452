#include "sqlstore/connection.hpp"
#include "sqlstore/read_snapshot.hpp"
#include "sqlstore/write_batch.hpp"

#include <array>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include <fmt/format.h>

namespace nolvi::sqlstore {
namespace {

// The connections with a write batch open, each with the transactions
// begun inside its batch, innermost last: true for a savepoint, false for
// a plain transaction begun after a failed statement rolled the batch
// back. Kept beside the connections rather than in them so that a batch
// costs the connection nothing while none is open.
struct WriteBatches {
  std::mutex mutex;
  std::map<sqlite3*, std::vector<bool>> open;
  // The connections whose read snapshot is open. Ending a snapshot looks
  // here rather than trying the release: a release refused (another
  // transaction is open instead, as inside a write batch) is logged by
  // SQLite as a failed statement. Each holds the number it was begun
  // with: no two snapshots of the process share one.
  std::map<sqlite3*, std::uint64_t> snapshots;
  std::uint64_t snapshots_begun = 0;
};

WriteBatches& write_batches() {
  static WriteBatches batches;
  return batches;
}

// The statements transactions are made of. A store runs them around every
// read and write, so each connection prepares them once and keeps them,
// rather than parsing the text each time; they are finalised when it
// closes.
enum class Control : std::uint8_t {
  BeginDeferred,
  BeginImmediate,
  Commit,
  Rollback,
  NestedBegin,
  NestedRelease,
  NestedRollback,
  SnapshotBegin,
  SnapshotEnd,
};
constexpr std::array<const char*, 9> kControlSql = {
    "BEGIN DEFERRED",
    "BEGIN IMMEDIATE",
    "COMMIT",
    "ROLLBACK",
    // A savepoint of an open write batch.
    "SAVEPOINT sqlstore_nested",
    "RELEASE sqlstore_nested",
    "ROLLBACK TO sqlstore_nested",
    // The snapshot is a named savepoint, so that it tells itself apart
    // from any other open transaction: releasing it succeeds only when it
    // is open, and released as the outermost one it ends the transaction.
    "SAVEPOINT sqlstore_read_snapshot",
    "RELEASE sqlstore_read_snapshot",
};

using ControlStatements = std::array<sqlite3_stmt*, kControlSql.size()>;

struct Controls {
  std::mutex mutex;
  std::map<sqlite3*, ControlStatements> prepared;
};

Controls& controls() {
  static Controls c;
  return c;
}

// The connection's statement for `which`, prepared the first time; the
// SQLite code of a failed prepare otherwise.
std::expected<sqlite3_stmt*, int> control_statement(sqlite3* db, Control which) {
  Controls& c = controls();
  std::lock_guard hold(c.mutex);
  sqlite3_stmt*& st = c.prepared[db][static_cast<std::size_t>(which)];
  if (st == nullptr) {
    const int rc =
        sqlite3_prepare_v2(db, kControlSql[static_cast<std::size_t>(which)], -1, &st, nullptr);
    if (rc != SQLITE_OK) {
      st = nullptr;
      return std::unexpected(rc);
    }
  }
  return st;
}

// Runs one transaction statement; SQLITE_OK or the code it failed with,
// the connection's error message describing it.
int run_control(sqlite3* db, Control which) {
  auto st = control_statement(db, which);
  if (!st) return st.error();
  int rc = sqlite3_step(*st);
  if (rc == SQLITE_DONE || rc == SQLITE_ROW) rc = SQLITE_OK;
  // Reset at once: a statement left stepped would keep the transaction
  // from ending. The reset repeats the step's code, which is already kept.
  (void)sqlite3_reset(*st);
  return rc;
}

void forget_controls(sqlite3* db) {
  Controls& c = controls();
  std::lock_guard hold(c.mutex);
  auto it = c.prepared.find(db);
  if (it == c.prepared.end()) return;
  for (sqlite3_stmt* st : it->second) sqlite3_finalize(st);
  c.prepared.erase(it);
}

// The connection's batch, if one is open; the caller holds the mutex.
std::vector<bool>* batch_of(WriteBatches& batches, sqlite3* db) {
  auto it = batches.open.find(db);
  return it == batches.open.end() ? nullptr : &it->second;
}

void forget_write_batch(sqlite3* db) {
  if (db == nullptr) return;
  WriteBatches& batches = write_batches();
  std::lock_guard hold(batches.mutex);
  batches.open.erase(db);
  batches.snapshots.erase(db);
}

StoreError error_of(sqlite3* db, int code) {
  if (db == nullptr) return StoreError::sqlite(code, sqlite3_errstr(code));
  return StoreError::sqlite(code, sqlite3_errmsg(db), sqlite3_system_errno(db));
}

StoreResult<void> control(Connection& conn, Control which) {
  if (int rc = run_control(conn.handle(), which); rc != SQLITE_OK)
    return std::unexpected(error_of(conn.handle(), rc));
  return {};
}

// SQLite reads a file name beginning "file:" as a URI when URI names are
// on; a relative path that happens to look like one is made plainly a
// path.
std::string file_name_for_sqlite(const std::filesystem::path& path) {
  std::string name = path.native();
  if (name.starts_with("file:")) name.insert(0, "./");
  return name;
}

// A savepoint's copies of the store pages it changes that the transaction
// had already journalled (its statement journal) stay in memory up to this
// many bytes, then go to a temporary file. SQLite's own limit of 64 KiB is
// crossed now and then by a savepoint over one synced page's rows (45-70
// KB of copies), and every write after the crossing then costs a system
// call for the rest of the transaction. The journal only serves a rollback
// to the savepoint inside a live transaction and is never read after a
// crash, so where it lives changes nothing of what a commit or a crash
// leaves. The bound holds for each journal open at once (one a connection
// with a write open) and is released with its savepoint.
//
// It must stay below 128 KiB: on spilling, SQLite writes all it held in
// one call, and its Unix file layer cannot write 128 KiB or more in a call
// (it reports the rest of such a write as a full disk), so a larger bound
// would fail every savepoint that outgrows it.
constexpr int kStatementJournalInMemoryBytes = 124 * 1024;

// Process-wide settings, which SQLite only takes before it starts: they are
// made on the first open, and a process that started SQLite some other way
// first keeps SQLite's defaults (each is a speed setting, none changes what
// is stored). SQLite counts every allocation of the process under one lock
// by default, which makes reads on several connections at once wait on each
// other; nothing here reads those counts.
void configure_sqlite_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) != SQLITE_OK) return;
    sqlite3_config(SQLITE_CONFIG_STMTJRNL_SPILL, kStatementJournalInMemoryBytes);
  });
}

// Opens a handle with `flags` and extended result codes. A failed open
// still leaves a handle holding the detailed code and message; it is closed
// all the same.
StoreResult<sqlite3*> open_handle(const char* name, int flags) {
  configure_sqlite_once();
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(name, &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    StoreError error = error_of(db, extended);
    sqlite3_close_v2(db);
    return std::unexpected(std::move(error));
  }
  sqlite3_extended_result_codes(db, 1);
  return db;
}

// Turns one setting of the connection on or off and reads it back: a
// setting that did not take must not pass for one that did.
StoreResult<void> set_db_config(sqlite3* db, int option, bool on, const char* what) {
  int now = -1;
  int rc = sqlite3_db_config(db, option, on ? 1 : 0, &now);
  if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
  if (now != (on ? 1 : 0)) {
    return std::unexpected(StoreError::sqlite(SQLITE_MISUSE, std::string(what) + " did not take"));
  }
  return {};
}

// Bytes 18 and 19 of a database header are its write and read format
// versions; 2 marks write-ahead-log mode. The header is read through the
// file SQLite itself opened, so it is the same file the queries will read.
StoreResult<void> refuse_wal_store(sqlite3* db) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return std::unexpected(
        StoreError::sqlite(SQLITE_CANTOPEN, "the store's file could not be examined"));
  }
  std::array<unsigned char, 20> header{};
  int rc = file->pMethods->xRead(file, header.data(), static_cast<int>(header.size()), 0);
  // A file shorter than a header holds no database yet; SQLite judges it.
  if (rc == SQLITE_IOERR_SHORT_READ) return {};
  if (rc != SQLITE_OK) return std::unexpected(error_of(db, rc));
  static constexpr char kMagic[] = "SQLite format 3";  // with its NUL: 16 bytes
  if (std::memcmp(header.data(), kMagic, sizeof kMagic) != 0) return {};
  if (header[18] == 2 || header[19] == 2) {
    return std::unexpected(
        StoreError::sqlite(SQLITE_CANTOPEN,
                           "the store is in write-ahead-log mode, and reading it would add files "
                           "beside it"));
  }
  return {};
}

}  // namespace

struct Connection::CacheEntry {
  std::string sql;
  Statement statement;
};

Connection::Connection(sqlite3* db) : db_(db), cache_(std::make_unique<std::list<CacheEntry>>()) {}

Connection::Connection(Connection&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)),
      cache_(std::move(other.cache_)),
      cache_capacity_(other.cache_capacity_) {}

StoreResult<Connection> Connection::open_untrusted(const std::filesystem::path& path) {
  // Read-only, as mode=ro would make it, without URI names: the path is
  // only ever a path, never one with parameters of its own.
  const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_NOMUTEX;
  auto handle = open_handle(file_name_for_sqlite(path).c_str(), flags);
  if (!handle) return std::unexpected(std::move(handle.error()));
  sqlite3* db = *handle;
  Connection conn(db);
  // Both before anything reads the schema.
  if (auto r = set_db_config(db, SQLITE_DBCONFIG_DEFENSIVE, true, "defensive mode"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = set_db_config(db, SQLITE_DBCONFIG_TRUSTED_SCHEMA, false, "trusted_schema=OFF"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = refuse_wal_store(db); !r) return std::unexpected(std::move(r.error()));
  return conn;
}

StoreResult<Connection> Connection::open(const std::filesystem::path& path, OpenMode mode) {
  int flags = SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
  switch (mode) {
    case OpenMode::Existing: flags |= SQLITE_OPEN_READWRITE; break;
    case OpenMode::Create: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
  }
  auto db = open_handle(file_name_for_sqlite(path).c_str(), flags);
  if (!db) return std::unexpected(std::move(db.error()));
  return Connection(*db);
}

StoreResult<Connection> Connection::open_in_memory() {
  auto db = open_handle(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX);
  if (!db) return std::unexpected(std::move(db.error()));
  return Connection(*db);
}

void Connection::close() {
  forget_write_batch(db_);
  // Cached statements are finalised first, so the close is not deferred.
  cache_.reset();
  if (db_ != nullptr) forget_controls(db_);
  sqlite3_close_v2(db_);
  db_ = nullptr;
}

Connection& Connection::operator=(Connection&& other) noexcept {
  if (this != &other) {
    close();
    db_ = std::exchange(other.db_, nullptr);
    cache_ = std::move(other.cache_);
    cache_capacity_ = other.cache_capacity_;
  }
  return *this;
}

Connection::~Connection() { close(); }

StoreResult<CachedStatement> Connection::prepare_cached(std::string_view sql) {
  if (cache_) {
    for (auto it = cache_->begin(); it != cache_->end(); ++it) {
      if (it->sql != sql) continue;
      Statement statement = std::move(it->statement);
      std::string text = std::move(it->sql);
      cache_->erase(it);
      return CachedStatement(*this, std::move(text), std::move(statement));
    }
  }
  auto st = prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  return CachedStatement(*this, std::string(sql), std::move(*st));
}

void Connection::give_back(std::string sql, Statement statement) {
  if (!cache_ || db_ == nullptr) return;
  sqlite3_reset(statement.handle());
  sqlite3_clear_bindings(statement.handle());
  cache_->push_front(CacheEntry{std::move(sql), std::move(statement)});
  while (cache_->size() > cache_capacity_) cache_->pop_back();
}

void Connection::set_statement_cache(std::size_t capacity) {
  cache_capacity_ = capacity;
  if (cache_) {
    while (cache_->size() > cache_capacity_) cache_->pop_back();
  }
}

CachedStatement::~CachedStatement() {
  if (conn_ != nullptr && statement_.handle() != nullptr) {
    conn_->give_back(std::move(sql_), std::move(statement_));
  }
}

StoreResult<void> Connection::distrust_schema() {
  for (int option : {SQLITE_DBCONFIG_TRUSTED_SCHEMA, SQLITE_DBCONFIG_DEFENSIVE}) {
    int on = option == SQLITE_DBCONFIG_DEFENSIVE ? 1 : 0;
    int rc = sqlite3_db_config(db_, option, on, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(error(rc));
  }
  return {};
}

StoreError Connection::error(int code) const { return error_of(db_, code); }

StoreResult<void> Connection::exec(std::string_view sql) {
  // sqlite3_exec wants a terminated string.
  std::string text(sql);
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

StoreResult<Statement> Connection::prepare(std::string_view sql) {
  if (sql.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(StoreError::sqlite(SQLITE_TOOBIG, "statement text too long"));
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  if (stmt == nullptr) return std::unexpected(StoreError::sqlite(SQLITE_MISUSE, "empty statement"));
  return Statement(db_, stmt);
}

StoreResult<std::optional<std::string>> Connection::query_text(std::string_view sql) {
  auto st = prepare(sql);
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) return std::optional<std::string>();
  return st->column_text(0);
}

StoreResult<void> Connection::set_busy_timeout(std::chrono::milliseconds timeout) {
  auto ms =
      std::min<std::chrono::milliseconds::rep>(timeout.count(), std::numeric_limits<int>::max());
  int rc = sqlite3_busy_timeout(db_, static_cast<int>(ms));
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::int64_t Connection::total_changes() const { return sqlite3_total_changes64(db_); }

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    sqlite3_finalize(stmt_);
    db_ = other.db_;
    stmt_ = std::exchange(other.stmt_, nullptr);
  }
  return *this;
}

Statement::~Statement() { sqlite3_finalize(stmt_); }

StoreError Statement::error(int code) const { return error_of(db_, code); }

StoreResult<void> Statement::bind(int index, std::int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

StoreResult<void> Statement::bind(int index, std::string_view value) {
  int rc =
      sqlite3_bind_text64(stmt_, index, value.data(), value.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

StoreResult<void> Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

namespace {

int bind_blob_as(sqlite3_stmt* stmt, int index, std::span<const std::uint8_t> value,
                 sqlite3_destructor_type kept) {
  // A null data pointer would bind NULL; an empty blob keeps its type.
  static const std::uint8_t empty = 0;
  const void* data = value.empty() ? &empty : value.data();
  return sqlite3_bind_blob64(stmt, index, data, value.size(), kept);
}

}  // namespace

StoreResult<void> Statement::bind_blob(int index, std::span<const std::uint8_t> value) {
  int rc = bind_blob_as(stmt_, index, value, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

StoreResult<void> Statement::bind_blob_borrowed(int index, std::span<const std::uint8_t> value) {
  int rc = bind_blob_as(stmt_, index, value, SQLITE_STATIC);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

StoreResult<bool> Statement::step() {
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return std::unexpected(error(rc));
}

StoreResult<void> Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row) return {};
  }
}

StoreResult<void> Statement::reset() {
  int rc = sqlite3_reset(stmt_);
  if (rc != SQLITE_OK) return std::unexpected(error(rc));
  return {};
}

std::optional<std::string> Statement::column_text(int column) const {
  return column_view(column).transform([](std::string_view text) { return std::string(text); });
}

std::optional<std::string_view> Statement::column_view(int column) const {
  const unsigned char* text = sqlite3_column_text(stmt_, column);
  if (text == nullptr) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(text),
                          static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column)));
}

std::optional<std::vector<std::uint8_t>> Statement::column_blob(int column) const {
  if (sqlite3_column_type(stmt_, column) == SQLITE_NULL) return std::nullopt;
  const auto* data = static_cast<const std::uint8_t*>(sqlite3_column_blob(stmt_, column));
  const auto size = static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column));
  if (data == nullptr) return std::vector<std::uint8_t>();
  return std::vector<std::uint8_t>(data, data + size);
}

std::string Statement::column_name(int column) const {
  const char* name = sqlite3_column_name(stmt_, column);
  return name != nullptr ? name : "";
}

StoreError Statement::invalid_column_type(int column) const {
  std::string_view type;
  switch (column_type(column)) {
    case SQLITE_INTEGER: type = "Integer"; break;
    case SQLITE_FLOAT: type = "Real"; break;
    case SQLITE_TEXT: type = "Text"; break;
    case SQLITE_BLOB: type = "Blob"; break;
    default: type = "Null"; break;
  }
  return StoreError::other(fmt::format("Invalid column type {} at index: {}, name: {}", type,
                                       column, column_name(column)));
}

StoreResult<void> begin_read_snapshot(Connection& conn) {
  if (!sqlite3_get_autocommit(conn.handle())) return {};
  if (auto r = control(conn, Control::SnapshotBegin); !r) return r;
  WriteBatches& batches = write_batches();
  std::lock_guard hold(batches.mutex);
  batches.snapshots.insert_or_assign(conn.handle(), ++batches.snapshots_begun);
  return {};
}

void end_read_snapshot(Connection& conn) {
  sqlite3* db = conn.handle();
  if (db == nullptr) return;
  {
    WriteBatches& batches = write_batches();
    std::lock_guard hold(batches.mutex);
    if (batches.snapshots.erase(db) == 0) return;
  }
  if (sqlite3_get_autocommit(db)) return;
  // Nothing was written in it, so the release only gives the lock back;
  // another transaction open instead refuses it and stays as it was.
  (void)run_control(db, Control::SnapshotEnd);
}

bool in_read_snapshot(const Connection& conn) { return read_snapshot_number(conn) != 0; }

std::uint64_t read_snapshot_number(const Connection& conn) {
  WriteBatches& batches = write_batches();
  std::lock_guard hold(batches.mutex);
  auto it = batches.snapshots.find(conn.handle());
  return it == batches.snapshots.end() ? 0 : it->second;
}

namespace {

// Begins a transaction with `begin`, or a savepoint when the connection's
// write batch is open (a plain one when a failed statement rolled the
// batch back).
StoreResult<void> begin_on(Connection& conn, Control begin) {
  end_read_snapshot(conn);
  WriteBatches& batches = write_batches();
  std::lock_guard hold(batches.mutex);
  std::vector<bool>* batch = batch_of(batches, conn.handle());
  const bool nested = batch != nullptr && !sqlite3_get_autocommit(conn.handle());
  if (auto r = control(conn, nested ? Control::NestedBegin : begin); !r)
    return std::unexpected(std::move(r.error()));
  if (batch != nullptr) batch->push_back(nested);
  return {};
}

// Whether the innermost transaction begun on the connection is a
// savepoint of its write batch; forgets it.
bool end_nested(sqlite3* db) {
  WriteBatches& batches = write_batches();
  std::lock_guard hold(batches.mutex);
  std::vector<bool>* batch = batch_of(batches, db);
  if (batch == nullptr || batch->empty()) return false;
  const bool nested = batch->back();
  batch->pop_back();
  return nested;
}

// Undoes a savepoint's writes and ends it; the batch around it stays.
void undo_nested(sqlite3* db) {
  if (run_control(db, Control::NestedRollback) == SQLITE_OK)
    (void)run_control(db, Control::NestedRelease);
}

}  // namespace

StoreResult<Transaction> Transaction::begin(Connection& conn) {
  if (auto r = begin_on(conn, Control::BeginDeferred); !r)
    return std::unexpected(std::move(r.error()));
  return Transaction(conn);
}

StoreResult<Transaction> Transaction::begin_immediate(Connection& conn) {
  if (auto r = begin_on(conn, Control::BeginImmediate); !r)
    return std::unexpected(std::move(r.error()));
  return Transaction(conn);
}

Transaction::~Transaction() {
  if (conn_ == nullptr) return;
  sqlite3* db = conn_->handle();
  const bool nested = end_nested(db);
  // A failed statement may already have ended the transaction; the
  // rollback is then refused, which is fine.
  if (sqlite3_get_autocommit(db)) return;
  if (nested) {
    undo_nested(db);
    return;
  }
  (void)run_control(db, Control::Rollback);
}

StoreResult<void> Transaction::commit() {
  Connection* conn = std::exchange(conn_, nullptr);
  if (conn == nullptr) return std::unexpected(StoreError::other("transaction already ended"));
  if (end_nested(conn->handle())) {
    // Kept in the batch: the batch's commit puts it on disk.
    if (sqlite3_get_autocommit(conn->handle())) {
      return std::unexpected(StoreError::other("the write batch was rolled back"));
    }
    if (auto r = control(*conn, Control::NestedRelease); !r) {
      undo_nested(conn->handle());
      return std::unexpected(std::move(r.error()));
    }
    return {};
  }
  if (auto r = control(*conn, Control::Commit); !r) {
    if (!sqlite3_get_autocommit(conn->handle()))
      (void)run_control(conn->handle(), Control::Rollback);
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

StoreResult<void> begin_write_batch(Connection& conn) {
  end_read_snapshot(conn);
  WriteBatches& batches = write_batches();
  std::lock_guard hold(batches.mutex);
  if (batch_of(batches, conn.handle()) != nullptr) {
    return std::unexpected(StoreError::other("a write batch is already open"));
  }
  if (auto r = control(conn, Control::BeginDeferred); !r)
    return std::unexpected(std::move(r.error()));
  batches.open.emplace(conn.handle(), std::vector<bool>());
  return {};
}

StoreResult<void> commit_write_batch(Connection& conn) {
  sqlite3* db = conn.handle();
  {
    WriteBatches& batches = write_batches();
    std::lock_guard hold(batches.mutex);
    if (batches.open.erase(db) == 0) {
      return std::unexpected(StoreError::other("no write batch is open"));
    }
  }
  if (sqlite3_get_autocommit(db)) {
    return std::unexpected(StoreError::other("the write batch was rolled back"));
  }
  if (auto r = control(conn, Control::Commit); !r) {
    if (!sqlite3_get_autocommit(db)) (void)run_control(db, Control::Rollback);
    return std::unexpected(std::move(r.error()));
  }
  return {};
}

void roll_back_write_batch(Connection& conn) {
  sqlite3* db = conn.handle();
  {
    WriteBatches& batches = write_batches();
    std::lock_guard hold(batches.mutex);
    if (batches.open.erase(db) == 0) return;
  }
  if (!sqlite3_get_autocommit(db)) (void)run_control(db, Control::Rollback);
}

bool in_write_batch(const Connection& conn) {
  WriteBatches& batches = write_batches();
  std::lock_guard hold(batches.mutex);
  return batch_of(batches, conn.handle()) != nullptr;
}

}  // namespace nolvi::sqlstore
