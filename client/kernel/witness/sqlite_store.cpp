#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/sqlite_failure.hpp"
#include "client/kernel/witness/witness.hpp"

// The witness's view of a cache database through SQLite, until the cache
// database's own connection layer takes its place.
namespace nolvi::kernel::witness {
namespace {

constexpr int kBusyWaitMs = 5'000;

CommandError sqlite_error(sqlite3* db, int code) {
  std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return CommandError::io(
      IoError(IoErrorKind::Other, std::make_unique<SqliteFailure>(code, std::move(message))));
}

struct StatementDeleter {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementDeleter>;

class SqliteWitnessStore final : public WitnessStore {
 public:
  explicit SqliteWitnessStore(sqlite3* db) : db_(db) {}
  ~SqliteWitnessStore() override { sqlite3_close_v2(db_); }

  Result<std::optional<Row>> query_row(std::string_view sql) override {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    int rc = sqlite3_step(stmt->get());
    if (rc == SQLITE_DONE) return std::optional<Row>();
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_error(db_, rc));
    Row row;
    int columns = sqlite3_column_count(stmt->get());
    for (int i = 0; i < columns; ++i) {
      const unsigned char* text = sqlite3_column_text(stmt->get(), i);
      if (text == nullptr) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(
            std::string(reinterpret_cast<const char*>(text),
                        static_cast<std::size_t>(sqlite3_column_bytes(stmt->get(), i))));
      }
    }
    return std::optional<Row>(std::move(row));
  }

  Result<void> execute(std::string_view sql, const std::vector<Param>& params) override {
    auto stmt = prepare(sql);
    if (!stmt) return std::unexpected(std::move(stmt.error()));
    for (std::size_t i = 0; i < params.size(); ++i) {
      int index = static_cast<int>(i) + 1;
      int rc = SQLITE_OK;
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
        rc = sqlite3_bind_int64(stmt->get(), index, *n);
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        rc = sqlite3_bind_text(stmt->get(), index, s->data(), static_cast<int>(s->size()),
                               SQLITE_TRANSIENT);
      } else {
        rc = sqlite3_bind_null(stmt->get(), index);
      }
      if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
    }
    int rc = sqlite3_step(stmt->get());
    if (rc != SQLITE_DONE && rc != SQLITE_ROW) return std::unexpected(sqlite_error(db_, rc));
    return {};
  }

 private:
  Result<Statement> prepare(std::string_view sql) {
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &raw, nullptr);
    if (rc != SQLITE_OK) return std::unexpected(sqlite_error(db_, rc));
    return Statement(raw);
  }

  sqlite3* db_;
};

// The same view over a connection someone else owns.
class ConnectionWitnessStore final : public WitnessStore {
 public:
  explicit ConnectionWitnessStore(sqlstore::Connection& conn) : conn_(conn) {}

  Result<std::optional<Row>> query_row(std::string_view sql) override {
    auto st = conn_.prepare(sql);
    if (!st) return std::unexpected(cache_db::to_command_error(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(cache_db::to_command_error(row.error()));
    if (!*row) return std::optional<Row>();
    Row out;
    int columns = sqlite3_column_count(st->handle());
    for (int i = 0; i < columns; ++i) out.push_back(st->column_text(i));
    return std::optional<Row>(std::move(out));
  }

  Result<void> execute(std::string_view sql, const std::vector<Param>& params) override {
    auto st = conn_.prepare(sql);
    if (!st) return std::unexpected(cache_db::to_command_error(st.error()));
    for (std::size_t i = 0; i < params.size(); ++i) {
      int index = static_cast<int>(i) + 1;
      sqlstore::StoreResult<void> bound;
      if (const auto* n = std::get_if<std::int64_t>(&params[i])) {
        bound = st->bind(index, *n);
      } else if (const auto* s = std::get_if<std::string>(&params[i])) {
        bound = st->bind(index, std::string_view(*s));
      } else {
        bound = st->bind_null(index);
      }
      if (!bound) return std::unexpected(cache_db::to_command_error(bound.error()));
    }
    if (auto ran = st->run(); !ran) return std::unexpected(cache_db::to_command_error(ran.error()));
    return {};
  }

 private:
  sqlstore::Connection& conn_;
};

}  // namespace

std::unique_ptr<WitnessStore> connection_store(sqlstore::Connection& conn) {
  return std::make_unique<ConnectionWitnessStore>(conn);
}

Result<std::unique_ptr<WitnessStore>> open_sqlite_read_only(const std::filesystem::path& db) {
  // A file that is not there fails as SQLite's open would, without asking
  // it: SQLite logs every open it fails.
  struct stat st {};
  if (::stat(db.c_str(), &st) != 0 && errno == ENOENT)
    return std::unexpected(sqlite_error(nullptr, SQLITE_CANTOPEN));
  // The cache store keeps a write-ahead log, and a read-only reader of such
  // a store makes the log and its index when they are not there, and leaves
  // them. A store closed cleanly holds all it has in its main file: it is
  // read as it is, without them. One with a log or a journal beside it is
  // read through them.
  bool logged = false;
  for (const char* suffix : {"-wal", "-journal"}) {
    std::filesystem::path companion = db;
    companion += suffix;
    std::error_code ec;
    logged = logged || std::filesystem::symlink_status(companion, ec).type() !=
                           std::filesystem::file_type::not_found;
  }
  std::string uri = "file:";
  for (unsigned char c : db.string()) {
    if (c == '%' || c == '?' || c == '#' || c < 0x20 || c >= 0x7f) {
      uri += fmt::format("%{:02X}", c);
    } else {
      uri += static_cast<char>(c);
    }
  }
  uri += logged ? "?mode=ro" : "?mode=ro&immutable=1";
  sqlite3* handle = nullptr;
  int rc = sqlite3_open_v2(uri.c_str(), &handle,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_NOFOLLOW | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    CommandError error = sqlite_error(handle, rc);
    sqlite3_close_v2(handle);
    return std::unexpected(std::move(error));
  }
  // The cache database is written by this process's own connection: wait
  // out a write in progress instead of taking it for an unreadable witness.
  sqlite3_busy_timeout(handle, kBusyWaitMs);
  return std::unique_ptr<WitnessStore>(std::make_unique<SqliteWitnessStore>(handle));
}

}  // namespace nolvi::kernel::witness
