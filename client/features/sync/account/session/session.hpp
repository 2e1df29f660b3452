#pragma once

// The relay session as account.db keeps it: which account is signed in at
// which relay origin, and where its refresh token lives: in the keyring
// when one answered at start-up, else in the account row (the file is
// owner-only). The access token is never stored. This module installs a
// session, reads whether one is installed, ends it (with or without the
// reason a refused key gives) and drops a session that belongs to another
// relay; it also holds the session-refresh retry every relay call with a
// session is wrapped in.
//
//   // start-up, once: a session made on another relay is ended
//   auto signed_out = session::sign_out_if_other_relay(store, origin);
//   // a relay call with a session: refreshed first when about to expire,
//   // refreshed and re-run once after a 401
//   auto r = session::with_session_refresh<void>(relay, store,
//       [&](relay_client::RelayClient& c) { return relay_client::logout(c); });
//   // signing out on this device
//   if (auto r = session::sign_out_locally(store); !r) return r;
//
// Every statement runs under the store's one lock, one operation a hold;
// the keyring is called without it.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/platform/keyring/keyring.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::kernel::account {
class UnlockedKeys;
}
namespace nolvi::features::sync::credential {
class SessionKeys;
}

namespace nolvi::features::sync::account::session {

using kernel::account::AccountStore;

// The keyring service the refresh token is kept under.
inline constexpr std::string_view kKeyringService = "nolvi-sync-session";

inline constexpr std::string_view kOtherRelay =
    "the installed relay session belongs to another relay address; signed out";
inline constexpr std::string_view kKeyringDeleteFailed =
    "the previous session's keyring entry could not be deleted";
inline constexpr std::string_view kTokenInRow =
    "keyring unavailable; this session's refresh token lives in account.db";

// The OS keyring as the account store holds it: the store reads and writes
// entries through it, and ending a session deletes through it.
class KeyringBridge final : public kernel::account::Keyring {
 public:
  explicit KeyringBridge(std::shared_ptr<platform::keyring::Keyring> os) : os_(std::move(os)) {}
  Result<std::optional<sync_protocol::SecretBytes>> get(std::string_view entry) override {
    return os_->get(entry);
  }
  Result<void> set(std::string_view entry, std::string_view text) override {
    return os_->set(entry, text);
  }
  Result<void> remove(std::string_view entry) { return os_->remove(entry); }

 private:
  std::shared_ptr<platform::keyring::Keyring> os_;
};
// The bridge over `os`, null without one.
std::shared_ptr<kernel::account::Keyring> bridge(std::shared_ptr<platform::keyring::Keyring> os);

// The session rules the relay client reaches through the store (the
// entry name, and the sign-out of a session made on another relay, given
// the relay's address, which fails with the address's refusal when it has
// no usable origin, so a refresh sends nothing); every account store binds
// them when it is made.
kernel::account::SessionHooks hooks();

// Which password the next sign-in must take after the relay refused this
// device's key ("master-password", "password-before-change").
enum class KeyRefused : std::uint8_t { MasterPassword, PasswordBeforeChange };
std::string_view key_refused_text(KeyRefused reason);

// The keyring entry of a session: the normalised e-mail, U+001F, the
// session's relay origin. Two spellings of one address at one relay name
// one entry.
std::string keyring_entry_name(std::string_view email, std::string_view origin);

// Whether a session is installed: the account row names a session origin.
Result<bool> has_relay_session(AccountStore& store);

// A session the relay just gave.
struct NewSession {
  std::string email;
  std::string origin;        // the session's relay origin
  std::string bound_origin;  // the origin the credential was derived for
  std::uint8_t kdf_version = 1;
  sync_protocol::SecretText refresh_token;
  std::array<std::uint8_t, 16> account_instance{};
};

// Installs `fresh`: the session before it is ended and its keyring entry
// deleted; the token goes to the keyring under the new entry name, or,
// without a keyring or when the keyring refuses (warned), into the row;
// then, in one transaction, a row of another e-mail (or none) loses that
// account's unfinished re-wraps, KDF change and refused-key reason, and
// the row takes the e-mail, both origins, the KDF version (kept while a
// password change is open), the token or NULL and the account instance.
// When that fails, a token the keyring took is deleted again.
Result<void> install_session(AccountStore& store, const NewSession& fresh);

// Ends the installed session in one transaction (the account row is made
// first when missing): the session origin and the row's token become NULL,
// and with a reason `key_refused` records it. The keyring entry name of the
// ended session comes back, none when the row lacked the e-mail or the
// origin; deleting that entry is the caller's.
Result<std::optional<std::string>> end_session(AccountStore& store,
                                               std::optional<KeyRefused> reason);
// "UPDATE account SET key_refused = NULL WHERE id = 0".
Result<void> clear_key_refused(AccountStore& store);
// Deletes the keyring entry, when there is a keyring. Never fails: a
// refusal is warned about (kKeyringDeleteFailed) and the entry stays.
void delete_keyring_entry(AccountStore& store, std::string_view entry);

// Ends the session, deletes its keyring entry, lowers the session-expired
// flag and clears the suspension notice.
Result<void> discard_session(AccountStore& store, std::optional<KeyRefused> reason);
// `discard_session` without a reason, then the refused-key reason cleared.
Result<void> sign_out_locally(AccountStore& store);

// Signs out locally (warning kOtherRelay) when an installed session's
// origin differs, byte for byte, from `current_origin`; true when it did.
// No current origin (an address that cannot be used, a typo) signs
// nothing out: the session waits for the address to be corrected.
Result<bool> sign_out_if_other_relay(AccountStore& store,
                                     std::optional<std::string_view> current_origin);

// ---- The session-refresh retry ----

// Refreshes an access token that is about to expire (see
// drive::run::session::refresh_token_if_expiring).
Result<void> refresh_if_expiring(relay_client::SharedRelayClient& relay, AccountStore& store);

// Runs `attempt` within the session: the access token is refreshed first
// when about to expire (a failure there stands for the first attempt);
// after a 401 the session is refreshed and `attempt` runs once more, and
// that second result stands. A failed refresh is the result. There is
// never a third attempt. `attempt` takes the relay-client lock itself,
// for as many relay steps as it makes.
template <class T>
Result<T> retry_after_refresh(relay_client::SharedRelayClient& relay, AccountStore& store,
                              const std::function<Result<T>()>& attempt) {
  Result<T> first = [&]() -> Result<T> {
    if (auto fresh = refresh_if_expiring(relay, store); !fresh) {
      return std::unexpected(std::move(fresh.error()));
    }
    return attempt();
  }();
  if (first || !relay_client::is_unauthorized(first.error())) return first;
  if (auto refreshed = relay_client::refresh(relay, store); !refreshed) {
    return std::unexpected(std::move(refreshed.error()));
  }
  return attempt();
}

// Runs one relay step under the relay-client lock; a lock a holder left
// by an exception refuses the step.
template <class T>
Result<T> with_relay(relay_client::SharedRelayClient& relay,
                     const std::function<Result<T>(relay_client::RelayClient&)>& step) {
  auto guard = relay.lock();
  if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
  return step(*guard);
}

// The same for one relay step run under the relay-client lock.
template <class T>
Result<T> with_session_refresh(relay_client::SharedRelayClient& relay, AccountStore& store,
                               const std::function<Result<T>(relay_client::RelayClient&)>& op) {
  return retry_after_refresh<T>(relay, store,
                                [&]() -> Result<T> { return with_relay<T>(relay, op); });
}

// ---- Forgetting the session's keys ----
//
// Signing out, or the relay refusing this device's key, ends the account's
// local session and empties every key container:
//
//   session::forget_session_keys(relay, store, unlocked, session_keys, email,
//                                session::KeyRefused::MasterPassword);

// Empties the account key slot, then deletes the cached keys of the
// normalised `email` from the credential store (its error is the result).
Result<void> forget_keyring_session(credential::SessionKeys& session_keys, std::string_view email);

// In order, stopping at the first failure (what was cleared stays
// cleared): the relay client drops its access token (Sync "relay client
// lock poisoned" on a broken lock); the session ends in the account store,
// its refresh-token entry deleted, with `refusal` recorded as the reason,
// or, without one, as a plain sign-out that also clears a recorded
// refusal; both key maps are emptied; then, with an e-mail,
// `forget_keyring_session`, else only the slot is emptied and the cached
// keys stay in the credential store.
Result<void> forget_session_keys(relay_client::SharedRelayClient& relay,
                                 kernel::account::AccountStore& store,
                                 kernel::account::UnlockedKeys& unlocked,
                                 credential::SessionKeys& session_keys,
                                 std::optional<std::string_view> email,
                                 std::optional<KeyRefused> refusal);

}  // namespace nolvi::features::sync::account::session
