// The vault's open lineage transition and the account's refused lineages
// in account.db.

#include "client/features/sync/account/rows.hpp"
#include "client/features/sync/transition/transition.hpp"

namespace nolvi::features::sync::transition {
namespace {

namespace rows = account::rows;
using sqlstore::Statement;

// The conflict clause keeps one row per vault: a second store for the same vault overwrites kind
// and payload in place. The mark goes back to 0 with them, because it speaks of the payload being
// replaced; left at 1, the new transition would read back as already accepted by the relay.
constexpr std::string_view kUpsert =
    "INSERT INTO pending_transition (local_vault_id, kind, payload, relay_committed) VALUES (?1, "
    "?2, ?3, 0) ON CONFLICT(local_vault_id) DO UPDATE SET kind = excluded.kind, payload = "
    "excluded.payload, relay_committed = 0";
constexpr std::string_view kDelete = "DELETE FROM pending_transition WHERE local_vault_id = ?1";

}  // namespace

// Works on a connection the caller already holds, so that refuse_lineage can run it inside its own
// transaction. It neither locks nor reports to observe; both are left to the caller.
Result<void> insert_pending_transition(sqlstore::Connection& conn, std::string_view local_vault_id,
                                       const LineageTransition& transition) {
  const Bytes payload = encode_transition(transition);
  auto changed = rows::run(conn, kUpsert, [&](Statement& st) -> sqlstore::StoreResult<void> {
    if (auto r = st.bind(1, local_vault_id); !r) return r;
    // The kind text alone cannot tell Enable from CertifiedEnable, which are both named "enable".
    // Reading goes by the variant index inside the payload and never selects this column.
    if (auto r = st.bind(2, kind_name(transition)); !r) return r;
    return st.bind_blob(3, payload);
  });
  if (!changed) return std::unexpected(changed.error());
  return {};
}

Result<void> store_pending_transition(AccountStore& store, std::string_view local_vault_id,
                                      const LineageTransition& transition) {
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());
  auto stored = insert_pending_transition(**conn, local_vault_id, transition);
  // Failure and success are both reported, with the connection still held. A lock that fails
  // returns earlier and is not reported here.
  rows::observe(store, stored);
  return stored;
}

Result<std::optional<StoredTransition>> pending_transition(AccountStore& store,
                                                           std::string_view local_vault_id) {
  return rows::read_one<StoredTransition>(
      store, "SELECT payload, relay_committed FROM pending_transition WHERE local_vault_id = ?1",
      [&](Statement& st) { return st.bind(1, local_vault_id); },
      [](const Statement& st) -> Result<StoredTransition> {
        // Result columns count from 0 in the SELECT's order, while bound parameters count from 1.
        auto payload = rows::blob(st, 0);
        if (!payload) return std::unexpected(payload.error());
        auto committed = rows::integer(st, 1);
        if (!committed) return std::unexpected(committed.error());
        auto t = decode_transition(*payload);
        if (!t) return std::unexpected(t.error());
        return StoredTransition{std::move(*t), *committed != 0};
      });
}

Result<void> clear_pending_transition(AccountStore& store, std::string_view local_vault_id) {
  return rows::write(store, kDelete, [&](Statement& st) { return st.bind(1, local_vault_id); });
}

// An update only, so a vault without an open transition gains no row from it. Kind and payload
// stay as stored: a transition stored with 0 reads back the same with the mark set, until the next
// store sets it to 0 again.
Result<void> mark_relay_committed(AccountStore& store, std::string_view local_vault_id) {
  return rows::write(store,
                     "UPDATE pending_transition SET relay_committed = 1 WHERE "
                     "local_vault_id = ?1",
                     [&](Statement& st) { return st.bind(1, local_vault_id); });
}

Result<void> refuse_lineage(AccountStore& store, std::string_view local_vault_id, const Id& root,
                            const RefusedArtifact& artifact,
                            const std::optional<LineageTransition>& follow_up) {
  const Bytes encoded = encode_refused_artifact(artifact);
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());
  // Run on the spot so that each early return inside ends in the one observe call below, after the
  // transaction object has gone out of scope.
  auto written = [&]() -> Result<void> {
    auto tx = sqlstore::Transaction::begin(**conn);
    if (!tx) return std::unexpected(rows::store_error(tx.error()));
    // A store no sign-in has stamped with an e-mail files nothing.
    auto refused = rows::run(
        **conn,
        "INSERT OR IGNORE INTO refused_lineage (email, root, artifact) SELECT email, ?1, ?2 FROM "
        "account WHERE id = 0 AND email IS NOT NULL",
        [&](Statement& st) -> sqlstore::StoreResult<void> {
          if (auto r = st.bind_blob(1, root); !r) return r;
          return st.bind_blob(2, encoded);
        });
    // With no e-mail stamped the SELECT yields no row, which is no error: nothing is filed, yet
    // the vault's transition is still replaced or ended below.
    if (!refused) return std::unexpected(refused.error());
    // Shares the transaction with the filing above, so the refusal is not committed while the
    // transition it ends stays open. A follow-up starts with its relay mark at 0.
    if (follow_up) {
      if (auto r = insert_pending_transition(**conn, local_vault_id, *follow_up); !r) return r;
    } else {
      auto gone =
          rows::run(**conn, kDelete, [&](Statement& st) { return st.bind(1, local_vault_id); });
      if (!gone) return std::unexpected(gone.error());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(rows::store_error(r.error()));
    return {};
  }();
  rows::observe(store, written);
  return written;
}

}  // namespace nolvi::features::sync::transition
