#pragma once

// The SQLite backend's schema: one frozen migration per step of the relay.
// A shipped migration's text never changes; a change is a new version.

#include <vector>

#include "sqlstore/migration.hpp"

namespace nolvi::relay::sqlite_schema {

std::vector<sqlstore::Migration> migrations();

}  // namespace nolvi::relay::sqlite_schema
