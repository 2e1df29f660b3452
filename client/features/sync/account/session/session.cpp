#include "client/features/sync/account/session/session.hpp"

#include "client/base/log.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/rows.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "sqlstore/connection.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::account::session {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::account::session";

using sqlstore::Statement;

}  // namespace

std::shared_ptr<kernel::account::Keyring> bridge(std::shared_ptr<platform::keyring::Keyring> os) {
  if (!os) return nullptr;
  return std::make_shared<KeyringBridge>(std::move(os));
}

kernel::account::SessionHooks hooks() {
  kernel::account::SessionHooks h;
  h.sign_out_if_other_relay = [](AccountStore& store,
                                 std::string_view relay_address) -> Result<bool> {
    // Before a refresh: an address without a usable origin is refused, so
    // the token is neither sent there nor thrown away.
    auto origin = relay_client::relay_origin(relay_address);
    if (!origin) return std::unexpected(std::move(origin.error()));
    return sign_out_if_other_relay(store, std::optional<std::string_view>(*origin));
  };
  h.session_key_name = [](std::string_view origin, std::string_view email) -> Result<std::string> {
    return keyring_entry_name(email, origin);
  };
  return h;
}

std::string_view key_refused_text(KeyRefused reason) {
  switch (reason) {
    case KeyRefused::MasterPassword: return "master-password";
    case KeyRefused::PasswordBeforeChange: return "password-before-change";
  }
  return "master-password";
}

std::string keyring_entry_name(std::string_view email, std::string_view origin) {
  std::string name = sync_protocol::derive::normalize_email(email);
  name += '\x1f';
  name += origin;
  return name;
}

Result<bool> has_relay_session(AccountStore& store) {
  auto session = store.installed_session();
  if (!session) return std::unexpected(session.error());
  return session->origin.has_value();
}

Result<void> install_session(AccountStore& store, const NewSession& fresh) {
  auto previous = end_session(store, std::nullopt);
  if (!previous) return std::unexpected(previous.error());
  if (*previous) delete_keyring_entry(store, **previous);

  bool in_keyring = false;
  if (auto keyring = store.keyring()) {
    auto stored =
        keyring->set(keyring_entry_name(fresh.email, fresh.origin), fresh.refresh_token.view());
    if (stored) {
      in_keyring = true;
    } else {
      log::warn(kTarget, kTokenInRow, {{"error", stored.error().message()}});
    }
  }
  Result<void> written = [&]() -> Result<void> {
    auto conn = store.lock();
    if (!conn) return std::unexpected(conn.error());
    auto done = [&]() -> Result<void> {
      auto tx = sqlstore::Transaction::begin(**conn);
      if (!tx) return std::unexpected(rows::store_error(tx.error()));
      // Another account's unfinished work goes with its e-mail (a row
      // without one counts as another account).
      bool other = true;
      {
        auto st = (*conn)->prepare_cached("SELECT email IS NOT ?1 FROM account WHERE id = 0");
        if (!st) return std::unexpected(rows::store_error(st.error()));
        if (auto r = (*st)->bind(1, std::string_view(fresh.email)); !r) {
          return std::unexpected(rows::store_error(r.error()));
        }
        auto row = (*st)->step();
        if (!row) return std::unexpected(rows::store_error(row.error()));
        if (*row) {
          auto differs = rows::integer(**st, 0);
          if (!differs) return std::unexpected(differs.error());
          other = *differs != 0;
        }
      }
      if (other) {
        if (auto r = rows::run(**conn, "DELETE FROM pending_rewrap"); !r) {
          return std::unexpected(r.error());
        }
        if (auto r = rows::run(**conn,
                               "UPDATE account SET change_from_kdf = NULL, change_to_kdf = NULL, "
                               "key_refused = NULL WHERE id = 0");
            !r) {
          return std::unexpected(r.error());
        }
      }
      auto changed = rows::run(
          **conn,
          "UPDATE account SET email = ?1, session_origin = ?2, bound_origin = ?3, kdf_version = "
          "CASE WHEN change_to_kdf IS NULL THEN ?4 ELSE kdf_version END, refresh_token = ?5, "
          "account_instance = ?6 WHERE id = 0",
          [&](Statement& st) -> sqlstore::StoreResult<void> {
            if (auto r = st.bind(1, std::string_view(fresh.email)); !r) return r;
            if (auto r = st.bind(2, std::string_view(fresh.origin)); !r) return r;
            if (auto r = st.bind(3, std::string_view(fresh.bound_origin)); !r) return r;
            if (auto r = st.bind(4, std::int64_t{fresh.kdf_version}); !r) return r;
            if (auto r = in_keyring ? st.bind_null(5) : st.bind(5, fresh.refresh_token.view());
                !r) {
              return r;
            }
            return st.bind_blob(6, fresh.account_instance);
          });
      if (!changed) return std::unexpected(changed.error());
      if (auto r = tx->commit(); !r) return std::unexpected(rows::store_error(r.error()));
      return {};
    }();
    rows::observe(store, done);
    return done;
  }();
  // A token the keyring took for a session that was not installed is
  // deleted again (the store's lock is released first).
  if (!written && in_keyring) {
    delete_keyring_entry(store, keyring_entry_name(fresh.email, fresh.origin));
  }
  return written;
}

Result<std::optional<std::string>> end_session(AccountStore& store,
                                               std::optional<KeyRefused> reason) {
  if (auto actor = store.device_actor_id(); !actor) return std::unexpected(actor.error());
  auto conn = store.lock();
  if (!conn) return std::unexpected(conn.error());

  struct Ended {
    std::optional<std::string> email;
    std::optional<std::string> origin;
    std::int64_t changed = 0;
  };
  auto ended = [&]() -> Result<Ended> {
    auto tx = sqlstore::Transaction::begin(**conn);
    if (!tx) return std::unexpected(rows::store_error(tx.error()));
    Ended out;
    {
      auto st = (*conn)->prepare_cached("SELECT email, session_origin FROM account WHERE id = 0");
      if (!st) return std::unexpected(rows::store_error(st.error()));
      auto row = (*st)->step();
      if (!row) return std::unexpected(rows::store_error(row.error()));
      if (*row) {
        auto email = rows::optional_text(**st, 0);
        if (!email) return std::unexpected(email.error());
        auto origin = rows::optional_text(**st, 1);
        if (!origin) return std::unexpected(origin.error());
        out.email = std::move(*email);
        out.origin = std::move(*origin);
      }
    }
    auto changed =
        reason ? rows::run(**conn,
                           "UPDATE account SET session_origin = NULL, refresh_token = NULL, "
                           "key_refused = ?1 WHERE id = 0",
                           [&](Statement& st) { return st.bind(1, key_refused_text(*reason)); })
               : rows::run(**conn,
                           "UPDATE account SET session_origin = NULL, refresh_token = NULL "
                           "WHERE id = 0");
    if (!changed) return std::unexpected(changed.error());
    out.changed = *changed;
    if (auto r = tx->commit(); !r) return std::unexpected(rows::store_error(r.error()));
    return out;
  }();
  if (!ended) {
    // Unlike other reads, a failed read here counts for the latch too: it
    // stopped a write.
    rows::observe(store, Result<void>(std::unexpected(ended.error())));
    return std::unexpected(ended.error());
  }
  rows::observe(store, Result<std::int64_t>(ended->changed));
  if (!ended->email || !ended->origin) return std::optional<std::string>();
  return std::optional<std::string>(keyring_entry_name(*ended->email, *ended->origin));
}

Result<void> clear_key_refused(AccountStore& store) {
  return rows::write(store, "UPDATE account SET key_refused = NULL WHERE id = 0");
}

void delete_keyring_entry(AccountStore& store, std::string_view entry) {
  auto keyring = store.keyring();
  if (!keyring) return;
  auto* ours = dynamic_cast<KeyringBridge*>(keyring.get());
  auto removed = ours != nullptr ? ours->remove(entry)
                                 : Result<void>(std::unexpected(CommandError::io(IoError(
                                       IoErrorKind::Unsupported, "this keyring can't delete"))));
  if (!removed) log::warn(kTarget, kKeyringDeleteFailed, {{"error", removed.error().message()}});
}

Result<void> discard_session(AccountStore& store, std::optional<KeyRefused> reason) {
  auto entry = end_session(store, reason);
  if (!entry) return std::unexpected(entry.error());
  if (*entry) delete_keyring_entry(store, **entry);
  store.set_session_expired(false);
  store.clear_suspension_notice();
  return {};
}

Result<void> sign_out_locally(AccountStore& store) {
  if (auto r = discard_session(store, std::nullopt); !r) return r;
  return clear_key_refused(store);
}

Result<bool> sign_out_if_other_relay(AccountStore& store,
                                     std::optional<std::string_view> current_origin) {
  auto session = store.installed_session();
  if (!session) return std::unexpected(session.error());
  if (!session->origin) return false;
  // An address without a usable origin says nothing about which relay is
  // meant (a typo, most likely): the session waits for it to be corrected.
  if (!current_origin) return false;
  if (*session->origin == *current_origin) return false;
  log::warn(kTarget, kOtherRelay);
  if (auto r = sign_out_locally(store); !r) return std::unexpected(r.error());
  return true;
}

Result<void> refresh_if_expiring(relay_client::SharedRelayClient& relay, AccountStore& store) {
  return drive::run::session::refresh_token_if_expiring(relay, store);
}

}  // namespace nolvi::features::sync::account::session
