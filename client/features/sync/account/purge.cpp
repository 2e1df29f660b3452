// The account purge of account.db and the relay deletion that precedes it
// when the account itself is deleted; the new actor id and the written-back
// e-mail of a start-over.

#include <array>
#include <string_view>

#include "client/base/random.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/rows.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "sqlstore/connection.hpp"

namespace nolvi::features::sync::account {
namespace {

// In this order; the account row itself (this device's identity) stays.
constexpr std::array<std::string_view, 8> kPurge = {
    "DELETE FROM recovery_kit WHERE email = ?1",
    "DELETE FROM vault_roots WHERE email = ?1 OR email IS NULL",
    "DELETE FROM root_lineage WHERE email = ?1",
    "DELETE FROM refused_lineage WHERE email = ?1",
    "DELETE FROM pending_rewrap",
    "DELETE FROM pending_transition",
    "DELETE FROM account_key_epoch",
    "UPDATE account SET kdf_version = NULL, bound_origin = NULL, change_from_kdf = NULL, "
    "change_to_kdf = NULL, account_instance = NULL WHERE id = 0",
};

}  // namespace

// Runs the purge as one transaction, so a failure at any statement leaves the earlier deletions
// undone. The last statement clears only the listed columns, which is why the e-mail, device label
// and device actor id outlive the purge.
Result<void> wipe_account(AccountStore& store, std::string_view email) {
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());
  // The lambda gives all failures one exit, so that the outcome is observed once, after the
  // transaction object is gone and while the connection is still held.
  auto purged = [&]() -> Result<std::int64_t> {
    auto tx = sqlstore::Transaction::begin(**conn);
    if (!tx) return std::unexpected(rows::store_error(tx.error()));
    std::int64_t changed = 0;
    for (std::string_view sql : kPurge) {
      // SQLite refuses to bind a parameter that the statement does not contain, so the e-mail is
      // bound only where the text has ?1. A new entry that needs the e-mail must use that same
      // placeholder.
      const bool takes_email = sql.find("?1") != std::string_view::npos;
      auto n = takes_email ? rows::run(**conn, sql,
                                       [&](sqlstore::Statement& st) { return st.bind(1, email); })
                           : rows::run(**conn, sql);
      // The transaction rolls back as it goes.
      if (!n) return std::unexpected(n.error());
      changed += *n;
    }
    if (auto r = tx->commit(); !r) return std::unexpected(rows::store_error(r.error()));
    return changed;
  }();
  rows::observe(store, purged);
  if (!purged) return std::unexpected(purged.error());
  return {};
}

// Reads the present id only to stop early if that fails; its value is dropped. The new id is
// returned only once it has been stored.
Result<std::uint64_t> renew_device_actor_id(AccountStore& store) {
  if (auto actor = store.device_actor_id(); !actor) return std::unexpected(actor.error());
  std::uint8_t drawn[8];
  if (!base::secure_random(drawn, sizeof drawn)) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, "the secure random source failed")));
  }
  std::uint64_t actor = 0;
  // Assembles the bytes with drawn[0] as the lowest, whatever the machine's byte order: 1, 2 and
  // six zeros give 2 * 256 + 1 = 513.
  for (int i = 7; i >= 0; --i) actor = (actor << 8) | drawn[i];
  // SQLite integers are signed, so an id with its top bit set is stored as a negative number.
  // Casting it back to unsigned restores the same id.
  if (auto r = rows::write(
          store, "UPDATE account SET device_actor_id = ?1 WHERE id = 0",
          [&](sqlstore::Statement& st) { return st.bind(1, static_cast<std::int64_t>(actor)); });
      !r) {
    return std::unexpected(r.error());
  }
  return actor;
}

// The IS NULL condition protects an e-mail that is already there; in that case nothing changes and
// the call still succeeds.
Result<void> restore_email_if_cleared(AccountStore& store, std::string_view email) {
  return rows::write(store, "UPDATE account SET email = ?1 WHERE id = 0 AND email IS NULL",
                     [&](sqlstore::Statement& st) { return st.bind(1, email); });
}

// Deletes on the relay only and leaves the local rows to wipe_account. The request uses the client
// that with_session_refresh hands in, not one taken from relay directly.
Result<void> delete_remote_account(relay_client::SharedRelayClient& relay, AccountStore& store,
                                   const sync_protocol::SecretText& auth_hash) {
  return session::with_session_refresh<void>(relay, store, [&](relay_client::RelayClient& c) {
    return relay_client::delete_account(c, auth_hash);
  });
}

}  // namespace nolvi::features::sync::account
