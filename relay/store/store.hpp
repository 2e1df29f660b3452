#pragma once

// The relay's storage, as the request handlers see it: typed operations and
// nothing else. No handler writes SQL; each operation is one transaction,
// and a request uses one operation for what it changes. A backend (SQLite
// through sqlstore/ here; the SQL is kept to what PostgreSQL 15 accepts, so
// a second backend takes the same statements with its own schema files)
// implements every operation, and tests/relay/store_conformance runs the
// same typed suite against each.
//
//   auto store = relay::open_sqlite_store(dir / "relay.db", clock);
//   if (!store) { ... store.error().damaged ... }
//   (*store)->set_meta("k", "v");
//
// The SQLite file is opened with write-ahead logging (readers never wait
// for the writer), 0600 in a 0700 folder. A damaged file (a failed
// quick_check, a migration that differs from the one shipped, a ledger a
// newer relay wrote) is never rebuilt: the operator restores a backup.

#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "relay/clock/clock.hpp"

namespace nolvi::relay {

// A failure of a store operation, with a sentence for the log.
struct StoreFailure {
  std::string text;
};

template <class T>
using StoreResult = std::expected<T, StoreFailure>;

using Digest32 = std::array<std::uint8_t, 32>;
using Instance = std::array<std::uint8_t, 16>;

// One account. Secrets are never here in the clear: the password only as
// its Argon2id string, tokens and codes only as SHA-256 digests elsewhere.
struct AccountRow {
  std::int64_t id = 0;
  std::string email;  // normalised
  std::string password_hash;
  std::optional<std::vector<std::uint8_t>> verifier;
  Instance instance{};
  bool verified = false;
  bool suspended = false;
  std::optional<std::string> sentence;
  bool has_kit = false;
  std::int64_t created_at = 0;
};

// A one-time code waiting in auth_codes.
struct CodeSpec {
  Digest32 hash{};
  std::int64_t expires_at = 0;
  int tries = 0;
};

// A registration as the handler prepared it.
struct Registration {
  std::string email;
  std::string password_hash;
  Instance instance{};
  CodeSpec code;
  // The invitation's digest; nothing when none was given.
  std::optional<Digest32> invitation;
  bool invitation_required = false;
  std::int64_t now = 0;
};

enum class RegisterOutcome {
  // A new account, or an unverified one given a new password and code.
  Pending,
  // The address is verified already: nothing changed.
  AlreadyVerified,
  // The invitation is required and missing, unknown or spent.
  InvitationRefused,
};

struct RegisterResult {
  RegisterOutcome outcome = RegisterOutcome::Pending;
  std::int64_t account_id = 0;
};

// A fresh token pair, as digests, with its expiries.
struct TokenPair {
  Digest32 access{};
  Digest32 refresh{};
  std::int64_t access_expires_at = 0;
  std::int64_t refresh_expires_at = 0;
};

enum class RefreshOutcome {
  Rotated,
  // Unknown, expired, or its session ended.
  Refused,
  // Spent before: its whole session is revoked now.
  Replayed,
  Suspended,
};

struct RefreshResult {
  RefreshOutcome outcome = RefreshOutcome::Refused;
  AccountRow account;
  std::int64_t session_id = 0;
};

// The session a live access token belongs to.
struct BearerRow {
  std::int64_t session_id = 0;
  AccountRow account;
};

class Store {
 public:
  virtual ~Store() = default;

  // The relay's own settings and marks, one text per key.
  virtual StoreResult<std::optional<std::string>> meta(std::string_view key) = 0;
  virtual StoreResult<void> set_meta(std::string_view key, std::string_view value) = 0;

  // ---- Accounts ----
  virtual StoreResult<std::optional<AccountRow>> account_by_email(std::string_view email) = 0;
  virtual StoreResult<std::vector<AccountRow>> accounts() = 0;
  // Spends the invitation (when required), creates the account or renews
  // an unverified one's password, and files its verification code.
  virtual StoreResult<RegisterResult> register_account(const Registration& r) = 0;
  // A verified account, made at once (the test hook); an existing one keeps
  // its row and is marked verified. Its id.
  virtual StoreResult<std::int64_t> create_verified(std::string_view email,
                                                    std::string_view password_hash,
                                                    const Instance& instance, std::int64_t now) = 0;
  // Replaces the account's verification codes with this one.
  virtual StoreResult<void> replace_code(std::int64_t account_id, const CodeSpec& code) = 0;
  // Checks a code against the account's live one: a match verifies the
  // address and removes the code; a miss uses up one try.
  virtual StoreResult<bool> verify_address(std::int64_t account_id, const Digest32& code,
                                           std::int64_t now) = 0;
  // Operator actions; false when no account has the e-mail.
  virtual StoreResult<bool> set_verified(std::string_view email) = 0;
  virtual StoreResult<bool> set_suspended(std::string_view email, bool suspended,
                                          std::optional<std::string_view> sentence) = 0;
  virtual StoreResult<void> add_invitation(const Digest32& code, std::int64_t now) = 0;

  // ---- Sessions ----
  // A new session with its first pair; stores the verifier when given.
  virtual StoreResult<std::int64_t> open_session(
      std::int64_t account_id, const std::optional<std::vector<std::uint8_t>>& verifier,
      const TokenPair& tokens, std::int64_t now) = 0;
  // Spends the refresh token and files the next pair in its session.
  virtual StoreResult<RefreshResult> rotate(const Digest32& refresh, const TokenPair& next,
                                            std::int64_t now) = 0;
  // The session of a live access token; nothing when it is unknown,
  // expired or its session has ended.
  virtual StoreResult<std::optional<BearerRow>> bearer(const Digest32& access,
                                                       std::int64_t now) = 0;
  virtual StoreResult<void> end_session(std::int64_t session_id) = 0;
};

struct OpenFailure {
  // True when the file is damaged (or from a newer relay) and was left as
  // it is; false for trouble that may pass (a lock, a full disk, a refused
  // permission).
  bool damaged = false;
  std::string text;
};

std::expected<std::unique_ptr<Store>, OpenFailure> open_sqlite_store(
    const std::filesystem::path& path, const Clock& clock);

}  // namespace nolvi::relay
