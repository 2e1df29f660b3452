// Opening a vault's sync store, the rebuild demand and the damage mark.

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "client/base/log.hpp"
#include "client/features/sync/db/store.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;
using sqlstore::OpenMode;
using sqlstore::StoreError;

// What a failed read-write open gives back. Only faults that starting
// afresh would cure demand a rebuild; a passing one (a lock held past the
// busy timeout, a full disk, an I/O error) is the plain store error, so
// the user is not told to throw sync state away for it and the next call
// simply tries again.
CommandError open_failure(sqlstore::StoreFault fault) {
  CommandError error = connection::store_error(fault.error);
  if (fault.rebuildable && !kernel::exhaustion::is_disk_full(error)) {
    return ReseedRequired::wrap(std::move(error));
  }
  return error;
}

// A sync round's passes over the vault's pages ask a few dozen statements
// of each page in turn: a cache smaller than that turn keeps none of them
// (each is pushed out before it comes round again) and every call
// prepares its statement afresh.
constexpr std::size_t kStatements = 96;

// The page cache's bound, in KiB.
constexpr int kCacheKib = 32 * 1024;

Result<Connection> prepare(Connection conn, std::chrono::milliseconds busy_timeout) {
  static const sqlstore::Env env = kernel::cache_db::store_env(kLogTarget);
  auto ready = sqlstore::prepare_connection(std::move(conn), store_spec(busy_timeout), env);
  if (!ready) return std::unexpected(open_failure(std::move(ready.error())));
  ready->set_statement_cache(kStatements);
  return std::move(*ready);
}

sqlstore::StoreResult<Connection> open_plain_read_only(const std::filesystem::path& path) {
  auto conn = Connection::open(path, OpenMode::ReadOnly);
  if (!conn) return conn;
  for (auto r : {conn->set_busy_timeout(kReadOnlyBusyTimeout), conn->distrust_schema()}) {
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return conn;
}

}  // namespace

std::string ReseedRequired::text() const {
  return "this vault's sync data can't be used. Rebuild sync state: " + error_.message();
}

std::string ReseedRequired::debug() const {
  return fmt::format("ReseedRequired({})", error_.debug());
}

std::unique_ptr<ErrorValue> ReseedRequired::clone() const {
  return std::make_unique<ReseedRequired>(error_);
}

CommandError ReseedRequired::wrap(CommandError error) {
  return CommandError::io(
      IoError(IoErrorKind::Other, std::make_unique<ReseedRequired>(std::move(error))));
}

const ReseedRequired* ReseedRequired::find(const CommandError& error) {
  for (const CommandError* link = &error; link != nullptr;) {
    const IoError* io = link->io_error();
    const ErrorValue* value = io != nullptr ? io->inner() : nullptr;
    if (value == nullptr) {
      link = link->source();
      continue;
    }
    if (const auto* demand = dynamic_cast<const ReseedRequired*>(value)) return demand;
    link = value->cause();
  }
  return nullptr;
}

sqlstore::StoreSpec store_spec(std::chrono::milliseconds busy_timeout) {
  sqlstore::StoreSpec spec;
  spec.file_name = std::string(kStoreName);
  spec.migrations = migrations();
  spec.busy_timeout = busy_timeout;
  // Stores arrive from transfer packages too.
  spec.distrust_schema = true;
  // A projection stretch rewrites up to 256 pages' baselines (about 17 KB
  // each) under one commit, and a pull reads back baselines its inbound
  // leg wrote moments before. With SQLite's default 2 MiB cache the
  // stretch's dirty pages spill into the file before the commit (one more
  // journal flush) and the pull reads the baselines from the file again.
  // At most this much of the store stays in memory while the vault's
  // connection is open (only pages read take space); a transaction larger
  // than it still spills and commits whole. The cache answers only while
  // the file's change counter says no other connection wrote since.
  spec.extra_pragmas = {fmt::format("PRAGMA cache_size=-{}", kCacheKib)};
  spec.unenforced_migrations = "sync store";
  return spec;
}

namespace connection {

CommandError store_error(const sqlstore::StoreError& error) {
  return kernel::cache_db::to_command_error(error);
}

Result<std::filesystem::path> sync_db_path(const std::filesystem::path& data_root,
                                           std::string_view vault_id) {
  auto dir = kernel::cache_db::vault_store_dir(data_root, vault_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / std::string(kStoreName);
}

Result<Connection> open_read_write(const std::filesystem::path& path,
                                   std::chrono::milliseconds busy_timeout) {
  static const sqlstore::Env env = kernel::cache_db::store_env(kLogTarget);
  if (auto r = sqlstore::prepare_store_dir(path.parent_path(), "dir", env); !r) {
    return std::unexpected(store_error(r.error()));
  }
  // Made owner-only before SQLite sees it, so its journals are too.
  const bool existed = !sqlstore::certainly_absent(path);
  if (!existed) {
    if (auto r = sqlstore::create_private_file(path); !r) {
      return std::unexpected(store_error(r.error()));
    }
  }
  auto conn = Connection::open(path, OpenMode::Create);
  if (!conn) return std::unexpected(open_failure(sqlstore::classify_open_error(conn.error())));
  auto ready = prepare(std::move(*conn), busy_timeout);
  if (!ready) return ready;
  if (!existed) {
    if (auto r = sqlstore::after_create(path, env); !r) {
      return std::unexpected(store_error(r.error()));
    }
  }
  return ready;
}

Result<std::optional<Connection>> open_sync_db_at(const std::filesystem::path& path,
                                                  std::chrono::milliseconds busy_timeout) {
  // Absent is no failure: SQLite is not asked, so it logs no failed open.
  if (sqlstore::certainly_absent(path)) return std::optional<Connection>();
  auto conn = Connection::open(path, OpenMode::Existing);
  if (!conn) {
    if (conn.error().primary_code() == SQLITE_CANTOPEN && sqlstore::certainly_absent(path)) {
      return std::optional<Connection>();
    }
    return std::unexpected(open_failure(sqlstore::classify_open_error(conn.error())));
  }
  auto ready = prepare(std::move(*conn), busy_timeout);
  if (!ready) return std::unexpected(std::move(ready.error()));
  return std::optional<Connection>(std::move(*ready));
}

Result<Connection> open_read_only(const std::filesystem::path& path) {
  auto conn = open_plain_read_only(path);
  if (!conn) return std::unexpected(store_error(conn.error()));
  return std::move(*conn);
}

Result<std::optional<Connection>> open_file_read_only(const std::filesystem::path& path) {
  if (sqlstore::certainly_absent(path)) return std::optional<Connection>();
  auto conn = open_plain_read_only(path);
  if (!conn) {
    if (conn.error().primary_code() == SQLITE_CANTOPEN && sqlstore::certainly_absent(path)) {
      return std::optional<Connection>();
    }
    return std::unexpected(store_error(conn.error()));
  }
  return std::optional<Connection>(std::move(*conn));
}

CommandError into_sync_db_error(CommandError error) {
  if (StoreDamage::find(error) != nullptr) return error;
  if (kernel::cache_db::is_corruption(error)) return StoreDamage::mark(std::move(error));
  return error;
}

void log_store_open(std::string_view vault_id, std::chrono::steady_clock::duration elapsed) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  const log::Level level = ms >= 1000 ? log::Level::Warn : log::Level::Debug;
  log::emit(level, kLogTarget, ms >= 1000 ? kSlowOpen : kOpened,
            {{"vault_id", vault_id}, {"elapsed_ms", static_cast<std::int64_t>(ms)}});
}

Result<PageId> page_id_from_blob(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, "page_registry.page_id is not 16 bytes")));
  }
  PageId id{};
  std::copy(bytes.begin(), bytes.end(), id.begin());
  return id;
}

}  // namespace connection
}  // namespace nolvi::features::sync::db
