// The two credential records a relay move rewrites, the move of the
// credential itself at the current relay, and the suspension notice every
// relay call keeps up to date.

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/rows.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::features::sync::account {
namespace {

// The only KDF version this build derives with.
constexpr std::uint8_t kKdfVersion = 1;

Result<sync_protocol::derive::PasswordKeys> derive_for(std::string_view email,
                                                       const sync_protocol::SecretText& password,
                                                       std::string_view origin) {
  const auto pw = password.view();
  auto keys = sync_protocol::derive::password_keys(
      email, sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()),
      kKdfVersion, origin);
  if (!keys) return std::unexpected(CommandError::sync(keys.error().message()));
  return std::move(*keys);
}

}  // namespace

Result<void> set_kdf_version(AccountStore& store, std::uint8_t version) {
  // The row check takes and releases the lock on its own.
  if (auto actor = store.device_actor_id(); !actor) return std::unexpected(actor.error());
  return rows::write(store, "UPDATE account SET kdf_version = ?1 WHERE id = 0",
                     [&](sqlstore::Statement& st) { return st.bind(1, std::int64_t{version}); });
}

Result<void> set_bound_origin(AccountStore& store, std::string_view origin) {
  return rows::write(store, "UPDATE account SET bound_origin = ?1 WHERE id = 0",
                     [&](sqlstore::Statement& st) { return st.bind(1, origin); });
}

Result<DerivedCredential> rebind_credential(std::string_view email,
                                            const sync_protocol::SecretText& password,
                                            std::string_view current_origin,
                                            std::string_view new_origin,
                                            relay_client::SharedRelayClient& relay,
                                            AccountStore& store) {
  // Both derivations run before the relay client is touched: they are slow.
  auto current = derive_for(email, password, current_origin);
  if (!current) return std::unexpected(current.error());
  // The current key set wipes itself when this returns early.
  auto fresh = derive_for(email, password, new_origin);
  if (!fresh) return std::unexpected(fresh.error());
  const auto current_hash =
      sync_protocol::SecretText::take(sync_protocol::hex_lower(current->auth_hash.span()));
  const auto new_hash =
      sync_protocol::SecretText::take(sync_protocol::hex_lower(fresh->auth_hash.span()));

  auto rebound =
      session::with_session_refresh<void>(relay, store, [&](relay_client::RelayClient& c) {
        return relay_client::rebind(c, current_hash, new_hash);
      });
  track_suspension(store, rebound);
  if (!rebound) return std::unexpected(std::move(rebound.error()));
  return DerivedCredential{std::move(*current), kKdfVersion};
}

void track_suspension(AccountStore& store, const Result<void>& outcome) {
  if (outcome) {
    store.clear_suspension_notice();
    return;
  }
  if (auto suspended = relay_client::suspension_of(outcome.error())) {
    // A later refusal without a sentence keeps the one the relay gave.
    std::optional<std::string> sentence = std::move(suspended->sentence);
    if (!sentence) sentence = store.suspension_notice().sentence;
    relay_client::mark_suspended(store, std::move(sentence));
    return;
  }
  if (relay_client::is_unauthorized(outcome.error())) store.clear_suspension_notice();
}

}  // namespace nolvi::features::sync::account
