/*
 * Moves the signed-in account to another relay in a fixed order: checks that only read, a probe of
 * the new address, the move at the current relay, then the local records that follow from it.
 * rebind_relay drives that order and hands the account move and the closing address change to the
 * two callables of RebindSteps, which built_in ties to the real implementations. It holds no
 * relay-client lock while it calls them. Refusals of the move itself are reworded by move_error;
 * errors of the other steps pass through as they are.
 */
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/commands/relay_requests.hpp"
#include "client/features/sync/commands/sign_in.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "text/text.hpp"

// The move of the signed-in account to another relay address.
namespace nolvi::features::sync::commands {
namespace {

using relay_client::RelayClient;

// The new address must be a relay of a version this app speaks that
// answers its health check with success. It is asked over a transport of
// its own, so the current relay's client and its lock stay untouched.
Result<void> probe_new_relay(const std::string& address, relay_client::SharedRelayClient& relay) {
  std::optional<relay_client::TransportSettings> settings;
  {
    // The block ends the guard before the probe goes out, so a slow new relay cannot hold up other
    // users of the shared client. Past it, `settings` is filled, since the other way out is the
    // return.
    auto guard = relay.lock();
    if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
    settings = guard->transport.settings();
  }
  // Built from the address and the copied settings alone: no access token of the current relay is
  // handed to it.
  RelayClient probe(address, relay_client::RelayTransport(std::move(*settings)));
  auto answer = relay_client::run_attempts(
      probe, relay_client::ops::kProbeHealth, relay_client::ProtocolCheck::Full,
      [&](const RelayClient& c) {
        relay_client::Request r = relay_client::begin_get(
            c, relay_client::ops::kProbeHealth, relay_client::join_relay_url(address, "/health"));
        r.body_limit = std::nullopt;
        return r;
      },
      [](RelayClient& c, relay_client::Answer& a) {
        return relay_client::status_failure(c, a.status);
      });
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// The move's refusals in the words of a move.
CommandError move_error(const CommandError& error) {
  // During a move the password is what proves the account, so an unauthorized answer is reported
  // as a rejected password and not as a lost session.
  if (relay_client::is_unauthorized(error)) {
    return relay_client::strip_error_context(CommandError::relay_move_password_rejected(), error);
  }
  switch (relay_client::untraced(error).kind()) {
    case CommandError::Kind::KeyEpochChanging:
      return relay_client::strip_error_context(CommandError::relay_move_in_password_change(),
                                               error);
    case CommandError::Kind::ResetWindowActive:
      return relay_client::strip_error_context(CommandError::relay_move_in_reset_window(), error);
    default: return error;
  }
}

}  // namespace

RebindSteps RebindSteps::built_in(relay_client::SharedRelayClient& relay,
                                  kernel::account::AccountStore& store,
                                  drive::state::SyncState& sync_state,
                                  kernel::config::AppState& state,
                                  relay_client::Reachability& reachability) {
  auto move_account = [](std::string_view email, const sync_protocol::SecretText& password,
                         std::string_view current, std::string_view new_origin,
                         relay_client::SharedRelayClient& relay,
                         kernel::account::AccountStore& store) -> Result<std::uint8_t> {
    // The current relay arrives as a full address and is reduced to its origin here; `new_origin`
    // is already one, as rebind_relay passes it.
    auto origin = relay_client::relay_origin(current);
    if (!origin) return std::unexpected(origin.error());
    // The move keeps only the version: the derived keys wipe themselves here.
    auto moved = account::rebind_credential(email, password, *origin, new_origin, relay, store);
    if (!moved) return std::unexpected(moved.error());
    return moved->kdf_version;
  };
  // Holds all five states by reference, so the returned steps must not outlive them; move_account
  // captures nothing and gets its states with each call.
  auto change_relay = [&relay, &store, &sync_state, &state,
                       &reachability](std::string_view address) {
    return commands::relay::set_relay_url(relay, store, sync_state, state, reachability, address);
  };
  return RebindSteps{move_account, change_relay};
}

Result<void> rebind_relay(std::string_view new_address, const sync_protocol::SecretText& password,
                          relay_client::SharedRelayClient& relay,
                          kernel::account::AccountStore& store, kernel::config::AppState& state,
                          const relay_client::Reachability& reachability,
                          const RebindSteps& steps) {
  if (reachability.load() == relay_client::kOffline)
    return std::unexpected(CommandError::offline());
  auto sync = config::read_sync_section(state);
  if (!sync) return std::unexpected(sync.error());
  if (!sync->email) return std::unexpected(CommandError::sync("no account is signed in"));
  const std::string address(text::trim_white_space(new_address));
  auto origin = relay_client::relay_origin(address);
  if (!origin) return std::unexpected(origin.error());
  // Asked before the current relay moves anything: once the credential is bound to the new origin,
  // a dead or incompatible address would leave the account without a usable relay.
  if (auto probed = probe_new_relay(address, relay); !probed) {
    return std::unexpected(probed.error());
  }
  auto current = seat::relay_client(relay);
  if (!current) return std::unexpected(current.error());

  auto kdf = steps.move_account(*sync->email, password, *current, *origin, relay, store);
  if (!kdf) return std::unexpected(move_error(kdf.error()));
  // These two records describe the credential as it now stands after the move. Login later
  // compares the bound origin with the relay it talks to.
  if (auto r = account::set_kdf_version(store, *kdf); !r) return std::unexpected(r.error());
  if (auto r = account::set_bound_origin(store, *origin); !r) return std::unexpected(r.error());
  // Read afresh because the probe and the move ran in between: writing the earlier copy back could
  // undo a change made meanwhile.
  auto again = config::read_sync_section(state);
  if (!again) return std::unexpected(again.error());
  again->relay_url = address;
  if (auto r = config::write_sync_section(state, *again); !r) return std::unexpected(r.error());
  // With the built-in steps this also ends the local session and clears the access token, so the
  // user has to sign in at the new relay.
  return steps.set_relay_url(address);
}

}  // namespace nolvi::features::sync::commands
