// Transition intents: what a page file operation states before it moves or
// deletes a file, so the sync round and the register writes know a path is
// about to change, and what it withdraws when the operation fails.

#include <sqlite3.h>

#include <algorithm>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/sync/db/sync_db.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

// A deletion binds NULL here, which is what the insert stores and what the delete's `dest IS ?3`
// matches.
rows::Param dest_param(const TransitionIntent& intent) {
  if (!intent.dest) return rows::Param();
  return rows::Param(std::string_view(*intent.dest));
}

// A TEXT column's value, which must be valid UTF-8.
Result<std::string> text_of(const sqlstore::Statement& st, int column) {
  // A NULL would read as an empty string here, so stored_intent checks the column type before each
  // call.
  std::string text = st.column_text(column).value_or("");
  if (!base::is_valid_utf8(text)) {
    return std::unexpected(CommandError::io(
        IoError(IoErrorKind::Other,
                "sync_transition_intents." + st.column_name(column) + " is not valid UTF-8")));
  }
  return text;
}

// The intent stored at `path`, read back; none without a row.
Result<std::optional<TransitionIntent>> stored_intent(Connection& conn, std::string_view path) {
  auto st = rows::prepare_bound(
      conn, "SELECT kind, dest FROM sync_transition_intents WHERE path = ?1", {path});
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(connection::store_error(row.error()));
  if (!*row) return std::optional<TransitionIntent>();
  // The type of `kind` is checked strictly, but its text is not: an unknown word is left to
  // decode_stored_intent, which reads it as a deletion.
  if ((*st)->column_type(0) != SQLITE_TEXT) {
    return std::unexpected(connection::store_error((*st)->invalid_column_type(0)));
  }
  auto kind = text_of(**st, 0);
  if (!kind) return std::unexpected(std::move(kind.error()));
  std::optional<std::string> dest;
  // NULL is the normal destination of a deletion, so only a value that is neither NULL nor text is
  // an error.
  if ((*st)->column_type(1) != SQLITE_NULL) {
    if ((*st)->column_type(1) != SQLITE_TEXT) {
      return std::unexpected(connection::store_error((*st)->invalid_column_type(1)));
    }
    auto text = text_of(**st, 1);
    if (!text) return std::unexpected(std::move(text.error()));
    dest = std::move(*text);
  }
  return std::optional<TransitionIntent>(
      intents::decode_stored_intent(std::string(path), *kind, std::move(dest)));
}

// Shared by the inserts and the delete, so each statement passed in must number its parameters the
// same way: ?1 path, ?2 kind, ?3 destination.
Result<void> put_intent(Connection& conn, std::string_view sql, const TransitionIntent& intent) {
  return rows::run(conn, sql, {std::string_view(intent.path), intent.kind(), dest_param(intent)});
}

}  // namespace

namespace intents {

TransitionIntent decode_stored_intent(std::string path, std::string_view kind,
                                      std::optional<std::string> dest) {
  // A "move" row with a NULL destination becomes a deletion, and a "delete" row holding "b.md"
  // loses that destination.
  if (kind == "move" && dest) return TransitionIntent::move(std::move(path), std::move(*dest));
  return TransitionIntent::deletion(std::move(path));
}

}  // namespace intents

// `IS` is needed because `dest = NULL` is never true in SQL, and a deletion's row would then never
// match. Matching no row is still success. No transaction is opened here, so a withdrawal can call
// this inside its own.
Result<void> delete_transition_intent(Connection& conn, const TransitionIntent& intent) {
  return put_intent(
      conn, "DELETE FROM sync_transition_intents WHERE path = ?1 AND kind = ?2 AND dest IS ?3",
      intent);
}

Result<FoldedIntents> SyncDb::fold_transition_intents(std::string_view vault_id,
                                                      std::vector<TransitionIntent> intents) {
  return with_conn_write(vault_id, [&](Connection& conn) -> Result<FoldedIntents> {
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(connection::store_error(tx.error()));
    std::vector<PriorIntent> priors;
    for (const TransitionIntent& intent : intents) {
      // Only a path's first appearance reads its row: the prior is always
      // what stood before the batch.
      const bool seen =
          std::ranges::any_of(priors, [&](const PriorIntent& p) { return p.path == intent.path; });
      if (!seen) {
        auto prior = stored_intent(conn, intent.path);
        if (!prior) return std::unexpected(std::move(prior.error()));
        // A path without a row is recorded too, with an empty prior. That entry marks the path as
        // seen; without it, a second intent for the path would take the first one's row for the
        // prior.
        priors.push_back(PriorIntent{intent.path, std::move(*prior)});
      }
      // A later intent for the same path replaces the earlier one, so the batch's last intent is
      // what stays stored.
      if (auto r = put_intent(conn,
                              "INSERT OR REPLACE INTO sync_transition_intents (path, kind, dest) "
                              "VALUES (?1, ?2, ?3)",
                              intent);
          !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    if (auto r = tx->commit(); !r) return std::unexpected(connection::store_error(r.error()));
    return FoldedIntents{std::move(intents), std::move(priors)};
  });
}

// Takes the result of fold_transition_intents. If the fold was "a" to "b" and then a deletion of
// "a", the row holds the deletion: the first delete matches nothing, the second removes it, and
// the prior of "a" goes back if there was one. The caller gets no error, as a failure is only
// logged.
void SyncDb::withdraw_transition_intents(std::string_view vault_id, FoldedIntents folded) {
  auto r = with_conn_write(vault_id, [&](Connection& conn) -> Result<void> {
    auto tx = sqlstore::Transaction::begin(conn);
    if (!tx) return std::unexpected(connection::store_error(tx.error()));
    // Only rows that still hold exactly what the fold wrote go, and a prior
    // never displaces an intent stated since.
    for (const TransitionIntent& intent : folded.intents) {
      if (auto d = delete_transition_intent(conn, intent); !d) return d;
    }
    // This must follow the deletes: while the fold's own row still held the path, OR IGNORE would
    // skip the prior. If "a" has since been restated as a move to "c", that row survives the
    // deletes and the insert leaves it alone.
    for (const PriorIntent& p : folded.priors) {
      if (!p.prior) continue;
      if (auto i = put_intent(conn,
                              "INSERT OR IGNORE INTO sync_transition_intents (path, kind, dest) "
                              "VALUES (?1, ?2, ?3)",
                              *p.prior);
          !i) {
        return i;
      }
    }
    if (auto c = tx->commit(); !c) return std::unexpected(connection::store_error(c.error()));
    return {};
  });
  if (!r) {
    log::warn(kLogTarget, kWithdrawFailed, {{"error", r.error().message()}});
  }
}

Result<bool> SyncDb::path_in_transition(std::string_view vault_id, std::string_view path) {
  return with_conn(vault_id, [&](Connection& conn) -> Result<bool> {
    // A read-ahead row for the path answers without a query; a path it does not hold falls through
    // to the table.
    if (const ReadAhead* ahead = read_ahead_on(vault_id, conn)) {
      if (const ReadAhead::PathRow* row = ahead->path(path)) return row->moving;
    }
    // A move counts at both ends, its source and its destination, while a deletion has a NULL
    // `dest` and matches by `path` alone.
    return rows::any_row(conn, "SELECT 1 FROM sync_transition_intents WHERE path = ?1 OR dest = ?1",
                         {path});
  });
}

// Because the match is exact, an intent that has since replaced this one at the path stays, and
// discharging twice is harmless.
Result<void> SyncDb::discharge_transition_intent(std::string_view vault_id,
                                                 const TransitionIntent& intent) {
  return with_conn_write(vault_id,
                         [&](Connection& conn) { return delete_transition_intent(conn, intent); });
}

}  // namespace nolvi::features::sync::db
