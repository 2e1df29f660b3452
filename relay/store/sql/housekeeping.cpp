// The store operations of the relay's own settings and the collection of expired rows.

#include "relay/store/sql/operations.hpp"

namespace nolvi::relay::sql {

// Reads and writes the relay's own settings, sets an account's allowance, and deletes rows whose
// time has passed. Each operation takes its own lease; the setting and allowance writes are single
// statements, while collect_garbage runs its deletes in one transaction, so they stand or fall
// together. A setting never written reads as an empty optional, not as an error.
auto SqlStore::meta(std::string_view key) -> StoreResult<std::optional<std::string>> {
  auto lease = read();
  auto st = conn().prepare_cached("SELECT value FROM relay_meta WHERE key = ?1");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto r = (*st)->bind(1, key); !r) return std::unexpected(failure(r.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(failure(row.error()));
  if (!*row) return std::optional<std::string>();
  return (*st)->column_text(0);
}

auto SqlStore::set_meta(std::string_view key, std::string_view value) -> StoreResult<void> {
  auto held = write();
  auto st = conn().prepare_cached(
      "INSERT INTO relay_meta (key, value) VALUES (?1, ?2) "
      "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
  if (!st) return std::unexpected(failure(st.error()));
  if (auto r = (*st)->bind(1, key); !r) return std::unexpected(failure(r.error()));
  if (auto r = (*st)->bind(2, value); !r) return std::unexpected(failure(r.error()));
  if (auto r = (*st)->run(); !r) return std::unexpected(failure(r.error()));
  return {};
}

// False means no account has this exact email. Lowering the allowance deletes nothing already
// stored.
auto SqlStore::set_allowance(std::string_view email, std::int64_t bytes) -> StoreResult<bool> {
  auto held = write();
  return changed("UPDATE accounts SET allowance_bytes = ?2 WHERE email = ?1", email, bytes);
}

auto SqlStore::collect_garbage(std::int64_t now, bool dry_run) -> StoreResult<GcCounts> {
  auto held = write();
  // Opened by hand rather than through in_transaction, which commits whenever its body succeeds; a
  // dry run must succeed without a commit.
  auto tx = Transaction::begin(conn());
  if (!tx) return std::unexpected(failure(tx.error()));
  GcCounts n;
  // Adds to the count instead of setting it, because two statements delete tokens.
  auto removed = [&](std::int64_t& into, std::string_view sql, auto... args) -> StoreResult<void> {
    auto n = affected(sql, args...);
    if (!n) return std::unexpected(n.error());
    into += *n;
    return {};
  };
  // A session is dead once none of its tokens can still be used; its
  // tokens, spent ones too, go with it (a replay of those could only end
  // the session again).
  constexpr const char* kDeadSession =
      "(SELECT s.id FROM sessions s WHERE s.revoked = 1 OR NOT EXISTS (SELECT 1 FROM tokens t "
      "WHERE t.session_id = s.id AND t.spent = 0 AND t.expires_at > ?1))";
  const std::int64_t kept_since = now - kSpentTokenKeep;
  const std::int64_t reset_since = now - kResetKeep;
  // An unspent token goes once it expires; a spent one is kept for a while after its use, or after
  // its expiry when no time of use is recorded. With now at 1000 and a keep of 100, one spent at
  // 900 goes and one spent at 901 stays.
  StoreResult<void> r = removed(n.tokens,
                                "DELETE FROM tokens WHERE (spent = 0 AND expires_at <= ?1) OR "
                                "(spent = 1 AND COALESCE(spent_at, expires_at) <= ?2)",
                                now, kept_since);
  if (r)
    r = removed(n.tokens, fmt::format("DELETE FROM tokens WHERE session_id IN {}", kDeadSession),
                now);
  // Must follow the delete of the sessions' tokens, which finds them through these rows. Losing
  // those tokens revives no session: it is still revoked, or still has no usable token.
  if (r)
    r = removed(n.sessions, fmt::format("DELETE FROM sessions WHERE id IN {}", kDeadSession), now);
  if (r) {
    r = removed(n.codes, "DELETE FROM auth_codes WHERE expires_at <= ?1 OR tries_left <= 0", now);
  }
  if (r) {
    // All three times must be old. With the bound at 500, a reset created at 300 and completed at
    // 600 stays; one never completed or ended counts 0 for those and goes by its creation alone.
    r = removed(n.resets,
                "DELETE FROM resets WHERE created_at <= ?1 AND COALESCE(completed_at, 0) <= ?1 "
                "AND COALESCE(ended_at, 0) <= ?1",
                reset_since);
  }
  if (r) {
    // Counted before, as their parts go with them.
    constexpr const char* kEnded = "upload_sessions WHERE touched_at <= ?1";
    auto ended = count(fmt::format("SELECT COUNT(*) FROM {}", kEnded), now - kUploadLife);
    if (!ended) return std::unexpected(ended.error());
    n.uploads = *ended;
    r = run(fmt::format("DELETE FROM {}", kEnded), now - kUploadLife);
  }
  if (r) {
    r = removed(n.accounts, "DELETE FROM accounts WHERE verified = 0 AND created_at <= ?1",
                now - kUnverifiedKeep);
  }
  // Each step ran only if the one before succeeded, so this is the first failure, and it leaves
  // before the commit.
  if (!r) return std::unexpected(r.error());
  // A dry run has carried out the same deletes, so its counts are real ones, but it never commits
  // them.
  if (!dry_run) {
    if (auto c = tx->commit(); !c) return std::unexpected(failure(c.error()));
  }
  return n;
}

}  // namespace nolvi::relay::sql
