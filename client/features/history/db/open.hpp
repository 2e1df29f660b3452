#pragma once

// Opening a vault's "history.db": its two frozen migrations, the fixed
// preparation of every connection, and the failure policy that never
// destroys history. Damage (SQLITE_CORRUPT, SQLITE_NOTADB, a failed quick
// check) and an unreadable migration ledger set the file aside as
// "history.db.corrupt-<secs>" and start a fresh store in the same call;
// every other failure (a lock held too long, a full disk, a ledger written
// by a newer build or with a changed migration) leaves the file as it is.
//
//   auto conn = sqlstore::Connection::open(path, sqlstore::OpenMode::Create);
//   auto ready = apply_open_policy(path, open_file(std::move(*conn), opts), opts);
//
// The slot that keeps a vault's connections (conns.hpp) calls these; the
// tools that prepare history files elsewhere use the same operations.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string_view>
#include <vector>

#include "sqlstore/connection.hpp"
#include "sqlstore/env.hpp"
#include "sqlstore/error.hpp"
#include "sqlstore/migration.hpp"
#include "sqlstore/store.hpp"

namespace nolvi::features::history::db {

inline constexpr std::string_view kStoreName = "history.db";
inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::history::db";

inline constexpr std::string_view kOutOfSpace = "history DB out of space; leaving it untouched";
inline constexpr std::string_view kCorrupt = "history DB corrupt; quarantining and starting fresh";
inline constexpr std::string_view kLedgerUnreadable =
    "history DB's migration ledger cannot be read; setting it aside and starting fresh";
inline constexpr std::string_view kUnusable =
    "history DB unusable (not confirmed corruption); leaving it untouched";

// V1__history, V2__history_plane and V3__history_content_deltas, in
// version order. Frozen texts.
const std::vector<sqlstore::Migration>& history_migrations();

struct OpenOptions {
  std::chrono::milliseconds busy_timeout = sqlstore::kBusyTimeout;
  // Statements run after the shared pragmas (tests bound the file's size
  // with "PRAGMA max_page_count" to stand for a full disk).
  std::vector<std::string> extra_pragmas;
  // Logging, clock and path redaction; see sqlstore::Env.
  sqlstore::Env env;
};

// The options the application uses: logs under this module's target.
OpenOptions default_open_options();

struct OpenFailure {
  enum class Kind { Corrupt, LedgerUnreadable, Unusable };
  Kind kind;
  sqlstore::StoreError error;
};

// Corrupt for SQLITE_CORRUPT and SQLITE_NOTADB, Unusable for the rest.
OpenFailure classify_sqlite_error(sqlstore::StoreError error);

// "PRAGMA quick_check": its first answer "ok" passes; another answer is a
// corruption error "quick_check failed: <answer>".
sqlstore::StoreResult<void> run_quick_check(sqlstore::Connection& conn);
// 0 without a ledger or with an empty one, else its greatest version.
sqlstore::StoreResult<std::int64_t> schema_version(sqlstore::Connection& conn);
// "PRAGMA incremental_vacuum" run to completion.
sqlstore::StoreResult<void> incremental_vacuum(sqlstore::Connection& conn);

// Busy timeout, store pragmas, foreign keys, quick check, ledger check,
// incremental auto-vacuum for an empty file, then the migrations (foreign
// keys off meanwhile, checked for dangling rows after) and, after a move
// up from V1, an incremental vacuum.
std::expected<sqlstore::Connection, OpenFailure> open_file(sqlstore::Connection conn,
                                                           const OpenOptions& opts);

// Opens `path` with create and prepares it; every failure as it is.
sqlstore::StoreResult<sqlstore::Connection> create_and_open(const std::filesystem::path& path,
                                                            const OpenOptions& opts);

// The failure policy on the result of open_file for the file at `path`.
sqlstore::StoreResult<sqlstore::Connection> apply_open_policy(
    const std::filesystem::path& path, std::expected<sqlstore::Connection, OpenFailure> prepared,
    const OpenOptions& opts);

}  // namespace nolvi::features::history::db
