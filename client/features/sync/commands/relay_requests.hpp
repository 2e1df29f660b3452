#pragma once

// The relay requests of the account outside a session: asking for an
// address-verification or reset code, taking back or cancelling a password
// reset, and moving the signed-in account to another relay. Each takes the
// relay-client lock itself.
//
//   auto sent = commands::reset_request(" Ada@Example.com ", relay, reachability);
//   auto moved = commands::rebind_relay(address, password, relay, store, app_state, reachability,
//                                       commands::RebindSteps::built_in(relay, store, sync_state,
//                                                                       app_state, reachability));

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/config/vaults.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::state {
class SyncState;
}

namespace nolvi::features::sync::commands {

// The normalised address, after Offline while the reachability is 1, and
// Sync "an email address is required" when nothing is left of it.
Result<std::string> email_required_error(std::string_view email,
                                         const relay_client::Reachability& reachability);

// The relay mails a verification code (or a reset code) to the address.
// Each is sent once as {"email": address}, under the relay-client lock the
// call takes; an address over 254 bytes once normalised is refused with
// AddressTooLong before anything is sent.
Result<void> request_address_verification(std::string_view email,
                                          relay_client::SharedRelayClient& relay,
                                          const relay_client::Reachability& reachability);
Result<void> reset_request(std::string_view email, relay_client::SharedRelayClient& relay,
                           const relay_client::Reachability& reachability);

// Takes back a password reset by proving the previous password: its auth
// hash for KDF version 1 and the current relay's origin goes as
// "previous_auth_hash". A refused session reads as ResetUndoRefused. On
// success the account records KDF version 1 when [sync]'s e-mail is this
// address. The derived keys are wiped before the request is sent.
Result<void> reset_undo(std::string_view email, const sync_protocol::SecretText& previous_password,
                        relay_client::SharedRelayClient& relay,
                        kernel::account::AccountStore& store, kernel::config::AppState& state,
                        const relay_client::Reachability& reachability);

// Cancels a reset with the trimmed code from the reset e-mail; a refused
// session reads as ResetCancelRefused.
Result<void> reset_cancel(const sync_protocol::SecretText& code,
                          relay_client::SharedRelayClient& relay,
                          const relay_client::Reachability& reachability);

// What a move to another relay hands its last steps to; tests put their own.
struct RebindSteps {
  // The move at the current relay (e-mail, password, current relay
  // address, new origin): the KDF version of the moved credential.
  std::function<Result<std::uint8_t>(
      std::string_view, const sync_protocol::SecretText&, std::string_view, std::string_view,
      relay_client::SharedRelayClient&, kernel::account::AccountStore&)>
      move_account;
  // The sync worker's change of the configured relay address.
  std::function<Result<void>(std::string_view)> set_relay_url;
  // This build's own: the move at the current relay, then the worker's
  // relay change (commands::relay::set_relay_url) over these states.
  static RebindSteps built_in(relay_client::SharedRelayClient& relay,
                              kernel::account::AccountStore& store,
                              drive::state::SyncState& sync_state, kernel::config::AppState& state,
                              relay_client::Reachability& reachability);
};

// Moves the signed-in account to the relay at `new_address`: the trimmed
// address must have a usable origin and answer "/health" with 2xx and an
// accepted protocol version (probed over a transport of its own, without
// the relay-client lock); then the current relay moves the account, the
// account records the KDF version and the new origin, [sync]'s relay_url
// becomes the trimmed address (nothing else of the file changes), and the
// worker's relay change finishes. Nothing changes before the move
// succeeds; a later failure keeps what was done.
Result<void> rebind_relay(std::string_view new_address, const sync_protocol::SecretText& password,
                          relay_client::SharedRelayClient& relay,
                          kernel::account::AccountStore& store, kernel::config::AppState& state,
                          const relay_client::Reachability& reachability, const RebindSteps& steps);

}  // namespace nolvi::features::sync::commands
