/*
 * Serves the account routes: registration and address verification, sign-in, token refresh and
 * logout, password reset with its undo and cancel, password change and account deletion.
 * install_account_routes declares the rate limits and builds one Accounts object that the route
 * closures share. The handlers that count tries read the request's members first, so a malformed
 * request spends no token, and turn to the store only after the limits let them on. Handlers for a
 * signed-in caller start with authenticate, which session_first also offers as a check to run
 * ahead of a handler. Tokens and codes go in the clear only to the client or into a mail; the
 * store is given their digests.
 */
#include <cctype>

#include <fmt/format.h>

#include "relay/accounts/accounts.hpp"
#include "relay/accounts/requests.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::relay {
namespace {

using json::Json;

using namespace requests;

// The e-mail is in its normalized form. auth_hash is what the client sends as its password: it is
// hashed again with argon2 settings before it is stored, and checked against that stored hash.
struct Credentials {
  std::string email;
  std::string auth_hash;
};

// The "email" and "auth_hash" members every sign-in request carries.
Read<Credentials> read_credentials(const Json& body) {
  auto email = read_email(body);
  if (!email) return std::unexpected(email.error());
  auto hash = read_hex64(body, "auth_hash");
  if (!hash) return std::unexpected(hash.error());
  return Credentials{std::move(*email), std::move(*hash)};
}

// The account's own sentence goes out in the body, so the 403 can tell the user more than the kind
// does.
Answer suspended(const AccountRow& a) { return refusal("suspended", a.sentence); }

// Tries at a password or a code, and mails asked for, count in three
// buckets of a family: the address and e-mail together ("login"), the
// address alone ("login_address") and, far higher, the e-mail alone
// ("login_email"). A stranger spends his own address's tokens before he can
// reach the e-mail's, so the owner signing in from elsewhere is not locked
// out by him. Nothing when the request may go on; else the wait.
std::optional<int> take_tries(RateLimits& limits, const std::string& family, const Call& c,
                              const std::string& email) {
  // The order matters: a bucket that refuses ends the call, and the later ones are not asked. With
  // "login" at 10 in 60 seconds and "login_email" at 100, a burst of 50 tries at one e-mail from
  // one address is stopped at the eleventh, so it takes only 10 of the e-mail's 100.
  if (auto w = limits.take(family, email + " " + c.peer)) return w;
  if (auto w = limits.take(family + "_address", c.peer)) return w;
  return limits.take(family + "_email", email);
}

// The least time after its handler began that the answer of a route which
// mails a known address leaves, so that a known address (a code stored, a
// mail spooled) and an unknown one take the same time. The known path's
// work must fit under it: its commit waits for a disk sync, which on a
// busy machine took near 200 ms, so the floor leaves twice that.
constexpr auto kEmailAnswerFloor = std::chrono::milliseconds(400);

// Before a password is hashed or checked: the address's bucket.
std::optional<int> take_hash(RateLimits& limits, const Call& c) {
  // One bucket for registration, verification and reset completion together, keyed by the address
  // alone, so changing the e-mail or the route gains no further hashes.
  return limits.take("login_hash", c.peer);
}

// One pair of tokens in two forms: access and refresh are the clear texts for the client, while
// pair holds their digests and expiry times for the store.
struct Issued {
  std::string access;
  std::string refresh;
  TokenPair pair;
};

// Makes the tokens but stores nothing: they mean nothing until a store call has taken i.pair. A
// handler may therefore issue before it knows the outcome and simply drop the result on a refusal.
Issued issue(std::int64_t now) {
  Issued i{secrets::new_token(), secrets::new_token(), {}};
  i.pair.access = secrets::digest(i.access);
  i.pair.refresh = secrets::digest(i.refresh);
  i.pair.access_expires_at = now + kAccessLifetime;
  i.pair.refresh_expires_at = now + kRefreshLifetime;
  return i;
}

// Expects the pair to be stored already, since the clear tokens leave with this body. The instance
// goes out as an array of numbers, the form in which byte members are read from requests.
// kit_required is true only if the relay demands a kit and the account has none yet.
Json token_json(const Issued& i, const AccountRow& a, const AccountSettings& s) {
  Json instance = Json::array();
  for (auto b : a.instance) instance.push_back(b);
  return Json{{"access_token", i.access},
              {"refresh_token", i.refresh},
              {"access_expires_at", i.pair.access_expires_at},
              {"refresh_expires_at", i.pair.refresh_expires_at},
              {"account_instance", instance},
              {"key_epoch", a.key_epoch},
              {"kit_required", s.require_kit && !a.has_kit}};
}

Answer token_response(const Issued& i, const AccountRow& a, const AccountSettings& s) {
  return json_answer(200, token_json(i, a, s));
}

// The handlers behind the routes. One object serves all calls, and the handlers change none of its
// members: what belongs to a request lives in locals. Server, store and mail are held by reference
// and must outlive the object; the settings are copied.
class Accounts {
 public:
  Accounts(Server& server, Store& store, MailOut& mail, const AccountSettings& settings)
      : server_(server),
        store_(store),
        mail_(mail),
        settings_(settings),
        // Checked against when the e-mail is unknown, so that an unknown
        // address costs what a wrong password costs.
        decoy_(secrets::hash_password("decoy", settings.argon2)) {}

  // Signs in with e-mail and password. An unknown e-mail and a wrong password give the same 401 at
  // about the same cost.
  Answer login(const Call& c) {
    auto who = read_credentials(c.body);
    if (!who) return who.error();
    const std::string* email = &who->email;
    const std::string* hash = &who->auth_hash;
    auto verifier = read_verifier(c.body);
    if (!verifier) return verifier.error();
    if (auto wait = take_tries(server_.limits(), "login", c, *email)) return busy(*wait);
    auto acc = store_.account_by_email(*email);
    if (!acc) return trouble(acc.error());
    if (!*acc) {
      // The result is dropped on purpose; the call is made for the time it takes.
      secrets::check_password(decoy_, *hash);
      return unauthorized();
    }
    const AccountRow& a = **acc;
    if (!secrets::check_password(a.password_hash, *hash)) {
      server_.log(fmt::format("sign-in refused account={}", a.id));
      return unauthorized();
    }
    // Asked only after the password has matched, so a caller without it can't learn that the
    // account is suspended or still unverified.
    if (a.suspended) return suspended(a);
    if (!a.verified) return refusal("address_unverified");
    return open_session(a, *verifier);
  }

  Answer open_session(const AccountRow& a,
                      const std::optional<std::vector<std::uint8_t>>& verifier) {
    auto s = new_session(a, verifier);
    if (!s) return s.error();
    return token_response(s->first, a, settings_);
  }

  // A fresh session's tokens and id.
  Read<std::pair<Issued, std::int64_t>> new_session(
      const AccountRow& a, const std::optional<std::vector<std::uint8_t>>& verifier) {
    // One reading of the clock serves both the expiry times and the store call, so the session's
    // times agree with each other.
    const std::int64_t now = server_.clock().now_s();
    Issued i = issue(now);
    auto session = store_.open_session(a.id, verifier, i.pair, now);
    if (!session) return std::unexpected(trouble(session.error()));
    server_.log(fmt::format("signed in account={} session={}", a.id, *session));
    return std::pair{std::move(i), *session};
  }

  // Trades a refresh token for a new pair. The new pair is made first, so that a single store call
  // can check the old token and put the new one in its place; the clear tokens leave only on
  // Rotated.
  Answer refresh(const Call& c) {
    auto token = read_text(c.body, "refresh_token");
    if (!token) return token.error();
    const std::int64_t now = server_.clock().now_s();
    Issued next = issue(now);
    auto r = store_.rotate(secrets::digest(*token), next.pair, now);
    if (!r) return trouble(r.error());
    switch (r->outcome) {
      case RefreshOutcome::Rotated: return token_response(next, r->account, settings_);
      case RefreshOutcome::Suspended: return suspended(r->account);
      // A token that was already spent is logged with its session, but the client gets the same
      // 401 as for a token the store refuses outright.
      case RefreshOutcome::Replayed:
        server_.log(fmt::format("spent refresh token replayed; session ended account={} session={}",
                                r->account.id, r->session_id));
        return unauthorized();
      case RefreshOutcome::Refused: break;
    }
    return unauthorized();
  }

  Answer logout(const Call& c) {
    auto who = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&who)) return *refused;
    const auto& b = std::get<BearerRow>(who);
    // The session id comes from the bearer's row, not from the body, so a caller can end only the
    // session it is signed in with.
    if (auto r = store_.end_session(b.session_id); !r) return trouble(r.error());
    return json_answer(200, Json::object());
  }

  // Starts a registration and mails a code. An address that is already verified gets a different
  // mail but the same 200 answer, so the caller can't tell the two apart.
  Answer register_account(const Call& c) {
    auto who = read_credentials(c.body);
    if (!who) return who.error();
    const std::string* email = &who->email;
    const std::string* hash = &who->auth_hash;
    std::optional<Digest32> invitation;
    // An absent invitation and a null one are alike here; whether one is needed is left to the
    // store, through require_invitation.
    if (auto it = c.body.find("invitation"); it != c.body.end() && !it->is_null()) {
      if (!it->is_string()) return bad("invitation must be a text or null");
      invitation = secrets::digest(it->get<std::string>());
    }
    if (auto wait = take_tries(server_.limits(), "mail", c, *email)) return busy(*wait);
    if (auto wait = take_hash(server_.limits(), c)) return busy(*wait);
    const std::int64_t now = server_.clock().now_s();
    const std::string code = secrets::new_code();
    // The hash and the code are made before the store says whether the address is known, so both
    // outcomes have borne this cost.
    Registration r{*email,
                   secrets::hash_password(*hash, settings_.argon2),
                   secrets::new_instance(),
                   CodeSpec{secrets::digest(code), now + kCodeLifetime, kCodeTries},
                   invitation,
                   settings_.require_invitation,
                   now};
    // An empty hash means that hashing failed. It must not reach the store as a password.
    if (r.password_hash.empty()) return error_answer(500, "internal error");
    auto result = store_.register_account(r);
    if (!result) return trouble(result.error());
    switch (result->outcome) {
      case RegisterOutcome::InvitationRefused: return refusal("invitation_refused");
      case RegisterOutcome::AlreadyVerified:
        // Answered as a new registration: whether an address has an
        // account is for its owner's inbox alone.
        send({*email, "Your Nolvi account",
              "Someone asked to register this address at a Nolvi relay, but it is already "
              "registered. Your password has not changed. If this was you, sign in instead; "
              "if not, you can ignore this message.",
              std::nullopt, std::nullopt},
             result->account_id);
        break;
      case RegisterOutcome::Pending:
        server_.log(fmt::format("registration pending account={}", result->account_id));
        // Sent only after the store has taken the code's digest, so a mailed code is one that
        // verify can find.
        send(code_mail(*email, code), result->account_id);
        break;
    }
    // Reached from both AlreadyVerified and Pending; keep the body the same for the two.
    return json_answer(200, Json{{"pending_verification", true}});
  }

  // Confirms an address, which takes the password as well as the mailed code: someone who holds
  // only one of them gets a 401.
  Answer verify(const Call& c) {
    auto who = read_credentials(c.body);
    if (!who) return who.error();
    const std::string* email = &who->email;
    const std::string* hash = &who->auth_hash;
    auto code = read_text(c.body, "token");
    if (!code) return code.error();
    if (auto wait = take_hash(server_.limits(), c)) return busy(*wait);
    auto acc = store_.account_by_email(*email);
    if (!acc) return trouble(acc.error());
    if (!*acc) {
      secrets::check_password(decoy_, *hash);
      return unauthorized();
    }
    const AccountRow& a = **acc;
    if (!secrets::check_password(a.password_hash, *hash)) return unauthorized();
    // An address that is already verified answers 200 without a look at the code, so a client that
    // lost the first answer can repeat the request.
    if (a.verified) return json_answer(200, Json::object());
    auto ok = store_.verify_address(a.id, secrets::digest(*code), server_.clock().now_s());
    if (!ok) return trouble(ok.error());
    if (!*ok) return unauthorized();
    server_.log(fmt::format("address verified account={}", a.id));
    return json_answer(200, Json::object());
  }

  // Mails a fresh code to an address still waiting for verification.
  Answer request_verification(const Call& c) {
    auto email = read_email(c.body);
    if (!email) return email.error();
    if (auto wait = take_tries(server_.limits(), "mail", c, *email)) return busy(*wait);
    auto acc = store_.account_by_email(*email);
    if (!acc) return trouble(acc.error());
    // An unknown address and a verified one both skip this block and get the same 200 as a mail
    // sent, so the answer tells nothing about the account.
    if (*acc && !(*acc)->verified) {
      const std::string code = secrets::new_code();
      const std::int64_t now = server_.clock().now_s();
      auto r = store_.replace_code(
          (*acc)->id, CodeSpec{secrets::digest(code), now + kCodeLifetime, kCodeTries});
      if (!r) return trouble(r.error());
      send(code_mail(*email, code), (*acc)->id);
    }
    return json_answer(200, Json::object());
  }

  // Starts a password reset with two codes: one completes it, the other cancels it and lives
  // longer.
  Answer reset_request(const Call& c) {
    auto email = read_email(c.body);
    if (!email) return email.error();
    if (auto wait = take_tries(server_.limits(), "mail", c, *email)) return busy(*wait);
    auto acc = store_.account_by_email(*email);
    if (!acc) return trouble(acc.error());
    // Answered alike for an unknown address: only the owner's inbox learns
    // whether it has an account.
    if (!*acc) return json_answer(200, Json::object());
    const std::int64_t id = (*acc)->id;
    const std::string code = secrets::new_code();
    // reset_cancel turns its input to upper case and strips white space before taking the digest,
    // so this code must be made without lower-case letters or spaces or it would never match.
    const std::string cancel = secrets::new_cancel_code();
    const std::int64_t now = server_.clock().now_s();
    // Both digests are stored before the mail goes out, so a store failure leaves no mail with
    // codes that don't work.
    auto r = store_.begin_reset(
        ResetStart{id, CodeSpec{secrets::digest(code), now + kCodeLifetime, kCodeTries},
                   secrets::digest(cancel), now + kCancelLifetime, now});
    if (!r) return trouble(r.error());
    server_.log(fmt::format("password reset requested account={}", id));
    // The 30 minutes and 24 hours are plain words in the text. They don't follow kCodeLifetime and
    // kCancelLifetime, so a change to either constant needs a change here.
    send(Mail{*email, "Your Nolvi password reset code",
              fmt::format(
                  "Your Nolvi password reset code is {}. It expires in 30 minutes.\r\n\r\n"
                  "If you did not ask for this, cancel the reset with the code {} within 24 "
                  "hours; that also takes back a reset already completed with the code above.",
                  code, cancel),
              code, cancel},
         id);
    return json_answer(200, Json::object());
  }

  // Sets a new password with the mailed code and signs the caller in at once: the answer carries
  // tokens as a login does.
  Answer reset_complete(const Call& c) {
    auto email = read_email(c.body);
    if (!email) return email.error();
    auto code = read_text(c.body, "token");
    if (!code) return code.error();
    auto hash = read_hex64(c.body, "new_auth_hash");
    if (!hash) return hash.error();
    auto verifier = read_verifier(c.body);
    if (!verifier) return verifier.error();
    // read_verifier accepts an absent or null member, but a reset needs the bytes. This test is
    // also what makes the double dereference further down valid.
    if (!*verifier) return bad("account_verifier must be 32 numbers from 0 to 255");
    // Counted in the "login" family, because a try at a code is a guess just as a try at a
    // password is.
    if (auto wait = take_tries(server_.limits(), "login", c, *email)) return busy(*wait);
    // Hashed before the account is looked up, so that an unknown address
    // costs what a known one does.
    if (auto wait = take_hash(server_.limits(), c)) return busy(*wait);
    std::string password_hash = secrets::hash_password(*hash, settings_.argon2);
    if (password_hash.empty()) return error_answer(500, "internal error");
    auto acc = store_.account_by_email(*email);
    if (!acc) return trouble(acc.error());
    if (!*acc) return unauthorized();
    if ((*acc)->suspended) return suspended(**acc);
    const std::int64_t now = server_.clock().now_s();
    // The new session's tokens go into the same store call as the code and the new hash, so there
    // is no separate step that could fail after the password has changed.
    Issued i = issue(now);
    auto done = store_.complete_reset(ResetCompletion{(*acc)->id, secrets::digest(*code),
                                                      std::move(password_hash), **verifier, i.pair,
                                                      now + kResetWindow, now});
    if (!done) return trouble(done.error());
    // The store worked but didn't accept the code; this is a 401, apart from the store failure
    // above.
    if (!*done) {
      server_.log(fmt::format("reset code refused account={}", (*acc)->id));
      return unauthorized();
    }
    server_.log(
        fmt::format("password reset account={} session={}", (*acc)->id, (*done)->session_id));
    // Built from the row that came back with the reset, not from the one looked up before it,
    // which may be out of date by now.
    return token_response(i, (*done)->account, settings_);
  }

  // Takes back a completed reset. The proof is the password from before the reset, checked against
  // the hash kept with the reset and not against the account's present one.
  Answer reset_undo(const Call& c) {
    auto email = read_email(c.body);
    if (!email) return email.error();
    auto previous = read_hex64(c.body, "previous_auth_hash");
    if (!previous) return previous.error();
    if (auto wait = take_tries(server_.limits(), "login", c, *email)) return busy(*wait);
    auto acc = store_.account_by_email(*email);
    if (!acc) return trouble(acc.error());
    const std::int64_t now = server_.clock().now_s();
    std::optional<UndoableReset> undoable;
    if (*acc) {
      auto u = store_.undoable_reset((*acc)->id, now);
      if (!u) return trouble(u.error());
      undoable = std::move(*u);
    }
    // An unknown address and an account with nothing to undo both end here, at the cost of one
    // password check, like a wrong previous password.
    if (!undoable) {
      secrets::check_password(decoy_, *previous);
      return unauthorized();
    }
    if (!secrets::check_password(undoable->previous_password_hash, *previous)) {
      server_.log(fmt::format("reset undo refused account={}", (*acc)->id));
      return unauthorized();
    }
    // Names the reset whose old password was just checked. If the store no longer undoes it by
    // now, the answer is the plain 401.
    auto done = store_.undo_reset(undoable->reset_id, now);
    if (!done) return trouble(done.error());
    if (!*done) return unauthorized();
    server_.log(fmt::format("password reset undone account={}", (*acc)->id));
    return json_answer(200, Json::object());
  }

  // Cancels a reset with the cancel code alone: no e-mail, password or session is asked for, since
  // the owner may have none that works.
  Answer reset_cancel(const Call& c) {
    auto code = read_text(c.body, "token");
    if (!code) return code.error();
    // Read as typed: around white space and lower case are forgiven.
    std::string token;
    // White space within the code goes as well: "ab 12" and "AB12" give the same digest. The cast
    // to unsigned char is needed because toupper is undefined for a negative char.
    for (char ch : *code) {
      if (ch != ' ' && ch != '\t' && ch != '\r' && ch != '\n') {
        token.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(ch))));
      }
    }
    auto done = store_.cancel_reset(secrets::digest(token), server_.clock().now_s());
    if (!done) return trouble(done.error());
    // Both successes answer the same 200; the difference is kept for the log.
    switch (*done) {
      case CancelOutcome::Restored: server_.log("password reset cancelled"); break;
      case CancelOutcome::Withdrawn: server_.log("password reset withdrawn"); break;
      case CancelOutcome::Refused: return unauthorized();
    }
    return json_answer(200, Json::object());
  }

  // Changes the password of a signed-in caller, who must also prove the current one: a bearer
  // token alone is not enough.
  Answer rebind(const Call& c) {
    auto who = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&who)) return *refused;
    // A reference into who, so who must stay alive and unchanged until the handler returns.
    const AccountRow& a = std::get<BearerRow>(who).account;
    auto current = read_hex64(c.body, "current_auth_hash");
    if (!current) return current.error();
    auto next = read_hex64(c.body, "new_auth_hash");
    if (!next) return next.error();
    if (auto refused = prove_owner(server_, a, *current)) return *refused;
    const std::string password_hash = secrets::hash_password(*next, settings_.argon2);
    if (password_hash.empty()) return error_answer(500, "internal error");
    // The store gets the hash read at authentication along with the new one, so it has what this
    // request started from and not just what it wants to write.
    auto r = store_.rebind(a.id, a.password_hash, password_hash, server_.clock().now_s());
    if (!r) return trouble(r.error());
    // This outcome comes first because it alone has a lease to report; the others go to
    // guard_refusal.
    if (r->outcome == GuardOutcome::KeyEpochChanging) return changing(r->lease);
    if (r->outcome != GuardOutcome::Done) return guard_refusal(r->outcome);
    server_.log(fmt::format("credential rebound account={}", a.id));
    return json_answer(200, Json::object());
  }

  // Deletes the caller's account after a fresh proof of the password, on top of the bearer token.
  Answer delete_account(const Call& c) {
    auto who = authenticate(c, store_, server_.clock());
    if (auto* refused = std::get_if<Answer>(&who)) return *refused;
    const AccountRow& a = std::get<BearerRow>(who).account;
    auto hash = read_hex64(c.body, "auth_hash");
    if (!hash) return hash.error();
    if (auto refused = prove_owner(server_, a, *hash)) {
      // A password another device changed is told so, not taken as wrong.
      if (refused->status == 401 && a.superseded_password_hash &&
          secrets::check_password(*a.superseded_password_hash, *hash)) {
        return json_answer(412, Json{{"kind", "superseded"}});
      }
      return *refused;
    }
    auto r = store_.delete_account(a.id, a.password_hash, server_.clock().now_s());
    if (!r) return trouble(r.error());
    if (*r != GuardOutcome::Done) return guard_refusal(*r);
    server_.log(fmt::format("account deleted account={}", a.id));
    return json_answer(200, Json::object());
  }

  // Creates an account that is verified from the start, without a mail or a rate limit, and
  // answers with its tokens. The route exists only when the server's hooks are on.
  Answer test_account(const Call& c) {
    auto who = read_credentials(c.body);
    if (!who) return who.error();
    const std::string* email = &who->email;
    const std::string* hash = &who->auth_hash;
    auto verifier = read_verifier(c.body);
    if (!verifier) return verifier.error();
    const std::int64_t now = server_.clock().now_s();
    auto id = store_.create_verified(*email, secrets::hash_password(*hash, settings_.argon2),
                                     secrets::new_instance(), now);
    if (!id) return trouble(id.error());
    std::vector<DeviceFields> devices;
    if (auto it = c.body.find("devices"); it != c.body.end()) {
      if (!it->is_array()) return bad("devices must be a list of {actor_id, label}");
      for (const auto& d : *it) {
        auto fields = read_device(d);
        if (!fields) return fields.error();
        devices.push_back(std::move(*fields));
      }
    }
    // create_verified yields an id, but the sessions and the token answer need the whole row, so
    // it is read back.
    auto acc = store_.account_by_email(*email);
    if (!acc || !*acc) return store_trouble();
    auto first = new_session(**acc, *verifier);
    if (!first) return first.error();
    Json out = token_json(first->first, **acc, settings_);
    // A session bound to each device, registered without its capability or
    // the device limit.
    if (!devices.empty()) {
      Json bound = Json::array();
      // Devices are bound in the order of the request, each to a session of its own without a
      // verifier, and the answer lists them in that order. With no devices, the answer has no
      // "devices" member.
      for (auto& d : devices) {
        auto s = new_session(**acc, std::nullopt);
        if (!s) return s.error();
        auto r = store_.register_device(DeviceRegistration{
            (*acc)->id, s->second, d.actor, std::move(d.label), std::nullopt, INT64_MAX, now});
        if (!r) return trouble(r.error());
        Json entry{{"actor", d.actor}};
        // Merges the token members into the entry, so "actor" and the tokens stand side by side at
        // one level.
        entry.update(token_json(s->first, **acc, settings_));
        bound.push_back(std::move(entry));
      }
      out["devices"] = std::move(bound);
    }
    return json_answer(200, out);
  }

 private:
  // The code is in the text and again in a member of its own. As in the reset mail, the 30 minutes
  // are fixed words that don't follow kCodeLifetime.
  static Mail code_mail(const std::string& email, const std::string& code) {
    return Mail{email, "Your Nolvi verification code",
                fmt::format("Your Nolvi verification code is {}. It expires in 30 minutes.", code),
                code, std::nullopt};
  }

  // Only the reset window is named to the client, as a 409; other outcomes become a plain 401.
  // Callers have dealt with Done before they come here.
  static Answer guard_refusal(GuardOutcome g) {
    if (g == GuardOutcome::ResetWindow) return json_answer(409, Json{{"kind", "reset_window"}});
    return unauthorized();
  }

  // A failed mail is logged and not reported to the caller, so the handler still answers 200. An
  // error here would show that the address had a mail due.
  void send(const Mail& m, std::int64_t account_id) {
    if (auto r = mail_.send(m); !r) {
      server_.log(fmt::format("mail not sent account={} error={}", account_id, r.error()));
    }
  }

  // The failure's own text goes to the log only; the client gets the general sentence and status
  // from store_trouble.
  Answer trouble(const StoreFailure& f) {
    server_.log("store failure: " + f.text);
    return store_trouble(f);
  }

  Server& server_;
  Store& store_;
  MailOut& mail_;
  AccountSettings settings_;
  // Made with the same argon2 settings as real password hashes, since a check against it has to
  // cost the same.
  std::string decoy_;
};

}  // namespace

// Finds the session behind a request's bearer token. The result is either the session's row or a
// finished answer, which the caller must send as it is.
std::variant<BearerRow, Answer> authenticate(const Call& call, Store& store, const Clock& clock) {
  const std::string auth = call.header("authorization");
  // Matched exactly, capital B and single space included; what follows it is taken whole as the
  // token.
  constexpr std::string_view kBearer = "Bearer ";
  if (!auth.starts_with(kBearer)) return error_answer(401, "relay session unauthorized");
  auto row =
      store.bearer(secrets::digest(std::string_view(auth).substr(kBearer.size())), clock.now_s());
  // Two kinds of nothing: no result means the store failed, an empty one means it knows no such
  // token. Kept apart so that a busy store doesn't tell a client its session is gone.
  if (!row) return store_trouble(row.error());
  if (!*row) return error_answer(401, "relay session unauthorized");
  if ((*row)->account.suspended) return suspended((*row)->account);
  return std::move(**row);
}

// Wraps authenticate as a check that returns an answer to refuse with, or nothing to go on. The
// row is dropped, so a handler that needs it authenticates again. The closure holds references, so
// store and clock must outlive it.
std::function<std::optional<Answer>(const Call&)> session_first(Store& store, const Clock& clock) {
  return [&store, &clock](const Call& call) -> std::optional<Answer> {
    auto who = authenticate(call, store, clock);
    if (auto* refusal = std::get_if<Answer>(&who)) return std::move(*refusal);
    return std::nullopt;
  };
}

// Sets up the limits and routes. The bucket names must match those that take_tries builds from its
// family, "_address" and "_email" endings included, and the one take_hash uses.
void install_account_routes(Server& server, Store& store, MailOut& mail,
                            const AccountSettings& settings) {
  // Shared, because each route's closure keeps its own copy of the pointer: the object lives as
  // long as the last route that uses it.
  auto a = std::make_shared<Accounts>(server, store, mail, settings);
  RateLimits& limits = server.limits();
  // Lifting or lowering "login" or "mail" (the test hook) acts on the
  // whole family. The buckets keyed by an e-mail are shared by the nodes
  // of one database; those of an address alone stay each node's.
  limits.declare("login", Rate{10, 60}, true);
  limits.declare("login_address", Rate{60, 60});
  limits.declare("login_email", Rate{100, 60}, true);
  limits.declare("login_hash", Rate{60, 60});
  limits.declare("mail", Rate{3, 3600}, true);
  // Also the registrations an address makes in an hour.
  limits.declare("mail_address", Rate{30, 3600});
  limits.declare("mail_email", Rate{10, 3600}, true);
  auto route = [&](std::string path, Answer (Accounts::*fn)(const Call&),
                   std::string method = "POST") {
    // The closure copies a and fn, since it is called long after this function and its locals are
    // gone.
    server.add_route(
        {std::move(method), std::move(path), [a, fn](const Call& c) { return ((*a).*fn)(c); }, ""});
  };
  auto floored = [&](std::string path, Answer (Accounts::*fn)(const Call&)) {
    server.add_route({"POST", std::move(path),
                      [a, fn](const Call& c) {
                        // Taken before the handler runs, so its work counts towards the 400 ms:
                        // after 120 ms of work 280 remain, and after 600 ms none. Refusals and
                        // errors get the same floor.
                        const auto floor = std::chrono::steady_clock::now() + kEmailAnswerFloor;
                        Answer out = ((*a).*fn)(c);
                        out.not_before = floor;
                        return out;
                      },
                      ""});
  };
  floored("/auth/register", &Accounts::register_account);
  route("/auth/verify", &Accounts::verify);
  floored("/auth/request-verification", &Accounts::request_verification);
  route("/auth/login", &Accounts::login);
  route("/auth/refresh", &Accounts::refresh);
  route("/auth/logout", &Accounts::logout);
  floored("/auth/reset/request", &Accounts::reset_request);
  route("/auth/reset/complete", &Accounts::reset_complete);
  route("/auth/reset/undo", &Accounts::reset_undo);
  route("/auth/reset/cancel", &Accounts::reset_cancel);
  route("/auth/rebind", &Accounts::rebind);
  route("/account", &Accounts::delete_account, "DELETE");
  // Without hooks the route is not added at all, so the handler can't be reached.
  if (server.hooks()) route("/_test/accounts", &Accounts::test_account);
}

}  // namespace nolvi::relay
