/*
 * Keeps at most one open store connection per vault in a map behind one lock, and runs each piece
 * of index work on it while that lock is held. `run_call` finds or opens the connection, runs the
 * operation and, when a root is given and the error is corruption, deletes the store, rebuilds it
 * and runs the operation once more. Failed opens and the outcomes of writes feed the shared
 * exhaustion state. The page functions at the end write on a connection they are handed, and rely
 * on their caller for the transaction that makes index rows and view state change together.
 */
#include "client/base/log.hpp"
#include "client/kernel/cache_db/cache_db.hpp"

namespace nolvi::kernel::cache_db {
namespace {

// The answer when the connection lock is poisoned: `run_call`, `discard_store` and `close_vault`
// then fail before they touch the map.
CommandError poisoned() {
  return CommandError::io(IoError(IoErrorKind::Other, std::string(kPoisonedMessage)));
}

// Turns a store-level error into the command error used here, so that binds, runs and commits can
// be returned directly.
Result<void> lift(sqlstore::StoreResult<void> r) {
  if (!r) return std::unexpected(to_command_error(r.error()));
  return {};
}

// Runs `body` inside a transaction of its own: committed when it succeeds,
// rolled back when anything fails.
template <class Body>
Result<void> in_transaction(sqlstore::Connection& conn, Body&& body) {
  auto tx = sqlstore::Transaction::begin(conn);
  if (!tx) return std::unexpected(to_command_error(tx.error()));
  // Returning before the commit leaves `tx` to roll back as it goes out of scope, so the caller
  // gets the body's own error.
  if (auto done = body(); !done) return done;
  // A failed commit is a failure of the whole call, even though the body succeeded.
  return lift(tx->commit());
}

}  // namespace

// Opens nothing: a vault's connection is made by the first call that needs it.
CacheDb::CacheDb(std::filesystem::path data_root, exhaustion::ExhaustionState exhaustion,
                 std::shared_ptr<const IndexWriter> index, sqlstore::StoreSpec spec)
    : data_root_(std::move(data_root)),
      exhaustion_(std::move(exhaustion)),
      index_(std::move(index)),
      spec_(std::move(spec)) {}

CacheDb::~CacheDb() {
  // Taken without asking whether it is poisoned: the connections are closed either way.
  auto guard = connections_.lock();
  for (auto& [vault_id, conn] : *guard) close_with_helpers(conn);
}

Result<void> CacheDb::require_known_vault(std::string_view vault_id,
                                          const ConfiguredVaultLookup& is_configured) const {
  auto dir = vault_store_dir(data_root_, vault_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  // The qualifier is needed: inside the class the plain name finds this member, which hides the
  // namespace's function of the same name.
  return cache_db::require_known_vault(*dir, vault_id, is_configured);
}

// Finds or opens a vault's connection; the caller holds the lock, since `conns` is the guarded
// map. There are three outcomes: an error, a pointer into the map, or null when `opening` isn't
// Create and there is no store to open. The pointer is good only until the entry is erased, so it
// must not be kept past a discard or a close.
Result<sqlstore::Connection*> CacheDb::connection(Connections& conns, std::string_view vault_id,
                                                  Opening opening, bool recovering) {
  // A connection that is already open is handed out whatever `opening` and `recovering` say; they
  // matter only when one has to be opened.
  if (auto it = conns.find(std::string(vault_id)); it != conns.end()) return &it->second;
  auto path = cache_db_path(data_root_, vault_id);
  if (!path) return std::unexpected(std::move(path.error()));
  // Failed opens feed the data root's disk-full mark; the call's final
  // outcome is fed separately.
  auto failed = [&](CommandError error) -> Result<sqlstore::Connection*> {
    Result<void> result = std::unexpected(error);
    exhaustion_.observe_open_result(result);
    return std::unexpected(std::move(error));
  };
  if (opening == Opening::Create) {
    auto opened = open_at(*path, spec_);
    if (!opened) return failed(std::move(opened.error()));
    return &conns.insert_or_assign(std::string(vault_id), std::move(*opened)).first->second;
  }
  // The reconcile never makes a folder: before a recovery it opens only a
  // store that exists, during one only in the folder that is still there.
  auto opened =
      recovering ? open_store_in_existing_dir(*path, spec_) : open_existing_store(*path, spec_);
  if (!opened) return failed(std::move(opened.error()));
  if (!*opened) return nullptr;
  return &conns.insert_or_assign(std::string(vault_id), std::move(**opened)).first->second;
}

// With a null `root` corruption is returned like any other error. With one, `op` may run twice,
// the second time on a rebuilt store, so whatever it writes outside the store must bear a repeat.
// `op` runs under the lock and must not call back into a method that takes it.
Result<void> CacheDb::run_call(std::string_view vault_id, const std::filesystem::path* root,
                               const Operation& op, Access access, Opening opening, bool* changed) {
  bool any_change = false;
  auto attempt = [&](sqlstore::Connection& conn) {
    // Counted afresh for each attempt: the retry runs on a new connection with a count of its own,
    // and rows written by the rebuild in between stay out of `any_change`.
    const std::int64_t before = conn.total_changes();
    Result<void> result = op(conn);
    if (conn.total_changes() != before) any_change = true;
    return result;
  };

  // Starts as success and stays so when `connection` gives null: with no store to open, the call
  // succeeds without running `op` and reports no change.
  Result<void> result;
  {
    auto guard = connections_.lock();
    if (guard.poisoned()) {
      result = std::unexpected(poisoned());
    } else {
      auto conn = connection(*guard, vault_id, opening, false);
      if (!conn) {
        result = std::unexpected(std::move(conn.error()));
      } else if (*conn != nullptr) {
        result = attempt(**conn);
      }
    }
    // One recovery, in the same hold of the lock: no other call may answer
    // from the empty store between its deletion and the end of the rebuild.
    if (root != nullptr && !result && is_corruption(result.error())) {
      log::warn(kLogTarget, kCorruptMessage,
                {{"vault_id", vault_id}, {"error", result.error().message()}});
      // The outcome of the recovery replaces the corruption error, which by now is only in the
      // log. A failed discard, open or rebuild is returned as it is, with no second recovery.
      result = [&]() -> Result<void> {
        if (auto discarded = discard_locked(*guard, vault_id); !discarded) return discarded;
        auto conn = connection(*guard, vault_id, opening, true);
        if (!conn) return std::unexpected(std::move(conn.error()));
        // The store's folder went away with the damaged store: nothing is
        // created, rebuilt or retried.
        if (*conn == nullptr) return {};
        if (auto rebuilt = index_->rebuild(**conn, *root); !rebuilt) return rebuilt;
        return attempt(**conn);
      }();
    }
  }
  // Reads are not reported here, nor is a write that succeeded without changing a row. A failed
  // write is reported even if it changed nothing.
  if (access == Access::Write && (!result || any_change)) {
    exhaustion_.observe_data_root_result(result);
  }
  if (changed != nullptr) *changed = any_change;
  return result;
}

// The caller holds the lock. Erasing destroys the connection, so pointers got earlier from
// `connection` are dead afterwards; a vault with no open connection still has its store deleted.
Result<void> CacheDb::discard_locked(Connections& conns, std::string_view vault_id) {
  // Closing first: SQLite must not write into the file once it is gone.
  conns.erase(std::string(vault_id));
  auto path = cache_db_path(data_root_, vault_id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto deleted = sqlstore::delete_store(*path, store_env(kLogTarget));
  if (!deleted) return std::unexpected(to_command_error(deleted.error()));
  return {};
}

Result<void> CacheDb::discard_store(std::string_view vault_id) {
  auto guard = connections_.lock();
  if (guard.poisoned()) return std::unexpected(poisoned());
  return discard_locked(*guard, vault_id);
}

// Succeeds when the vault has no open connection. The store itself stays, and the next call for
// the vault opens it again.
Result<void> CacheDb::close_vault(std::string_view vault_id) {
  auto guard = connections_.lock();
  if (guard.poisoned()) return std::unexpected(poisoned());
  // The log goes into the store before its folder may move.
  if (auto it = guard->find(std::string(vault_id)); it != guard->end()) {
    close_with_helpers(it->second);
    guard->erase(it);
  }
  return {};
}

Result<void> CacheDb::reconcile_paths(std::string_view vault_id, const std::filesystem::path& root,
                                      const ReconcileScope& scope) {
  // An empty path list means nothing to do, while an absent one goes on to the reconcile.
  if (scope.paths && scope.paths->empty()) return {};
  bool wrote = false;
  Result<void> result = run_call(
      vault_id, &root,
      [&](sqlstore::Connection& conn) -> Result<void> {
        auto reconciled = index_->reconcile_paths(conn, root, scope);
        if (!reconciled) return std::unexpected(std::move(reconciled.error()));
        wrote = wrote || *reconciled;
        return {};
      },
      Access::Read, Opening::ExistingOnly, nullptr);
  // The call above runs as a read, so `run_call` reports nothing and the outcome is reported once,
  // here. What counts as a write is the reconcile's own answer, not the connection's change count.
  if (!result || wrote) exhaustion_.observe_data_root_result(result);
  return result;
}

// ---- Index upkeep ----

Result<void> CacheDb::index_page_in_transaction(sqlstore::Connection& conn,
                                                std::string_view rel_path,
                                                std::string_view text) const {
  return in_transaction(conn, [&] { return index_->index_page(conn, rel_path, text); });
}

// Unlike the journal and move variants below, it returns the failure to the caller, and on success
// tells whether the store's rows changed.
Result<bool> CacheDb::reindex_page(std::string_view vault_id, const std::filesystem::path& root,
                                   std::string_view rel_path, std::string_view text) {
  bool changed = false;
  auto done = with_conn_recovering(
      vault_id, root,
      [&](sqlstore::Connection& conn) { return index_page_in_transaction(conn, rel_path, text); },
      Access::Write, &changed);
  if (!done) return std::unexpected(std::move(done.error()));
  return changed;
}

void CacheDb::log_update_failure(std::string_view vault_id, const Result<void>& result) const {
  if (result) return;
  log::warn(kLogTarget, kIndexUpdateFailed,
            {{"vault_id", vault_id}, {"error", result.error().message()}});
}

// The caller isn't told of a failure: it ends as a warning in the log.
void CacheDb::reindex_for_journal(std::string_view vault_id, const std::filesystem::path& root,
                                  std::string_view rel_path, std::string_view text) {
  log_update_failure(vault_id, with_conn_recovering(
                                   vault_id, root,
                                   [&](sqlstore::Connection& conn) {
                                     return index_page_in_transaction(conn, rel_path, text);
                                   },
                                   Access::Write));
}

void CacheDb::reindex_moved_note(std::string_view vault_id, const std::filesystem::path& root,
                                 std::string_view old_path, std::string_view new_path,
                                 const std::optional<std::string>& text) {
  reindex_moved_paths(vault_id, root, {{std::string(old_path), std::string(new_path)}}, {text});
}

void CacheDb::reindex_moved_paths(std::string_view vault_id, const std::filesystem::path& root,
                                  const std::vector<std::pair<std::string, std::string>>& moves,
                                  const std::vector<std::optional<std::string>>& texts) {
  // Moves and texts pair up by position; with 3 moves and 2 texts, the third move is left out.
  const std::size_t n = std::min(moves.size(), texts.size());
  log_update_failure(vault_id, with_conn_recovering(
                                   vault_id, root,
                                   [&](sqlstore::Connection& conn) {
                                     // One transaction for the lot: a folder is reindexed
                                     // whole or not at all, with one flush.
                                     return in_transaction(conn, [&]() -> Result<void> {
                                       for (std::size_t i = 0; i < n; ++i) {
                                         const auto& [from, to] = moves[i];
                                         // Order matters, as a later move sees what earlier ones
                                         // did: after a to b and then b to c, the view state that
                                         // began under a is under c.
                                         if (auto r = move_page(conn, *index_, from, to, texts[i]);
                                             !r)
                                           return r;
                                       }
                                       return {};
                                     });
                                   },
                                   Access::Write));
}

void CacheDb::remove_deleted_paths(std::string_view vault_id, const std::filesystem::path& root,
                                   const std::vector<std::string>& paths) {
  log_update_failure(vault_id, with_conn_recovering(
                                   vault_id, root,
                                   [&](sqlstore::Connection& conn) -> Result<void> {
                                     // Each path has its own transaction. If the third of five
                                     // fails, the first two stay removed and the last two are not
                                     // tried.
                                     for (const std::string& path : paths) {
                                       if (auto r = remove_path_in_transaction(conn, *index_, path);
                                           !r)
                                         return r;
                                     }
                                     return {};
                                   },
                                   Access::Write));
}

// Begins no transaction, so the caller must hold one: a failure halfway would otherwise leave the
// old page's rows gone and the new ones missing.
Result<void> move_page(sqlstore::Connection& conn, const IndexWriter& index,
                       std::string_view old_path, std::string_view new_path,
                       const std::optional<std::string>& text) {
  if (auto r = index.remove_page(conn, old_path); !r) return r;
  // Unreadable as text: no rows under either name, the collapsed blocks
  // still follow.
  auto indexed = text ? index.index_page(conn, new_path, *text) : index.remove_page(conn, new_path);
  if (!indexed) return indexed;
  return follow_view_state(conn, old_path, new_path);
}

Result<void> follow_view_state(sqlstore::Connection& conn, std::string_view old_path,
                               std::string_view new_path) {
  // Rows already under the new path go first, so that after the update it holds only what came
  // from the old one. The paths must differ, or this would delete the very rows to be moved.
  auto drop = conn.prepare("DELETE FROM view_state WHERE path = ?1");
  if (!drop) return std::unexpected(to_command_error(drop.error()));
  if (auto r = lift(drop->bind(1, new_path)); !r) return r;
  if (auto r = lift(drop->run()); !r) return r;
  auto move = conn.prepare("UPDATE view_state SET path = ?1 WHERE path = ?2");
  if (!move) return std::unexpected(to_command_error(move.error()));
  if (auto r = lift(move->bind(1, new_path)); !r) return r;
  if (auto r = lift(move->bind(2, old_path)); !r) return r;
  return lift(move->run());
}

// Drops the page's index rows and its view state, without a transaction of its own;
// `remove_path_in_transaction` supplies one.
Result<void> forget_page(sqlstore::Connection& conn, const IndexWriter& index,
                         std::string_view rel_path) {
  if (auto r = index.remove_page(conn, rel_path); !r) return r;
  auto drop = conn.prepare("DELETE FROM view_state WHERE path = ?1");
  if (!drop) return std::unexpected(to_command_error(drop.error()));
  if (auto r = lift(drop->bind(1, rel_path)); !r) return r;
  return lift(drop->run());
}

Result<void> remove_path_in_transaction(sqlstore::Connection& conn, const IndexWriter& index,
                                        std::string_view rel_path) {
  return in_transaction(conn, [&] { return forget_page(conn, index, rel_path); });
}

}  // namespace nolvi::kernel::cache_db
