#pragma once

// One read transaction held over several reads of a connection, so that
// they take the file's shared lock, look for a hot journal and check the
// file's change counter once rather than once a statement (what each
// autocommit read costs a store in a rollback-journal mode).
//
//   sqlstore::begin_read_snapshot(conn);
//   ... reads ...
//   sqlstore::end_read_snapshot(conn);
//
// A transaction begun on the connection (`Transaction::begin`) ends the
// snapshot first, so no write ever joins it. Begun inside another
// transaction, it is nothing. Ending it when none is open does nothing.

#include "sqlstore/connection.hpp"

namespace nolvi::sqlstore {

StoreResult<void> begin_read_snapshot(Connection& conn);
void end_read_snapshot(Connection& conn);
// Whether a snapshot begun by `begin_read_snapshot` is open on the
// connection.
bool in_read_snapshot(const Connection& conn);
// The open snapshot's number, 0 when none is open. Every snapshot begun
// gets a number of its own, so a reader that noted one and finds it again
// knows that the connection wrote nothing and no other connection
// committed anything in between: what it read then is still what the
// store holds.
std::uint64_t read_snapshot_number(const Connection& conn);

}  // namespace nolvi::sqlstore
