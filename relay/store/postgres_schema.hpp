#pragma once

// The PostgreSQL backend's schema: one frozen migration per SQLite one, of
// the same version and name (BIGINT identity keys for SQLite's rowids,
// BYTEA for blobs, the large ones kept out of line uncompressed so that
// substr reads a range without the whole). A shipped migration's text
// never changes; a change is a new version, in both schemas.

#include <vector>

#include "relay/clock/clock.hpp"
#include "relay/store/sql/statement.hpp"
#include "sqlstore/migration.hpp"

namespace nolvi::relay::postgres_schema {

std::vector<sqlstore::Migration> migrations();

// The migration ledger's table, as sqlstore/ makes it for SQLite.
inline constexpr const char* kLedger =
    "CREATE TABLE refinery_schema_history (version int4 PRIMARY KEY, name VARCHAR(255), "
    "applied_on VARCHAR(255), checksum VARCHAR(255))";

// Runs migration `m` on `c` and files it in the ledger, inside the
// caller's transaction.
StoreResult<void> apply(sql::Connection& c, const sqlstore::Migration& m, const Clock& clock);

}  // namespace nolvi::relay::postgres_schema
