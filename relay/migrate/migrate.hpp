#pragma once

// `nolvi-relay migrate`: moves a relay's store from its SQLite file into an
// empty PostgreSQL database, for a relay that grows to several nodes:
//
//   nolvi-relay migrate --from relay.db --to postgresql://relay@db.example/relay
//   migrate: 24 tables, 1234 rows copied
//
// The file is read in one snapshot (a relay may still be serving from it,
// but what it writes after the snapshot is not copied: stop it first). The
// database must be empty: the schema and every table's rows, in key order,
// go in one transaction, whose counts are checked against the file's
// before it commits; a refusal or a failure writes nothing.

#include <cstdio>
#include <span>
#include <string>

namespace nolvi::relay {

// The exit status; output and errors go to the given streams.
int run_migrate_command(std::span<const std::string> args, std::FILE* out, std::FILE* err);

}  // namespace nolvi::relay
