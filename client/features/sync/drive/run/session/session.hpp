#pragma once

// Access-token upkeep: before work that calls the relay, renew the relay
// session's access token when it is about to expire, so that a round or a
// request does not fail half-way on an expired token.
//
//   if (auto fresh = session::refresh_token_if_expiring(relay, store); !fresh)
//     return std::unexpected(fresh.error());
//   auto guard = relay.lock();   // the token now has more than two minutes left
//
// The relay-client lock is taken only to read the session; it is never held
// across the refresh itself, which takes it on its own. The time is the
// relay client's clock, so tests fix it there.

#include <cstdint>

#include "client/error/command_error.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"

namespace nolvi::features::sync::drive::run::session {

// A token that expires within this many seconds is renewed.
inline constexpr std::int64_t kFreshnessMargin = 120;

// Nothing happens while the client holds an access token whose expiry is
// unknown or more than the margin away. Otherwise, when a session is stored
// (a session origin in account.db), the session is refreshed. A failed
// refresh is forgiven while the current token has not yet expired (a debug
// event); after that its error is returned.
Result<void> refresh_token_if_expiring(relay_client::SharedRelayClient& relay,
                                       kernel::account::AccountStore& store);

// Takes the relay client's lock for a leg. A lock a holder left by an
// exception is released again and refused with "relay client lock
// poisoned".
Result<relay_client::SharedRelayClient::Guard> lock_relay_client(
    relay_client::SharedRelayClient& relay);

// Whether account.db holds a relay session: its session origin is set.
Result<bool> has_relay_session(kernel::account::AccountStore& store);

}  // namespace nolvi::features::sync::drive::run::session
