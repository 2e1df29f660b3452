// Taking the account off this device: ending the relay session, the local
// sign-out, and deleting the account at the relay before signing out.

#include <chrono>

#include "client/base/log.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/commands/sign_out.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/password_change/password_change.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/sync/seat/seat.hpp"

namespace nolvi::features::sync::commands {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::commands";

// Whether the client holds an access token its own clock has not seen
// expire (a token without an expiry counts as live).
bool holds_live_token(const relay_client::RelayClient& c) {
  if (!c.access_token) return false;
  if (!c.access_expiry) return true;
  const auto now =
      std::chrono::duration_cast<std::chrono::seconds>(c.clock().time_since_epoch()).count();
  return *c.access_expiry > now;
}

Result<void> end_relay_session(relay_client::SharedRelayClient& relay,
                               kernel::account::AccountStore& store) {
  {
    auto guard = relay.lock();
    if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
    if (holds_live_token(*guard)) {
      auto ended = relay_client::logout(*guard);
      if (ended || !relay_client::is_unauthorized(ended.error())) return ended;
    }
  }
  // The relay no longer takes the token (or there is none): a renewed
  // session can still be ended, so that its refresh token dies with it.
  if (auto refreshed = relay_client::refresh(relay, store); !refreshed) return refreshed;
  auto guard = relay.lock();
  if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
  return relay_client::logout(*guard);
}

}  // namespace

void sign_out(scheduler::Scheduler& scheduler, kernel::account::AccountStore& store) {
  if (auto ended = end_relay_session(scheduler.relay, store); !ended) {
    log::debug(kTarget,
               "sign-out could not end the session on the relay; signing out locally anyway",
               {{"error", ended.error().message()}});
  }
}

Result<void> sign_out_locally(const SignOutStates& st) {
  auto section = config::read_sync_section(st.state);
  if (!section) return std::unexpected(section.error());
  const std::optional<std::string> email = section->email;
  if (auto r = account::session::forget_session_keys(
          st.relay, st.store, st.unlocked, st.session_keys,
          email ? std::optional<std::string_view>(*email) : std::nullopt, std::nullopt);
      !r) {
    return r;
  }
  section->email.reset();
  if (auto r = config::write_sync_section(st.state, *section); !r) return r;
  return st.sync_state.reset_account_entries();
}

Result<void> delete_account(const SignOutStates& st, const relay_client::Reachability& reachability,
                            const sync_protocol::SecretText& password) {
  if (reachability.load() == relay_client::kOffline)
    return std::unexpected(CommandError::offline());
  auto section = config::read_sync_section(st.state);
  if (!section) return std::unexpected(section.error());
  if (!section->email) return std::unexpected(CommandError::sync("no account is signed in"));
  const std::string email = sync_protocol::derive::normalize_email(*section->email);
  auto address = seat::relay_client(st.relay);
  if (!address) return std::unexpected(address.error());
  auto origin = relay_client::relay_origin(*address);
  if (!origin) return std::unexpected(origin.error());
  // Both wipe themselves on every way out.
  auto keys = credential::derive_keys(email, password, *origin);
  if (!keys) return std::unexpected(keys.error());
  const sync_protocol::SecretText hash = credential::auth_hex(keys->auth_hash);

  auto attempt = [&]() -> Result<void> {
    return account::session::with_relay<void>(st.relay, [&](relay_client::RelayClient& c) {
      return relay_client::delete_account(c, hash);
    });
  };
  Result<void> deleted = [&]() -> Result<void> {
    if (auto fresh = account::session::refresh_if_expiring(st.relay, st.store); !fresh) {
      return fresh;
    }
    Result<void> first = attempt();
    if (first || !relay_client::is_unauthorized(first.error())) return first;
    // The relay answers a wrong password and a dead session alike. Renewing
    // the session rewrites the stored refresh token, and a wrong password
    // must leave this device as it was: the relay is asked first.
    auto check = password_change::verify_current_password(st.relay, email, password);
    if (!check) return std::unexpected(std::move(check.error()));
    if (!check->accepted) return first;
    if (auto refreshed = relay_client::refresh(st.relay, st.store); !refreshed) return refreshed;
    return attempt();
  }();
  account::track_suspension(st.store, deleted);
  if (!deleted) {
    if (relay_client::is_unauthorized(deleted.error())) {
      return std::unexpected(CommandError::master_password_rejected());
    }
    return deleted;
  }
  if (auto wiped = account::wipe_account(st.store, email); !wiped) return wiped;
  return sign_out_locally(st);
}

}  // namespace nolvi::features::sync::commands
