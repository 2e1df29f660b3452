/*
 * Changes an account's credentials, deletes the account or opens a new key epoch, each by sending
 * secrets in a JSON body to the relay. Every operation first checks that a bearer exists, writes
 * its body into a SecretText and lets secret_json build the request for each attempt. A classifier
 * for that operation then turns the answer into success or a specific error, reading typed
 * refusals before falling back to the bare status. Only begin_key_epoch takes the relay-client
 * lock itself and returns a value; the others work on a client the caller has locked.
 */
#include <fmt/format.h>

#include "client/features/sync/relay_client/account.hpp"
#include "sync-protocol/hex.hpp"

// The account operations with a session: deleting the account, rebinding
// its authentication and beginning a new key epoch, with the small refusal
// records their conflict answers carry.
namespace nolvi::features::sync::relay_client {
namespace {

using sync_protocol::SecretText;

// A refusal body as these operations read it: one that cannot be read in
// transit, or is too long, counts as empty.
std::string refusal_body(const RelayClient& client, Answer& answer) {
  // An empty text lets the callers go on to their fallback for the status they already know, so a
  // 409 with a broken body is still reported as a 409 and not as a transport error.
  auto body = read_body_limited(client, answer, kBodyLimit);
  return body ? std::move(*body) : std::string();
}

CommandError status_error(const RelayClient& client, int status) {
  return RelayFault::from_status(status, false).into_error(client.relay);
}

// None means only that no forbidden refusal was recognised, not that the request succeeded;
// callers must go on to judge the status.
std::optional<RelayFailure> forbidden(RelayClient& client, const Answer& answer) {
  if (auto f = RelayFault::from_forbidden(client, answer.status, answer))
    return RelayFailure::terminal(f->into_error(client.relay));
  return std::nullopt;
}

// A JSON POST or DELETE with the session's bearer and "nolvi-relay" whose
// body holds a secret.
BuildFn secret_json(const RelayOp& op, std::string method, std::string_view path,
                    const SecretText& body) {
  // The operation and the body are captured by reference and the path as a view, so all three must
  // outlive the returned function. Callers keep the body in a local until the attempts are over
  // and pass literal paths. The method is moved in and owned.
  return [&op, method = std::move(method), path, &body](const RelayClient& c) {
    // Any method other than "DELETE" is sent as a POST.
    Request r = method == "DELETE" ? begin_delete(c, op, join_relay_url(c.relay, path))
                                   : begin_post(c, op, join_relay_url(c.relay, path));
    r.headers.emplace_back("authorization", *bearer_header(c));
    r.headers.emplace_back("nolvi-relay", "2");
    r.headers.emplace_back("content-type", "application/json; charset=utf-8");
    // Each attempt gets its own copy, because a body marked secret is wiped once sent; the
    // caller's text stays intact for a further attempt.
    r.body = std::string(body.view());
    r.secret_body = true;
    return r;
  };
}

std::optional<RelayFailure> classify_delete(RelayClient& c, Answer& a) {
  // The forbidden check runs first, then the two conflict statuses whose bodies can name a reason.
  // A 409 or 412 without the expected record keeps its status as the error, and every other
  // status, success included, is left to status_failure.
  if (auto f = forbidden(c, a)) return f;
  if (a.status == 409) {
    if (ResetWindowRefusal::from_body(refusal_body(c, a)))
      return RelayFailure::terminal(CommandError::reset_window_active());
    return RelayFailure::terminal(status_error(c, 409));
  }
  if (a.status == 412) {
    if (DeleteSupersededRefusal::from_body(refusal_body(c, a)))
      return RelayFailure::terminal(CommandError::master_password_superseded());
    return RelayFailure::terminal(status_error(c, 412));
  }
  return status_failure(c, a.status);
}

std::optional<RelayFailure> classify_rebind(RelayClient& c, Answer& a) {
  if (auto f = forbidden(c, a)) return f;
  if (a.status == 409) {
    // Kept in a local because up to three checks look at the same text, while the answer's body is
    // read just once.
    const std::string body = refusal_body(c, a);
    if (ResetWindowRefusal::from_body(body))
      return RelayFailure::terminal(CommandError::reset_window_active());
    // A typed refusal this operation does not know is no key-epoch record,
    // whatever else it carries.
    if (!body_has_kind(body) && KeyEpochChanging::from_body(body))
      return RelayFailure::terminal(CommandError::key_epoch_changing());
    return RelayFailure::terminal(status_error(c, 409));
  }
  return status_failure(c, a.status);
}

// Yields an outcome for a 2xx and for a recognised 409, since a conflict is a result the caller
// acts on, not a failure. All other statuses become a RelayFailure, and only 408, 429 and 503
// become a transient one.
std::expected<KeyEpochBeginOutcome, RelayFailure> read_begin(RelayClient& c, Answer& a) {
  using Out = KeyEpochBeginOutcome;
  using K = Out::Kind;
  const int status = a.status;
  if (status >= 200 && status <= 299) {
    auto body = read_body_limited(c, a, kBodyLimit);
    if (!body) return std::unexpected(std::move(body.error()));
    auto begun = KeyEpochBegun::from_body(*body);
    if (!begun) return std::unexpected(RelayFailure::terminal(fault::unreadable(c)));
    return Out{K::Begun, begun->key_epoch};
  }
  if (status == 409) {
    // The result is unwrapped in three steps: nothing at all means the body was no known conflict
    // and counts as unreadable, an inner error is passed on as it is, and only then is the record
    // itself examined.
    auto fenced = classify_fenced_conflict(c, refusal_body(c, a));
    if (!fenced) return std::unexpected(RelayFailure::terminal(fault::unreadable(c)));
    if (!*fenced) return std::unexpected(std::move(fenced->error()));
    if (std::holds_alternative<KeyEpochChanging>(**fenced)) return Out{K::Changing, 0};
    if (const auto* n = std::get_if<NoChangeDeclared>(&**fenced))
      return Out{K::NoChange, n->key_epoch};
    // Relies on KeyEpochConflict being the one alternative left after the two tests above. If the
    // variant gains another, it needs its own branch before this line, or std::get throws.
    return Out{K::Conflict, std::get<KeyEpochConflict>(**fenced).current_key_epoch};
  }
  if (auto f = forbidden(c, a)) return std::unexpected(std::move(*f));
  if (status == 408 || status == 429 || status == 503) {
    // Stays empty when the answer gives no usable delay, and the failure is still transient. A
    // Retry-After of 5 becomes a delay of five seconds; the client's own clock is passed in for
    // the reading.
    std::optional<std::chrono::seconds> after;
    if (auto secs = retry_after_secs(a, c.clock())) after = std::chrono::seconds(*secs);
    return std::unexpected(RelayFailure::transient(rejected_fault(c, status), after));
  }
  return std::unexpected(RelayFailure::terminal(rejected_fault(c, status)));
}

std::optional<RelayFailure> classify_flip(RelayClient& c, Answer& a) {
  const int status = a.status;
  // Success is settled first, so the code below deals with refusals only.
  if (status >= 200 && status <= 299) return std::nullopt;
  if (status == 409) {
    const std::string body = refusal_body(c, a);
    // The kit refusal is tried before the general conflict reading, so a 409 that names the kit
    // gives the kit's own error. What parse_json_reply cannot place among the key-epoch records
    // ends as the plain 409 below.
    if (auto kit = KitRefusal::from_body(body)) return RelayFailure::terminal(kit->into_error());
    RefusalBody read = parse_json_reply(body, c);
    if (auto* error = std::get_if<CommandError>(&read)) {
      return RelayFailure::terminal(std::move(*error));
    }
    if (std::holds_alternative<KeyEpochChanging>(read)) {
      return RelayFailure::terminal(CommandError::key_epoch_changing());
    }
    // The lease this flip declares is no longer the account's.
    if (std::holds_alternative<KeyEpochConflict>(read) ||
        std::holds_alternative<NoChangeDeclared>(read)) {
      return RelayFailure::terminal(CommandError::key_epoch_stale());
    }
    return RelayFailure::terminal(status_error(c, 409));
  }
  if (auto f = forbidden(c, a)) return f;
  return status_failure(c, status);
}

}  // namespace

Result<void> change_password(RelayClient& client, const sync_protocol::Key& old_auth_hash,
                             const sync_protocol::Key& new_auth_hash, const PasswordFlip& flip) {
  if (auto bearer = bearer_header(client); !bearer) return std::unexpected(bearer.error());
  SecretText old_hex = SecretText::take(sync_protocol::hex_lower(old_auth_hash.span()));
  SecretText new_hex = SecretText::take(sync_protocol::hex_lower(new_auth_hash.span()));
  // Inserted into the body as raw JSON, so it must be a complete value at all times: the literal
  // null without a kit, or the seed object.
  std::string seed = "null";
  if (flip.kit_seed) {
    // write_kit_seed_body appends, so the default has to go first; otherwise the member would read
    // null{"blob":[1,2],"kit_generation":3}, which is not JSON.
    seed.clear();
    write_kit_seed_body(flip.kit_seed->blob, flip.kit_seed->kit_generation, seed);
  }
  const SecretText body = SecretText::take(
      BodyWriter()
          .text("old_auth_hash", old_hex.view())
          .text("new_auth_hash", new_hex.view())
          .boolean("retune", flip.retune)
          .raw("kit_seed", seed)
          .bytes("account_verifier", flip.account_verifier.data(), flip.account_verifier.size())
          .finish());
  const RelayOp& op = ops::kChangePassword;
  auto answer = run_attempts(
      client, op, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        // secret_json is built and called within the same expression, so the references it
        // captures are still valid. The extra header carries the epoch of the client handed to
        // this attempt; an epoch of 7 is sent as "7".
        Request r = secret_json(op, "POST", "/auth/change-password", body)(c);
        r.headers.emplace_back("nolvi-key-epoch", fmt::format("{}", c.key_epoch));
        return r;
      },
      &classify_flip);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

Result<void> delete_account(RelayClient& client, const SecretText& auth_hash) {
  if (auto bearer = bearer_header(client); !bearer) return std::unexpected(bearer.error());
  // Declared before the attempts and kept until the function returns, because the request builder
  // only refers to it.
  const SecretText body =
      SecretText::take(BodyWriter().text("auth_hash", auth_hash.view()).finish());
  const RelayOp& op = ops::kDeleteAccount;
  auto answer = run_attempts(client, op, ProtocolCheck::Full,
                             secret_json(op, "DELETE", "/account", body), &classify_delete);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

Result<void> rebind(RelayClient& client, const SecretText& current_auth_hash,
                    const SecretText& new_auth_hash) {
  if (auto bearer = bearer_header(client); !bearer) return std::unexpected(bearer.error());
  // Both hashes travel in one body, so the relay can check the current one and take the new one in
  // a single request.
  const SecretText body = SecretText::take(BodyWriter()
                                               .text("current_auth_hash", current_auth_hash.view())
                                               .text("new_auth_hash", new_auth_hash.view())
                                               .finish());
  const RelayOp& op = ops::kRebind;
  auto answer = run_attempts(client, op, ProtocolCheck::Full,
                             secret_json(op, "POST", "/auth/rebind", body), &classify_rebind);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

Result<KeyEpochBeginOutcome> begin_key_epoch(SharedRelayClient& relay,
                                             const sync_protocol::Key& auth_key) {
  // The guard lives to the end of the function, so other users of this client wait through every
  // attempt and every pause between them.
  auto guard = relay.lock();
  if (guard.poisoned()) return std::unexpected(lock_poisoned_error());
  RelayClient& client = *guard;
  if (auto bearer = bearer_header(client); !bearer) return std::unexpected(bearer.error());
  SecretText hex = SecretText::take(sync_protocol::hex_lower(auth_key.span()));
  const SecretText body = SecretText::take(BodyWriter().text("auth_hash", hex.view()).finish());
  const RelayOp& op = ops::kBeginKeyEpoch;
  return run<KeyEpochBeginOutcome>(
      client, op, ProtocolCheck::Full, secret_json(op, "POST", "/account/key-epoch/begin", body),
      [](RelayClient&, Answer&) { return std::optional<RelayFailure>(); }, &read_begin);
}

}  // namespace nolvi::features::sync::relay_client
