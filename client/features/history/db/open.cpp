/*
 * Takes a raw SQLite connection to a usable history store, or decides what becomes of the file
 * when that fails. open_file runs its checks before migrate touches the schema, and tags a failure
 * with a Kind that says how much it proves about the file. apply_open_policy reads that tag: it
 * either returns the error with the file left in place, or sets the file aside and goes through
 * create_and_open. That second attempt does not come back to the policy, so one call quarantines
 * at most once.
 */
#include "client/features/history/db/open.hpp"

#include <sqlite3.h>

#include <string>

#include "client/base/log.hpp"
#include "client/kernel/cache_db/store.hpp"

namespace nolvi::features::history::db {
namespace {

using sqlstore::Connection;
using sqlstore::StoreError;
using sqlstore::StoreResult;
using Kind = OpenFailure::Kind;

std::unexpected<OpenFailure> fail(Kind kind, StoreError error) {
  return std::unexpected(OpenFailure{kind, std::move(error)});
}

StoreResult<std::optional<std::string>> query(Connection& conn, std::string_view sql) {
  return conn.query_text(sql);
}

// Foreign keys stay off while the migrations run: V2 drops V1's tables in
// an order the enforced references would refuse.
std::expected<void, OpenFailure> migrate(Connection& conn, const OpenOptions& opts) {
  if (auto r = conn.exec("PRAGMA foreign_keys = OFF"); !r) return fail(Kind::Unusable, r.error());
  auto before = schema_version(conn);
  if (!before) return fail(Kind::Unusable, before.error());
  auto migrated = sqlstore::migrate(conn, history_migrations(), opts.env.now);
  if (auto r = conn.exec("PRAGMA foreign_keys = ON"); !r) return fail(Kind::Unusable, r.error());
  if (!migrated) return fail(Kind::Unusable, migrated.error());

  // Switching enforcement on does not test rows already stored, so they are checked here, on each
  // open and not only after a migration.
  auto dangling = query(conn, "SELECT COUNT(*) FROM pragma_foreign_key_check");
  if (!dangling) return fail(Kind::Unusable, dangling.error());
  if (*dangling && **dangling != "0") {
    return fail(Kind::Unusable, StoreError::other("history store migration left " + **dangling +
                                                  " dangling foreign-key rows"));
  }
  auto after = schema_version(conn);
  if (!after) return fail(Kind::Unusable, after.error());
  // From 1 to 3 this runs; from 3 to 3 it does not. A new file counts as 0 and runs it too, with
  // little to free. Failure is only logged, since the migrated store works without the space.
  if (*before < 2 && *after >= 2) {
    // V1's dropped tables leave their pages on the free list.
    if (auto r = incremental_vacuum(conn); !r) {
      log::emit(log::Level::Debug, kLogTarget,
                "history store did not reclaim the pages its V1 tables held",
                {log::Field("error", r.error().text())});
    }
  }
  return {};
}

}  // namespace

// A negative cache_size counts KiB, so -32768 allows 32 MiB for the connection.
OpenOptions default_open_options() {
  OpenOptions opts;
  opts.env = kernel::cache_db::store_env(kLogTarget);
  // A vault's history outgrows SQLite's default 2 MiB page cache early;
  // reads that date many notes at once then go back to the file for
  // almost every row.
  opts.extra_pragmas = {"PRAGMA cache_size=-32768"};
  return opts;
}

OpenFailure classify_sqlite_error(StoreError error) {
  // Read before the return below moves the error away.
  const int primary = error.primary_code();
  const bool corrupt = primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB;
  return OpenFailure{corrupt ? Kind::Corrupt : Kind::Unusable, std::move(error)};
}

StoreResult<void> run_quick_check(Connection& conn) {
  auto answer = query(conn, "PRAGMA quick_check");
  if (!answer) return std::unexpected(std::move(answer.error()));
  // A missing answer becomes the empty string, which is not "ok" and so fails the check.
  const std::string text = answer->value_or("");
  if (text != "ok") return std::unexpected(sqlstore::quick_check_failed(text));
  return {};
}

StoreResult<std::int64_t> schema_version(Connection& conn) {
  // Asked first because selecting from a missing table would be an error, not version 0. MAX over
  // an empty ledger is NULL, which gives 0 further down.
  auto exists = sqlstore::ledger_exists(conn);
  if (!exists) return std::unexpected(std::move(exists.error()));
  if (!*exists) return 0;
  auto top = query(conn, "SELECT MAX(version) FROM refinery_schema_history");
  if (!top) return std::unexpected(std::move(top.error()));
  if (!*top) return 0;
  return std::stoll(**top);
}

StoreResult<void> incremental_vacuum(Connection& conn) {
  auto st = conn.prepare("PRAGMA incremental_vacuum");
  if (!st) return std::unexpected(std::move(st.error()));
  return st->run();
}

std::expected<Connection, OpenFailure> open_file(Connection conn, const OpenOptions& opts) {
  // Set first, so that the statements below wait for another connection's lock instead of failing
  // at once.
  if (auto r = conn.set_busy_timeout(opts.busy_timeout); !r) return fail(Kind::Unusable, r.error());
  // Journal mode DELETE read back, synchronous FULL, secure delete, and
  // foreign keys on.
  if (auto r = sqlstore::apply_store_pragmas(conn, opts.extra_pragmas); !r) {
    return std::unexpected(classify_sqlite_error(std::move(r.error())));
  }
  if (auto r = run_quick_check(conn); !r) {
    return std::unexpected(classify_sqlite_error(std::move(r.error())));
  }
  if (auto r = sqlstore::check_migration_ledger(conn, kStoreName); !r) {
    // The kind is read before the error is moved. Only an unreadable ledger leads to quarantine;
    // other ledger errors keep the file.
    const bool unreadable = r.error().kind() == StoreError::Kind::UnreadableHistory;
    return fail(unreadable ? Kind::LedgerUnreadable : Kind::Unusable, std::move(r.error()));
  }
  // Has to come before migrate, whose first table would fix the file's auto-vacuum mode.
  auto has_schema = query(conn, "SELECT EXISTS (SELECT 1 FROM sqlite_master)");
  if (!has_schema) return fail(Kind::Unusable, has_schema.error());
  if (has_schema->value_or("0") == "0") {
    // Only an empty file can still take the mode; one holding schema keeps
    // whatever it was made with.
    if (auto r = conn.exec("PRAGMA auto_vacuum = INCREMENTAL"); !r) {
      return fail(Kind::Unusable, r.error());
    }
  }
  if (auto r = migrate(conn, opts); !r) return std::unexpected(std::move(r.error()));
  return conn;
}

StoreResult<Connection> create_and_open(const std::filesystem::path& path,
                                        const OpenOptions& opts) {
  auto conn = Connection::open(path, sqlstore::OpenMode::Create);
  if (!conn) return std::unexpected(std::move(conn.error()));
  auto ready = open_file(std::move(*conn), opts);
  if (!ready) return std::unexpected(std::move(ready.error().error));
  // Reached only once the store is fully prepared; an error here drops the ready connection and is
  // returned.
  if (auto r = sqlstore::after_create(path, opts.env); !r) return std::unexpected(r.error());
  return std::move(*ready);
}

StoreResult<Connection> apply_open_policy(const std::filesystem::path& path,
                                          std::expected<Connection, OpenFailure> prepared,
                                          const OpenOptions& opts) {
  if (prepared) return std::move(*prepared);
  OpenFailure failure = std::move(prepared.error());
  // Holds failure by reference, so each report must come before failure.error is moved out.
  auto report = [&](log::Level level, std::string_view message) {
    log::emit(
        level, kLogTarget, message,
        {log::Field("path", opts.env.log_path(path)), log::Field("error", failure.error.text())});
  };
  switch (failure.kind) {
    case Kind::Unusable:
      report(log::Level::Error, kUnusable);
      return std::unexpected(std::move(failure.error));
    case Kind::Corrupt:
      // An error that also reads as a full disk is not taken as proof of damage, so the file stays
      // where it is.
      if (sqlstore::is_disk_full(failure.error)) {
        report(log::Level::Error, kOutOfSpace);
        return std::unexpected(std::move(failure.error));
      }
      report(log::Level::Warn, kCorrupt);
      break;
    case Kind::LedgerUnreadable: report(log::Level::Warn, kLedgerUnreadable); break;
  }
  // Both moves set the file aside under one reason: it is the only copy of
  // the history it holds, so it is never deleted.
  auto moved = sqlstore::quarantine_file(kStoreName, path, "corrupt", opts.env);
  // If the move failed, the old file may still be at the path, and create_and_open would open it
  // again instead of a fresh one.
  if (!moved) return std::unexpected(std::move(moved.error()));
  return create_and_open(path, opts);
}

}  // namespace nolvi::features::history::db
