// Register, VerifyAddress and ResetComplete: the account requests that run
// before any vault syncs, and their input rules.

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/commands/relay_requests.hpp"
#include "client/features/sync/commands/sign_in.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/keys/kit/kit.hpp"
#include "client/features/sync/scheduler/requests.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/sha256.hpp"
#include "text/text.hpp"

namespace nolvi::features::sync::commands {
namespace {

using sync_protocol::SecretText;
using sync_protocol::derive::PasswordKeys;

// Returns a reference, so the optional handed in must outlive the result; the callers pass fields
// of their request's payload. An absent secret comes back as one shared empty text, which lives
// for the whole run, and so meets the same checks as an empty one.
const SecretText& secret_or_empty(const std::optional<SecretText>& s) {
  static const SecretText kEmpty;
  return s ? *s : kEmpty;
}

// The origin of the client's current address, read under the lock.
Result<std::string> client_origin(relay_client::SharedRelayClient& relay) {
  // The address comes back as a value of its own, so the origin is worked out from it after the
  // read, with an error from either step passed on as it is.
  auto address = seat::relay_client(relay);
  if (!address) return std::unexpected(address.error());
  return relay_client::relay_origin(*address);
}

}  // namespace

namespace registration {

// Checks the input and derives the keys before the relay hears of the request, so a refused
// address or password costs no round trip. After the relay's answer the path splits: a pending
// verification returns the address and stops, otherwise the first kit is minted and the device
// signs in.
Result<std::optional<std::string>> handle(relay_client::SharedRelayClient& relay,
                                          kernel::account::AccountStore& store,
                                          const relay_client::Reachability& reachability,
                                          const scheduler::Payload& payload,
                                          const SignIn& sign_in) {
  // Kept beside the checked address because login further down takes the address as it was typed,
  // while the keys, the relay call and the kit use the checked form.
  const std::string typed = payload.email.value_or("");
  auto email = commands::email_required_error(typed, reachability);
  if (!email) return std::unexpected(email.error());
  // The limit counts bytes, not characters: an "é" in UTF-8 takes two. An address of exactly the
  // limit passes.
  if (email->size() > credential::kEmailMaxBytes)
    return std::unexpected(CommandError::address_too_long());
  const SecretText& password = secret_or_empty(payload.password);
  if (auto r = credential::check_new_password(password); !r) return std::unexpected(r.error());
  // The id itself is not used here. A store that can't give one ends the request now, before the
  // relay is asked to register anything.
  if (auto actor = store.device_actor_id(); !actor) return std::unexpected(actor.error());
  auto origin = client_origin(relay);
  if (!origin) return std::unexpected(origin.error());
  auto keys = credential::derive_keys(*email, password, *origin);
  if (!keys) return std::unexpected(keys.error());

  // An invitation that is absent or holds nothing but white space is sent as none: "  " trims to
  // empty and leaves this unset, while " abc " is sent as "abc".
  std::optional<SecretText> invitation;
  if (payload.invitation) {
    const std::string_view trimmed = text::trim_white_space(*payload.invitation);
    if (!trimmed.empty()) invitation.emplace(trimmed);
  }
  // The guard lives inside the lambda, so the lock is let go as soon as the relay has answered and
  // is not held while the kit is minted and login runs. The slow key derivation is done before it
  // for the same reason. The relay call is given the auth hash in hex; the wrapping key stays on
  // this side.
  Result<relay_client::RegisterResponse> answer = [&]() -> Result<relay_client::RegisterResponse> {
    auto guard = relay.lock();
    if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
    return relay_client::register_account(*guard, *email, credential::auth_hex(keys->auth_hash),
                                          invitation);
  }();
  if (!answer) return std::unexpected(answer.error());
  // The keys wipe themselves on every way out from here.
  if (answer->pending_verification) return std::optional<std::string>(*email);

  // Reached once the relay has answered without asking for verification. The kit needs the
  // wrapping key derived above, and a failure here returns before login is tried.
  if (auto kit = keys::kit::mint_first_kit(store, *email, keys->wrapping_key); !kit) {
    return std::unexpected(kit.error());
  }
  if (auto signed_in = sign_in.login(typed, password, payload.device_name.value_or(""));
      !signed_in) {
    return std::unexpected(signed_in.error());
  }
  // Success with an empty optional means this device is signed in; success with an address means
  // the relay still waits for it to be verified. The command side tells the two outcomes apart by
  // this alone.
  return std::optional<std::string>();
}

}  // namespace registration

namespace verify {

// Confirms the address and stops there, without signing in. The password is needed because the
// auth hash derived from it goes to the relay along with the code.
Result<void> handle(relay_client::SharedRelayClient& relay,
                    const relay_client::Reachability& reachability,
                    const scheduler::Payload& payload) {
  auto email = commands::email_required_error(payload.email.value_or(""), reachability);
  if (!email) return std::unexpected(email.error());
  auto code =
      credential::trimmed_code(secret_or_empty(payload.token), "a verification code is required");
  if (!code) return std::unexpected(code.error());
  const SecretText& password = secret_or_empty(payload.password);
  if (auto r = credential::check_new_password(password); !r) return r;
  auto origin = client_origin(relay);
  if (!origin) return std::unexpected(origin.error());
  auto keys = credential::derive_keys(*email, password, *origin);
  if (!keys) return std::unexpected(keys.error());
  Result<void> sent = [&]() -> Result<void> {
    auto guard = relay.lock();
    if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
    return relay_client::verify_address(*guard, *email, *code,
                                        credential::auth_hex(keys->auth_hash));
  }();
  // Only an unauthorized answer is reworded as a refused code; other errors go back unchanged. The
  // test for failure must come first, since a successful result holds no error to read.
  if (!sent && relay_client::is_unauthorized(sent.error())) {
    return std::unexpected(CommandError::verification_code_refused());
  }
  return sent;
}

}  // namespace verify

namespace reset {

// Reads the new password from its own payload field, then sends the code with the new auth hash
// and verifier, and ends in a sign-in with the session the relay returns.
Result<void> complete(relay_client::SharedRelayClient& relay,
                      const relay_client::Reachability& reachability,
                      const scheduler::Payload& payload, const SignIn& sign_in) {
  auto email = commands::email_required_error(payload.email.value_or(""), reachability);
  if (!email) return std::unexpected(email.error());
  auto code = credential::trimmed_code(secret_or_empty(payload.token), "a reset code is required");
  if (!code) return std::unexpected(code.error());
  const SecretText& password = secret_or_empty(payload.new_password);
  if (auto r = credential::check_new_password(password); !r) return r;
  // Checked ahead of the relay call, so a bad device name is refused while the reset code is still
  // unsent.
  auto device = credential::check_device_name(payload.device_name.value_or(""));
  if (!device) return std::unexpected(device.error());
  // The address is kept here instead of going through client_origin, because the sign-in at the
  // end takes it too. One read serves both, so the keys and the sign-in refer to the same relay
  // even if the client's address changes in between.
  auto address = seat::relay_client(relay);
  if (!address) return std::unexpected(address.error());
  auto origin = relay_client::relay_origin(*address);
  if (!origin) return std::unexpected(origin.error());
  auto keys = credential::derive_keys(*email, password, *origin);
  if (!keys) return std::unexpected(keys.error());

  Result<relay_client::TokenResponse> session = [&]() -> Result<relay_client::TokenResponse> {
    auto guard = relay.lock();
    if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
    // The verifier is built from the relay inside the locked client, so this step has to run while
    // the guard is held.
    auto verifier = credential::account_verifier(guard->relay, keys->wrapping_key);
    if (!verifier) return std::unexpected(verifier.error());
    return relay_client::reset_code_refusal(relay_client::reset_complete(
        *guard, *email, *code, credential::auth_hex(keys->auth_hash), *verifier));
  }();
  if (!session) return std::unexpected(session.error());
  // The keys and the session are moved out, so neither may be read after this call. The lock was
  // released when the lambda returned.
  return sign_in.complete_sign_in(*email, std::move(*keys), *device, std::move(*session), *address);
}

}  // namespace reset

}  // namespace nolvi::features::sync::commands
