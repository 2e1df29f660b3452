/*
 * Turns an e-mail address, a previous password or a cancel code into one JSON POST to the current
 * relay. The public functions refuse an offline state and empty input before anything is sent,
 * then end in post_once, which does the exchange under the relay-client lock. The two code
 * requests share post_email and differ only in operation and path. Undo and cancel give an
 * unauthorized answer a wording of their own, and undo alone changes local state afterwards.
 */
#include "client/features/sync/commands/relay_requests.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"
#include "text/text.hpp"

// The relay requests the sync worker serves outside a signed-in session:
// address verification and the password-reset family.
namespace nolvi::features::sync::commands {

using namespace relay_client;

namespace {

using sync_protocol::SecretText;

// The longest address the relay takes, in bytes once normalised.
constexpr std::size_t kEmailLimit = 254;

// Sends one JSON body once, under the relay-client lock, with the full
// protocol-version check; any 2xx is success and its body is not read.
// The body is a secret to the pipeline: wiped once sent.
Result<void> post_once(SharedRelayClient& relay, const RelayOp& op, std::string_view path,
                       const SecretText& body) {
  // The guard lives to the end of the function, so the whole exchange runs under the lock and
  // others who want the client wait until the answer is in.
  auto guard = relay.lock();
  if (guard.poisoned()) return std::unexpected(lock_poisoned_error());
  auto answer = run_attempts(
      *guard, op, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        // The address is the client's own, read under the lock, so it cannot change while the
        // request is being built.
        Request r = begin_post(c, op, join_relay_url(c.relay, path));
        r.headers.emplace_back("content-type", "application/json; charset=utf-8");
        // Copied and not moved, so the caller's SecretText stays whole and the builder can run
        // again; `secret_body` marks this plain copy.
        r.body = std::string(body.view());
        r.secret_body = true;
        r.body_limit = std::nullopt;
        return r;
      },
      [](RelayClient& c, Answer& a) { return status_failure(c, a.status); });
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

Result<void> post_email(std::string_view email, SharedRelayClient& relay,
                        const Reachability& reachability, const RelayOp& op,
                        std::string_view path) {
  auto address = email_required_error(email, reachability);
  if (!address) return std::unexpected(address.error());
  // Measured in bytes on the normalised text, not on what was typed: 254 passes, 255 is refused.
  if (address->size() > kEmailLimit) return std::unexpected(CommandError::address_too_long());
  return post_once(relay, op, path,
                   SecretText::take(BodyWriter().text("email", *address).finish()));
}

// The hexadecimal auth hash of `password` for KDF version 1, bound to the
// relay's origin as every auth hash of the account is.
Result<SecretText> previous_auth_hash(std::string_view email, const SecretText& password,
                                      std::string_view relay_address) {
  auto origin = relay_client::relay_origin(relay_address);
  if (!origin) return std::unexpected(origin.error());
  // The password's bytes are viewed in place, so no second plain copy of it is made here.
  const auto pw = password.view();
  auto keys = sync_protocol::derive::password_keys(
      email, sync_protocol::ByteView(reinterpret_cast<const std::uint8_t*>(pw.data()), pw.size()),
      1, *origin);
  if (!keys) return std::unexpected(CommandError::sync(keys.error().message()));
  // Only the auth hash leaves, as lower-case hex; the other derived keys end with this scope.
  return SecretText::take(sync_protocol::hex_lower(keys->auth_hash.span()));
}

}  // namespace

// Despite the name, success carries the normalised address, which callers must use from there on
// in place of the typed one. Login starts with this check as well.
Result<std::string> email_required_error(std::string_view email, const Reachability& reachability) {
  if (reachability.load() == kOffline) return std::unexpected(CommandError::offline());
  std::string address = sync_protocol::derive::normalize_email(email);
  if (address.empty()) return std::unexpected(CommandError::sync("an email address is required"));
  return address;
}

Result<void> request_address_verification(std::string_view email, SharedRelayClient& relay,
                                          const Reachability& reachability) {
  return post_email(email, relay, reachability, ops::kRequestVerification,
                    "/auth/request-verification");
}

Result<void> reset_request(std::string_view email, SharedRelayClient& relay,
                           const Reachability& reachability) {
  return post_email(email, relay, reachability, ops::kResetRequest, "/auth/reset/request");
}

Result<void> reset_undo(std::string_view email, const SecretText& previous_password,
                        SharedRelayClient& relay, kernel::account::AccountStore& store,
                        kernel::config::AppState& state, const Reachability& reachability) {
  auto address = email_required_error(email, reachability);
  if (!address) return std::unexpected(address.error());
  // The hash is bound to the relay's origin, so the address has to be known before the password is
  // derived.
  auto current = seat::relay_client(relay);
  if (!current) return std::unexpected(current.error());
  auto hash = previous_auth_hash(*address, previous_password, *current);
  if (!hash) return std::unexpected(hash.error());
  const SecretText body = SecretText::take(
      BodyWriter().text("email", *address).text("previous_auth_hash", hash->view()).finish());
  auto sent = post_once(relay, ops::kResetUndo, "/auth/reset/undo", body);
  if (!sent) {
    if (is_unauthorized(sent.error())) {
      return std::unexpected(strip_error_context(CommandError::reset_undo_refused(), sent.error()));
    }
    return std::unexpected(sent.error());
  }
  // From here on the relay has already taken the undo: an error below means only that the local
  // record could not be brought in line.
  auto sync = config::read_sync_section(state);
  if (!sync) return std::unexpected(sync.error());
  // The undone address need not be the signed-in one, and the store's record belongs to the latter
  // alone. Login writes the normalised e-mail to this section, so a plain comparison matches;
  // without an e-mail it is false and nothing is recorded.
  if (sync->email == *address) {
    if (auto r = account::set_kdf_version(store, 1); !r) return std::unexpected(r.error());
  }
  return {};
}

Result<void> reset_cancel(const SecretText& code, SharedRelayClient& relay,
                          const Reachability& reachability) {
  if (reachability.load() == kOffline) return std::unexpected(CommandError::offline());
  // A view into `code`, not a copy, so trimming leaves no extra plain text of the code behind.
  const std::string_view trimmed = text::trim_white_space(code.view());
  if (trimmed.empty()) return std::unexpected(CommandError::sync("a cancel code is required"));
  auto sent = post_once(relay, ops::kResetCancel, "/auth/reset/cancel",
                        SecretText::take(BodyWriter().text("token", trimmed).finish()));
  // Other failures keep their own error and go out through the last return.
  if (!sent && is_unauthorized(sent.error())) {
    return std::unexpected(strip_error_context(CommandError::reset_cancel_refused(), sent.error()));
  }
  return sent;
}

}  // namespace nolvi::features::sync::commands
