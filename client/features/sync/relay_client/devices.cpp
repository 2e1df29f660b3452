/*
 * Runs the two device writes through the shared pipeline. Each call checks that a bearer can be
 * made, renders the account-write key as hex, builds its body once, then passes the pipeline a
 * lambda that builds the request and a function that reads the answer. Registration works on a
 * client its caller has already locked and needs only the status, or a 403's body, to decide.
 * Attestation takes the lock itself and gets its result from the answer's body. Both show a 403 to
 * RelayFault::from_forbidden first, which may set account_write_refused on the client.
 */
#include "client/features/sync/relay_client/devices.hpp"
#include "client/base/log.hpp"
#include "sync-protocol/hex.hpp"

// Putting this device on the account's device list: its registration at
// sign-in and the attestation the heartbeat publishes.
namespace nolvi::features::sync::relay_client {
namespace {

using sync_protocol::SecretText;

constexpr std::string_view kFaultTarget = "nolvi_client_lib::features::sync::client::fault";

std::optional<RelayFailure> classify_register(RelayClient& c, Answer& a) {
  // A device registered already is registered.
  if (a.status == 409 || (a.status >= 200 && a.status <= 299)) return std::nullopt;
  // The order matters, since the device limit is whatever from_forbidden leaves over. A
  // "suspended" body gives the suspension error; "address_unverified", a body that doesn't parse
  // or one over the size limit ends as DeviceLimitReached.
  if (a.status == 403) {
    if (auto f = RelayFault::from_forbidden(c, a.status, a))
      return RelayFailure::terminal(f->into_error(c.relay));
    // The relay names no reason for the device limit: every other 403 is it.
    log::info(kFaultTarget, "the relay refused a device over the account's limit",
              {{"status", a.status}});
    return RelayFailure::terminal(CommandError::device_limit_reached());
  }
  return RelayFailure::terminal(rejected_fault(c, a.status));
}

// Judges every status itself, because the classifier handed to run beside it passes each answer
// on. A 403 that from_forbidden doesn't recognise falls through to rejected_fault and reads "403
// foreign". The body is read only after a 2xx.
std::expected<std::uint64_t, RelayFailure> read_attest(RelayClient& c, Answer& a) {
  const int status = a.status;
  if (status == 403)
    if (auto f = RelayFault::from_forbidden(c, status, a))
      return std::unexpected(RelayFailure::terminal(f->into_error(c.relay)));
  if (status == 413)
    return std::unexpected(RelayFailure::terminal(CommandError::attest_oversize()));
  if (status < 200 || status > 299)
    return std::unexpected(RelayFailure::terminal(rejected_fault(c, status)));
  auto body = read_body_limited(c, a, kBodyLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  auto answer = PutAttestResponse::from_body(*body);
  if (!answer) return std::unexpected(RelayFailure::terminal(fault::unreadable(c)));
  return answer->put_seq;
}

}  // namespace

Result<void> register_device(RelayClient& client, std::uint64_t actor, std::string_view label,
                             const sync_protocol::Key& account_write) {
  // Tested up front because the lambda below dereferences bearer_header without a check.
  if (auto bearer = bearer_header(client); !bearer) return std::unexpected(bearer.error());
  // Wipes itself whichever way the call ends.
  const SecretText hex = SecretText::take(sync_protocol::hex_lower(account_write.span()));
  const std::string body = BodyWriter().u64("actor_id", actor).text("label", label).finish();
  const RelayOp& op = ops::kRegisterDevice;
  auto answer = run_attempts(
      client, op, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = begin_post(c, op, join_relay_url(c.relay, "/devices"));
        r.headers.emplace_back("authorization", *bearer_header(c));
        r.headers.emplace_back("nolvi-account-write", std::string(hex.view()));
        r.headers.emplace_back("content-type", "application/json; charset=utf-8");
        r.body = body;
        return r;
      },
      &classify_register);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

Result<std::uint64_t> put_device_attestation(SharedRelayClient& relay,
                                             std::span<const std::uint8_t> attestation,
                                             const sync_protocol::Key& account_write) {
  // The guard lives until the function returns, so the lock is held across the whole exchange. A
  // caller must let go of its own guard first.
  auto guard = relay.lock();
  if (guard.poisoned()) return std::unexpected(lock_poisoned_error());
  RelayClient& client = *guard;
  // Exactly 32768 bytes still pass; 32769 fail here, with the same error read_attest gives for a
  // 413.
  if (attestation.size() > kAttestLimit) return std::unexpected(CommandError::attest_oversize());
  if (auto bearer = bearer_header(client); !bearer) return std::unexpected(bearer.error());
  const SecretText hex = SecretText::take(sync_protocol::hex_lower(account_write.span()));
  const std::string body(attestation.begin(), attestation.end());
  const RelayOp& op = ops::kAuthedPutBytesJson;
  return run<std::uint64_t>(
      client, op, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = begin_put(c, op, join_relay_url(c.relay, "/devices/attest"));
        r.headers.emplace_back("authorization", *bearer_header(c));
        r.headers.emplace_back("nolvi-relay", "2");
        r.headers.emplace_back("nolvi-account-write", std::string(hex.view()));
        r.body = body;
        return r;
      },
      [](RelayClient&, Answer&) { return std::optional<RelayFailure>(); }, &read_attest);
}

}  // namespace nolvi::features::sync::relay_client
