#pragma once

// Accounts and sign-in at the relay: registration with a mailed code,
// address verification, login with the client's auth hash, rotating
// sessions, sign-out, the password reset with its undo and cancel, moving
// the credential to a new auth hash (rebind), deleting the account, and the
// bearer check every session route starts with.
//
// A completed reset opens a 24-hour window: the previous credential can be
// restored (by the previous password or the mailed cancel code, once in
// seven days), and deletion and rebind answer 409 {"kind":"reset_window"},
// so that whoever took the mailbox cannot destroy data before the owner
// can undo.
//
//   install_account_routes(server, store, mail, settings);
//   // in a session route:
//   auto who = authenticate(call, store, server.clock());
//   if (auto* refusal = std::get_if<Answer>(&who)) return *refusal;
//   // and at its registration, so a stranger's body is never read:
//   route.before_body = session_first(store, server.clock());
//
// Beside sign-in (install_key_routes): the account's devices and their
// attestations, the key epoch with its lease, the recovery-kit seed and the
// password flip. Their writes carry the account-write capability in
// "nolvi-account-write" (64 lowercase hex digits; its SHA-256 must be the
// account's verifier, else 403 {"kind":"account_write_refused"}), and the
// key writes declare the key epoch in "nolvi-key-epoch" for the fence:
//
//   lease open, declared L by its holder → pass; lease open otherwise →
//   409 {"key_epoch":L,"began_at":T}; no lease: declared C → pass, below →
//   409 {"current_key_epoch":C}, above → 409 {"key_epoch":C}.
//
// Accounts are keyed by the e-mail as derive::normalize_email gives it.
// A session is one family of tokens: access tokens live 900 s, refresh
// tokens 60 days from their last use; each refresh spends its token and
// answers a new pair, and a spent token that comes back ends the family.
// The operator's side is `nolvi-relay accounts` (run_accounts_command).

#include <functional>
#include <optional>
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
// A reset's cancel code, and the window after a completed reset in which it
// may be taken back and the account neither deleted nor moved.
inline constexpr std::int64_t kCancelLifetime = 24 * 3600;
inline constexpr std::int64_t kResetWindow = 24 * 3600;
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

void install_key_routes(Server& server, Store& store, const AccountSettings& settings);

// Roots, relay vaults and their bindings (behind the account-write,
// key-epoch and kit fences), the vault index, the sealed vault label and
// page purges (behind the vault guard). The answer is the account
// allowance in force for the other vault routes, which the test hook may
// lower.
//
// Beside them, each page's snapshot and compaction slot: part sessions
// ("/vaults/{v}/pages/{p}/part-session", "…/part"), blob containers
// ("/vaults/{v}/blobs"), batched reads ("/vaults/{v}/blobs/read") and parts
// ("…/blob-part"); with test hooks "/_test/slots" fills or empties a slot.
using Allowance = std::function<std::int64_t()>;
Allowance install_vault_routes(Server& server, Store& store);

// The digest a part session's token is known by in the store.
Digest32 upload_token_digest(std::string_view token);

// What a vault-scoped request presents: "nolvi-vault-root" (a root in
// hexadecimal or "unbound") and, for a write, "nolvi-vault-write"; or the
// 400 when either is malformed.
std::variant<VaultAccess, Answer> vault_access(const Call& c, const BearerRow& who,
                                               const Id16& vault, bool write);
// The answer of the vault guard's verdict: 409 unknown (with no current
// root), 403 another account's, 410 superseded, 409 with the bound root,
// its epoch and successor, 423 a refused vault-write capability; 200 {}
// for a pass.
Answer vault_verdict_answer(const VaultVerdict& v);
// A vault or page id as a path names it: 32 lowercase hexadecimal digits.
std::optional<Id16> parse_hex_id(std::string_view hex);

// A session that writes for the account, with the SHA-256 of the
// capability it presents.
struct AccountWriter {
  BearerRow who;
  Capability capability{};
};

// The writer of an account write, or the refusal: 401 without a session,
// 400 when "nolvi-account-write" is not 64 lowercase hexadecimal digits.
std::variant<AccountWriter, Answer> account_writer(const Call& c, Store& store, const Clock& clock);

// The answers of the account writes' refusals: 403
// {"kind":"account_write_refused"}; a lease's 409 {"key_epoch","began_at"};
// the fence's 409s.
Answer write_refused();
Answer changing(const Lease& lease);
Answer fence_refused(const FenceRefusal& f);
// 409 {"kind":"generation"|"wrap_required"|"seed_required",
// "current_kit_generation":K}.
Answer kit_fence_refused(const KitFenceRefusal& k);

// The password proof a session route asks for beside its session (under
// the account's sign-in rate): nothing when the auth hash is the account's
// password, else the refusal (401, or 429).
std::optional<Answer> prove_owner(Server& server, const AccountRow& a, std::string_view auth_hash);

// The answer to a failed store call: 507 "the relay's disk is full" when
// the disk is full (a retry soon cures nothing), else 503 busy, with
// "retry-after: 1" when the store gave up on colliding writers.
Answer store_trouble(const StoreFailure& f);

// The session of the request's bearer token, or the refusal to answer:
// 401 for a missing, unknown, expired or revoked token, 403 suspended.
std::variant<BearerRow, Answer> authenticate(const Call& call, Store& store, const Clock& clock);
// A session route's `before_body` check: the refusal authenticate() gives,
// answered from the headers before a byte of the body is read (the handler
// still authenticates as before).
std::function<std::optional<Answer>(const Call&)> session_first(Store& store, const Clock& clock);

// `nolvi-relay accounts list|show|verify|suspend|unsuspend|invite|delete --db PATH`;
// the exit status. Output and errors go to the given streams.
int run_accounts_command(std::span<const std::string> args, std::FILE* out, std::FILE* err);

}  // namespace nolvi::relay
