#pragma once

// The relay session: the token answer, the refresh that trades the
// refresh token for a new pair, the logout, and the readers of what a
// failure says about the session (refused, suspended).
//
//   auto r = relay_client::refresh(relay, account_store);
//   if (!r && relay_client::is_unauthorized(r.error())) ...

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "client/features/sync/relay_client/pipeline.hpp"

namespace nolvi::kernel::account {
class AccountStore;
}

namespace nolvi::features::sync::relay_client {

// ---- The session -----------------------------------------------------------

// The relay's token answer, read from a JSON object (members in any order)
// or a JSON array of the members in this order.
struct TokenResponse {
  sync_protocol::SecretText access_token;
  sync_protocol::SecretText refresh_token;
  std::int64_t access_expires_at = 0;
  std::int64_t refresh_expires_at = 0;
  std::array<std::uint8_t, 16> account_instance{};
  std::optional<std::uint64_t> key_epoch;
  bool kit_required = false;

  // Reads at most 1 MiB of the answer's body and wipes it; a longer body or
  // one that does not read is the terminal unreadable-answer failure.
  static std::expected<TokenResponse, RelayFailure> read(const RelayClient& client, Answer& answer);
};

// Trades the installed refresh token for a new pair ("POST /auth/refresh",
// sent once on a fresh connection). Takes the relay-client lock itself and
// holds it to the end; the account store's lock is taken inside it, only
// around the refresh-token update. The rotated refresh token is stored
// where the old one was (account.db or the keyring) before the new access
// token is installed. A refused session drops the access token, raises the
// session-expired flag and fails with SessionExpired.
Result<void> refresh(SharedRelayClient& relay, kernel::account::AccountStore& store);

// Ends the session at the relay ("POST /auth/logout", sent once), under
// the relay-client lock its caller holds. Changes no local state besides
// the transport-failure mark.
Result<void> logout(RelayClient& client);

// The error inside every Traced wrapper.
const CommandError& untraced(const CommandError& error);

// The error says the relay refused the session: SignInRefused, or a Sync
// text opening with "relay session unauthorized (401)", through Traced.
bool is_unauthorized(const CommandError& error);

// The relay's suspension of the account, with its optional sentence.
struct Suspension {
  std::optional<std::string> sentence;
};
// AccountSuspended through Traced wrappers; none for every other error.
std::optional<Suspension> suspension_of(const CommandError& error);
// Records the suspension notice (replacing an earlier one) and raises it.
void mark_suspended(kernel::account::AccountStore& store, std::optional<std::string> sentence);

// `fresh`, wrapped as Traced with `old`'s trace id when `old` was Traced.
CommandError strip_error_context(CommandError fresh, const CommandError& old);

}  // namespace nolvi::features::sync::relay_client
