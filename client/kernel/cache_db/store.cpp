#include <fcntl.h>
#include <sys/stat.h>

#include <thread>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/kernel/cache_db/search_rank.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/sqlite_failure.hpp"

namespace nolvi::kernel::cache_db {
namespace {

log::Level level_of(sqlstore::LogLevel level) {
  switch (level) {
    case sqlstore::LogLevel::Error: return log::Level::Error;
    case sqlstore::LogLevel::Warn: return log::Level::Warn;
    case sqlstore::LogLevel::Info: break;
  }
  return log::Level::Info;
}

// The logging facility takes its fields as a braced list; the opener's
// events carry at most four.
void emit(std::string_view target, sqlstore::LogLevel level, std::string_view message,
          std::span<const sqlstore::LogField> f) {
  const log::Level l = level_of(level);
  auto at = [&](std::size_t i) { return log::Field(f[i].name, f[i].value); };
  switch (f.size()) {
    case 0: return log::emit(l, target, message);
    case 1: return log::emit(l, target, message, {at(0)});
    case 2: return log::emit(l, target, message, {at(0), at(1)});
    case 3: return log::emit(l, target, message, {at(0), at(1), at(2)});
    default: return log::emit(l, target, message, {at(0), at(1), at(2), at(3)});
  }
}

int move_aside(const std::filesystem::path& from, const std::filesystem::path& to) {
  return fs::detail::move_with_retry(
      [&] { return fs::detail::move_no_replace(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str()); },
      [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
}

// The first SQLite failure inside an io error's inner value, looking
// through a store-damage mark.
const SqliteFailure* first_sqlite_failure(const ErrorValue* value) {
  while (value != nullptr) {
    if (const auto* failure = dynamic_cast<const SqliteFailure*>(value)) return failure;
    const auto* damage = dynamic_cast<const StoreDamage*>(value);
    if (damage == nullptr || damage->error().io_error() == nullptr) return nullptr;
    value = damage->error().io_error()->inner();
  }
  return nullptr;
}

Result<sqlstore::Connection> lift(sqlstore::StoreResult<sqlstore::Connection> r) {
  if (!r) return std::unexpected(to_command_error(r.error()));
  return std::move(*r);
}

Result<std::optional<sqlstore::Connection>> lift(
    sqlstore::StoreResult<std::optional<sqlstore::Connection>> r) {
  if (!r) return std::unexpected(to_command_error(r.error()));
  return std::move(*r);
}

// The term runs a store migrated to them is marked to get, filled from
// its full-text index with the mark's removal in one transaction, before
// the store is handed out. A failure leaves the mark for the next open.
sqlstore::StoreResult<void> fill_marked_terms(sqlstore::Connection& conn) {
  {
    auto st = conn.prepare("SELECT EXISTS (SELECT 1 FROM term_runs_unfilled)");
    if (!st) return std::unexpected(std::move(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(std::move(row.error()));
    if (!*row || st->column_int64(0) == 0) return {};
  }
  auto tx = sqlstore::Transaction::begin(conn);
  if (!tx) return std::unexpected(std::move(tx.error()));
  if (auto r = fill_term_runs(conn); !r) return r;
  if (auto r = conn.exec("DELETE FROM term_runs_unfilled"); !r) return r;
  return tx->commit();
}

// The indexer writes a page with about twenty statements and a search
// keeps about as many: a cache smaller than both together pushes each out
// before it comes round again, and every page of a pull would prepare its
// statements afresh.
constexpr std::size_t kStatements = 64;

Result<void> hand_out(sqlstore::Connection& conn) {
  conn.set_statement_cache(kStatements);
  if (auto r = fill_marked_terms(conn); !r) return std::unexpected(to_command_error(r.error()));
  return {};
}

Result<sqlstore::Connection> with_terms_filled(Result<sqlstore::Connection> opened) {
  if (!opened) return opened;
  if (auto r = hand_out(*opened); !r) return std::unexpected(std::move(r.error()));
  return opened;
}

Result<std::optional<sqlstore::Connection>> with_terms_filled(
    Result<std::optional<sqlstore::Connection>> opened) {
  if (!opened || !*opened) return opened;
  if (auto r = hand_out(**opened); !r) return std::unexpected(std::move(r.error()));
  return opened;
}

}  // namespace

sqlstore::StoreSpec store_spec(std::chrono::milliseconds busy_timeout) {
  sqlstore::StoreSpec spec;
  spec.file_name = std::string(kStoreName);
  spec.migrations = migrations();
  spec.busy_timeout = busy_timeout;
  // The store holds nothing the vault's files don't: a commit need not wait
  // for the device. A crash may lose the last commits (the reconcile finds
  // those pages newer than their rows), never the store, which the log
  // keeps whole.
  spec.journal_mode = "WAL";
  // The vault-wide views (tasks, agenda, graph) seek into the blocks table
  // row by row; with SQLite's 2 MB page cache every request reads those
  // pages again. Up to 64 MiB of the store stay in memory while the vault's
  // connection is open (only pages read take space).
  spec.extra_pragmas = {"PRAGMA synchronous=NORMAL", "PRAGMA cache_size=-65536"};
  spec.policy.action = sqlstore::FaultPolicy::Action::Delete;
  spec.policy.unusable_message = "cache DB unusable and NOT rebuildable-class; leaving it in place";
  spec.policy.out_of_space_message = "cache DB out of space; leaving it untouched";
  spec.policy.recreating_message = "cache DB corrupt or unmigratable; recreating";
  return spec;
}

sqlstore::Env store_env(std::string_view log_target) {
  sqlstore::Env env;
  env.log = [target = std::string(log_target)](sqlstore::LogLevel level, std::string_view message,
                                               std::span<const sqlstore::LogField> fields) {
    emit(target, level, message, fields);
  };
  env.move_no_replace = move_aside;
  env.log_path = [](const std::filesystem::path& p) { return base::redacted_path(p); };
  return env;
}

CommandError to_command_error(const sqlstore::StoreError& error) {
  using Kind = sqlstore::StoreError::Kind;
  using Issue = sqlstore::StoreError::MigrationIssue;
  if (error.kind() == Kind::Migration && error.migration_issue() != Issue::Failed) {
    const auto issue = error.migration_issue() == Issue::Divergent
                           ? MigrationMismatch::Issue::Divergent
                           : MigrationMismatch::Issue::MissingVersion;
    return CommandError::io(IoError(
        IoErrorKind::Other,
        std::make_unique<MigrationMismatch>(issue, error.migration_version(), error.text())));
  }
  if (error.has_sqlite_code()) {
    return CommandError::io(IoError(
        IoErrorKind::Other, std::make_unique<SqliteFailure>(error.sqlite_code(), error.text())));
  }
  switch (error.kind()) {
    case Kind::UnreadableHistory:
      return CommandError::io(
          IoError(IoErrorKind::Other, std::make_unique<UnreadableHistory>(error.store())));
    case Kind::Os: return CommandError::io(IoError::from_errno(error.os_errno(), error.message()));
    case Kind::Sqlite:
    case Kind::Migration:
    case Kind::Other: break;
  }
  return CommandError::io(IoError(IoErrorKind::Other, error.text()));
}

bool is_corruption(const CommandError& error) {
  if (error.kind() != CommandError::Kind::Io) return false;
  const SqliteFailure* failure = first_sqlite_failure(error.io_error()->inner());
  return failure != nullptr &&
         (failure->primary_code() == SQLITE_CORRUPT || failure->primary_code() == SQLITE_NOTADB);
}

bool is_ledger_unreadable(const CommandError& error) {
  for (const CommandError* link = &error; link != nullptr; link = link->source()) {
    const IoError* io = link->io_error();
    const ErrorValue* value = io != nullptr ? io->inner() : nullptr;
    if (dynamic_cast<const UnreadableHistory*>(value) != nullptr) return true;
    if (const auto* damage = dynamic_cast<const StoreDamage*>(value)) {
      if (is_ledger_unreadable(damage->error())) return true;
    }
  }
  return false;
}

Result<sqlstore::Connection> open_at(const std::filesystem::path& path,
                                     const sqlstore::StoreSpec& spec) {
  return with_terms_filled(lift(sqlstore::open_or_create(path, spec, store_env(kLogTarget))));
}

Result<std::optional<sqlstore::Connection>> open_store_in_existing_dir(
    const std::filesystem::path& path, const sqlstore::StoreSpec& spec) {
  return with_terms_filled(lift(sqlstore::open_in_existing_dir(path, spec, store_env(kLogTarget))));
}

Result<std::optional<sqlstore::Connection>> open_existing_store(const std::filesystem::path& path,
                                                                const sqlstore::StoreSpec& spec) {
  return with_terms_filled(lift(sqlstore::open_existing_store(path, spec, store_env(kLogTarget))));
}

Result<std::optional<sqlstore::Connection>> settle_fault(const std::filesystem::path& path,
                                                         sqlstore::StoreFault fault,
                                                         const sqlstore::StoreSpec& spec) {
  return lift(sqlstore::settle_fault(path, std::move(fault), spec, store_env(kLogTarget)));
}

Result<std::filesystem::path> quarantine_file(std::string_view store_name,
                                              const std::filesystem::path& path,
                                              std::string_view reason) {
  auto moved = sqlstore::quarantine_file(store_name, path, reason, store_env(kLogTarget));
  if (!moved) return std::unexpected(to_command_error(moved.error()));
  return std::move(*moved);
}

}  // namespace nolvi::kernel::cache_db
