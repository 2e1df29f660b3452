// Forgetting the account's session and keys.

#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/unlocked_keys.hpp"

namespace nolvi::features::sync::account::session {

Result<void> forget_keyring_session(credential::SessionKeys& session_keys, std::string_view email) {
  if (auto r = session_keys.empty_slot(); !r) return r;
  return session_keys.delete_cached(email);
}

Result<void> forget_session_keys(relay_client::SharedRelayClient& relay,
                                 kernel::account::AccountStore& store,
                                 kernel::account::UnlockedKeys& unlocked,
                                 credential::SessionKeys& session_keys,
                                 std::optional<std::string_view> email,
                                 std::optional<KeyRefused> refusal) {
  {
    auto guard = relay.lock();
    if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
    guard->access_token.reset();
    guard->access_expiry.reset();
  }
  if (auto r = refusal ? discard_session(store, refusal) : sign_out_locally(store); !r) {
    return r;
  }
  if (auto r = unlocked.forget_all(); !r) return r;
  // Without an e-mail the cache entry cannot be named: it stays, and only
  // the slot is emptied.
  if (email) return forget_keyring_session(session_keys, *email);
  return session_keys.empty_slot();
}

}  // namespace nolvi::features::sync::account::session
