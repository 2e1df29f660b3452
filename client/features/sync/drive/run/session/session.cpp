/*
 * Decides whether work on the relay can start with the access token at hand. The token is checked
 * under the client's lock, then the account store is asked for a session, and only then is a
 * refresh made. If that fails, the lock is taken again and the token's remaining life decides
 * between success and the error.
 */
#include "client/features/sync/drive/run/session/session.hpp"

#include <chrono>

#include "client/base/log.hpp"
#include "client/features/sync/account/session/session.hpp"

namespace nolvi::features::sync::drive::run::session {

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::drive::run::session";

// Whole seconds since 1970 on the client's clock; 0 before 1970.
std::int64_t unix_now_secs(const relay_client::RelayClient& client) {
  const auto since = client.clock().time_since_epoch();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return secs < 0 ? 0 : secs;
}

}  // namespace

Result<relay_client::SharedRelayClient::Guard> lock_relay_client(
    relay_client::SharedRelayClient& relay) {
  auto guard = relay.lock();
  if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
  return guard;
}

Result<bool> has_relay_session(kernel::account::AccountStore& store) {
  return account::session::has_relay_session(store);
}

Result<void> refresh_token_if_expiring(relay_client::SharedRelayClient& relay,
                                       kernel::account::AccountStore& store) {
  std::int64_t now = 0;
  {
    auto guard = relay.lock();
    if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
    now = unix_now_secs(*guard);
    // With now at 1000 and the margin of 120, an expiry of 1121 leaves the token alone, while 1120
    // goes on to the refresh.
    if (guard->access_token &&
        (!guard->access_expiry || *guard->access_expiry > now + kFreshnessMargin)) {
      return {};
    }
  }
  auto stored = has_relay_session(store);
  if (!stored) return std::unexpected(stored.error());
  // Nothing to refresh with.
  if (!*stored) return {};

  auto refreshed = relay_client::refresh(relay, store);
  if (refreshed) return {};

  auto guard = relay.lock();
  if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
  // Unlike in the check above, an unknown expiry does not count as live here. With now at 1000, an
  // expiry of 1060 turns the failed refresh into success.
  if (guard->access_token && guard->access_expiry && *guard->access_expiry > now) {
    log::debug(kTarget, "proactive refresh failed; the current access token is still live",
               {{"error", refreshed.error().message()}});
    return {};
  }
  return std::unexpected(std::move(refreshed.error()));
}

}  // namespace nolvi::features::sync::drive::run::session
