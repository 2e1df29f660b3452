#pragma once

// One write transaction held over several writes of a connection, so that
// they commit (and flush the file and its journal) once rather than once a
// write, which is what each autocommit write or short transaction costs a
// store in a rollback-journal mode with full syncs.
//
//   sqlstore::begin_write_batch(conn);
//   ... writes, transactions of their own among them ...
//   auto committed = sqlstore::commit_write_batch(conn);
//
// While the batch is open, a transaction begun on the connection
// (`Transaction::begin`) is a savepoint inside it: its commit keeps its
// writes in the batch, its rollback undoes only its own. Nothing is on
// disk before the batch commits; a crash or a rollback before then loses
// the whole batch and nothing committed before it.

#include "sqlstore/connection.hpp"

namespace nolvi::sqlstore {

// Begins the batch (ending a read snapshot first). Fails when another
// transaction is open on the connection.
StoreResult<void> begin_write_batch(Connection& conn);
// Commits the batch's writes. Fails, having kept none of them, when the
// commit fails or when a failed statement already rolled the batch back
// (its later writes then committed one by one).
StoreResult<void> commit_write_batch(Connection& conn);
// Undoes the batch's writes; nothing when no batch is open.
void roll_back_write_batch(Connection& conn);
// Whether a batch is open on the connection.
bool in_write_batch(const Connection& conn);

}  // namespace nolvi::sqlstore
