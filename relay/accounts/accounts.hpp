#pragma once

// Accounts and sign-in at the relay: registration with a mailed code,
// address verification, login with the client's auth hash, rotating
// sessions, sign-out, and the bearer check every session route starts with.
//
//   install_account_routes(server, store, mail, settings);
//   // in a session route:
//   auto who = authenticate(call, store, server.clock());
//   if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
//
// Accounts are keyed by the e-mail as derive::normalize_email gives it.
// A session is one family of tokens: access tokens live 900 s, refresh
// tokens 60 days from their last use; each refresh spends its token and
// answers a new pair, and a spent token that comes back ends the family.
// The operator's side is `nolvi-relay accounts` (run_accounts_command).

#include <span>
#include <string>
#include <variant>

#include "relay/accounts/secrets.hpp"
#include "relay/mail/mail.hpp"
#include "relay/server/server.hpp"
#include "relay/store/store.hpp"

namespace nolvi::relay {

inline constexpr std::int64_t kAccessLifetime = 900;
inline constexpr std::int64_t kRefreshLifetime = 60 * 24 * 3600;
inline constexpr std::int64_t kCodeLifetime = 30 * 60;
inline constexpr int kCodeTries = 5;
inline constexpr std::size_t kEmailLimit = 254;
inline constexpr std::size_t kSentenceLimit = 256;

struct AccountSettings {
  // A token answer asks for a recovery kit while the relay holds no kit
  // seed for the account.
  bool require_kit = true;
  // Registration needs an unspent invitation code.
  bool require_invitation = false;
  secrets::Argon2Cost argon2;
};

void install_account_routes(Server& server, Store& store, MailOut& mail,
                            const AccountSettings& settings);

// The session of the request's bearer token, or the refusal to answer:
// 401 for a missing, unknown, expired or revoked token, 403 suspended.
std::variant<BearerRow, Answer> authenticate(const Call& call, Store& store, const Clock& clock);

// `nolvi-relay accounts list|show|verify|suspend|unsuspend|invite --db PATH`;
// the exit status. Output and errors go to the given streams.
int run_accounts_command(std::span<const std::string> args, std::FILE* out, std::FILE* err);

}  // namespace nolvi::relay
