/*
 * Reads the relay's token answer strictly, trades the refresh token for a new pair, and signs out
 * at the relay. A refresh holds the relay client's lock from start to end: it drops access that
 * belonged to another relay, finds the installed refresh token, sends it, stores its successor and
 * only then installs the new access token. The account store keeps the refresh token's place and
 * the expired and suspended states, while the client keeps the access token and its expiry. The
 * error tests at the end look beneath trace wrappers, and refresh relies on them to choose which
 * state to record.
 */
#include <array>
#include <string>

#include "client/base/json_strict.hpp"
#include "client/base/path_text.hpp"
#include "client/features/sync/relay_client/session.hpp"
#include "client/kernel/account/account_store.hpp"

// The session side of the relay client: the token answer, the refresh with
// the storage of the rotated refresh token, sign-out at the relay, and the
// error tests callers use around a relay call.
namespace nolvi::features::sync::relay_client {
namespace {

namespace js = base::json_strict;
using sync_protocol::SecretText;

// is_unauthorized recognizes a 401 in a Sync error by this text alone, so it must stay equal to
// the start of the message built for that status.
constexpr std::string_view kUnauthorizedPrefix = "relay session unauthorized (401)";

// The members of a token answer, in the order of its array form.
constexpr std::array<std::string_view, 7> kTokenMembers = {
    "access_token",     "refresh_token", "access_expires_at", "refresh_expires_at",
    "account_instance", "key_epoch",     "kit_required"};
// Counts from the front of kTokenMembers, which leaves key_epoch and kit_required optional.
// Reordering the names would change which members are required.
constexpr std::size_t kRequiredTokenMembers = 5;

// The parser may hold a number as signed or unsigned. One above INT64_MAX, such as
// 9223372036854775808, gives none instead of wrapping to a negative time.
std::optional<std::int64_t> signed64(const js::Value& v) {
  if (const auto* s = v.as_signed()) return *s;
  if (const auto* u = v.as_unsigned(); u != nullptr && *u <= INT64_MAX)
    return static_cast<std::int64_t>(*u);
  return std::nullopt;
}

// The answer's values by member, null where absent; none when the value
// is neither an object without repeated members nor an array of five to
// seven values.
std::optional<std::array<const js::Value*, 7>> token_slots(const js::Value& root) {
  // The slots point into `root` and are good only while it lives unchanged.
  std::array<const js::Value*, 7> slots{};
  if (const auto* arr = root.as_array()) {
    // Position decides the member here. Six values fill the slots up to key_epoch and leave
    // kit_required null; four or eight are refused.
    if (arr->size() < kRequiredTokenMembers || arr->size() > slots.size()) return std::nullopt;
    for (std::size_t i = 0; i < arr->size(); ++i) slots[i] = &(*arr)[i];
    return slots;
  }
  const auto* obj = root.as_object();
  if (obj == nullptr) return std::nullopt;
  for (std::size_t i = 0; i < obj->size(); ++i) {
    // Each pair of keys is compared, unknown names included, so a repeated member refuses the
    // answer even when nothing would read it.
    for (std::size_t j = i + 1; j < obj->size(); ++j)
      if ((*obj)[i].key == (*obj)[j].key) return std::nullopt;
    // A name that matches no member is passed over, so the relay may add members without breaking
    // the read.
    for (std::size_t m = 0; m < kTokenMembers.size(); ++m)
      if ((*obj)[i].key == kTokenMembers[m]) slots[m] = &(*obj)[i].value;
  }
  return slots;
}

std::optional<TokenResponse> decode_token(const std::array<const js::Value*, 7>& slots) {
  // Has to come first: the lines below dereference the five required slots without another test.
  for (std::size_t i = 0; i < kRequiredTokenMembers; ++i)
    if (slots[i] == nullptr) return std::nullopt;
  const auto* access = slots[0]->as_string();
  const auto* refresh = slots[1]->as_string();
  auto access_at = signed64(*slots[2]);
  auto refresh_at = signed64(*slots[3]);
  auto instance = read_id16(*slots[4]);
  if (access == nullptr || refresh == nullptr || !access_at || !refresh_at || !instance)
    return std::nullopt;
  TokenResponse t;
  // An explicit null counts as absent for the key epoch. kit_required below has no such allowance:
  // a null there is not a bool and refuses the whole answer.
  if (slots[5] != nullptr && !slots[5]->is_null()) {
    const auto* epoch = slots[5]->as_unsigned();
    if (epoch == nullptr) return std::nullopt;
    t.key_epoch = *epoch;
  }
  if (slots[6] != nullptr) {
    const bool* kit = slots[6]->as_bool();
    if (kit == nullptr) return std::nullopt;
    t.kit_required = *kit;
  }
  // Filled in only after every check has passed. The parsed strings still hold their own copies,
  // which the caller wipes.
  t.access_token = SecretText(*access);
  t.refresh_token = SecretText(*refresh);
  t.access_expires_at = *access_at;
  t.refresh_expires_at = *refresh_at;
  t.account_instance = *instance;
  return t;
}

// Zeroes every text of a parsed answer, at any depth.
void wipe_texts(js::Value& v) {
  // The accessors give const pointers, but the values belong to the mutable `v`, so writing
  // through the cast is allowed.
  if (const auto* s = v.as_string()) sync_protocol::wipe_string(*const_cast<std::string*>(s));
  if (const auto* a = v.as_array())
    for (auto& e : *const_cast<js::Array*>(a)) wipe_texts(e);
  if (const auto* o = v.as_object())
    for (auto& m : *const_cast<js::Object*>(o)) wipe_texts(m.value);
}

// Token and expiry go together, so no expiry is left describing a token that is gone.
void drop_access(RelayClient& c) {
  c.access_token.reset();
  c.access_expiry.reset();
}

// None means the answer was not recognized as a known kind of refusal; the callers then go on to
// their plain status rule.
std::optional<RelayFailure> forbidden_failure(RelayClient& c, const Answer& a) {
  if (auto f = RelayFault::from_forbidden(c, a.status, a))
    return RelayFailure::terminal(f->into_error(c.relay));
  return std::nullopt;
}

// The refresh token installed for this session, and where it came from.
Result<SecretText> installed_refresh_token(kernel::account::AccountStore& store,
                                           kernel::account::InstalledSession& session) {
  // A token held in the session itself wins over the keyring. It is moved out, so the session
  // passed in must not be used for its token afterwards.
  if (session.refresh_token) return std::move(*session.refresh_token);
  auto keyring = store.keyring();
  if (!keyring) return std::unexpected(CommandError::session_expired());
  // Dereferences origin and email without a test; refresh checks both before it calls this.
  auto name = store.session_key_name(*session.origin, *session.email);
  if (!name) return std::unexpected(name.error());
  auto entry = keyring->get(*name);
  if (!entry) return std::unexpected(entry.error());
  // An empty entry means there is nothing to refresh with, so signing in again is the answer. A
  // keyring that fails to read keeps its own error, above.
  if (!*entry) return std::unexpected(CommandError::session_expired());
  const auto bytes = (*entry)->span();
  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // The token is about to be written into a JSON body, which has to be valid UTF-8.
  if (!base::is_valid_utf8(text))
    return std::unexpected(CommandError::sync("the keyring's refresh token is not text"));
  return SecretText(text);
}

// Puts the rotated refresh token where the old one was kept.
Result<void> store_rotated(kernel::account::AccountStore& store, const SecretText& token) {
  // Read anew rather than taken from the caller, so the place is chosen by what is installed after
  // the relay has answered.
  auto session = store.installed_session();
  if (!session) return std::unexpected(session.error());
  const CommandError gone = CommandError::sync("no relay session; sign in first");
  if (!session->email || !session->origin) return std::unexpected(gone);
  auto name = store.session_key_name(*session->origin, *session->email);
  if (!name) return std::unexpected(gone);
  // Mirrors the order in installed_refresh_token: a token found in the session goes back to the
  // store, any other to the keyring. Writing to the wrong one would leave the spent token to be
  // found next time.
  if (session->refresh_token) return store.store_refresh_token(token.view());
  auto keyring = store.keyring();
  if (!keyring)
    return std::unexpected(CommandError::sync("the session's keyring is not available"));
  return keyring->set(*name, token.view());
}

}  // namespace

std::expected<TokenResponse, RelayFailure> TokenResponse::read(const RelayClient& client,
                                                               Answer& answer) {
  auto body = read_body_limited(client, answer, kBodyLimit);
  if (!body) return std::unexpected(std::move(body.error()));
  auto parsed = js::parse(*body);
  // Wiped before the parse result is looked at, so the tokens in the raw text are cleared even
  // when it is malformed.
  sync_protocol::wipe_string(*body);
  if (!parsed) return std::unexpected(RelayFailure::terminal(fault::unreadable(client)));
  std::optional<TokenResponse> token;
  if (auto slots = token_slots(*parsed)) token = decode_token(*slots);
  // Must follow decoding, since the slots point at these strings, and precede the test below, so
  // that a refused answer is wiped as well.
  wipe_texts(*parsed);
  if (!token) return std::unexpected(RelayFailure::terminal(fault::unreadable(client)));
  return std::move(*token);
}

Result<void> refresh(SharedRelayClient& relay, kernel::account::AccountStore& store) {
  // Held until return. A second refresh waits here and then finds the stored successor, instead of
  // sending the same token twice.
  auto guard = relay.lock();
  if (guard.poisoned()) return std::unexpected(lock_poisoned_error());
  RelayClient& c = *guard;

  const std::string address = c.relay;
  auto signed_out = store.sign_out_if_other_relay(address);
  if (!signed_out) return std::unexpected(signed_out.error());
  // The access token belonged to the session that was just ended, so it must not serve the new
  // address.
  if (*signed_out) drop_access(c);

  // Read after the possible sign-out, so a session that was just removed shows up here as one
  // without email or origin.
  auto session = store.installed_session();
  if (!session) return std::unexpected(session.error());
  if (!session->email || !session->origin) return std::unexpected(CommandError::session_expired());
  auto token = installed_refresh_token(store, *session);
  if (!token) return std::unexpected(token.error());

  auto answer = run<TokenResponse>(
      c, ops::kRefresh, ProtocolCheck::Presence,
      [&](const RelayClient& rc) {
        Request r = begin_post(rc, ops::kRefresh, join_relay_url(rc.relay, "/auth/refresh"));
        r.headers.emplace_back("content-type", "application/json; charset=utf-8");
        r.body = BodyWriter().text("refresh_token", token->view()).finish();
        r.secret_body = true;
        return r;
      },
      [](RelayClient& rc, Answer& a) -> std::optional<RelayFailure> {
        // Every failure below is terminal. The relay may have spent the refresh token although the
        // answer was bad, so the same token is not offered again.
        if (a.status >= 200 && a.status <= 299) return std::nullopt;
        if (a.status == 403)
          if (auto f = forbidden_failure(rc, a)) return f;
        if (a.status == 410) return RelayFailure::terminal(rejected_fault(rc, 410));
        return RelayFailure::terminal(RelayFault::from_status(a.status, true).into_error(rc.relay));
      },
      std::function<std::expected<TokenResponse, RelayFailure>(RelayClient&, Answer&)>(
          &TokenResponse::read));
  if (!answer) {
    const CommandError& error = answer.error();
    // Only an unauthorized answer ends the session locally. Other failures, such as a lost
    // connection, leave the access token and the expired flag alone so that a later refresh can
    // succeed.
    if (is_unauthorized(error)) {
      drop_access(c);
      store.set_session_expired(true);
      store.clear_suspension_notice();
      // The caller gets a plain session-expired error, but under the old error's trace id, so it
      // can still be matched to this call.
      return std::unexpected(strip_error_context(CommandError::session_expired(), error));
    }
    // The suspension is recorded for the account, while the error goes back unchanged and the
    // access token is kept.
    if (auto suspended = suspension_of(error)) mark_suspended(store, suspended->sentence);
    return std::unexpected(std::move(answer.error()));
  }

  // The relay has spent the old token: until the new one is stored, the
  // new access token is not installed either.
  if (auto stored = store_rotated(store, answer->refresh_token); !stored)
    return std::unexpected(stored.error());
  // Reached only with the new refresh token stored, so a success clears both the expired flag and
  // any suspension notice.
  store.set_session_expired(false);
  store.clear_suspension_notice();
  c.access_token = std::move(answer->access_token);
  c.access_expiry = answer->access_expires_at;
  return {};
}

Result<void> logout(RelayClient& client) {
  // Tested up front because the request builder dereferences the header and has no way to return
  // an error.
  if (auto bearer = bearer_header(client); !bearer) return std::unexpected(bearer.error());
  auto answer = run_attempts(
      client, ops::kLogout, ProtocolCheck::Presence,
      [](const RelayClient& rc) {
        Request r = begin_post(rc, ops::kLogout, join_relay_url(rc.relay, "/auth/logout"));
        r.headers.emplace_back("authorization", *bearer_header(rc));
        // No body, said with "content-length: 0": a POST without the
        // header is refused as malformed.
        r.body = std::string();
        r.body_limit = std::nullopt;
        return r;
      },
      [](RelayClient& rc, Answer& a) -> std::optional<RelayFailure> {
        if (a.status >= 200 && a.status <= 299) return std::nullopt;
        if (a.status == 403)
          if (auto f = forbidden_failure(rc, a)) return f;
        // Any other status, a 401 included, ends the sign-out as a rejection and asks for no
        // further attempt.
        return RelayFailure::terminal(rejected_fault(rc, a.status));
      });
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Success says only that the relay accepted the sign-out; this function does not itself drop the
  // client's access token.
  return {};
}

// Peels off trace wrappers, however many are nested. The result refers into `error`, so it must
// not outlive it.
const CommandError& untraced(const CommandError& error) {
  const CommandError* inner = &error;
  while (inner->kind() == CommandError::Kind::Traced) inner = inner->source();
  return *inner;
}

bool is_unauthorized(const CommandError& error) {
  const CommandError& e = untraced(error);
  // A refused sign-in counts as unauthorized by its kind alone, while a Sync error has to show the
  // 401 prefix.
  if (e.kind() == CommandError::Kind::SignInRefused) return true;
  if (e.kind() != CommandError::Kind::Sync) return false;
  const std::string* text = e.text();
  return text != nullptr && text->starts_with(kUnauthorizedPrefix);
}

std::optional<Suspension> suspension_of(const CommandError& error) {
  const CommandError& e = untraced(error);
  if (e.kind() != CommandError::Kind::AccountSuspended) return std::nullopt;
  const auto* field = e.field("sentence");
  // A missing field or one of another type still gives a Suspension, only without a sentence, so
  // the account is not taken for active.
  const auto* sentence = field ? std::get_if<std::optional<std::string>>(field) : nullptr;
  return Suspension{sentence ? *sentence : std::nullopt};
}

void mark_suspended(kernel::account::AccountStore& store, std::optional<std::string> sentence) {
  store.record_suspension(std::move(sentence));
}

// Carries the trace of `old` over to `fresh`. An old error traced as "abc" gives `fresh` wrapped
// under "abc"; an untraced one gives `fresh` unchanged.
CommandError strip_error_context(CommandError fresh, const CommandError& old) {
  if (old.kind() != CommandError::Kind::Traced) return fresh;
  const std::string* trace_id = old.text("trace_id");
  return CommandError::traced(trace_id ? *trace_id : std::string(), std::move(fresh));
}

}  // namespace nolvi::features::sync::relay_client
