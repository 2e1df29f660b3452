// The account store's relay-session state, and the writes that this
// build's store does not hold yet.

#include "client/kernel/account/account_store.hpp"

#include <sqlite3.h>

#include <string>

#include "client/kernel/cache_db/store.hpp"

namespace nolvi::kernel::account {
namespace {

CommandError not_built(std::string_view what) {
  return CommandError::sync(std::string(what) + " is not available in this build");
}

// A text column read as optional text; another type is the store's
// conversion error.
Result<std::optional<std::string_view>> optional_view(const sqlstore::Statement& st, int col) {
  const int type = st.column_type(col);
  if (type == SQLITE_NULL) return std::optional<std::string_view>();
  if (type != SQLITE_TEXT)
    return std::unexpected(cache_db::to_command_error(st.invalid_column_type(col)));
  return st.column_view(col);
}

std::optional<std::string> owned(std::optional<std::string_view> v) {
  if (!v) return std::nullopt;
  return std::string(*v);
}

}  // namespace

Result<InstalledSession> AccountStore::installed_session() {
  auto conn = lock();
  if (!conn) return std::unexpected(conn.error());
  // Prepared for this call alone, so no cached statement keeps the token.
  auto st =
      (*conn)->prepare("SELECT email, session_origin, refresh_token FROM account WHERE id = 0");
  if (!st) return std::unexpected(cache_db::to_command_error(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(cache_db::to_command_error(row.error()));
  InstalledSession session;
  if (!*row) return session;
  auto email = optional_view(*st, 0);
  if (!email) return std::unexpected(email.error());
  auto origin = optional_view(*st, 1);
  if (!origin) return std::unexpected(origin.error());
  auto token = optional_view(*st, 2);
  if (!token) return std::unexpected(token.error());
  session.email = owned(*email);
  session.origin = owned(*origin);
  if (*token) session.refresh_token.emplace(**token);
  return session;
}

Result<void> AccountStore::store_refresh_token(std::string_view token) {
  auto conn = lock();
  if (!conn) return std::unexpected(conn.error());
  auto outcome = [&]() -> Result<void> {
    auto st = (*conn)->prepare("UPDATE account SET refresh_token = ?1 WHERE id = 0");
    if (!st) return std::unexpected(cache_db::to_command_error(st.error()));
    if (auto r = st->bind(1, token); !r)
      return std::unexpected(cache_db::to_command_error(r.error()));
    if (auto r = st->run(); !r) return std::unexpected(cache_db::to_command_error(r.error()));
    return {};
  }();
  exhaustion_.observe_data_root_result(outcome);
  return outcome;
}

std::shared_ptr<Keyring> AccountStore::keyring() const {
  std::lock_guard lock(session_mu_);
  return keyring_;
}

void AccountStore::set_keyring(std::shared_ptr<Keyring> keyring) {
  std::lock_guard lock(session_mu_);
  keyring_ = std::move(keyring);
}

void AccountStore::bind_session_hooks(SessionHooks hooks) {
  std::lock_guard lock(session_mu_);
  hooks_ = std::move(hooks);
}

Result<bool> AccountStore::sign_out_if_other_relay(std::string_view relay_address) {
  decltype(hooks_.sign_out_if_other_relay) hook;
  {
    std::lock_guard lock(session_mu_);
    hook = hooks_.sign_out_if_other_relay;
  }
  if (!hook) return false;
  return hook(*this, relay_address);
}

Result<std::string> AccountStore::session_key_name(std::string_view origin,
                                                   std::string_view email) {
  decltype(hooks_.session_key_name) hook;
  {
    std::lock_guard lock(session_mu_);
    hook = hooks_.session_key_name;
  }
  if (hook) return hook(origin, email);
  // Only a keyring reads this name, and none exists before the account
  // feature binds its rules.
  return "nolvi session " + std::string(origin) + " " + std::string(email);
}

void AccountStore::record_suspension(std::optional<std::string> sentence) {
  {
    auto guard = suspension_sentence_.lock();
    if (guard.poisoned()) {
      guard->reset();
    } else {
      *guard = std::move(sentence);
    }
  }
  suspension_raised_.store(true);
}

void AccountStore::clear_suspension_notice() {
  auto guard = suspension_sentence_.lock();
  suspension_raised_.store(false);
  guard->reset();
}

SuspensionNotice AccountStore::suspension_notice() {
  auto guard = suspension_sentence_.lock();
  SuspensionNotice notice;
  notice.raised = suspension_raised_.load();
  if (guard.poisoned()) {
    notice.unreadable = true;
  } else {
    notice.sentence = *guard;
  }
  return notice;
}

Result<void> AccountStore::set_vault_root(std::string_view, const StoredVaultRoot&) {
  return std::unexpected(not_built("storing a vault root"));
}

Result<void> AccountStore::record_pending_transition(std::string_view, const PendingTransition&) {
  return std::unexpected(not_built("recording a pending lineage transition"));
}

Result<void> AccountStore::clear_pending_transition(std::string_view) {
  return std::unexpected(not_built("clearing a pending lineage transition"));
}

}  // namespace nolvi::kernel::account
