/*
 * Turns an email and secret values into a JSON POST, runs it through the pipeline and maps the
 * relay's refusals to errors of their own. Each public request function builds its body once in a
 * wiping text and gives the pipeline a builder that copies it into a request, a classifier for the
 * status and, where a value is expected, a reader. The builder refers to that body, so the body
 * has to live until the run returns. The sign-in and registration classifiers look into a 403's
 * body first and fall back on status_failure.
 */
#include "client/features/sync/relay_client/account.hpp"

// The relay operations before a session exists: sign-in, registration,
// address verification and the completion of a password reset. Each is
// sent once; its secrets (auth hashes, codes) travel in a body that the
// pipeline wipes once sent, and the token answer is read into wiping texts.
namespace nolvi::features::sync::relay_client {
namespace {

using sync_protocol::SecretText;

// The returned builder holds references to op and body and a view of path, so all three must
// outlive it. The callers here pass constants from ops, string literals and a body local to the
// function that runs the builder.
BuildFn secret_post(const RelayOp& op, std::string_view path, const SecretText& body) {
  return [&op, path, &body](const RelayClient& c) {
    Request r = begin_post(c, op, join_relay_url(c.relay, path));
    r.headers.emplace_back("content-type", "application/json; charset=utf-8");
    r.body = std::string(body.view());
    // r.body is an ordinary string, made afresh on each call; this flag is what has the copy
    // zeroed after sending.
    r.secret_body = true;
    return r;
  };
}

// The refusal a 403 body names, when it reads.
std::optional<AuthRefusal> refusal_of(const Answer& a) {
  // A body that was cut off, broke in transit or is over the cap is not parsed: the 403 is then
  // judged by its status alone.
  if (a.status != 403 || a.body_over_limit || a.body_error || a.body.size() > kBodyLimit) {
    return std::nullopt;
  }
  return fault::from_forbidden_body(a.body);
}

// No session exists yet, so a 401 means the sign-in itself was refused and must not come out as an
// expired session. Statuses other than 401 and 403 go straight to status_failure.
std::optional<RelayFailure> classify_login(RelayClient& c, Answer& a) {
  if (a.status == 401) return RelayFailure::terminal(CommandError::sign_in_refused());
  if (auto refusal = refusal_of(a)) {
    if (refusal->kind == "address_unverified") {
      return RelayFailure::terminal(CommandError::address_unverified());
    }
    // A kind that yields no fault here falls through to the plain status failure below.
    if (auto suspended = fault::fault_of_refusal(*refusal)) {
      return RelayFailure::terminal(suspended->into_error(c.relay));
    }
  }
  // Any other 403 (an invitation refusal included: sign-in has none) is
  // the status fault like every other status.
  return status_failure(c, a.status);
}

// Only an invitation refusal has an error of its own; a 403 of another kind, or one whose body
// does not read, is reported by its status.
std::optional<RelayFailure> classify_register(RelayClient& c, Answer& a) {
  if (auto refusal = refusal_of(a); refusal && refusal->kind == "invitation_refused") {
    return RelayFailure::terminal(CommandError::invitation_refused());
  }
  return status_failure(c, a.status);
}

// Takes the record as an object or as an array: {"pending_verification": true} and [true] both
// give a response holding true. An empty array, [true, false] or an object without the member is
// the terminal unreadable-answer failure.
std::expected<RegisterResponse, RelayFailure> read_register(RelayClient& c, Answer& a) {
  auto body = read_body_limited(c, a, kBodyLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  auto unreadable = [&] { return std::unexpected(RelayFailure::terminal(fault::unreadable(c))); };
  auto parsed = base::json_strict::parse(*body);
  if (!parsed) return unreadable();
  const base::json_strict::Value* flag = nullptr;
  // Declared outside the branch because flag may point into it until the value is copied out at
  // the end.
  std::optional<AnswerObject> object;
  if (const auto* array = parsed->as_array()) {
    // The record as an array of its one member.
    if (array->size() != 1) return unreadable();
    flag = &(*array)[0];
  } else {
    object = AnswerObject::from_value(*parsed);
    if (!object) return unreadable();
    flag = object->get("pending_verification");
  }
  // A missing member and a value that is no boolean both end as a null pointer, so one test below
  // refuses both.
  const bool* pending = flag != nullptr ? flag->as_bool() : nullptr;
  if (pending == nullptr) return unreadable();
  return RegisterResponse{*pending};
}

}  // namespace

// Hands the token pair back to the caller and installs none of it itself.
Result<TokenResponse> login(RelayClient& client, std::string_view email,
                            const SecretText& auth_hash, const AccountVerifier& verifier) {
  const SecretText body =
      SecretText::take(BodyWriter()
                           .text("email", email)
                           .text("auth_hash", auth_hash.view())
                           .bytes("account_verifier", verifier.data(), verifier.size())
                           .finish());
  return run<TokenResponse>(client, ops::kLogin, ProtocolCheck::Full,
                            secret_post(ops::kLogin, "/auth/login", body), &classify_login,
                            &TokenResponse::read);
}

Result<RegisterResponse> register_account(RelayClient& client, std::string_view email,
                                          const SecretText& auth_hash,
                                          const std::optional<SecretText>& invitation) {
  BodyWriter writer;
  writer.text("email", email).text("auth_hash", auth_hash.view());
  if (invitation) {
    writer.text("invitation", invitation->view());
  } else {
    // The member is sent even without an invitation, as a bare JSON null; text would write a
    // string instead.
    writer.raw("invitation", "null");
  }
  const SecretText body = SecretText::take(writer.finish());
  return run<RegisterResponse>(client, ops::kRegister, ProtocolCheck::Full,
                               secret_post(ops::kRegister, "/auth/register", body),
                               &classify_register, &read_register);
}

// Succeeds on the status alone: there is no value to read, so it uses run_attempts with a
// classifier and no reader.
Result<void> verify_address(RelayClient& client, std::string_view email, const SecretText& token,
                            const SecretText& auth_hash) {
  const SecretText body = SecretText::take(BodyWriter()
                                               .text("email", email)
                                               .text("token", token.view())
                                               .text("auth_hash", auth_hash.view())
                                               .finish());
  auto build = secret_post(ops::kVerifyAddress, "/auth/verify", body);
  auto answer = run_attempts(
      client, ops::kVerifyAddress, ProtocolCheck::Full,
      [&](const RelayClient& c) {
        Request r = build(c);
        // An unset limit means discard, not unlimited: the transport drops the body's bytes as
        // they arrive.
        r.body_limit = std::nullopt;
        return r;
      },
      [](RelayClient& c, Answer& a) { return status_failure(c, a.status); });
  if (!answer) return std::unexpected(std::move(answer.error()));
  return {};
}

// A refused code comes back from here as the general status failure; reset_code_refusal turns that
// into the error to show. The operation is of resend class 3, so a code is not presented a second
// time.
Result<TokenResponse> reset_complete(RelayClient& client, std::string_view email,
                                     const SecretText& token, const SecretText& new_auth_hash,
                                     const AccountVerifier& verifier) {
  const SecretText body =
      SecretText::take(BodyWriter()
                           .text("email", email)
                           .text("token", token.view())
                           .text("new_auth_hash", new_auth_hash.view())
                           .bytes("account_verifier", verifier.data(), verifier.size())
                           .finish());
  return run<TokenResponse>(
      client, ops::kResetComplete, ProtocolCheck::Full,
      secret_post(ops::kResetComplete, "/auth/reset/complete", body),
      [](RelayClient& c, Answer& a) { return status_failure(c, a.status); }, &TokenResponse::read);
}

// Meant for errors of requests that carry a code. The test looks through Traced wrappers and the
// replacement is a new error, so a refused code loses its trace id here; other errors pass
// unchanged.
CommandError reset_code_refusal(CommandError error) {
  // The relay refuses a wrong or spent code as it refuses a session; the
  // fault's own words would speak of a session the user never had.
  if (is_unauthorized(error)) return CommandError::reset_code_refused();
  return error;
}

}  // namespace nolvi::features::sync::relay_client
