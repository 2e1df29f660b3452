#include <fmt/format.h>

#include "relay/accounts/accounts.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::relay {
namespace {

using json::Json;

// A member that is not what it must be answers 400 with a sentence.
template <class T>
using Read = std::expected<T, Answer>;

Answer bad(std::string_view why) { return error_answer(400, why); }

Read<std::string> read_email(const Json& body) {
  auto it = body.find("email");
  if (it == body.end() || !it->is_string()) return std::unexpected(bad("email must be a text"));
  std::string email = sync_protocol::derive::normalize_email(it->get<std::string>());
  if (email.empty()) return std::unexpected(bad("an email address is required"));
  if (email.size() > kEmailLimit) return std::unexpected(bad("the email address is too long"));
  return email;
}

Read<std::string> read_hex64(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) {
    return std::unexpected(bad(fmt::format("{} must be 64 lowercase hexadecimal digits", name)));
  }
  std::string v = it->get<std::string>();
  const bool ok = v.size() == 64 && v.find_first_not_of("0123456789abcdef") == std::string::npos;
  if (!ok) {
    return std::unexpected(bad(fmt::format("{} must be 64 lowercase hexadecimal digits", name)));
  }
  return v;
}

Read<std::string> read_text(const Json& body, const char* name) {
  auto it = body.find(name);
  if (it == body.end() || !it->is_string()) {
    return std::unexpected(bad(fmt::format("{} must be a text", name)));
  }
  return it->get<std::string>();
}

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

Read<std::optional<std::vector<std::uint8_t>>> read_verifier(const Json& body) {
  auto it = body.find("account_verifier");
  if (it == body.end() || it->is_null()) return std::optional<std::vector<std::uint8_t>>();
  const char* why = "account_verifier must be 32 numbers from 0 to 255";
  if (!it->is_array() || it->size() != 32) return std::unexpected(bad(why));
  std::vector<std::uint8_t> out;
  for (const auto& n : *it) {
    if (!n.is_number_unsigned() || n.get<std::uint64_t>() > 255) return std::unexpected(bad(why));
    out.push_back(static_cast<std::uint8_t>(n.get<std::uint64_t>()));
  }
  return out;
}

Answer refusal(std::string_view kind, std::optional<std::string> sentence = std::nullopt) {
  Json body{{"kind", kind}};
  if (sentence) body["sentence"] = *sentence;
  return json_answer(403, body);
}

Answer suspended(const AccountRow& a) { return refusal("suspended", a.sentence); }

Answer unauthorized() { return error_answer(401, "the relay didn't accept this sign-in"); }

Answer busy(int wait) {
  Answer a = error_answer(429, "too many requests; try again shortly");
  a.headers.emplace_back("retry-after", std::to_string(wait));
  return a;
}

Answer store_trouble() { return error_answer(503, "the relay's store is busy; try again shortly"); }

struct Issued {
  std::string access;
  std::string refresh;
  TokenPair pair;
};

Issued issue(std::int64_t now) {
  Issued i{secrets::new_token(), secrets::new_token(), {}};
  i.pair.access = secrets::digest(i.access);
  i.pair.refresh = secrets::digest(i.refresh);
  i.pair.access_expires_at = now + kAccessLifetime;
  i.pair.refresh_expires_at = now + kRefreshLifetime;
  return i;
}

Answer token_response(const Issued& i, const AccountRow& a, const AccountSettings& s) {
  Json instance = Json::array();
  for (auto b : a.instance) instance.push_back(b);
  return json_answer(200, Json{{"access_token", i.access},
                               {"refresh_token", i.refresh},
                               {"access_expires_at", i.pair.access_expires_at},
                               {"refresh_expires_at", i.pair.refresh_expires_at},
                               {"account_instance", instance},
                               {"key_epoch", 0},
                               {"kit_required", s.require_kit && !a.has_kit}});
}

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

  Answer login(const Call& c) {
    auto who = read_credentials(c.body);
    if (!who) return who.error();
    const std::string* email = &who->email;
    const std::string* hash = &who->auth_hash;
    auto verifier = read_verifier(c.body);
    if (!verifier) return verifier.error();
    if (auto wait = server_.limits().take("login", *email)) return busy(*wait);
    auto acc = store_.account_by_email(*email);
    if (!acc) return trouble(acc.error());
    if (!*acc) {
      secrets::check_password(decoy_, *hash);
      return unauthorized();
    }
    const AccountRow& a = **acc;
    if (!secrets::check_password(a.password_hash, *hash)) {
      server_.log(fmt::format("sign-in refused account={}", a.id));
      return unauthorized();
    }
    if (a.suspended) return suspended(a);
    if (!a.verified) return refusal("address_unverified");
    return open_session(a, *verifier);
  }

  Answer open_session(const AccountRow& a,
                      const std::optional<std::vector<std::uint8_t>>& verifier) {
    const std::int64_t now = server_.clock().now_s();
    Issued i = issue(now);
    auto session = store_.open_session(a.id, verifier, i.pair, now);
    if (!session) return trouble(session.error());
    server_.log(fmt::format("signed in account={} session={}", a.id, *session));
    return token_response(i, a, settings_);
  }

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
    if (auto r = store_.end_session(b.session_id); !r) return trouble(r.error());
    return json_answer(200, Json::object());
  }

  Answer register_account(const Call& c) {
    auto who = read_credentials(c.body);
    if (!who) return who.error();
    const std::string* email = &who->email;
    const std::string* hash = &who->auth_hash;
    std::optional<Digest32> invitation;
    if (auto it = c.body.find("invitation"); it != c.body.end() && !it->is_null()) {
      if (!it->is_string()) return bad("invitation must be a text or null");
      invitation = secrets::digest(it->get<std::string>());
    }
    if (auto wait = server_.limits().take("mail", *email)) return busy(*wait);
    const std::int64_t now = server_.clock().now_s();
    const std::string code = secrets::new_code();
    Registration r{*email,
                   secrets::hash_password(*hash, settings_.argon2),
                   secrets::new_instance(),
                   CodeSpec{secrets::digest(code), now + kCodeLifetime, kCodeTries},
                   invitation,
                   settings_.require_invitation,
                   now};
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
              std::nullopt},
             result->account_id);
        break;
      case RegisterOutcome::Pending:
        server_.log(fmt::format("registration pending account={}", result->account_id));
        send(code_mail(*email, code), result->account_id);
        break;
    }
    return json_answer(200, Json{{"pending_verification", true}});
  }

  Answer verify(const Call& c) {
    auto who = read_credentials(c.body);
    if (!who) return who.error();
    const std::string* email = &who->email;
    const std::string* hash = &who->auth_hash;
    auto code = read_text(c.body, "token");
    if (!code) return code.error();
    auto acc = store_.account_by_email(*email);
    if (!acc) return trouble(acc.error());
    if (!*acc) {
      secrets::check_password(decoy_, *hash);
      return unauthorized();
    }
    const AccountRow& a = **acc;
    if (!secrets::check_password(a.password_hash, *hash)) return unauthorized();
    if (a.verified) return json_answer(200, Json::object());
    auto ok = store_.verify_address(a.id, secrets::digest(*code), server_.clock().now_s());
    if (!ok) return trouble(ok.error());
    if (!*ok) return unauthorized();
    server_.log(fmt::format("address verified account={}", a.id));
    return json_answer(200, Json::object());
  }

  Answer request_verification(const Call& c) {
    auto email = read_email(c.body);
    if (!email) return email.error();
    if (auto wait = server_.limits().take("mail", *email)) return busy(*wait);
    auto acc = store_.account_by_email(*email);
    if (!acc) return trouble(acc.error());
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
    auto acc = store_.account_by_email(*email);
    if (!acc || !*acc) return store_trouble();
    return open_session(**acc, *verifier);
  }

 private:
  static Mail code_mail(const std::string& email, const std::string& code) {
    return Mail{email, "Your Nolvi verification code",
                fmt::format("Your Nolvi verification code is {}. It expires in 30 minutes.", code),
                code};
  }

  void send(const Mail& m, std::int64_t account_id) {
    if (auto r = mail_.send(m); !r) {
      server_.log(fmt::format("mail not sent account={} error={}", account_id, r.error()));
    }
  }

  Answer trouble(const StoreFailure& f) {
    server_.log("store failure: " + f.text);
    return store_trouble();
  }

  Server& server_;
  Store& store_;
  MailOut& mail_;
  AccountSettings settings_;
  std::string decoy_;
};

}  // namespace

std::variant<BearerRow, Answer> authenticate(const Call& call, Store& store, const Clock& clock) {
  const std::string auth = call.header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (!auth.starts_with(kBearer)) return error_answer(401, "relay session unauthorized");
  auto row =
      store.bearer(secrets::digest(std::string_view(auth).substr(kBearer.size())), clock.now_s());
  if (!row) return store_trouble();
  if (!*row) return error_answer(401, "relay session unauthorized");
  if ((*row)->account.suspended) return suspended((*row)->account);
  return std::move(**row);
}

void install_account_routes(Server& server, Store& store, MailOut& mail,
                            const AccountSettings& settings) {
  auto a = std::make_shared<Accounts>(server, store, mail, settings);
  server.limits().declare("login", Rate{10, 60});
  server.limits().declare("mail", Rate{3, 3600});
  auto route = [&](std::string path, Answer (Accounts::*fn)(const Call&)) {
    server.add_route(
        {"POST", std::move(path), [a, fn](const Call& c) { return ((*a).*fn)(c); }, ""});
  };
  route("/auth/register", &Accounts::register_account);
  route("/auth/verify", &Accounts::verify);
  route("/auth/request-verification", &Accounts::request_verification);
  route("/auth/login", &Accounts::login);
  route("/auth/refresh", &Accounts::refresh);
  route("/auth/logout", &Accounts::logout);
  if (server.hooks()) route("/_test/accounts", &Accounts::test_account);
}

}  // namespace nolvi::relay
