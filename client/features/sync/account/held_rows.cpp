// The vault-root rows of account.db: claiming a row for the signed-in
// account, and the refused lineages that a root write makes stale.

#include <string>

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/rows.hpp"
#include "client/features/sync/transition/transition.hpp"

namespace nolvi::features::sync::account {
namespace {

using sqlstore::Statement;
using Id = std::array<std::uint8_t, 16>;

// The WHERE on the update guards ownership: when the vault's row names another account, the
// conflict updates nothing and the statement reports zero changed rows, which set_vault_root turns
// into its refusal. Without a signed-in e-mail the subquery gives NULL, and an equality with NULL
// is never true, so only unclaimed rows can then be overwritten, and they stay unclaimed.
constexpr std::string_view kUpsertClaimed =
    "INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, epoch, "
    "kit_wrap, kit_rotation, email) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, "
    "(SELECT email FROM account WHERE id = 0)) "
    "ON CONFLICT(local_vault_id) DO UPDATE SET root = excluded.root, "
    "wrapped_root = excluded.wrapped_root, generation = excluded.generation, "
    "key_source = excluded.key_source, epoch = excluded.epoch, kit_wrap = excluded.kit_wrap, "
    "kit_rotation = excluded.kit_rotation, email = excluded.email "
    "WHERE vault_roots.email IS NULL OR vault_roots.email = excluded.email";

// Unlike the claiming upsert, this leaves the e-mail out of the update and accepts only rows whose
// e-mail is NULL. A row the signed-in account itself holds is therefore also left alone, with zero
// rows changed.
constexpr std::string_view kUpsertUnclaimed =
    "INSERT INTO vault_roots (local_vault_id, root, wrapped_root, generation, key_source, epoch, "
    "kit_wrap, kit_rotation, email) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, NULL) "
    "ON CONFLICT(local_vault_id) DO UPDATE SET root = excluded.root, "
    "wrapped_root = excluded.wrapped_root, generation = excluded.generation, "
    "key_source = excluded.key_source, epoch = excluded.epoch, kit_wrap = excluded.kit_wrap, "
    "kit_rotation = excluded.kit_rotation WHERE vault_roots.email IS NULL";

// The returned binder keeps a view of the id and a reference to the row, not copies, so it must
// run while both are alive. The callers here pass it straight into rows::run.
rows::Binder bind_row(std::string_view vault_id, const StoredVaultRoot& row) {
  return [vault_id, &row](Statement& st) -> sqlstore::StoreResult<void> {
    // A row without a kit wrap records no rotation either: the stamp says
    // under which kit the wrap was published.
    const bool has_wrap = row.kit_wrap && !row.kit_wrap->empty();
    // All eight binds run, left to right, before the loop looks at the first result; the first
    // failure in parameter order is the one returned. With an empty wrap and rotation 3,
    // parameters 7 and 8 both become NULL.
    for (auto r :
         {st.bind(1, vault_id), st.bind_blob(2, row.root), st.bind_blob(3, row.wrapped_root),
          st.bind_blob(4, row.generation), st.bind(5, std::string_view("derived")),
          st.bind(6, row.epoch), has_wrap ? st.bind_blob(7, *row.kit_wrap) : st.bind_null(7),
          has_wrap && row.kit_rotation ? st.bind(8, *row.kit_rotation) : st.bind_null(8)}) {
      if (!r) return r;
    }
    return {};
  };
}

// Takes the connection rather than the store, so it runs under the lock its caller already holds
// and can share one hold with the write that follows.
Result<std::optional<std::vector<std::uint8_t>>> root_of(sqlstore::Connection& conn,
                                                         std::string_view vault_id) {
  auto st = conn.prepare_cached(
      "SELECT root FROM vault_roots WHERE local_vault_id = ?1 "
      "AND (email IS NULL OR email = (SELECT email FROM account WHERE id = 0))");
  if (!st) return std::unexpected(rows::store_error(st.error()));
  if (auto r = (*st)->bind(1, vault_id); !r) return std::unexpected(rows::store_error(r.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(rows::store_error(row.error()));
  // A row that belongs to another account is filtered out by the query, so it looks the same as no
  // row at all.
  if (!*row) return std::nullopt;
  auto root = rows::blob(**st, 0);
  if (!root) return std::unexpected(root.error());
  return std::move(*root);
}

// Refusals must carry the signed-in e-mail exactly; there is no unclaimed case as there is for
// vault roots. Without a signed-in e-mail the comparison is NULL and the list comes back empty.
Result<std::vector<std::vector<std::uint8_t>>> artifacts_of(sqlstore::Connection& conn,
                                                            std::span<const std::uint8_t> root) {
  auto st = conn.prepare_cached(
      "SELECT artifact FROM refused_lineage WHERE root = ?1 "
      "AND email = (SELECT email FROM account WHERE id = 0)");
  if (!st) return std::unexpected(rows::store_error(st.error()));
  if (auto r = (*st)->bind_blob(1, root); !r) return std::unexpected(rows::store_error(r.error()));
  std::vector<std::vector<std::uint8_t>> out;
  // The rows are read to the end into a vector, so prune_refused can delete from the same table
  // without a read still stepping through it.
  for (;;) {
    auto row = (*st)->step();
    if (!row) return std::unexpected(rows::store_error(row.error()));
    if (!*row) break;
    auto artifact = rows::blob(**st, 0);
    if (!artifact) return std::unexpected(artifact.error());
    out.push_back(std::move(*artifact));
  }
  return out;
}

// The check for another holder is part of the DELETE itself. A caller that moves a vault off a
// root must change that vault's row first, or the row still counts as a holder and nothing is
// deleted. If vaults A and B both hold root R, A leaving deletes 0 refusals; once B leaves too,
// they go.
Result<std::int64_t> clear_refused(const AccountStore& store, sqlstore::Connection& conn,
                                   std::span<const std::uint8_t> root) {
  auto deleted =
      rows::run(conn,
                "DELETE FROM refused_lineage WHERE root = ?1 "
                "AND email = (SELECT email FROM account WHERE id = 0) "
                "AND NOT EXISTS (SELECT 1 FROM vault_roots WHERE root = ?1 "
                "AND (email IS NULL OR email = (SELECT email FROM account WHERE id = 0)))",
                [&](Statement& st) { return st.bind_blob(1, root); });
  rows::observe(store, deleted);
  return deleted;
}

// A failed read feeds the latch as every statement error here does.
template <class T>
Result<T> observed(const AccountStore& store, Result<T> r) {
  // Only a failure is reported; a successful read says nothing to the latch. The result itself
  // passes through unchanged.
  if (!r) store.exhaustion().observe_data_root_result(Result<void>(std::unexpected(r.error())));
  return r;
}

// Deletes the artifacts of `root` that the row at `epoch` has outgrown: a
// lost hand-over at an epoch not above it. Other kinds and undecodable
// artifacts stay.
Result<void> prune_refused(const AccountStore& store, sqlstore::Connection& conn, const Id& root,
                           std::int64_t epoch) {
  auto artifacts = observed(store, artifacts_of(conn, root));
  if (!artifacts) return std::unexpected(artifacts.error());
  for (const auto& bytes : *artifacts) {
    auto artifact = transition::decode_refused_artifact(bytes);
    if (!artifact || artifact->kind != transition::RefusedArtifact::Kind::LostHandover) continue;
    // With the row at epoch 5, lost hand-overs at epochs 4 and 5 are deleted and one at epoch 6
    // stays.
    if (artifact->epoch > static_cast<std::uint64_t>(epoch)) continue;
    // Matching on the exact artifact bytes removes just this refusal and keeps the others filed
    // under the same root.
    auto deleted = rows::run(conn,
                             "DELETE FROM refused_lineage WHERE root = ?1 AND artifact = ?2 "
                             "AND email = (SELECT email FROM account WHERE id = 0)",
                             [&](Statement& st) -> sqlstore::StoreResult<void> {
                               if (auto r = st.bind_blob(1, root); !r) return r;
                               return st.bind_blob(2, bytes);
                             });
    rows::observe(store, deleted);
    if (!deleted) return std::unexpected(deleted.error());
  }
  return {};
}

}  // namespace

Result<std::optional<std::vector<std::uint8_t>>> root_for_local_vault(AccountStore& store,
                                                                      std::string_view vault_id) {
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());
  return root_of(**conn, vault_id);
}

Result<std::vector<std::vector<std::uint8_t>>> refused_lineage_artifacts(
    AccountStore& store, std::span<const std::uint8_t> root) {
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());
  return artifacts_of(**conn, root);
}

Result<std::int64_t> clear_refused_lineage(AccountStore& store,
                                           std::span<const std::uint8_t> root) {
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());
  return clear_refused(store, **conn, root);
}

Result<void> forget_vault_root(AccountStore& store, std::string_view vault_id) {
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());
  // The root has to be read before the delete, because afterwards nothing here says whose refusals
  // to clear.
  auto root = observed(store, root_of(**conn, vault_id));
  if (!root) return std::unexpected(root.error());
  auto deleted =
      rows::run(**conn,
                "DELETE FROM vault_roots WHERE local_vault_id = ?1 "
                "AND (email IS NULL OR email = (SELECT email FROM account WHERE id = 0))",
                [&](Statement& st) { return st.bind(1, vault_id); });
  rows::observe(store, deleted);
  if (!deleted) return std::unexpected(deleted.error());
  // No root means there was no row this account may touch: the delete matched nothing and the call
  // still succeeds.
  if (*root) {
    if (auto cleared = clear_refused(store, **conn, **root); !cleared)
      return std::unexpected(cleared.error());
  }
  return {};
}

std::optional<std::vector<std::uint8_t>> replaced_root(
    const std::optional<std::vector<std::uint8_t>>& previous, const StoredVaultRoot& row) {
  if (!previous) return std::nullopt;
  // The sizes are compared first so that std::equal never reads past the row's root: a stored
  // value of 20 bytes against a root of 16 counts as replaced without a byte being compared.
  if (previous->size() == row.root.size() &&
      std::equal(previous->begin(), previous->end(), row.root.begin())) {
    return std::nullopt;
  }
  return previous;
}

// Every statement runs under one hold of the lock, each committed on its
// own: a failure part-way leaves the row written and only pruning undone,
// which the next write of the row finishes.
Result<void> Store::set_vault_root(std::string_view vault_id, const StoredVaultRoot& row) {
  auto conn = lock();
  if (!conn) return std::unexpected(conn.error());
  // Read before the upsert overwrites it. Another account's row reads as none here, and the upsert
  // below then refuses it.
  auto previous = root_of(**conn, vault_id);
  if (!previous) return std::unexpected(previous.error());

  auto changed = rows::run(**conn, kUpsertClaimed, bind_row(vault_id, row));
  if (changed && *changed == 0) {
    // Another account's row: a refusal, not a write outcome for the latch.
    return std::unexpected(CommandError::sync(
        "this vault is synced by another account on this device. Sign in as that account to "
        "sync it (" +
        std::string(vault_id) + ")"));
  }
  rows::observe(*this, changed);
  if (!changed) return std::unexpected(changed.error());

  // Pruning looks at the new root, clearing at the old one. Rewriting the same root at epoch 6
  // after 5 only prunes, since replaced_root then gives none.
  if (auto pruned = prune_refused(*this, **conn, row.root, row.epoch); !pruned) return pruned;
  if (auto old = replaced_root(*previous, row)) {
    if (auto cleared = clear_refused(*this, **conn, *old); !cleared) {
      return std::unexpected(cleared.error());
    }
  }
  return {};
}

Result<void> reseed_unclaimed_vault_root(AccountStore& store, std::string_view vault_id,
                                         const StoredVaultRoot& row) {
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());
  auto changed = rows::run(**conn, kUpsertUnclaimed, bind_row(vault_id, row));
  // Zero changed rows means the row carries an e-mail. This returns before the latch is told,
  // since no write took place.
  if (changed && *changed == 0) {
    return std::unexpected(CommandError::sync(
        "this vault is synced by another account on this device, so Nolvi left its synced copy "
        "alone (" +
        std::string(vault_id) + ")"));
  }
  rows::observe(store, changed);
  if (!changed) return std::unexpected(changed.error());
  return {};
}

}  // namespace nolvi::features::sync::account
