#pragma once

// Versioned schema migrations and the ledger that records them. A store
// ships a list of migrations, each a frozen SQL text under a name such as
// "V3__transcript_job"; the ledger table `refinery_schema_history` records
// every applied one with its checksum, so an edited or unknown migration is
// caught instead of run against a schema it was not written for.
//
//   auto list = {*Migration::parse("V1__cache", kCacheSql), ...};
//   check_migration_ledger(conn, "cache.db");   // rows readable?
//   migrate(conn, list, std::chrono::system_clock::now);
//
// Once a migration has shipped, its text must never change: a schema change
// is a new version.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sqlstore/connection.hpp"
#include "sqlstore/error.hpp"

namespace nolvi::sqlstore {

inline constexpr std::string_view kLedgerTable = "refinery_schema_history";

struct Migration {
  std::int32_t version = 0;
  std::string name;  // the part after "V<version>__"
  std::string sql;

  // Reads "V<version>__<name>" (name of ASCII letters, digits and "_");
  // nothing for any other form or a version beyond 32 bits.
  static std::optional<Migration> parse(std::string_view full_name, std::string sql);

  // "V<version>__<name>".
  std::string full_name() const;
  // SipHash-1-3, both keys 0, over the name's bytes and 0xFF, the version
  // as 4 bytes little-endian, then the SQL text's bytes and 0xFF.
  std::uint64_t checksum() const;
};

using Clock = std::function<std::chrono::system_clock::time_point()>;

// "YYYY-MM-DDTHH:MM:SS.nnnnnnnnnZ" in UTC.
std::string format_rfc3339(std::chrono::system_clock::time_point at);
// An RFC 3339 date-time with a time offset ("Z" or "+hh:mm"), fields in
// range and the day within its month.
bool is_rfc3339(std::string_view text);
// An unsigned decimal that fits 64 bits, with an optional leading "+".
std::optional<std::uint64_t> parse_checksum(std::string_view text);

// One ledger row as the migration step reads it.
struct AppliedMigration {
  std::int32_t version = 0;
  std::string name;
  std::uint64_t checksum = 0;
  friend bool operator==(const AppliedMigration&, const AppliedMigration&) = default;
};

// Whether the ledger table (or a view of its name, in any letter case)
// exists.
StoreResult<bool> ledger_exists(Connection& conn);

// Makes sure every ledger row can be read by the migration step: an
// integer version within 32 bits, a UTF-8 name, an RFC 3339 `applied_on`
// and a decimal checksum. A defect gives UnreadableHistory for `store`; a
// missing column does too; other SQLite failures come back as they are. No
// ledger at all is fine.
StoreResult<void> check_migration_ledger(Connection& conn, std::string_view store);

// The ledger's rows in version order; the ledger must exist. A row whose
// version or checksum does not read is a Migration error.
StoreResult<std::vector<AppliedMigration>> read_applied_migrations(Connection& conn);

// Brings the schema up to the last of `migrations` (taken in version order
// whatever their order in the list). Every applied version must be shipped
// with the same name and checksum, and no shipped version may be missing
// below the highest applied one; then each remaining migration runs in its
// own transaction with its ledger row (`applied_on` from `now`). A failure
// is a Migration error carrying SQLite's code when SQLite caused it; the
// versions before a failing one stay applied. Writes nothing when there is
// nothing to apply.
StoreResult<void> migrate(Connection& conn, std::span<const Migration> migrations,
                          const Clock& now);

}  // namespace nolvi::sqlstore
