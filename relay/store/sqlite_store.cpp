#include <sodium.h>

#include <algorithm>
#include <mutex>
#include <span>

#include <fmt/format.h>

#include "relay/store/sqlite_schema.hpp"
#include "relay/store/store.hpp"
#include "sqlstore/store.hpp"

namespace nolvi::relay {
namespace {

StoreFailure failure(const sqlstore::StoreError& e) { return StoreFailure{e.text()}; }

// Binding by type: texts, integers, digests and byte strings as blobs,
// nothing as NULL.
StoreResult<void> bind_one(sqlstore::Statement& st, int i, std::int64_t v) {
  if (auto r = st.bind(i, v); !r) return std::unexpected(failure(r.error()));
  return {};
}
StoreResult<void> bind_one(sqlstore::Statement& st, int i, std::string_view v) {
  if (auto r = st.bind(i, v); !r) return std::unexpected(failure(r.error()));
  return {};
}
StoreResult<void> bind_one(sqlstore::Statement& st, int i, std::span<const std::uint8_t> v) {
  if (auto r = st.bind_blob(i, v); !r) return std::unexpected(failure(r.error()));
  return {};
}
StoreResult<void> bind_one(sqlstore::Statement& st, int i, std::nullopt_t) {
  if (auto r = st.bind_null(i); !r) return std::unexpected(failure(r.error()));
  return {};
}
template <class T>
StoreResult<void> bind_one(sqlstore::Statement& st, int i, const std::optional<T>& v) {
  if (!v) return bind_one(st, i, std::nullopt);
  return bind_one(st, i, *v);
}

template <class... A>
StoreResult<void> bind_all(sqlstore::Statement& st, const A&... args) {
  int i = 0;
  StoreResult<void> out;
  ((out = out ? bind_one(st, ++i, args) : out), ...);
  return out;
}

constexpr const char* kAccountColumns =
    "id, email, password_hash, account_verifier, account_instance, verified, suspended, "
    "suspension_sentence, kit_seed IS NOT NULL, created_at";

AccountRow read_account(const sqlstore::Statement& st, int at = 0) {
  AccountRow a;
  a.id = st.column_int64(at);
  a.email = st.column_text(at + 1).value_or("");
  a.password_hash = st.column_text(at + 2).value_or("");
  a.verifier = st.column_blob(at + 3);
  auto inst = st.column_blob(at + 4).value_or(std::vector<std::uint8_t>{});
  std::copy_n(inst.begin(), std::min(inst.size(), a.instance.size()), a.instance.begin());
  a.verified = st.column_int64(at + 5) != 0;
  a.suspended = st.column_int64(at + 6) != 0;
  a.sentence = st.column_text(at + 7);
  a.has_kit = st.column_int64(at + 8) != 0;
  a.created_at = st.column_int64(at + 9);
  return a;
}

class SqliteStore final : public Store {
 public:
  explicit SqliteStore(sqlstore::Connection conn) : conn_(std::move(conn)) {}

  StoreResult<std::optional<std::string>> meta(std::string_view key) override {
    std::lock_guard lock(mu_);
    auto st = conn_.prepare_cached("SELECT value FROM relay_meta WHERE key = ?1");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto r = (*st)->bind(1, key); !r) return std::unexpected(failure(r.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return std::optional<std::string>();
    return (*st)->column_text(0);
  }

  StoreResult<void> set_meta(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    auto st = conn_.prepare_cached(
        "INSERT INTO relay_meta (key, value) VALUES (?1, ?2) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto r = (*st)->bind(1, key); !r) return std::unexpected(failure(r.error()));
    if (auto r = (*st)->bind(2, value); !r) return std::unexpected(failure(r.error()));
    if (auto r = (*st)->run(); !r) return std::unexpected(failure(r.error()));
    return {};
  }

  StoreResult<std::optional<AccountRow>> account_by_email(std::string_view email) override {
    std::lock_guard lock(mu_);
    return account_where("email = ?1", email);
  }

  StoreResult<std::vector<AccountRow>> accounts() override {
    std::lock_guard lock(mu_);
    auto st = conn_.prepare(fmt::format("SELECT {} FROM accounts ORDER BY id", kAccountColumns));
    if (!st) return std::unexpected(failure(st.error()));
    std::vector<AccountRow> out;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      out.push_back(read_account(*st));
    }
    return out;
  }

  StoreResult<RegisterResult> register_account(const Registration& r) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<RegisterResult> {
      RegisterResult result;
      if (r.invitation_required) {
        if (!r.invitation) return RegisterResult{RegisterOutcome::InvitationRefused, 0};
        auto live = count(
            "SELECT COUNT(*) FROM invitations WHERE code_hash = ?1 AND "
            "spent_by IS NULL",
            std::span<const std::uint8_t>(*r.invitation));
        if (!live) return std::unexpected(live.error());
        if (*live == 0) return RegisterResult{RegisterOutcome::InvitationRefused, 0};
      }
      auto existing = account_where("email = ?1", std::string_view(r.email));
      if (!existing) return std::unexpected(existing.error());
      if (*existing && (*existing)->verified) {
        return RegisterResult{RegisterOutcome::AlreadyVerified, (*existing)->id};
      }
      if (*existing) {
        result.account_id = (*existing)->id;
        if (auto e = run("UPDATE accounts SET password_hash = ?1 WHERE id = ?2",
                         std::string_view(r.password_hash), result.account_id);
            !e) {
          return std::unexpected(e.error());
        }
      } else {
        if (auto e = run("INSERT INTO accounts (email, password_hash, account_instance, "
                         "created_at) VALUES (?1, ?2, ?3, ?4)",
                         std::string_view(r.email), std::string_view(r.password_hash),
                         std::span<const std::uint8_t>(r.instance), r.now);
            !e) {
          return std::unexpected(e.error());
        }
        result.account_id = sqlite3_last_insert_rowid(conn_.handle());
      }
      if (r.invitation_required) {
        if (auto e = run("UPDATE invitations SET spent_by = ?1 WHERE code_hash = ?2",
                         result.account_id, std::span<const std::uint8_t>(*r.invitation));
            !e) {
          return std::unexpected(e.error());
        }
      }
      if (auto e = put_code(result.account_id, r.code); !e) return std::unexpected(e.error());
      return result;
    });
  }

  StoreResult<std::int64_t> create_verified(std::string_view email, std::string_view password_hash,
                                            const Instance& instance, std::int64_t now) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<std::int64_t> {
      if (auto e = run("INSERT INTO accounts (email, password_hash, account_instance, created_at, "
                       "verified) VALUES (?1, ?2, ?3, ?4, 1) ON CONFLICT (email) DO UPDATE SET "
                       "verified = 1",
                       email, password_hash, std::span<const std::uint8_t>(instance), now);
          !e) {
        return std::unexpected(e.error());
      }
      auto row = account_where("email = ?1", email);
      if (!row) return std::unexpected(row.error());
      return (*row)->id;
    });
  }

  StoreResult<void> replace_code(std::int64_t account_id, const CodeSpec& code) override {
    std::lock_guard lock(mu_);
    return in_transaction([&] { return put_code(account_id, code); });
  }

  StoreResult<bool> verify_address(std::int64_t account_id, const Digest32& code,
                                   std::int64_t now) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<bool> {
      auto st = conn_.prepare(
          "SELECT id, code_hash FROM auth_codes WHERE account_id = ?1 AND expires_at > ?2 AND "
          "tries_left > 0");
      if (!st) return std::unexpected(failure(st.error()));
      if (auto b = bind_all(*st, account_id, now); !b) return std::unexpected(b.error());
      auto row = st->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) return false;
      const std::int64_t code_id = st->column_int64(0);
      const auto stored = st->column_blob(1).value_or(std::vector<std::uint8_t>{});
      const bool match = stored.size() == code.size() &&
                         sodium_memcmp(stored.data(), code.data(), code.size()) == 0;
      if (!match) {
        if (auto e =
                run("UPDATE auth_codes SET tries_left = tries_left - 1 WHERE id = ?1", code_id);
            !e) {
          return std::unexpected(e.error());
        }
        return false;
      }
      if (auto e = run("UPDATE accounts SET verified = 1 WHERE id = ?1", account_id); !e) {
        return std::unexpected(e.error());
      }
      if (auto e = run("DELETE FROM auth_codes WHERE account_id = ?1", account_id); !e) {
        return std::unexpected(e.error());
      }
      return true;
    });
  }

  StoreResult<bool> set_verified(std::string_view email) override {
    std::lock_guard lock(mu_);
    return changed("UPDATE accounts SET verified = 1 WHERE email = ?1", email);
  }

  StoreResult<bool> set_suspended(std::string_view email, bool suspended,
                                  std::optional<std::string_view> sentence) override {
    std::lock_guard lock(mu_);
    return changed("UPDATE accounts SET suspended = ?1, suspension_sentence = ?2 WHERE email = ?3",
                   std::int64_t{suspended ? 1 : 0}, sentence, email);
  }

  StoreResult<void> add_invitation(const Digest32& code, std::int64_t now) override {
    std::lock_guard lock(mu_);
    return run("INSERT INTO invitations (code_hash, created_at) VALUES (?1, ?2)",
               std::span<const std::uint8_t>(code), now);
  }

  StoreResult<std::int64_t> open_session(std::int64_t account_id,
                                         const std::optional<std::vector<std::uint8_t>>& verifier,
                                         const TokenPair& tokens, std::int64_t now) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<std::int64_t> {
      if (verifier) {
        if (auto e = run("UPDATE accounts SET account_verifier = ?1 WHERE id = ?2",
                         std::span<const std::uint8_t>(*verifier), account_id);
            !e) {
          return std::unexpected(e.error());
        }
      }
      if (auto e =
              run("INSERT INTO sessions (account_id, created_at) VALUES (?1, ?2)", account_id, now);
          !e) {
        return std::unexpected(e.error());
      }
      const std::int64_t session = sqlite3_last_insert_rowid(conn_.handle());
      if (auto e = put_tokens(session, tokens); !e) return std::unexpected(e.error());
      return session;
    });
  }

  StoreResult<RefreshResult> rotate(const Digest32& refresh, const TokenPair& next,
                                    std::int64_t now) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<RefreshResult> {
      auto st = conn_.prepare(fmt::format(
          "SELECT t.session_id, t.expires_at, t.spent, s.revoked, {} FROM tokens t JOIN "
          "sessions s ON s.id = t.session_id JOIN accounts a ON a.id = s.account_id WHERE "
          "t.token_hash = ?1 AND t.kind = 'refresh'",
          prefixed_account_columns("a")));
      if (!st) return std::unexpected(failure(st.error()));
      if (auto b = bind_all(*st, std::span<const std::uint8_t>(refresh)); !b) {
        return std::unexpected(b.error());
      }
      auto row = st->step();
      if (!row) return std::unexpected(failure(row.error()));
      RefreshResult out;
      if (!*row) return out;
      out.session_id = st->column_int64(0);
      const std::int64_t expires = st->column_int64(1);
      const bool spent = st->column_int64(2) != 0;
      const bool revoked = st->column_int64(3) != 0;
      out.account = read_account(*st, 4);
      (void)st->reset();
      if (spent) {
        // A spent token came back: whoever holds it is not the session's
        // owner, or the owner lost a race. Either way the family ends.
        if (auto e = run("UPDATE sessions SET revoked = 1 WHERE id = ?1", out.session_id); !e) {
          return std::unexpected(e.error());
        }
        out.outcome = RefreshOutcome::Replayed;
        return out;
      }
      if (revoked || expires <= now) return out;
      if (out.account.suspended) {
        out.outcome = RefreshOutcome::Suspended;
        return out;
      }
      if (auto e = run("UPDATE tokens SET spent = 1 WHERE token_hash = ?1",
                       std::span<const std::uint8_t>(refresh));
          !e) {
        return std::unexpected(e.error());
      }
      if (auto e = put_tokens(out.session_id, next); !e) return std::unexpected(e.error());
      out.outcome = RefreshOutcome::Rotated;
      return out;
    });
  }

  StoreResult<std::optional<BearerRow>> bearer(const Digest32& access, std::int64_t now) override {
    std::lock_guard lock(mu_);
    auto st = conn_.prepare(fmt::format(
        "SELECT t.session_id, {} FROM tokens t JOIN sessions s ON s.id = t.session_id JOIN "
        "accounts a ON a.id = s.account_id WHERE t.token_hash = ?1 AND t.kind = 'access' AND "
        "t.expires_at > ?2 AND s.revoked = 0",
        prefixed_account_columns("a")));
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(*st, std::span<const std::uint8_t>(access), now); !b) {
      return std::unexpected(b.error());
    }
    auto row = st->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return std::optional<BearerRow>();
    return BearerRow{st->column_int64(0), read_account(*st, 1)};
  }

  StoreResult<void> end_session(std::int64_t session_id) override {
    std::lock_guard lock(mu_);
    return run("UPDATE sessions SET revoked = 1 WHERE id = ?1", session_id);
  }

 private:
  static std::string prefixed_account_columns(std::string_view t) {
    return fmt::format(
        "{0}.id, {0}.email, {0}.password_hash, {0}.account_verifier, {0}.account_instance, "
        "{0}.verified, {0}.suspended, {0}.suspension_sentence, {0}.kit_seed IS NOT NULL, "
        "{0}.created_at",
        t);
  }

  template <class F>
  auto in_transaction(F&& body) -> decltype(body()) {
    auto tx = sqlstore::Transaction::begin(conn_);
    if (!tx) return std::unexpected(failure(tx.error()));
    auto out = body();
    if (!out) return out;
    if (auto c = tx->commit(); !c) return std::unexpected(failure(c.error()));
    return out;
  }

  template <class... A>
  StoreResult<void> run(std::string_view sql, const A&... args) {
    auto st = conn_.prepare_cached(sql);
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, args...); !b) return b;
    if (auto r = (*st)->run(); !r) return std::unexpected(failure(r.error()));
    return {};
  }

  template <class... A>
  StoreResult<bool> changed(std::string_view sql, const A&... args) {
    const auto before = sqlite3_total_changes(conn_.handle());
    if (auto r = run(sql, args...); !r) return std::unexpected(r.error());
    return sqlite3_total_changes(conn_.handle()) > before;
  }

  template <class... A>
  StoreResult<std::int64_t> count(std::string_view sql, const A&... args) {
    auto st = conn_.prepare_cached(sql);
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, args...); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    return *row ? (*st)->column_int64(0) : 0;
  }

  template <class... A>
  StoreResult<std::optional<AccountRow>> account_where(std::string_view where, const A&... args) {
    auto st =
        conn_.prepare(fmt::format("SELECT {} FROM accounts WHERE {}", kAccountColumns, where));
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(*st, args...); !b) return std::unexpected(b.error());
    auto row = st->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return std::optional<AccountRow>();
    return read_account(*st);
  }

  StoreResult<void> put_code(std::int64_t account_id, const CodeSpec& code) {
    if (auto e = run("DELETE FROM auth_codes WHERE account_id = ?1", account_id); !e) return e;
    return run(
        "INSERT INTO auth_codes (account_id, code_hash, expires_at, tries_left) VALUES (?1, ?2, "
        "?3, ?4)",
        account_id, std::span<const std::uint8_t>(code.hash), code.expires_at,
        std::int64_t{code.tries});
  }

  StoreResult<void> put_tokens(std::int64_t session, const TokenPair& t) {
    constexpr const char* kInsert =
        "INSERT INTO tokens (token_hash, session_id, kind, expires_at) VALUES (?1, ?2, ?3, ?4)";
    if (auto e = run(kInsert, std::span<const std::uint8_t>(t.access), session,
                     std::string_view("access"), t.access_expires_at);
        !e) {
      return e;
    }
    return run(kInsert, std::span<const std::uint8_t>(t.refresh), session,
               std::string_view("refresh"), t.refresh_expires_at);
  }

  // The connection has no mutex of its own.
  std::mutex mu_;
  sqlstore::Connection conn_;
};

bool is_damage(const sqlstore::StoreError& e) {
  using K = sqlstore::StoreError::Kind;
  if (sqlstore::is_corruption(e)) return true;
  if (e.kind() == K::UnreadableHistory) return true;
  return e.kind() == K::Migration &&
         e.migration_issue() != sqlstore::StoreError::MigrationIssue::Failed;
}

}  // namespace

std::expected<std::unique_ptr<Store>, OpenFailure> open_sqlite_store(
    const std::filesystem::path& path, const Clock& clock) {
  sqlstore::StoreSpec spec;
  spec.file_name = "relay.db";
  spec.migrations = sqlite_schema::migrations();
  spec.journal_mode = "WAL";
  spec.policy.action = sqlstore::FaultPolicy::Action::Refuse;
  sqlstore::Env env;
  env.now = [&clock] { return clock.now(); };
  // The file exists owner-only before SQLite first opens it, so that the
  // "-wal" and "-shm" files it makes beside it take the same mode.
  if (std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    if (auto r = sqlstore::prepare_store_dir(parent, "dir", env); !r) {
      return std::unexpected(OpenFailure{false, r.error().text()});
    }
  }
  if (auto r = sqlstore::create_private_file(path); !r) {
    return std::unexpected(OpenFailure{false, r.error().text()});
  }
  auto conn = sqlstore::open_or_create(path, spec, env);
  if (!conn) return std::unexpected(OpenFailure{is_damage(conn.error()), conn.error().text()});
  return std::make_unique<SqliteStore>(std::move(*conn));
}

}  // namespace nolvi::relay
