// Forgetting the account's session and keys, and seating a vault root's
// history key again from the account's stored root.

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/commands/commands.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::commands {

// The slot goes first; if emptying it fails, the cached entry is not touched and the error is
// returned.
Result<void> forget_keyring_session(credential::SessionKeys& session_keys, std::string_view email) {
  if (auto r = session_keys.empty_slot(); !r) return r;
  return session_keys.delete_cached(email);
}

// Clears one layer after another: the access token in memory, the stored session, the unlocked
// keys, then the cached session keys. The first failure ends the walk, so on an error the later
// layers may still hold their keys.
Result<void> forget_session_keys(client::SharedRelayClient& relay,
                                 kernel::account::AccountStore& store,
                                 kernel::account::UnlockedKeys& unlocked,
                                 credential::SessionKeys& session_keys,
                                 std::optional<std::string_view> email,
                                 std::optional<account::session::KeyRefused> refusal) {
  {
    auto guard = relay.lock();
    if (guard.poisoned()) return std::unexpected(client::lock_poisoned_error());
    guard->access_token.reset();
    guard->access_expiry.reset();
  }
  // With a refusal the session is discarded along with its reason, without one it is a plain local
  // sign-out. complete_sign_in clears a refused key's reason after the next success.
  if (auto r = refusal ? account::session::discard_session(store, refusal)
                       : account::session::sign_out_locally(store);
      !r) {
    return r;
  }
  if (auto r = unlocked.forget_all(); !r) return r;
  // Without an e-mail the cache entry cannot be named: it stays, and only
  // the slot is emptied.
  if (email) return forget_keyring_session(session_keys, *email);
  return session_keys.empty_slot();
}

Result<void> reseat_vault_root(kernel::account::AccountStore& store,
                               kernel::account::UnlockedKeys& unlocked,
                               const sync_protocol::Key& account_key, std::string_view vault_id,
                               const sync_protocol::Id16& bound_root) {
  auto row = account::read_vault_root(store, vault_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // A missing row and a row for another root are refused alike, before any key is opened, so no
  // history key is seated for a root the caller did not name.
  if (!*row || (*row)->root != bound_root) {
    return std::unexpected(CommandError::sync("this vault's sync data is inconsistent"));
  }
  auto root_key = keys::open_wrapped_with_key(account_key, (*row)->root, (*row)->wrapped_root);
  if (!root_key) return std::unexpected(std::move(root_key.error()));
  // Only the derived history key is handed on; the opened root key stays local to this call.
  return unlocked.insert_history_key((*row)->root, sync_protocol::derive::history_key(*root_key));
}

}  // namespace nolvi::features::sync::commands
