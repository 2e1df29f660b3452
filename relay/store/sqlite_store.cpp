#include <sodium.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <span>
#include <thread>
#include <tuple>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "relay/store/sqlite_schema.hpp"
#include "relay/store/store.hpp"
#include "sqlstore/store.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/merkle.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::relay {
namespace {

StoreFailure failure(const sqlstore::StoreError& e) {
  return StoreFailure{e.text(), sqlstore::is_disk_full(e)};
}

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

// The columns read_account reads, of the table named `t` ("" for none).
std::string account_columns(std::string_view t = "") {
  const std::string p = t.empty() ? "" : std::string(t) + ".";
  return fmt::format(
      "{0}id, {0}email, {0}password_hash, {0}account_verifier, {0}account_instance, "
      "{0}verified, {0}suspended, {0}suspension_sentence, {0}kit_seed IS NOT NULL, "
      "{0}created_at, {0}reset_window_until, {0}key_epoch, {0}superseded_password_hash, "
      "{0}flip_session, {0}flip_digest",
      p);
}

std::optional<std::int64_t> column_opt(const sqlstore::Statement& st, int column) {
  if (st.column_type(column) == SQLITE_NULL) return std::nullopt;
  return st.column_int64(column);
}

bool same_digest(const std::optional<std::vector<std::uint8_t>>& stored, const Digest32& d) {
  return stored && stored->size() == d.size() &&
         sodium_memcmp(stored->data(), d.data(), d.size()) == 0;
}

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
  a.reset_window_until = column_opt(st, at + 10);
  a.key_epoch = st.column_int64(at + 11);
  a.superseded_password_hash = st.column_text(at + 12);
  a.flip_session = column_opt(st, at + 13);
  a.flip_digest = st.column_blob(at + 14);
  return a;
}

// Actors are unsigned 64-bit; the store keeps their bits in a signed column.
std::int64_t actor_bits(std::uint64_t actor) { return static_cast<std::int64_t>(actor); }
std::uint64_t actor_of(std::int64_t bits) { return static_cast<std::uint64_t>(bits); }

// The planes of part-upload sessions.
constexpr std::string_view kHistoryPlane = "history";
constexpr std::string_view kAssetPlane = "asset";
// The planes of a page blob's part sessions, by slot kind.
constexpr std::string_view kSlotPlanes[] = {"snapshot", "compaction"};
// Committed asset bytes and page blobs are kept in chunks of this many
// bytes.
constexpr std::size_t kAssetChunk = 1'048'576;

// A cut as the store keeps it: a count, then actor and counter varints.
Bytes encode_cut(const VersionVector& v) {
  sync_protocol::compact::Writer w;
  w.u64_map(v.counts);
  return w.take();
}

std::optional<VersionVector> decode_cut(const std::optional<Bytes>& b) {
  if (!b) return std::nullopt;
  sync_protocol::compact::Reader r(*b);
  auto m = r.u64_map();
  if (!m) return VersionVector{};
  return VersionVector{std::move(*m)};
}

// The prune floor a cut raises: each counter rounded down to a whole
// window, an actor under one window left out.
VersionVector floor_of_cut(const VersionVector& cut) {
  VersionVector out;
  for (const auto& [actor, counter] : cut.counts) {
    const std::uint64_t f = counter / sync_protocol::MERKLE_WINDOW * sync_protocol::MERKLE_WINDOW;
    if (f > 0) out.counts[actor] = f;
  }
  return out;
}

std::span<const std::uint8_t> bytes(const std::vector<std::uint8_t>& v) { return v; }
std::span<const std::uint8_t> bytes(const Id16& v) { return v; }

std::optional<Id16> column_id(const sqlstore::Statement& st, int column) {
  auto b = st.column_blob(column);
  if (!b || b->size() != 16) return std::nullopt;
  Id16 out{};
  std::copy(b->begin(), b->end(), out.begin());
  return out;
}

std::optional<std::span<const std::uint8_t>> id_or_null(const std::optional<Id16>& id) {
  if (!id) return std::nullopt;
  return std::span<const std::uint8_t>(*id);
}

constexpr const char* kRootColumns =
    "root, blob, generation, stored_generation, epoch, derived, parent, record, retired, "
    "successor, successor_certificate, predecessor, predecessor_certificate, kit_wrap";

RootRow read_root(const sqlstore::Statement& st) {
  RootRow r;
  r.root = column_id(st, 0).value_or(Id16{});
  r.blob = st.column_blob(1).value_or(Bytes{});
  r.generation = column_id(st, 2);
  r.stored_generation = column_id(st, 3);
  r.epoch = st.column_int64(4);
  r.derived = st.column_int64(5) != 0;
  r.parent = column_id(st, 6);
  r.record = st.column_blob(7);
  r.retired = st.column_int64(8) != 0;
  r.successor = column_id(st, 9);
  r.successor_certificate = st.column_blob(10);
  r.predecessor = column_id(st, 11);
  r.predecessor_certificate = st.column_blob(12);
  r.kit_wrap = st.column_blob(13).value_or(Bytes{});
  return r;
}

class SqliteStore final : public Store {
 public:
  SqliteStore(sqlstore::Connection writer, std::vector<sqlstore::Connection> readers,
              std::optional<sqlstore::Connection> checkpointer, int wal_fd)
      : writer_(std::move(writer)), wal_fd_(wal_fd) {
    // A batch exchange alone runs more distinct statements than the
    // default cache keeps.
    writer_.set_statement_cache(kStatements);
    for (auto& r : readers) {
      r.set_statement_cache(kStatements);
      idle_.push_back(std::make_unique<sqlstore::Connection>(std::move(r)));
    }
    readers_ = idle_.size();
    if (checkpointer) {
      // The writer no longer copies the log into the file itself, inside
      // the commit whose answers wait for it: it says when the log has
      // grown, and the checkpointer's thread copies it.
      checkpointer_.emplace(std::move(*checkpointer));
      sqlite3_wal_autocheckpoint(writer_.handle(), 0);
      sqlite3_wal_hook(writer_.handle(), &SqliteStore::log_grew, this);
      checkpointing_ = std::thread([this] { checkpoint_loop(); });
    }
    if (wal_fd_ >= 0) syncing_ = std::thread([this] { sync_loop(); });
  }

  ~SqliteStore() override {
    if (syncing_.joinable()) {
      {
        std::lock_guard lock(sync_mu_);
        sync_closing_ = true;
      }
      sync_due_.notify_all();
      syncing_.join();
    }
    if (wal_fd_ >= 0) ::close(wal_fd_);
    if (checkpointing_.joinable()) {
      {
        std::lock_guard lock(checkpoint_mu_);
        closing_ = true;
      }
      checkpoint_due_.notify_one();
      checkpointing_.join();
    }
  }
  SqliteStore(const SqliteStore&) = delete;
  SqliteStore& operator=(const SqliteStore&) = delete;

  StoreResult<std::optional<std::string>> meta(std::string_view key) override {
    auto lease = read();
    auto st = conn().prepare_cached("SELECT value FROM relay_meta WHERE key = ?1");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto r = (*st)->bind(1, key); !r) return std::unexpected(failure(r.error()));
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return std::optional<std::string>();
    return (*st)->column_text(0);
  }

  StoreResult<void> set_meta(std::string_view key, std::string_view value) override {
    std::lock_guard lock(mu_);
    auto st = conn().prepare_cached(
        "INSERT INTO relay_meta (key, value) VALUES (?1, ?2) "
        "ON CONFLICT (key) DO UPDATE SET value = excluded.value");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto r = (*st)->bind(1, key); !r) return std::unexpected(failure(r.error()));
    if (auto r = (*st)->bind(2, value); !r) return std::unexpected(failure(r.error()));
    if (auto r = (*st)->run(); !r) return std::unexpected(failure(r.error()));
    return {};
  }

  StoreResult<std::optional<AccountRow>> account_by_email(std::string_view email) override {
    auto lease = read();
    return account_where("email = ?1", email);
  }

  StoreResult<std::vector<AccountRow>> accounts() override {
    auto lease = read();
    auto st = conn().prepare(fmt::format("SELECT {} FROM accounts ORDER BY id", account_columns()));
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
        result.account_id = sqlite3_last_insert_rowid(conn().handle());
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
      auto st = conn().prepare(
          "SELECT id, code_hash FROM auth_codes WHERE account_id = ?1 AND expires_at > ?2 AND "
          "tries_left > 0");
      if (!st) return std::unexpected(failure(st.error()));
      if (auto b = bind_all(*st, account_id, now); !b) return std::unexpected(b.error());
      auto row = st->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) return false;
      const std::int64_t code_id = st->column_int64(0);
      if (!same_digest(st->column_blob(1), code)) {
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
      return insert_session(account_id, tokens, now);
    });
  }

  StoreResult<RefreshResult> rotate(const Digest32& refresh, const TokenPair& next,
                                    std::int64_t now) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<RefreshResult> {
      auto st = conn().prepare(fmt::format(
          "SELECT t.session_id, t.expires_at, t.spent, s.revoked, {} FROM tokens t JOIN "
          "sessions s ON s.id = t.session_id JOIN accounts a ON a.id = s.account_id WHERE "
          "t.token_hash = ?1 AND t.kind = 'refresh'",
          account_columns("a")));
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
      if (auto e = run("UPDATE tokens SET spent = 1, spent_at = ?2 WHERE token_hash = ?1",
                       std::span<const std::uint8_t>(refresh), now);
          !e) {
        return std::unexpected(e.error());
      }
      if (auto e = put_tokens(out.session_id, next); !e) return std::unexpected(e.error());
      out.outcome = RefreshOutcome::Rotated;
      return out;
    });
  }

  StoreResult<std::optional<BearerRow>> bearer(const Digest32& access, std::int64_t now) override {
    // Tokens, sessions and accounts: no batch writes them, so the answer
    // never waits for a batch's sync.
    auto lease = read(false);
    auto st = conn().prepare_cached(fmt::format(
        "SELECT t.session_id, s.actor, {} FROM tokens t JOIN sessions s ON s.id = t.session_id "
        "JOIN accounts a ON a.id = s.account_id WHERE t.token_hash = ?1 AND t.kind = 'access' "
        "AND t.expires_at > ?2 AND s.revoked = 0",
        account_columns("a")));
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, std::span<const std::uint8_t>(access), now); !b) {
      return std::unexpected(b.error());
    }
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return std::optional<BearerRow>();
    std::optional<std::uint64_t> actor;
    if (auto bits = column_opt(**st, 1)) actor = actor_of(*bits);
    return BearerRow{(*st)->column_int64(0), read_account(**st, 2), actor};
  }

  StoreResult<void> end_session(std::int64_t session_id) override {
    std::lock_guard lock(mu_);
    return run("UPDATE sessions SET revoked = 1 WHERE id = ?1", session_id);
  }

  StoreResult<void> begin_reset(const ResetStart& r) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<void> {
      if (auto e = run("DELETE FROM resets WHERE account_id = ?1 AND completed_at IS NULL",
                       r.account_id);
          !e) {
        return e;
      }
      return run(
          "INSERT INTO resets (account_id, code_hash, code_expires_at, tries_left, cancel_hash, "
          "cancel_expires_at, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
          r.account_id, std::span<const std::uint8_t>(r.code.hash), r.code.expires_at,
          std::int64_t{r.code.tries}, std::span<const std::uint8_t>(r.cancel), r.cancel_expires_at,
          r.now);
    });
  }

  StoreResult<std::optional<CompletedReset>> complete_reset(const ResetCompletion& c) override {
    std::lock_guard lock(mu_);
    using Out = std::optional<CompletedReset>;
    return in_transaction([&]() -> StoreResult<Out> {
      auto st = conn().prepare(
          "SELECT id, code_hash FROM resets WHERE account_id = ?1 AND completed_at IS NULL AND "
          "ended_at IS NULL AND code_expires_at > ?2 AND tries_left > 0");
      if (!st) return std::unexpected(failure(st.error()));
      if (auto b = bind_all(*st, c.account_id, c.now); !b) return std::unexpected(b.error());
      auto row = st->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) return Out();
      const std::int64_t reset_id = st->column_int64(0);
      if (!same_digest(st->column_blob(1), c.code)) {
        if (auto e = run("UPDATE resets SET tries_left = tries_left - 1 WHERE id = ?1", reset_id);
            !e) {
          return std::unexpected(e.error());
        }
        return Out();
      }
      (void)st->reset();
      // The credential it replaces stays beside the reset for the undo.
      if (auto e = run("UPDATE resets SET completed_at = ?2, tries_left = 0, "
                       "previous_password_hash = a.password_hash, previous_verifier = "
                       "a.account_verifier, previous_until = ?3 FROM (SELECT password_hash, "
                       "account_verifier FROM accounts WHERE id = ?4) AS a WHERE resets.id = ?1",
                       reset_id, c.now, c.window_until, c.account_id);
          !e) {
        return std::unexpected(e.error());
      }
      if (auto e = run("UPDATE accounts SET password_hash = ?1, account_verifier = ?2, "
                       "reset_window_until = ?3, verified = 1 WHERE id = ?4",
                       std::string_view(c.password_hash), std::span<const std::uint8_t>(c.verifier),
                       c.window_until, c.account_id);
          !e) {
        return std::unexpected(e.error());
      }
      if (auto e = revoke_sessions(c.account_id); !e) return std::unexpected(e.error());
      auto session = insert_session(c.account_id, c.tokens, c.now);
      if (!session) return std::unexpected(session.error());
      auto acc = account_where("id = ?1", c.account_id);
      if (!acc) return std::unexpected(acc.error());
      if (!*acc) return Out();
      return Out(CompletedReset{std::move(**acc), *session});
    });
  }

  StoreResult<std::optional<UndoableReset>> undoable_reset(std::int64_t account_id,
                                                           std::int64_t now) override {
    auto lease = read();
    return undoable(account_id, now);
  }

  StoreResult<bool> undo_reset(std::int64_t reset_id, std::int64_t now) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<bool> {
      auto account = count("SELECT account_id FROM resets WHERE id = ?1", reset_id);
      if (!account) return std::unexpected(account.error());
      auto live = undoable(*account, now);
      if (!live) return std::unexpected(live.error());
      if (!*live || (*live)->reset_id != reset_id) return false;
      if (auto e = restore(reset_id, *account, now); !e) return std::unexpected(e.error());
      return true;
    });
  }

  StoreResult<CancelOutcome> cancel_reset(const Digest32& cancel, std::int64_t now) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<CancelOutcome> {
      auto st = conn().prepare(
          "SELECT id, account_id, completed_at IS NOT NULL FROM resets WHERE cancel_hash = ?1 "
          "AND cancel_expires_at > ?2 AND ended_at IS NULL");
      if (!st) return std::unexpected(failure(st.error()));
      if (auto b = bind_all(*st, std::span<const std::uint8_t>(cancel), now); !b) {
        return std::unexpected(b.error());
      }
      auto row = st->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) return CancelOutcome::Refused;
      const std::int64_t reset_id = st->column_int64(0);
      const std::int64_t account = st->column_int64(1);
      const bool completed = st->column_int64(2) != 0;
      (void)st->reset();
      if (!completed) {
        if (auto e = run("UPDATE resets SET ended_at = ?2 WHERE id = ?1", reset_id, now); !e) {
          return std::unexpected(e.error());
        }
        return CancelOutcome::Withdrawn;
      }
      auto live = undoable(account, now);
      if (!live) return std::unexpected(live.error());
      if (!*live || (*live)->reset_id != reset_id) return CancelOutcome::Refused;
      if (auto e = restore(reset_id, account, now); !e) return std::unexpected(e.error());
      return CancelOutcome::Restored;
    });
  }

  StoreResult<RebindResult> rebind(std::int64_t account_id, std::string_view expected,
                                   std::string_view password_hash, std::int64_t now) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<RebindResult> {
      auto guard = check_guard(account_id, expected, now);
      if (!guard) return std::unexpected(guard.error());
      if (*guard != GuardOutcome::Done) return RebindResult{*guard, {}};
      auto state = epoch_state(account_id, now);
      if (!state) return std::unexpected(state.error());
      if (state->lease) return RebindResult{GuardOutcome::KeyEpochChanging, *state->lease};
      if (auto e = run("UPDATE accounts SET password_hash = ?1 WHERE id = ?2", password_hash,
                       account_id);
          !e) {
        return std::unexpected(e.error());
      }
      return RebindResult{};
    });
  }

  StoreResult<GuardOutcome> delete_account(std::int64_t account_id,
                                           std::optional<std::string_view> expected,
                                           std::int64_t now) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<GuardOutcome> {
      if (expected) {
        auto guard = check_guard(account_id, *expected, now);
        if (!guard || *guard != GuardOutcome::Done) return guard;
      }
      // An invitation the account spent goes with it: set free again, it
      // would let a second account in on the same code.
      if (auto e = run("DELETE FROM invitations WHERE spent_by = ?1", account_id); !e) {
        return std::unexpected(e.error());
      }
      // Codes, sessions, tokens and resets follow by ON DELETE CASCADE.
      auto gone = changed("DELETE FROM accounts WHERE id = ?1", account_id);
      if (!gone) return std::unexpected(gone.error());
      return *gone ? GuardOutcome::Done : GuardOutcome::Changed;
    });
  }

  StoreResult<DeviceOutcome> register_device(const DeviceRegistration& r) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<DeviceOutcome> {
      if (r.capability) {
        auto ok = capability_ok(r.account_id, *r.capability);
        if (!ok) return std::unexpected(ok.error());
        if (!*ok) return DeviceOutcome::CapabilityRefused;
      }
      auto known = count("SELECT COUNT(*) FROM devices WHERE account_id = ?1 AND actor = ?2",
                         r.account_id, actor_bits(r.actor));
      if (!known) return std::unexpected(known.error());
      DeviceOutcome out = DeviceOutcome::Known;
      if (*known == 0) {
        auto held = count("SELECT COUNT(*) FROM devices WHERE account_id = ?1", r.account_id);
        if (!held) return std::unexpected(held.error());
        auto limit = count("SELECT COALESCE(device_limit, ?2) FROM accounts WHERE id = ?1",
                           r.account_id, r.default_limit);
        if (!limit) return std::unexpected(limit.error());
        if (*held >= *limit) return DeviceOutcome::LimitReached;
        if (auto e = run("INSERT INTO devices (account_id, actor, label, created_s, last_seen_s) "
                         "VALUES (?1, ?2, ?3, ?4, ?4)",
                         r.account_id, actor_bits(r.actor), std::string_view(r.label), r.now);
            !e) {
          return std::unexpected(e.error());
        }
        out = DeviceOutcome::Registered;
      }
      if (auto e = run("UPDATE sessions SET actor = ?2 WHERE id = ?1", r.session_id,
                       actor_bits(r.actor));
          !e) {
        return std::unexpected(e.error());
      }
      return out;
    });
  }

  StoreResult<AttestResult> put_attestation(const Attestation& a) override {
    std::lock_guard lock(mu_);
    using K = AttestResult::Kind;
    return in_transaction([&]() -> StoreResult<AttestResult> {
      auto ok = capability_ok(a.account_id, a.capability);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return AttestResult{K::CapabilityRefused, 0};
      auto stored = changed(
          "UPDATE devices SET attest = ?3, last_seen_s = ?4 WHERE account_id = "
          "?1 AND actor = ?2",
          a.account_id, actor_bits(a.actor), bytes(a.bytes), a.now);
      if (!stored) return std::unexpected(stored.error());
      if (!*stored) return AttestResult{K::UnknownDevice, 0};
      if (auto e =
              run("UPDATE accounts SET attest_seq = attest_seq + 1 WHERE id = ?1", a.account_id);
          !e) {
        return std::unexpected(e.error());
      }
      auto seq = count("SELECT attest_seq FROM accounts WHERE id = ?1", a.account_id);
      if (!seq) return std::unexpected(seq.error());
      return AttestResult{K::Stored, static_cast<std::uint64_t>(*seq)};
    });
  }

  StoreResult<DeviceList> devices(std::int64_t account_id) override {
    auto lease = read();
    return in_transaction([&]() -> StoreResult<DeviceList> {
      DeviceList out;
      auto seq = count("SELECT attest_seq FROM accounts WHERE id = ?1", account_id);
      if (!seq) return std::unexpected(seq.error());
      out.read_seq = static_cast<std::uint64_t>(*seq);
      auto st = conn().prepare_cached(
          "SELECT actor, label, created_s, last_seen_s, attest FROM devices WHERE account_id = "
          "?1 ORDER BY id");
      if (!st) return std::unexpected(failure(st.error()));
      if (auto b = bind_all(**st, account_id); !b) return std::unexpected(b.error());
      for (;;) {
        auto row = (*st)->step();
        if (!row) return std::unexpected(failure(row.error()));
        if (!*row) break;
        out.devices.push_back(DeviceRow{actor_of((*st)->column_int64(0)),
                                        (*st)->column_text(1).value_or(""), (*st)->column_int64(2),
                                        (*st)->column_int64(3), (*st)->column_blob(4)});
      }
      return out;
    });
  }

  StoreResult<RetireOutcome> retire_device(std::int64_t account_id, std::uint64_t actor,
                                           const Capability& capability) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<RetireOutcome> {
      auto ok = capability_ok(account_id, capability);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return RetireOutcome::CapabilityRefused;
      auto gone = changed("DELETE FROM devices WHERE account_id = ?1 AND actor = ?2", account_id,
                          actor_bits(actor));
      if (!gone) return std::unexpected(gone.error());
      if (!*gone) return RetireOutcome::Unknown;
      if (auto e = run("UPDATE sessions SET revoked = 1 WHERE account_id = ?1 AND actor = ?2",
                       account_id, actor_bits(actor));
          !e) {
        return std::unexpected(e.error());
      }
      return RetireOutcome::Retired;
    });
  }

  StoreResult<bool> set_device_limit(std::string_view email, std::int64_t limit) override {
    std::lock_guard lock(mu_);
    return changed("UPDATE accounts SET device_limit = ?2 WHERE email = ?1", email, limit);
  }

  StoreResult<KeyEpochState> key_epoch(std::int64_t account_id, std::int64_t now) override {
    auto lease = read();
    return epoch_state(account_id, now);
  }

  StoreResult<BeginResult> begin_key_epoch(std::int64_t account_id, std::int64_t session_id,
                                           std::int64_t now) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<BeginResult> {
      auto state = epoch_state(account_id, now);
      if (!state) return std::unexpected(state.error());
      if (state->lease) return BeginResult{state->lease->holder == session_id, *state->lease};
      const Lease lease{state->key_epoch + 1, now, session_id};
      if (auto e = run("UPDATE accounts SET lease_epoch = ?2, lease_began_at = ?3, lease_holder = "
                       "?4, lease_touched_at = ?3 WHERE id = ?1",
                       account_id, lease.key_epoch, now, session_id);
          !e) {
        return std::unexpected(e.error());
      }
      return BeginResult{true, lease};
    });
  }

  StoreResult<std::optional<KitSeed>> kit_seed(std::int64_t account_id) override {
    auto lease = read();
    return held_seed(account_id);
  }

  StoreResult<KitWriteResult> put_kit_seed(const KitWrite& w) override {
    std::lock_guard lock(mu_);
    using K = KitWriteResult::Kind;
    return in_transaction([&]() -> StoreResult<KitWriteResult> {
      KitWriteResult out;
      auto ok = capability_ok(w.fence.account_id, w.capability);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return KitWriteResult{K::CapabilityRefused, {}, {}};
      auto fenced = fence(w.fence);
      if (!fenced) return std::unexpected(fenced.error());
      if (fenced->refusal) return KitWriteResult{K::Fenced, *fenced->refusal, {}};
      auto held = held_seed(w.fence.account_id);
      if (!held) return std::unexpected(held.error());
      const KitSeed& next = w.seed;
      if (*held && !follows(**held, next)) {
        const KitSeed& k = **held;
        if (k.kit_generation != next.kit_generation) {
          return KitWriteResult{K::Kit, {}, {KitRefusal::Kind::Generation, k.kit_generation}};
        }
        if (k.blob != next.blob) {
          return KitWriteResult{K::Kit, {}, {KitRefusal::Kind::SeedConflict, k.kit_generation}};
        }
        return out;  // the seed held already
      }
      if (auto e = store_seed(w.fence.account_id, next); !e) return std::unexpected(e.error());
      return out;
    });
  }

  StoreResult<FlipResult> change_password(const PasswordFlip& f) override {
    std::lock_guard lock(mu_);
    using K = FlipResult::Kind;
    return in_transaction([&]() -> StoreResult<FlipResult> {
      FlipResult out;
      auto acc = account_where("id = ?1", f.fence.account_id);
      if (!acc) return std::unexpected(acc.error());
      if (!*acc || (*acc)->password_hash != f.expected_password_hash) {
        out.kind = K::Changed;
        return out;
      }
      auto fenced = fence(f.fence);
      if (!fenced) return std::unexpected(fenced.error());
      if (fenced->refusal || !fenced->lease) {
        // Passing without a lease declared C: no change was begun.
        out.kind = K::Fenced;
        out.fence = fenced->refusal.value_or(
            FenceRefusal{FenceRefusal::Kind::NoChange, (*acc)->key_epoch, 0});
        return out;
      }
      if (f.seed) {
        auto held = held_seed(f.fence.account_id);
        if (!held) return std::unexpected(held.error());
        if (*held && !follows(**held, *f.seed)) {
          out.kind = K::Kit;
          out.kit = {KitRefusal::Kind::Generation, (*held)->kit_generation};
          return out;
        }
        if (auto e = store_seed(f.fence.account_id, *f.seed); !e) {
          return std::unexpected(e.error());
        }
      }
      out.key_epoch = fenced->lease->key_epoch;
      if (auto e = run("UPDATE accounts SET password_hash = ?2, account_verifier = ?3, "
                       "superseded_password_hash = password_hash, key_epoch = ?4, lease_epoch = "
                       "NULL, lease_began_at = NULL, lease_holder = NULL, lease_touched_at = NULL, "
                       "flip_session = ?5, flip_digest = ?6 WHERE id = ?1",
                       f.fence.account_id, std::string_view(f.password_hash), bytes(f.verifier),
                       out.key_epoch, f.fence.session_id, std::span<const std::uint8_t>(f.digest));
          !e) {
        return std::unexpected(e.error());
      }
      return out;
    });
  }

  StoreResult<bool> set_key_epoch(std::string_view email, std::int64_t key_epoch) override {
    std::lock_guard lock(mu_);
    return changed(
        "UPDATE accounts SET key_epoch = ?2, lease_epoch = NULL, lease_began_at = NULL, "
        "lease_holder = NULL, lease_touched_at = NULL WHERE email = ?1",
        email, key_epoch);
  }

  StoreResult<bool> open_unheld_lease(std::string_view email, std::int64_t now) override {
    std::lock_guard lock(mu_);
    return changed(
        "UPDATE accounts SET lease_epoch = key_epoch + 1, lease_began_at = ?2, "
        "lease_holder = NULL, lease_touched_at = ?2 WHERE email = ?1",
        email, now);
  }

  StoreResult<std::optional<RootRow>> root(std::int64_t account_id, const Id16& root) override {
    auto lease = read();
    auto owned = root_owner(root);
    if (!owned) return std::unexpected(owned.error());
    if (*owned != account_id) return std::optional<RootRow>();
    return root_row(root);
  }

  StoreResult<RootWriteResult> put_root(const RootWrite& w) override {
    std::lock_guard lock(mu_);
    using K = RootWriteResult::Kind;
    return in_transaction([&]() -> StoreResult<RootWriteResult> {
      RootWriteResult out;
      const std::int64_t account = w.fence.account_id;
      auto ok = capability_ok(account, w.capability);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return RootWriteResult{K::CapabilityRefused, {}, {}};
      auto fenced = fence(w.fence);
      if (!fenced) return std::unexpected(fenced.error());
      if (fenced->refusal) return RootWriteResult{K::Fenced, *fenced->refusal, {}};
      auto kit = kit_fence(account, w.declared_kit_generation, w.kit_wrap);
      if (!kit) return std::unexpected(kit.error());
      if (*kit) return RootWriteResult{K::Kit, {}, **kit};
      auto owner = root_owner(w.root);
      if (!owner) return std::unexpected(owner.error());
      if (*owner && **owner != account) return RootWriteResult{K::Foreign, {}, {}};
      if (w.link) {
        auto linked = succession(w, *owner);
        if (!linked || linked->kind != K::Stored) return linked;
        // This very succession, made before; a root a retire named as the
        // successor before it was published still goes in below.
        if (linked->other == w.root && *owner) return out;
      }
      if (*owner) {
        // A re-wrap: the key's sealing changes, its lineage does not.
        if (auto e = run("UPDATE roots SET blob = ?2, kit_wrap = ?3 WHERE root = ?1", bytes(w.root),
                         bytes(w.blob), bytes(w.kit_wrap));
            !e) {
          return std::unexpected(e.error());
        }
        return out;
      }
      auto held = count("SELECT COUNT(*) FROM roots WHERE account_id = ?1", account);
      if (!held) return std::unexpected(held.error());
      if (*held >= kRootLimit) return RootWriteResult{K::LimitReached, {}, {}};
      if (auto e = run("INSERT INTO roots (account_id, root, blob, kit_wrap, stored_generation, "
                       "derived, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                       account, bytes(w.root), bytes(w.blob), bytes(w.kit_wrap),
                       id_or_null(w.founding), std::int64_t{w.founding ? 1 : 0}, w.fence.now);
          !e) {
        return std::unexpected(e.error());
      }
      if (auto e = link_both_ways(w); !e) return std::unexpected(e.error());
      return out;
    });
  }

  StoreResult<BindResult> bind_vault(const Binding& b) override {
    std::lock_guard lock(mu_);
    using K = BindResult::Kind;
    return in_transaction([&]() -> StoreResult<BindResult> {
      const std::int64_t account = b.fence.account_id;
      auto ok = capability_ok(account, b.capability);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return BindResult{K::CapabilityRefused, {}, {}};
      auto fenced = fence(b.fence);
      if (!fenced) return std::unexpected(fenced.error());
      if (fenced->refusal) return BindResult{K::Fenced, *fenced->refusal, {}};
      auto root_owned = root_owner(b.root);
      if (!root_owned) return std::unexpected(root_owned.error());
      if (*root_owned && **root_owned != account) return BindResult{K::Foreign, {}, {}};
      if (!*root_owned) return BindResult{K::UnknownRoot, {}, {}};
      auto st = conn().prepare_cached(
          "SELECT account_id, root, write_verifier, bytes FROM vaults WHERE vault = ?1");
      if (!st) return std::unexpected(failure(st.error()));
      if (auto e = bind_all(**st, bytes(b.vault)); !e) return std::unexpected(e.error());
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) {
        (void)(*st)->reset();
        auto held = count("SELECT COUNT(*) FROM vaults WHERE account_id = ?1", account);
        if (!held) return std::unexpected(held.error());
        if (*held >= kVaultLimit) return BindResult{K::LimitReached, {}, {}};
        if (auto e = run("INSERT INTO vaults (account_id, vault, root, derived, write_verifier, "
                         "created_at) VALUES (?1, ?2, ?3, 1, ?4, ?5)",
                         account, bytes(b.vault), bytes(b.root),
                         std::span<const std::uint8_t>(b.vault_write), b.fence.now);
            !e) {
          return std::unexpected(e.error());
        }
        if (auto e = name_generation(b.root, b.vault); !e) return std::unexpected(e.error());
        return BindResult{};
      }
      const std::int64_t owner = (*st)->column_int64(0);
      const auto bound = column_id(**st, 1);
      const bool verified = same_digest((*st)->column_blob(2), b.vault_write);
      const bool has_data = (*st)->column_int64(3) > 0;
      (void)(*st)->reset();
      if (owner != account) return BindResult{K::Foreign, {}, {}};
      if (bound == b.root) {
        if (!verified) return BindResult{K::VaultWriteRefused, {}, {}};
        if (auto e = name_generation(b.root, b.vault); !e) return std::unexpected(e.error());
        return BindResult{};
      }
      if (bound) {
        auto old = root_row(*bound);
        if (!old) return std::unexpected(old.error());
        if (*old && (*old)->successor == b.root) {
          // A proven succession: the vault moves on, under the new root's
          // write capability.
          if (auto e =
                  run("UPDATE vaults SET root = ?2, write_verifier = ?3 WHERE vault = ?1",
                      bytes(b.vault), bytes(b.root), std::span<const std::uint8_t>(b.vault_write));
              !e) {
            return std::unexpected(e.error());
          }
          if (auto e = name_generation(b.root, b.vault); !e) return std::unexpected(e.error());
          return BindResult{};
        }
      }
      return BindResult{has_data ? K::HasCurrent : K::BoundElsewhere, {}, bound.value_or(Id16{})};
    });
  }

  StoreResult<VaultList> vaults(std::int64_t account_id, std::int64_t default_allowance) override {
    auto lease = read();
    return in_transaction([&]() -> StoreResult<VaultList> {
      VaultList out;
      auto allowance = count("SELECT COALESCE(allowance_bytes, ?2) FROM accounts WHERE id = ?1",
                             account_id, default_allowance);
      if (!allowance) return std::unexpected(allowance.error());
      out.allowance_bytes = *allowance;
      auto st = conn().prepare_cached(
          "SELECT vault, created_at, bytes, root, derived, superseded_by, "
          "superseded_by_certificate FROM vaults WHERE account_id = ?1 ORDER BY id");
      if (!st) return std::unexpected(failure(st.error()));
      if (auto e = bind_all(**st, account_id); !e) return std::unexpected(e.error());
      for (;;) {
        auto row = (*st)->step();
        if (!row) return std::unexpected(failure(row.error()));
        if (!*row) break;
        out.vaults.push_back(VaultRow{column_id(**st, 0).value_or(Id16{}), (*st)->column_int64(1),
                                      (*st)->column_int64(2), column_id(**st, 3),
                                      (*st)->column_int64(4) != 0, column_id(**st, 5),
                                      (*st)->column_blob(6)});
      }
      return out;
    });
  }

  StoreResult<LabelRead> vault_label(const VaultAccess& a) override {
    auto lease = read();
    return in_transaction([&]() -> StoreResult<LabelRead> {
      LabelRead out;
      auto verdict = guard(a);
      if (!verdict) return std::unexpected(verdict.error());
      out.verdict = *verdict;
      if (verdict->kind != VaultVerdict::Kind::Pass) return out;
      auto st = conn().prepare_cached("SELECT label FROM vaults WHERE vault = ?1");
      if (!st) return std::unexpected(failure(st.error()));
      if (auto e = bind_all(**st, bytes(a.vault)); !e) return std::unexpected(e.error());
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (*row) out.label = (*st)->column_blob(0);
      (void)(*st)->reset();
      return out;
    });
  }

  StoreResult<VaultVerdict> put_vault_label(const VaultAccess& a, const Bytes& label) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<VaultVerdict> {
      auto verdict = guard(a);
      if (!verdict || verdict->kind != VaultVerdict::Kind::Pass) return verdict;
      if (auto e =
              run("UPDATE vaults SET label = ?2 WHERE vault = ?1", bytes(a.vault), bytes(label));
          !e) {
        return std::unexpected(e.error());
      }
      return verdict;
    });
  }

  StoreResult<SupersedeOutcome> supersede_vault(const Supersession& x) override {
    std::lock_guard lock(mu_);
    using O = SupersedeOutcome;
    return in_transaction([&]() -> StoreResult<O> {
      auto ok = capability_ok(x.account_id, x.capability);
      if (!ok) return std::unexpected(ok.error());
      if (!*ok) return O::CapabilityRefused;
      auto st = conn().prepare_cached(
          "SELECT account_id, superseded_by, superseded_by_certificate FROM vaults WHERE vault = "
          "?1");
      if (!st) return std::unexpected(failure(st.error()));
      if (auto e = bind_all(**st, bytes(x.vault)); !e) return std::unexpected(e.error());
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) return O::Unknown;
      const std::int64_t owner = (*st)->column_int64(0);
      const auto by = column_id(**st, 1);
      const auto certificate = (*st)->column_blob(2);
      (void)(*st)->reset();
      if (owner != x.account_id) return O::Foreign;
      auto successor = count("SELECT COUNT(*) FROM vaults WHERE vault = ?1 AND account_id = ?2",
                             bytes(x.successor), x.account_id);
      if (!successor) return std::unexpected(successor.error());
      if (*successor == 0) return O::UnknownSuccessor;
      if (auto refused = certificate_refusal(x.certificate)) {
        return *refused == LineageResult::Kind::CertificateRequired ? O::CertificateRequired
                                                                    : O::CertificateMalformed;
      }
      if (by)
        return by == x.successor && certificate == x.certificate ? O::Superseded
                                                                 : O::CertificateDiffers;
      if (auto e = run("UPDATE vaults SET superseded_by = ?2, superseded_by_certificate = ?3 WHERE "
                       "vault = ?1",
                       bytes(x.vault), bytes(x.successor), bytes(x.certificate));
          !e) {
        return std::unexpected(e.error());
      }
      return O::Superseded;
    });
  }

  StoreResult<LineageResult> retire_root(const RootRetire& x) override {
    std::lock_guard lock(mu_);
    using K = LineageResult::Kind;
    return in_transaction([&]() -> StoreResult<LineageResult> {
      auto held = lineage_start(x.account_id, x.capability, x.root, x.now);
      if (!held) return std::unexpected(held.error());
      auto* row = std::get_if<RootRow>(&*held);
      if (!row) return refused_as(std::get<K>(*held));
      auto parent = root_owner(x.parent);
      if (!parent) return std::unexpected(parent.error());
      if (*parent && **parent != x.account_id) return refused_as(K::ForeignParent);
      if (auto refused = certificate_refusal(x.certificate)) return refused_as(*refused);
      if (row->successor && row->successor != x.parent) return conflict(*row);
      if (row->successor && row->successor_certificate != x.certificate) {
        return refused_as(K::CertificateDiffers);
      }
      if (!row->retired) {
        // The epoch moves on once, with the retire; its repeat finds the
        // root retired in favour of the same parent and moves nothing.
        if (auto e = run("UPDATE roots SET retired = 1, successor = ?2, successor_certificate = "
                         "?3, epoch = epoch + 1 WHERE root = ?1",
                         bytes(x.root), bytes(x.parent), bytes(x.certificate));
            !e) {
          return std::unexpected(e.error());
        }
        row->epoch += 1;
      }
      return LineageResult{K::Accepted, row->epoch, x.parent, std::nullopt, row->derived};
    });
  }

  StoreResult<LineageResult> hand_over_root(const HandOver& x) override {
    std::lock_guard lock(mu_);
    using K = LineageResult::Kind;
    return in_transaction([&]() -> StoreResult<LineageResult> {
      auto held = lineage_start(x.account_id, x.capability, x.root, x.now);
      if (!held) return std::unexpected(held.error());
      auto* row = std::get_if<RootRow>(&*held);
      if (!row) return refused_as(std::get<K>(*held));
      if (x.record.empty()) return refused_as(K::CertificateRequired);
      auto st = conn().prepare_cached(
          "SELECT account_id, root, write_verifier FROM vaults WHERE vault = ?1");
      if (!st) return std::unexpected(failure(st.error()));
      if (auto e = bind_all(**st, bytes(x.generation)); !e) return std::unexpected(e.error());
      auto found = (*st)->step();
      if (!found) return std::unexpected(failure(found.error()));
      const bool exists = *found;
      const std::int64_t owner = exists ? (*st)->column_int64(0) : x.account_id;
      const auto bound = exists ? column_id(**st, 1) : std::nullopt;
      const bool verified = exists && same_digest((*st)->column_blob(2), x.write_verifier);
      (void)(*st)->reset();
      if (owner != x.account_id) return refused_as(K::ForeignGeneration);
      const auto stored = static_cast<std::uint64_t>(row->epoch);
      const LineageResult accepted{K::Accepted, static_cast<std::int64_t>(x.epoch), x.root,
                                   std::nullopt, true};
      if (!row->retired && x.epoch == stored && row->generation == x.generation &&
          row->parent == x.parent && row->record == x.record && bound == x.root && verified) {
        return accepted;  // this very hand-over, applied before
      }
      if (row->retired || x.epoch != stored + 1) return conflict(*row);
      if (exists) {
        if (auto e = run("UPDATE vaults SET root = ?2, write_verifier = ?3, derived = 1 WHERE "
                         "vault = ?1",
                         bytes(x.generation), bytes(x.root),
                         std::span<const std::uint8_t>(x.write_verifier));
            !e) {
          return std::unexpected(e.error());
        }
      } else {
        auto vaults = count("SELECT COUNT(*) FROM vaults WHERE account_id = ?1", x.account_id);
        if (!vaults) return std::unexpected(vaults.error());
        if (*vaults >= kVaultLimit) return refused_as(K::LimitReached);
        if (auto e = run("INSERT INTO vaults (account_id, vault, root, derived, write_verifier, "
                         "created_at) VALUES (?1, ?2, ?3, 1, ?4, ?5)",
                         x.account_id, bytes(x.generation), bytes(x.root),
                         std::span<const std::uint8_t>(x.write_verifier), x.now);
            !e) {
          return std::unexpected(e.error());
        }
      }
      if (auto e = run("UPDATE roots SET epoch = ?2, record = ?3, parent = ?4, generation = ?5, "
                       "derived = 1 WHERE root = ?1",
                       bytes(x.root), static_cast<std::int64_t>(x.epoch), bytes(x.record),
                       bytes(x.parent), bytes(x.generation));
          !e) {
        return std::unexpected(e.error());
      }
      return accepted;
    });
  }

  StoreResult<HistoryBlobResult> put_history_blob(const HistoryBlobWrite& w) override {
    std::lock_guard lock(mu_);
    using K = HistoryBlobResult::Kind;
    return in_transaction([&]() -> StoreResult<HistoryBlobResult> {
      auto start = blob_write_start(w.access, w.now);
      if (!start) return std::unexpected(start.error());
      if (start->kind != K::Done) return *start;
      auto held = held_blob(w.access.vault, w.blob.blob);
      if (!held) return std::unexpected(held.error());
      if (*held) {
        const bool same =
            (*held)->nonce == w.blob.nonce && (*held)->ciphertext == w.blob.ciphertext;
        return HistoryBlobResult{same ? K::Done : K::Differs, {}};
      }
      const auto size = static_cast<std::int64_t>(w.blob.nonce.size() + w.blob.ciphertext.size());
      auto room = room_left(w.access.account_id, w.default_allowance, w.now);
      if (!room) return std::unexpected(room.error());
      if (*room < size) return HistoryBlobResult{K::Quota, {}};
      if (auto e = run("INSERT INTO history_blobs (vault_id, blob, nonce, ciphertext, created_at) "
                       "SELECT id, ?2, ?3, ?4, ?5 FROM vaults WHERE vault = ?1",
                       bytes(w.access.vault), bytes(w.blob.blob), bytes(w.blob.nonce),
                       bytes(w.blob.ciphertext), w.now);
          !e) {
        return std::unexpected(e.error());
      }
      if (auto e = run("UPDATE vaults SET bytes = bytes + ?2 WHERE vault = ?1",
                       bytes(w.access.vault), size);
          !e) {
        return std::unexpected(e.error());
      }
      return HistoryBlobResult{};
    });
  }

  StoreResult<HistorySlice> history_slice(const VaultAccess& a, const Id16& blob,
                                          std::int64_t offset, std::int64_t limit) override {
    auto lease = read();
    return in_transaction([&]() -> StoreResult<HistorySlice> {
      HistorySlice out;
      auto verdict = guard(a);
      if (!verdict) return std::unexpected(verdict.error());
      out.verdict = *verdict;
      if (verdict->kind != VaultVerdict::Kind::Pass) return out;
      auto st = conn().prepare_cached(
          "SELECT h.nonce, length(h.ciphertext), substr(h.ciphertext, ?3 + 1, ?4) FROM "
          "history_blobs h JOIN vaults v ON v.id = h.vault_id WHERE v.vault = ?1 AND h.blob = ?2");
      if (!st) return std::unexpected(failure(st.error()));
      if (auto e = bind_all(**st, bytes(a.vault), bytes(blob), offset, limit); !e) {
        return std::unexpected(e.error());
      }
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (*row) {
        out.nonce = (*st)->column_blob(0).value_or(Bytes{});
        out.total = (*st)->column_int64(1);
        out.bytes = (*st)->column_blob(2).value_or(Bytes{});
      }
      (void)(*st)->reset();
      return out;
    });
  }

  StoreResult<HistoryBlobResult> delete_history_blob(const VaultAccess& a, const Id16& blob,
                                                     std::int64_t now) override {
    std::lock_guard lock(mu_);
    using K = HistoryBlobResult::Kind;
    return in_transaction([&]() -> StoreResult<HistoryBlobResult> {
      auto start = blob_write_start(a, now);
      if (!start) return std::unexpected(start.error());
      if (start->kind != K::Done) return *start;
      auto named = count(
          "SELECT COUNT(*) FROM history_records r JOIN vaults v ON v.id = r.vault_id WHERE "
          "v.vault = ?1 AND r.blob = ?2",
          bytes(a.vault), bytes(blob));
      if (!named) return std::unexpected(named.error());
      if (*named > 0) return HistoryBlobResult{K::Named, {}};
      auto held = held_blob(a.vault, blob);
      if (!held) return std::unexpected(held.error());
      if (!*held) return HistoryBlobResult{};
      const auto size =
          static_cast<std::int64_t>((*held)->nonce.size() + (*held)->ciphertext.size());
      if (auto e = run("DELETE FROM history_blobs WHERE blob = ?2 AND vault_id = (SELECT id FROM "
                       "vaults WHERE vault = ?1)",
                       bytes(a.vault), bytes(blob));
          !e) {
        return std::unexpected(e.error());
      }
      if (auto e =
              run("UPDATE vaults SET bytes = bytes - ?2 WHERE vault = ?1", bytes(a.vault), size);
          !e) {
        return std::unexpected(e.error());
      }
      return HistoryBlobResult{};
    });
  }

  StoreResult<bool> put_history_record(const HistoryRecordRef& r) override {
    std::lock_guard lock(mu_);
    std::optional<Bytes> blob;
    if (r.blob) blob = Bytes(r.blob->begin(), r.blob->end());
    return changed(
        "INSERT INTO history_records (vault_id, actor, seq, blob) SELECT id, ?2, ?3, ?4 FROM "
        "vaults WHERE vault = ?1 ON CONFLICT (vault_id, actor, seq) DO UPDATE SET blob = "
        "excluded.blob",
        bytes(r.vault), actor_bits(r.actor), static_cast<std::int64_t>(r.seq), blob);
  }

  StoreResult<UploadResult> open_upload(const UploadOpen& o) override {
    std::lock_guard lock(mu_);
    using K = UploadResult::Kind;
    return in_transaction([&]() -> StoreResult<UploadResult> {
      auto start = plane_start(o.access, o.plane, o.now);
      if (!start) return std::unexpected(start.error());
      if (start->kind != HistoryBlobResult::Kind::Done) return upload_refusal(*start);
      StoreResult<std::optional<HistoryBlob>> held = std::nullopt;
      if (o.plane == kHistoryPlane) held = held_blob(o.access.vault, o.key);
      if (!held) return std::unexpected(held.error());
      bool replay = false;
      if (*held) {
        if (digest_of((*held)->ciphertext) != o.sha256 || (*held)->nonce != o.nonce) {
          return UploadResult{K::Differs, {}};
        }
        replay = true;
      }
      auto open = count(
          "SELECT COUNT(*) FROM upload_sessions WHERE account_id = ?1 AND committed = 0 AND "
          "touched_at > ?2",
          o.access.account_id, o.now - kUploadLife);
      if (!open) return std::unexpected(open.error());
      auto staged = staged_bytes(o.access.account_id, o.now);
      if (!staged) return std::unexpected(staged.error());
      const std::int64_t stage = replay ? 0 : o.total_len;
      if (!replay && (*open >= o.max_sessions || *staged + stage > o.max_staged)) {
        return UploadResult{K::StagedCap, {}};
      }
      auto room = room_left(o.access.account_id, o.default_allowance, o.now);
      if (!room) return std::unexpected(room.error());
      if (*room < stage) return UploadResult{K::Quota, {}};
      if (auto e =
              run("INSERT INTO upload_sessions (account_id, token_hash, plane, vault_id, key, "
                  "total_len, sha256, nonce, staged, committed, touched_at, rev_counter, "
                  "rev_actor, cut) SELECT ?1, ?2, ?3, id, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
                  "?14 FROM vaults WHERE vault = ?4",
                  o.access.account_id, std::span<const std::uint8_t>(o.token), o.plane,
                  bytes(o.access.vault), bytes(o.key), o.total_len,
                  std::span<const std::uint8_t>(o.sha256), bytes(o.nonce), stage,
                  std::int64_t{replay ? 1 : 0}, o.now, actor_bits(o.revision.counter),
                  actor_bits(o.revision.actor),
                  o.cut ? std::optional(encode_cut(*o.cut)) : std::nullopt);
          !e) {
        return std::unexpected(e.error());
      }
      return UploadResult{};
    });
  }

  StoreResult<UploadResult> put_upload_part(const UploadPart& p) override {
    std::lock_guard lock(mu_);
    using K = UploadResult::Kind;
    return in_transaction([&]() -> StoreResult<UploadResult> {
      auto start = plane_start(p.access, p.plane, p.now);
      if (!start) return std::unexpected(start.error());
      if (start->kind != HistoryBlobResult::Kind::Done) return upload_refusal(*start);
      auto session = upload_session(p.access.vault, p.plane, p.key, p.token, p.now);
      if (!session) return std::unexpected(session.error());
      if (!*session || (*session)->committed) return UploadResult{K::Gone, {}};
      const std::int64_t end = p.offset + static_cast<std::int64_t>(p.bytes.size());
      if (p.bytes.empty() || end > (*session)->total_len) return UploadResult{K::OutOfRange, {}};
      auto st = conn().prepare_cached(
          "SELECT part_offset, bytes FROM upload_parts WHERE session_id = ?1 AND part_offset < ?3 "
          "AND part_offset + length(bytes) > ?2");
      if (!st) return std::unexpected(failure(st.error()));
      if (auto e = bind_all(**st, (*session)->id, p.offset, end); !e) {
        return std::unexpected(e.error());
      }
      std::optional<std::size_t> same_offset_len;
      for (;;) {
        auto row = (*st)->step();
        if (!row) return std::unexpected(failure(row.error()));
        if (!*row) break;
        const std::int64_t at = (*st)->column_int64(0);
        const Bytes held = (*st)->column_blob(1).value_or(Bytes{});
        const std::int64_t from = std::max(at, p.offset);
        const std::int64_t to = std::min(at + static_cast<std::int64_t>(held.size()), end);
        if (!std::equal(held.begin() + (from - at), held.begin() + (to - at),
                        p.bytes.begin() + (from - p.offset))) {
          (void)(*st)->reset();
          return UploadResult{K::PartConflict, {}};
        }
        if (at == p.offset) same_offset_len = held.size();
      }
      if (!same_offset_len || *same_offset_len < p.bytes.size()) {
        if (auto e = run("INSERT INTO upload_parts (session_id, part_offset, bytes) VALUES (?1, "
                         "?2, ?3) ON CONFLICT (session_id, part_offset) DO UPDATE SET bytes = "
                         "excluded.bytes",
                         (*session)->id, p.offset, bytes(p.bytes));
            !e) {
          return std::unexpected(e.error());
        }
      }
      if (auto e = run("UPDATE upload_sessions SET touched_at = ?2 WHERE id = ?1", (*session)->id,
                       p.now);
          !e) {
        return std::unexpected(e.error());
      }
      return UploadResult{};
    });
  }

  StoreResult<CommitResult> commit_upload(const VaultAccess& a, std::string_view plane,
                                          const Id16& key, const Digest32& token,
                                          std::int64_t now) override {
    std::lock_guard lock(mu_);
    using O = CommitOutcome;
    return in_transaction([&]() -> StoreResult<CommitResult> {
      CommitResult out;
      auto start = blob_write_start(a, now);
      if (!start) return std::unexpected(start.error());
      if (start->kind != HistoryBlobResult::Kind::Done) {
        out.kind = upload_refusal(*start).kind;
        out.verdict = start->verdict;
        return out;
      }
      auto session = upload_session(a.vault, plane, key, token, now);
      if (!session) return std::unexpected(session.error());
      auto outcome = [&](O o) {
        out.outcome = o;
        return out;
      };
      if (!*session) return outcome(O::MissingParts);
      const UploadRow& u = **session;
      if (u.committed) return outcome(O::Replayed);
      auto assembled = assemble(u);
      if (!assembled) return std::unexpected(assembled.error());
      if (assembled->kind == Assembled::Kind::Gap) return outcome(O::MissingParts);
      if (assembled->kind == Assembled::Kind::Mismatch) return outcome(O::HashMismatch);
      const Bytes& whole = assembled->whole;
      auto held = held_blob(a.vault, key);
      if (!held) return std::unexpected(held.error());
      if (*held && ((*held)->ciphertext != whole || (*held)->nonce != u.nonce)) {
        if (auto e = run("DELETE FROM upload_sessions WHERE id = ?1", u.id); !e) {
          return std::unexpected(e.error());
        }
        return outcome(O::Refused);
      }
      if (!*held) {
        if (auto e = run("INSERT INTO history_blobs (vault_id, blob, nonce, ciphertext, "
                         "created_at) SELECT id, ?2, ?3, ?4, ?5 FROM vaults WHERE vault = ?1",
                         bytes(a.vault), bytes(key), bytes(u.nonce), bytes(whole), now);
            !e) {
          return std::unexpected(e.error());
        }
        if (auto e = run("UPDATE vaults SET bytes = bytes + ?2 WHERE vault = ?1", bytes(a.vault),
                         static_cast<std::int64_t>(u.nonce.size() + whole.size()));
            !e) {
          return std::unexpected(e.error());
        }
      }
      if (auto e = settle_session(u.id, now); !e) return std::unexpected(e.error());
      return outcome(O::Committed);
    });
  }

  StoreResult<bool> put_asset_entry(const AssetEntryWrite& w) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<bool> {
      auto vault_id = count("SELECT id FROM vaults WHERE vault = ?1", bytes(w.vault));
      if (!vault_id) return std::unexpected(vault_id.error());
      if (*vault_id == 0) return false;
      auto old = read_entry(*vault_id, w.asset);
      if (!old) return std::unexpected(old.error());
      if (auto e = write_entry(*vault_id, w, *old); !e) return std::unexpected(e.error());
      return true;
    });
  }

  StoreResult<std::optional<AssetEntry>> asset_entry(const Id16& vault,
                                                     const Id16& asset) override {
    auto lease = read();
    auto vault_id = count("SELECT id FROM vaults WHERE vault = ?1", bytes(vault));
    if (!vault_id) return std::unexpected(vault_id.error());
    return read_entry(*vault_id, asset);
  }

  StoreResult<AssetCommitResult> commit_asset_upload(const AssetCommit& c) override {
    std::lock_guard lock(mu_);
    using O = AssetCommitOutcome;
    return in_transaction([&]() -> StoreResult<AssetCommitResult> {
      AssetCommitResult out;
      auto verdict = guard(c.access);
      if (!verdict) return std::unexpected(verdict.error());
      if (verdict->kind != VaultVerdict::Kind::Pass) {
        out.kind = AssetCommitResult::Kind::Guard;
        out.verdict = *verdict;
        return out;
      }
      auto outcome = [&](O o) {
        out.outcome = o;
        return out;
      };
      auto session = upload_session(c.access.vault, kAssetPlane, c.asset, c.token, c.now);
      if (!session) return std::unexpected(session.error());
      if (!*session) return outcome(O::MissingParts);
      const UploadRow& u = **session;
      if (u.committed) return outcome(O::Committed);
      // An entry that moved on takes no bytes, whole or not.
      auto vault_id = count("SELECT id FROM vaults WHERE vault = ?1", bytes(c.access.vault));
      if (!vault_id) return std::unexpected(vault_id.error());
      auto entry = read_entry(*vault_id, c.asset);
      if (!entry) return std::unexpected(entry.error());
      if (!*entry || (*entry)->revision != u.revision || !(*entry)->bytes_follow) {
        if (auto e = run("DELETE FROM upload_sessions WHERE id = ?1", u.id); !e) {
          return std::unexpected(e.error());
        }
        return outcome(O::Superseded);
      }
      auto assembled = assemble(u);
      if (!assembled) return std::unexpected(assembled.error());
      if (assembled->kind == Assembled::Kind::Gap) return outcome(O::MissingParts);
      if (assembled->kind == Assembled::Kind::Mismatch) return outcome(O::HashMismatch);
      // Bytes landed for this revision already (its writer uploaded it
      // again): they stay, as devices may be reading them.
      if ((*entry)->blob) {
        if (auto e = settle_session(u.id, c.now); !e) return std::unexpected(e.error());
        return outcome(O::Committed);
      }
      auto room = room_left(c.access.account_id, c.default_allowance, c.now);
      if (!room) return std::unexpected(room.error());
      if (*room + u.staged < u.total_len) {
        out.kind = AssetCommitResult::Kind::Quota;
        return out;
      }
      if (auto e = write_chunks("asset_blobs", *vault_id, c.seal, assembled->whole); !e) {
        return std::unexpected(e.error());
      }
      if (auto e =
              run("UPDATE vaults SET bytes = bytes + ?2 WHERE id = ?1", *vault_id, u.total_len);
          !e) {
        return std::unexpected(e.error());
      }
      if (auto e = place_entry_bytes(*vault_id, c.asset, AssetBlobRef{c.seal, u.total_len, u.nonce},
                                     std::nullopt);
          !e) {
        return std::unexpected(e.error());
      }
      for (const auto& seal : entry_seals(**entry)) {
        if (auto e = drop_if_unnamed(*vault_id, seal); !e) return std::unexpected(e.error());
      }
      if (auto e = settle_session(u.id, c.now); !e) return std::unexpected(e.error());
      return outcome(O::Committed);
    });
  }

  StoreResult<AssetPart> asset_part(const AssetPartRead& r) override {
    auto lease = read();
    return in_transaction([&]() -> StoreResult<AssetPart> {
      AssetPart out;
      auto verdict = guard(r.access);
      if (!verdict) return std::unexpected(verdict.error());
      out.verdict = *verdict;
      if (verdict->kind != VaultVerdict::Kind::Pass) return out;
      auto vault_id = count("SELECT id FROM vaults WHERE vault = ?1", bytes(r.access.vault));
      if (!vault_id) return std::unexpected(vault_id.error());
      auto entry = read_entry(*vault_id, r.asset);
      if (!entry) return std::unexpected(entry.error());
      if (!*entry) return out;
      const AssetEntry& e = **entry;
      std::optional<AssetBlobRef> named;
      if (e.blob && e.revision == r.revision && e.blob->seal == r.seal) named = e.blob;
      if (e.kept && e.kept->revision == r.revision && e.kept->blob.seal == r.seal) {
        named = e.kept->blob;
      }
      if (!named) {
        out.current = e.blob;
        return out;
      }
      out.named = true;
      out.total = named->total_len;
      if (r.offset >= out.total) return out;
      const std::int64_t end = std::min(out.total, r.offset + r.limit);
      if (auto e = read_chunks("asset_blobs", *vault_id, r.seal, r.offset, end, out.bytes); !e) {
        return std::unexpected(e.error());
      }
      return out;
    });
  }

  StoreResult<SyncResult> sync_batch(const SyncBatch& b) override {
    // A batch that stores nothing (a poll, a sweep) reads on a read
    // connection, beside the writer. Should it fail there (a write after
    // all, which the read connection refuses), it runs on the writer.
    if (stores_nothing(b) && readers_ > 0) {
      std::optional<StoreResult<SyncResult>> out;
      {
        // What it reads is its vault's alone: it waits only for a commit
        // of that vault's batches it may have seen.
        auto lease = read(false);
        if (auto r = batch(b)) out = std::move(r);
      }
      if (out) {
        vault_durable(b.access.vault);
        return std::move(*out);
      }
    }
    return written(b);
  }

  // The batch exchange itself, inside the caller's transaction.
  StoreResult<SyncResult> batch(const SyncBatch& b) {
    auto out = exchange(b);
    if (!out || out->kind != SyncResult::Kind::Ok) return out;
    if (auto e = lanes(b, *out); !e) return std::unexpected(e.error());
    return out;
  }

  // Whether the batch asks to store nothing: no frame, report, slot, asset
  // or history write, and no push (a push may be withheld, which stores
  // nothing, but is rarely only that).
  static bool stores_nothing(const SyncBatch& b) {
    if (b.mode == SyncMode::Push) return false;
    for (const PageAsk& a : b.pages) {
      if (!a.upload.empty() || a.report || a.snapshot || a.compaction || a.commit) return false;
    }
    if (b.assets && !b.assets->writes.empty()) return false;
    if (b.history && (!b.history->writes.empty() || !b.history->deletes.empty())) return false;
    return true;
  }

  // Batches that store run on the writer. Those that come while one is
  // being written wait, and then go together: each in a savepoint of one
  // transaction, so that one commit (one sync of the log to the disk)
  // serves them all. Each answer is the one it would have had alone, in
  // the order they came, and none is given before the commit holds it.
  struct Queued {
    const SyncBatch* batch;
    // The leaf digest of each uploaded frame, by page and frame, worked
    // out before the batch waits for the writer.
    std::vector<std::vector<sync_protocol::Digest>> leaves;
    std::optional<StoreResult<SyncResult>> result;
    bool done = false;  // under queue_mu_
    // The commit that holds the batch's writes, which its answer waits to
    // see durable (0: none to wait for).
    std::uint64_t commit = 0;
  };

  static std::vector<std::vector<sync_protocol::Digest>> leaves_of(const SyncBatch& b) {
    std::vector<std::vector<sync_protocol::Digest>> out(b.pages.size());
    for (std::size_t i = 0; i < b.pages.size(); ++i) {
      for (const Envelope& f : b.pages[i].upload) out[i].push_back(leaf_of(f));
    }
    return out;
  }

  static sync_protocol::Digest leaf_of(const Envelope& f) {
    return sync_protocol::sha256(sync_protocol::encode_envelope(f));
  }

  StoreResult<SyncResult> written(const SyncBatch& b) {
    Queued me{&b, leaves_of(b), std::nullopt};
    std::unique_lock q(queue_mu_);
    queue_.push_back(&me);
    while (!me.done) {
      if (writing_) {
        queue_done_.wait(q);
        continue;
      }
      writing_ = true;
      std::vector<Queued*> group;
      while (!queue_.empty() && group.size() < kGroupBatches) {
        group.push_back(queue_.front());
        queue_.pop_front();
      }
      q.unlock();
      write_group(group);
      q.lock();
      for (Queued* w : group) w->done = true;
      writing_ = false;
      queue_done_.notify_all();
    }
    q.unlock();
    // The next group is written while this one's log goes to the disk.
    if (me.commit != 0) {
      if (auto d = durable(me.commit); !d && *me.result) {
        return std::unexpected(d.error());
      }
    }
    return std::move(*me.result);
  }

  void write_group(std::vector<Queued*> todo) {
    std::lock_guard lock(mu_);
    const bool overlap = wal_fd_ >= 0 && !sync_broken_.load();
    // The group's commit writes its log without syncing it; the syncer's
    // fdatasync of the log makes it durable, and no answer (the group's,
    // or a read's that may have seen it) goes out before.
    if (overlap && !writer_.exec("PRAGMA synchronous=OFF")) {
      for (Queued* w : todo) w->result = std::unexpected(StoreFailure{"the batch failed"});
      return;
    }
    try {
      folding_ = true;
      while (!todo.empty()) todo = write_once(todo, overlap);
      folding_ = false;
    } catch (...) {
      // The transaction went with the throw.
      folding_ = false;
      forget_folds();
      leaves_ = nullptr;
      for (Queued* w : todo) w->result = std::unexpected(StoreFailure{"the batch failed"});
    }
    if (overlap && !writer_.exec("PRAGMA synchronous=FULL")) {
      // Every later write would commit without its sync.
      sync_broken_ = true;
    }
  }

  // One transaction over the batches; those to run again in another (when
  // a failure ended the whole transaction, the batches before it were
  // undone with it).
  std::vector<Queued*> write_once(const std::vector<Queued*>& todo, bool overlap) {
    // The write lock from BEGIN on: a group's reads come before its first
    // write, and a lock found held there would refuse the batch at once
    // where the busy timeout waits for it at BEGIN.
    auto tx = sqlstore::Transaction::begin_immediate(writer_);
    if (!tx) {
      for (Queued* w : todo) w->result = std::unexpected(failure(tx.error()));
      return {};
    }
    check_folds();
    std::vector<Queued*> ran;
    for (std::size_t i = 0; i < todo.size(); ++i) {
      Queued* w = todo[i];
      StoreResult<SyncResult> out = std::unexpected(StoreFailure{});
      if (auto sp = writer_.exec("SAVEPOINT batch"); !sp) {
        out = std::unexpected(failure(sp.error()));
      } else {
        leaves_ = w;
        out = batch(*w->batch);
        leaves_ = nullptr;
      }
      // What a failed batch undid, the kept folds may hold.
      if (!out) forget_folds();
      if (!out && sqlite3_get_autocommit(writer_.handle())) {
        w->result = std::move(out);
        std::vector<Queued*> again = ran;
        again.insert(again.end(), todo.begin() + static_cast<std::ptrdiff_t>(i) + 1, todo.end());
        for (Queued* r : ran) r->result.reset();
        return again;
      }
      if (!out) {
        (void)writer_.exec("ROLLBACK TO batch");
      }
      (void)writer_.exec("RELEASE batch");
      w->result = std::move(out);
      ran.push_back(w);
    }
    // Numbered before the commit starts: a read that ends once it began
    // may have seen it, and waits for its sync.
    const std::uint64_t n = overlap ? ++begun_ : 0;
    if (overlap) {
      std::lock_guard lock(sync_mu_);
      if (vault_commits_.size() > kVaultCommits) {
        std::erase_if(vault_commits_, [&](const auto& e) { return e.second <= synced_; });
      }
      for (Queued* w : ran) vault_commits_[w->batch->access.vault] = n;
    }
    auto c = tx->commit();
    if (overlap) committed(n);
    if (!c) {
      forget_folds();
      for (Queued* w : ran) {
        if (*w->result) w->result = std::unexpected(failure(c.error()));
      }
    } else {
      folds_changes_ = sqlite3_total_changes64(writer_.handle());
      for (Queued* w : ran) w->commit = n;
    }
    return {};
  }

  // The syncer: the log's writes up to the last commit made durable with
  // one fdatasync, however many commits that covers.
  void committed(std::uint64_t n) {
    {
      std::lock_guard lock(sync_mu_);
      written_ = n;
    }
    sync_due_.notify_all();
  }

  void sync_loop() {
    std::unique_lock lock(sync_mu_);
    for (;;) {
      sync_due_.wait(lock, [&] { return written_ > synced_ || sync_closing_; });
      if (written_ <= synced_) return;
      const std::uint64_t upto = written_;
      lock.unlock();
      const int r = ::fdatasync(wal_fd_);
      const int err = errno;
      lock.lock();
      if (r != 0) {
        sync_error_ =
            StoreFailure{std::string("the store's log could not be synced: ") + std::strerror(err),
                         err == ENOSPC || err == EDQUOT};
        sync_broken_ = true;
      }
      synced_ = upto;
      sync_done_.notify_all();
    }
  }

  // Waits until commit `n` is on the disk.
  StoreResult<void> durable(std::uint64_t n) {
    std::unique_lock lock(sync_mu_);
    sync_done_.wait(lock, [&] { return synced_ >= n; });
    if (sync_error_) return std::unexpected(*sync_error_);
    return {};
  }

  // Before a read of one vault's batch data answers: the last commit of
  // that vault's batches that it may have seen is durable.
  void vault_durable(const Id16& vault) {
    if (wal_fd_ < 0) return;
    std::uint64_t n = 0;
    {
      std::lock_guard lock(sync_mu_);
      if (auto it = vault_commits_.find(vault); it != vault_commits_.end()) n = it->second;
    }
    if (n != 0) (void)durable(n);
  }

  // Before a read's answer: whatever commit it may have seen is durable.
  void reads_durable() {
    if (wal_fd_ < 0) return;
    if (const std::uint64_t n = begun_.load(); n != 0) (void)durable(n);
  }

  StoreResult<PurgeResult> purge_page(const VaultAccess& a, const Id16& page,
                                      std::int64_t now) override {
    std::lock_guard lock(mu_);
    (void)now;
    return in_transaction([&]() -> StoreResult<PurgeResult> {
      auto verdict = guard(a);
      if (!verdict) return std::unexpected(verdict.error());
      if (verdict->kind != VaultVerdict::Kind::Pass) {
        return PurgeResult{PurgeResult::Kind::Guard, *verdict};
      }
      auto v = vault_numbers(a.vault);
      if (!v) return std::unexpected(v.error());
      auto held = count(
          "SELECT COALESCE(SUM(length(nonce) + length(ciphertext)), 0) FROM page_frames WHERE "
          "vault_id = ?1 AND page = ?2",
          v->id, bytes(page));
      if (!held) return std::unexpected(held.error());
      for (SlotKind kind : {SlotKind::Snapshot, SlotKind::Compaction}) {
        auto slot = slot_of(v->id, page, kind);
        if (!slot) return std::unexpected(slot.error());
        if (!*slot) continue;
        if (auto e = drop_slot(v->id, page, **slot); !e) return std::unexpected(e.error());
      }
      for (const char* table :
           {"page_frames", "page_heads", "page_windows", "page_reports", "page_floors"}) {
        if (auto e = run(fmt::format("DELETE FROM {} WHERE vault_id = ?1 AND page = ?2", table),
                         v->id, bytes(page));
            !e) {
          return std::unexpected(e.error());
        }
      }
      const std::int64_t change = v->change + 1;
      if (auto e = note_change(v->id, page, change); !e) return std::unexpected(e.error());
      if (auto e = run("UPDATE vaults SET change_seq = ?2, bytes = bytes - ?3 WHERE id = ?1", v->id,
                       change, *held);
          !e) {
        return std::unexpected(e.error());
      }
      return PurgeResult{};
    });
  }

  StoreResult<SlotWriteResult> put_slots(const SlotWrite& w) override {
    std::lock_guard lock(mu_);
    return in_transaction([&]() -> StoreResult<SlotWriteResult> {
      SlotWriteResult out;
      auto verdict = guard(w.access);
      if (!verdict) return std::unexpected(verdict.error());
      if (verdict->kind != VaultVerdict::Kind::Pass) {
        out.kind = SlotWriteResult::Kind::Guard;
        out.verdict = *verdict;
        return out;
      }
      auto v = vault_numbers(w.access.vault);
      if (!v) return std::unexpected(v.error());
      const std::int64_t started = v->change;
      auto room = room_left(w.access.account_id, w.default_allowance, w.now);
      if (!room) return std::unexpected(room.error());
      for (const SlotEntry& e : w.entries) {
        auto placed = place_slot(*v, e.page, e.kind, e.blob, true, *room);
        if (!placed) return std::unexpected(placed.error());
        out.outcomes.push_back(*placed);
      }
      if (v->change != started) {
        if (auto e = save_change(*v); !e) return std::unexpected(e.error());
      }
      return out;
    });
  }

  StoreResult<SlotReads> read_slots(const VaultAccess& a,
                                    const std::vector<SlotName>& names) override {
    auto lease = read();
    return in_transaction([&]() -> StoreResult<SlotReads> {
      using T = SlotRead::Tag;
      SlotReads out;
      auto verdict = guard(a);
      if (!verdict) return std::unexpected(verdict.error());
      out.verdict = *verdict;
      if (verdict->kind != VaultVerdict::Kind::Pass) return out;
      auto v = vault_numbers(a.vault);
      if (!v) return std::unexpected(v.error());
      std::int64_t spent = 0;
      bool deferring = false;
      for (const SlotName& n : names) {
        SlotRead r;
        r.page = n.page;
        r.kind = n.kind;
        if (deferring) {
          out.reads.push_back(std::move(r));
          continue;
        }
        auto slot = slot_of(v->id, n.page, n.kind);
        if (!slot) return std::unexpected(slot.error());
        r.ref = *slot;
        if (!*slot || (*slot)->seal != n.seal) {
          r.tag = T::Other;
        } else if ((*slot)->total_len > kBlobReadInline) {
          r.tag = T::Large;
        } else if (!out.reads.empty() && spent + (*slot)->total_len > kBlobReadBudget) {
          deferring = true;
          r.ref.reset();
        } else {
          r.tag = T::Blob;
          spent += (*slot)->total_len;
          if (auto e = read_chunks("page_blob_chunks", v->id, n.seal, 0, (*slot)->total_len,
                                   r.ciphertext);
              !e) {
            return std::unexpected(e.error());
          }
        }
        out.reads.push_back(std::move(r));
      }
      return out;
    });
  }

  StoreResult<SlotPart> slot_part(const VaultAccess& a, const SlotName& name, std::int64_t offset,
                                  std::int64_t limit) override {
    auto lease = read();
    return in_transaction([&]() -> StoreResult<SlotPart> {
      SlotPart out;
      auto verdict = guard(a);
      if (!verdict) return std::unexpected(verdict.error());
      out.verdict = *verdict;
      if (verdict->kind != VaultVerdict::Kind::Pass) return out;
      auto v = vault_numbers(a.vault);
      if (!v) return std::unexpected(v.error());
      auto slot = slot_of(v->id, name.page, name.kind);
      if (!slot) return std::unexpected(slot.error());
      if (!*slot || (*slot)->seal != name.seal) {
        out.current = *slot;
        return out;
      }
      out.named = true;
      out.total = (*slot)->total_len;
      if (auto e = read_chunks("page_blob_chunks", v->id, name.seal, offset,
                               std::min(out.total, offset + limit), out.bytes);
          !e) {
        return std::unexpected(e.error());
      }
      return out;
    });
  }

  StoreResult<bool> force_slot(const Id16& vault, const Id16& page, SlotKind kind,
                               const std::optional<SlotBlob>& blob, std::int64_t now) override {
    std::lock_guard lock(mu_);
    (void)now;
    return in_transaction([&]() -> StoreResult<bool> {
      auto known = count("SELECT COUNT(*) FROM vaults WHERE vault = ?1", bytes(vault));
      if (!known) return std::unexpected(known.error());
      if (*known == 0) return false;
      auto v = vault_numbers(vault);
      if (!v) return std::unexpected(v.error());
      if (!blob) {
        auto slot = slot_of(v->id, page, kind);
        if (!slot) return std::unexpected(slot.error());
        if (*slot) {
          if (auto e = drop_slot(v->id, page, **slot); !e) return std::unexpected(e.error());
        }
        return true;
      }
      std::int64_t room = INT64_MAX / 2;
      auto placed = place_slot(*v, page, kind, *blob, false, room);
      if (!placed) return std::unexpected(placed.error());
      if (auto e = save_change(*v); !e) return std::unexpected(e.error());
      return true;
    });
  }

  StoreResult<bool> set_allowance(std::string_view email, std::int64_t bytes) override {
    std::lock_guard lock(mu_);
    return changed("UPDATE accounts SET allowance_bytes = ?2 WHERE email = ?1", email, bytes);
  }

  StoreResult<GcCounts> collect_garbage(std::int64_t now, bool dry_run) override {
    std::lock_guard lock(mu_);
    auto tx = sqlstore::Transaction::begin_immediate(conn());
    if (!tx) return std::unexpected(failure(tx.error()));
    GcCounts n;
    auto removed = [&](std::int64_t& into, std::string_view sql,
                       auto... args) -> StoreResult<void> {
      const auto before = sqlite3_total_changes(conn().handle());
      if (auto e = run(sql, args...); !e) return e;
      into += sqlite3_total_changes(conn().handle()) - before;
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
    StoreResult<void> r = removed(n.tokens,
                                  "DELETE FROM tokens WHERE (spent = 0 AND expires_at <= ?1) OR "
                                  "(spent = 1 AND COALESCE(spent_at, expires_at) <= ?2)",
                                  now, kept_since);
    if (r)
      r = removed(n.tokens, fmt::format("DELETE FROM tokens WHERE session_id IN {}", kDeadSession),
                  now);
    if (r)
      r = removed(n.sessions, fmt::format("DELETE FROM sessions WHERE id IN {}", kDeadSession),
                  now);
    if (r) {
      r = removed(n.codes, "DELETE FROM auth_codes WHERE expires_at <= ?1 OR tries_left <= 0", now);
    }
    if (r) {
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
    if (!r) return std::unexpected(r.error());
    if (!dry_run) {
      if (auto c = tx->commit(); !c) return std::unexpected(failure(c.error()));
    }
    return n;
  }

 private:
  // C and the lease, when one is open at `now`.
  StoreResult<KeyEpochState> epoch_state(std::int64_t account_id, std::int64_t now) {
    auto st = conn().prepare_cached(
        "SELECT key_epoch, lease_epoch, lease_began_at, lease_holder, lease_touched_at FROM "
        "accounts WHERE id = ?1");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, account_id); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    KeyEpochState out;
    if (*row) {
      out.key_epoch = (*st)->column_int64(0);
      auto epoch = column_opt(**st, 1);
      auto touched = column_opt(**st, 4);
      if (epoch && touched && *touched + kLeaseIdle > now) {
        out.lease = Lease{*epoch, (*st)->column_int64(2), column_opt(**st, 3)};
      }
    }
    (void)(*st)->reset();
    return out;
  }

  struct Fenced {
    std::optional<FenceRefusal> refusal;
    // The caller's lease it passed under; nothing when it passed at C.
    std::optional<Lease> lease;
  };

  // The key-epoch fence of a write. Passing under the holder's lease
  // restarts the lease's idle time.
  StoreResult<Fenced> fence(const FencedWrite& w) {
    using K = FenceRefusal::Kind;
    auto state = epoch_state(w.account_id, w.now);
    if (!state) return std::unexpected(state.error());
    if (const auto& lease = state->lease) {
      if (lease->holder != w.session_id ||
          w.declared_epoch != static_cast<std::uint64_t>(lease->key_epoch)) {
        return Fenced{FenceRefusal{K::Changing, lease->key_epoch, lease->began_at}, std::nullopt};
      }
      if (auto e =
              run("UPDATE accounts SET lease_touched_at = ?2 WHERE id = ?1", w.account_id, w.now);
          !e) {
        return std::unexpected(e.error());
      }
      return Fenced{std::nullopt, lease};
    }
    const auto c = static_cast<std::uint64_t>(state->key_epoch);
    if (w.declared_epoch == c) return Fenced{};
    return Fenced{FenceRefusal{w.declared_epoch < c ? K::Stale : K::NoChange, state->key_epoch, 0},
                  std::nullopt};
  }

  // The checks of a succession before anything is written: Stored to go
  // on (with `other` the root itself when this succession stands already),
  // else the refusal.
  StoreResult<RootWriteResult> succession(const RootWrite& w,
                                          const std::optional<std::int64_t>& owner) {
    using K = RootWriteResult::Kind;
    const RootWrite::Link& link = *w.link;
    const std::int64_t account = w.fence.account_id;
    auto st = conn().prepare_cached(
        "SELECT root FROM vaults WHERE account_id = ?1 AND write_verifier = ?2");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, account, std::span<const std::uint8_t>(link.vault_write)); !b) {
      return std::unexpected(b.error());
    }
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    const bool found = *row;
    const auto bound = found ? column_id(**st, 0) : std::nullopt;
    (void)(*st)->reset();
    if (!found) return RootWriteResult{K::VaultWriteRefused, {}, {}, {}};
    if (bound != link.predecessor) {
      return RootWriteResult{K::BoundRootConflict, {}, {}, bound.value_or(Id16{})};
    }
    auto pred_owner = root_owner(link.predecessor);
    if (!pred_owner) return std::unexpected(pred_owner.error());
    if (!*pred_owner || **pred_owner != account) {
      return RootWriteResult{K::UnknownPredecessor, {}, {}, {}};
    }
    if (!link.certificate || link.certificate->empty()) {
      return RootWriteResult{K::CertificateRequired, {}, {}, {}};
    }
    if (link.certificate->size() > kCertificateLimit) {
      return RootWriteResult{K::CertificateMalformed, {}, {}, {}};
    }
    auto pred = root_row(link.predecessor);
    if (!pred) return std::unexpected(pred.error());
    if (*pred && (*pred)->successor) {
      if ((*pred)->successor != w.root) {
        return RootWriteResult{K::PredecessorConflict, {}, {}, *(*pred)->successor};
      }
      if ((*pred)->successor_certificate != link.certificate) {
        return RootWriteResult{K::CertificateDiffers, {}, {}, {}};
      }
      return RootWriteResult{K::Stored, {}, {}, w.root};
    }
    (void)owner;
    return RootWriteResult{K::Stored, {}, {}, {}};
  }

  // A succession's links, both ways. The successor starts its own lineage
  // epochs at 0 like any new root; only a hand-over moves a root's epoch.
  StoreResult<void> link_both_ways(const RootWrite& w) {
    if (!w.link) return {};
    const auto cert = std::span<const std::uint8_t>(*w.link->certificate);
    if (auto e = run("UPDATE roots SET predecessor = ?2, predecessor_certificate = ?3 WHERE root = "
                     "?1",
                     bytes(w.root), bytes(w.link->predecessor), cert);
        !e) {
      return e;
    }
    return run("UPDATE roots SET successor = ?2, successor_certificate = ?3 WHERE root = ?1",
               bytes(w.link->predecessor), bytes(w.root), cert);
  }

  StoreResult<bool> in_reset_window(std::int64_t account_id, std::int64_t now) {
    auto window = count(
        "SELECT COUNT(*) FROM accounts WHERE id = ?1 AND reset_window_until IS NOT NULL AND "
        "reset_window_until > ?2",
        account_id, now);
    if (!window) return std::unexpected(window.error());
    return *window > 0;
  }

  // What a history blob write tests first: the vault guard, then the reset
  // window.
  StoreResult<HistoryBlobResult> blob_write_start(const VaultAccess& a, std::int64_t now) {
    using K = HistoryBlobResult::Kind;
    auto verdict = guard(a);
    if (!verdict) return std::unexpected(verdict.error());
    if (verdict->kind != VaultVerdict::Kind::Pass) return HistoryBlobResult{K::Guard, *verdict};
    auto window = in_reset_window(a.account_id, now);
    if (!window) return std::unexpected(window.error());
    if (*window) return HistoryBlobResult{K::ResetWindow, {}};
    return HistoryBlobResult{};
  }

  // What a part-upload write tests first: the vault guard, and for
  // history blobs the reset window.
  StoreResult<HistoryBlobResult> plane_start(const VaultAccess& a, std::string_view plane,
                                             std::int64_t now) {
    if (plane == kHistoryPlane) return blob_write_start(a, now);
    auto verdict = guard(a);
    if (!verdict) return std::unexpected(verdict.error());
    if (verdict->kind != VaultVerdict::Kind::Pass) {
      return HistoryBlobResult{HistoryBlobResult::Kind::Guard, *verdict};
    }
    return HistoryBlobResult{};
  }

  StoreResult<std::optional<HistoryBlob>> held_blob(const Id16& vault, const Id16& blob) {
    auto st = conn().prepare_cached(
        "SELECT h.nonce, h.ciphertext FROM history_blobs h JOIN vaults v ON v.id = h.vault_id "
        "WHERE v.vault = ?1 AND h.blob = ?2");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, bytes(vault), bytes(blob)); !e) return std::unexpected(e.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    std::optional<HistoryBlob> out;
    if (*row) {
      out = HistoryBlob{blob, (*st)->column_blob(0).value_or(Bytes{}),
                        (*st)->column_blob(1).value_or(Bytes{})};
    }
    (void)(*st)->reset();
    return out;
  }

  // The bytes the account may still store: its allowance less what its
  // vaults hold and its open upload sessions stage.
  StoreResult<std::int64_t> room_left(std::int64_t account_id, std::int64_t default_allowance,
                                      std::int64_t now) {
    return count(
        "SELECT COALESCE((SELECT allowance_bytes FROM accounts WHERE id = ?1), ?2) - "
        "COALESCE((SELECT SUM(bytes) FROM vaults WHERE account_id = ?1), 0) - "
        "COALESCE((SELECT SUM(staged) FROM upload_sessions WHERE account_id = ?1 AND committed = "
        "0 AND touched_at > ?3), 0)",
        account_id, default_allowance, now - kUploadLife);
  }

  struct UploadRow {
    std::int64_t id = 0;
    std::int64_t total_len = 0;
    Digest32 sha256{};
    Bytes nonce;
    bool committed = false;
    std::int64_t staged = 0;
    AssetRevision revision;
  };

  // A session's parts put together: the whole, a gap, or a whole of
  // another digest (the session is dropped then).
  struct Assembled {
    enum class Kind { Whole, Gap, Mismatch };
    Kind kind = Kind::Whole;
    Bytes whole;
  };

  StoreResult<Assembled> assemble(const UploadRow& u) {
    Assembled out;
    out.whole.resize(static_cast<std::size_t>(u.total_len));
    std::int64_t covered = 0;  // bytes held from 0 without a gap
    auto st = conn().prepare_cached(
        "SELECT part_offset, bytes FROM upload_parts WHERE session_id = ?1 ORDER BY part_offset");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, u.id); !e) return std::unexpected(e.error());
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      const std::int64_t at = (*st)->column_int64(0);
      const Bytes part = (*st)->column_blob(1).value_or(Bytes{});
      if (at > covered) break;
      std::copy(part.begin(), part.end(), out.whole.begin() + at);
      covered = std::max(covered, at + static_cast<std::int64_t>(part.size()));
    }
    (void)(*st)->reset();
    if (covered < u.total_len) {
      out.kind = Assembled::Kind::Gap;
    } else if (digest_of(out.whole) != u.sha256) {
      out.kind = Assembled::Kind::Mismatch;
      if (auto e = run("DELETE FROM upload_sessions WHERE id = ?1", u.id); !e) {
        return std::unexpected(e.error());
      }
    }
    return out;
  }

  // A committed session: its parts go; it stays, staging nothing, to answer
  // its repeat.
  StoreResult<void> settle_session(std::int64_t id, std::int64_t now) {
    if (auto e = run("DELETE FROM upload_parts WHERE session_id = ?1", id); !e) return e;
    return run(
        "UPDATE upload_sessions SET committed = 1, staged = 0, touched_at = ?2 WHERE id = ?1", id,
        now);
  }

  // An entry's columns after its asset, as entry_row reads them.
  static constexpr std::string_view kEntryColumns =
      "rev_counter, rev_actor, nonce, ciphertext, bytes_follow, blob_seal, blob_total_len, "
      "blob_nonce, kept_counter, kept_actor, kept_seal, kept_total_len, kept_nonce, seq";

  // The entry whose columns (kEntryColumns) begin at `at`.
  static AssetEntry entry_row(const sqlstore::Statement& q, const Id16& asset, int at) {
    auto ref = [&](int c) -> std::optional<AssetBlobRef> {
      auto seal = q.column_blob(c);
      if (!seal || seal->size() != 16) return std::nullopt;
      AssetBlobRef r;
      std::copy(seal->begin(), seal->end(), r.seal.begin());
      r.total_len = q.column_int64(c + 1);
      r.nonce = q.column_blob(c + 2).value_or(Bytes{});
      return r;
    };
    AssetEntry e;
    e.asset = asset;
    e.revision = {actor_of(q.column_int64(at)), actor_of(q.column_int64(at + 1))};
    e.nonce = q.column_blob(at + 2).value_or(Bytes{});
    e.ciphertext = q.column_blob(at + 3).value_or(Bytes{});
    e.bytes_follow = q.column_int64(at + 4) != 0;
    e.blob = ref(at + 5);
    if (auto kept = ref(at + 10)) {
      e.kept =
          KeptSlot{{actor_of(q.column_int64(at + 8)), actor_of(q.column_int64(at + 9))}, *kept};
    }
    e.number = q.column_int64(at + 13);
    return e;
  }

  StoreResult<std::optional<AssetEntry>> read_entry(std::int64_t vault_id, const Id16& asset) {
    auto st = conn().prepare_cached(fmt::format(
        "SELECT {} FROM asset_register WHERE vault_id = ?1 AND asset = ?2", kEntryColumns));
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, vault_id, bytes(asset)); !e) return std::unexpected(e.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    std::optional<AssetEntry> out;
    if (*row) out = entry_row(**st, asset, 0);
    (void)(*st)->reset();
    return out;
  }

  // Sets the entry's bytes and kept slot, and gives it the vault's next
  // asset number.
  StoreResult<void> place_entry_bytes(std::int64_t vault_id, const Id16& asset,
                                      const std::optional<AssetBlobRef>& blob,
                                      const std::optional<KeptSlot>& kept) {
    auto part = [](const std::optional<AssetBlobRef>& r) {
      return std::tuple{r ? std::optional(Bytes(r->seal.begin(), r->seal.end())) : std::nullopt,
                        r ? std::optional(r->total_len) : std::nullopt,
                        r ? std::optional(r->nonce) : std::nullopt};
    };
    const auto [b_seal, b_len, b_nonce] = part(blob);
    const auto [k_seal, k_len, k_nonce] = part(kept ? std::optional(kept->blob) : std::nullopt);
    std::optional<std::int64_t> k_counter, k_actor;
    if (kept) {
      k_counter = actor_bits(kept->revision.counter);
      k_actor = actor_bits(kept->revision.actor);
    }
    return run(
        "UPDATE asset_register SET blob_seal = ?3, blob_total_len = ?4, blob_nonce = ?5, "
        "kept_counter = ?6, kept_actor = ?7, kept_seal = ?8, kept_total_len = ?9, kept_nonce = "
        "?10, seq = (SELECT COALESCE(MAX(seq), 0) + 1 FROM asset_register WHERE vault_id = ?1) "
        "WHERE vault_id = ?1 AND asset = ?2",
        vault_id, bytes(asset), b_seal, b_len, b_nonce, k_counter, k_actor, k_seal, k_len, k_nonce);
  }

  // Writes the entry over `old` (see AssetEntryWrite): its bytes and kept
  // slot, the next asset number, the sealed entry's size in the vault's
  // stored bytes, and the old entry's bytes gone when nothing names them.
  StoreResult<void> write_entry(std::int64_t vault_id, const AssetEntryWrite& w,
                                const std::optional<AssetEntry>& old) {
    std::optional<AssetBlobRef> blob;
    std::optional<KeptSlot> kept;
    if (old && old->revision == w.revision) {
      blob = old->blob;
      kept = old->kept;
    } else if (old && w.bytes_follow) {
      kept = old->blob ? std::optional(KeptSlot{old->revision, *old->blob}) : old->kept;
    }
    if (auto e = run("INSERT INTO asset_register (vault_id, asset, rev_counter, rev_actor, "
                     "nonce, ciphertext, bytes_follow, seq) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, "
                     "0) ON CONFLICT (vault_id, asset) DO UPDATE SET rev_counter = "
                     "excluded.rev_counter, rev_actor = excluded.rev_actor, nonce = "
                     "excluded.nonce, ciphertext = excluded.ciphertext, bytes_follow = "
                     "excluded.bytes_follow",
                     vault_id, bytes(w.asset), actor_bits(w.revision.counter),
                     actor_bits(w.revision.actor), bytes(w.nonce), bytes(w.ciphertext),
                     std::int64_t{w.bytes_follow ? 1 : 0});
        !e) {
      return e;
    }
    if (auto e = place_entry_bytes(vault_id, w.asset, blob, kept); !e) return e;
    const std::int64_t grown =
        entry_size(w.nonce, w.ciphertext) - (old ? entry_size(old->nonce, old->ciphertext) : 0);
    if (grown != 0) {
      if (auto e = run("UPDATE vaults SET bytes = bytes + ?2 WHERE id = ?1", vault_id, grown); !e) {
        return e;
      }
    }
    if (old) {
      for (const auto& seal : entry_seals(*old)) {
        if (auto e = drop_if_unnamed(vault_id, seal); !e) return e;
      }
    }
    return {};
  }

  static std::int64_t entry_size(const Bytes& nonce, const Bytes& ciphertext) {
    return static_cast<std::int64_t>(nonce.size() + ciphertext.size());
  }

  // Writes the bytes in chunks under the seal (asset_blobs or
  // page_blob_chunks).
  StoreResult<void> write_chunks(std::string_view table, std::int64_t vault_id, const Id16& seal,
                                 const Bytes& whole) {
    const std::string sql = fmt::format(
        "INSERT INTO {} (vault_id, seal, chunk_offset, bytes) VALUES (?1, ?2, ?3, ?4)", table);
    for (std::size_t at = 0; at < whole.size(); at += kAssetChunk) {
      const std::size_t len = std::min<std::size_t>(kAssetChunk, whole.size() - at);
      if (auto e = run(sql, vault_id, bytes(seal), static_cast<std::int64_t>(at),
                       std::span<const std::uint8_t>(whole.data() + at, len));
          !e) {
        return e;
      }
    }
    return {};
  }

  // Appends the bytes from `offset` to `end` of the chunks under the seal.
  StoreResult<void> read_chunks(std::string_view table, std::int64_t vault_id, const Id16& seal,
                                std::int64_t offset, std::int64_t end, Bytes& out) {
    if (offset >= end) return {};
    out.reserve(out.size() + static_cast<std::size_t>(end - offset));
    auto st = conn().prepare_cached(
        fmt::format("SELECT chunk_offset, bytes FROM {} WHERE vault_id = ?1 AND seal = ?2 AND "
                    "chunk_offset > ?3 AND chunk_offset < ?4 ORDER BY chunk_offset",
                    table));
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, vault_id, bytes(seal),
                          offset - static_cast<std::int64_t>(kAssetChunk), end);
        !b) {
      return b;
    }
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      const std::int64_t at = (*st)->column_int64(0);
      const Bytes chunk = (*st)->column_blob(1).value_or(Bytes{});
      const std::int64_t from = std::max(at, offset);
      const std::int64_t to = std::min(at + static_cast<std::int64_t>(chunk.size()), end);
      if (from < to) out.insert(out.end(), chunk.begin() + (from - at), chunk.begin() + (to - at));
    }
    (void)(*st)->reset();
    return {};
  }

  static std::vector<Id16> entry_seals(const AssetEntry& e) {
    std::vector<Id16> out;
    if (e.blob) out.push_back(e.blob->seal);
    if (e.kept) out.push_back(e.kept->blob.seal);
    return out;
  }

  // Deletes the bytes under `seal` when no entry or kept slot of the vault
  // names them any more.
  StoreResult<void> drop_if_unnamed(std::int64_t vault_id, const Id16& seal) {
    auto named = count(
        "SELECT COUNT(*) FROM asset_register WHERE vault_id = ?1 AND (blob_seal = ?2 OR "
        "kept_seal = ?2)",
        vault_id, bytes(seal));
    if (!named) return std::unexpected(named.error());
    if (*named > 0) return {};
    auto size = count(
        "SELECT COALESCE(SUM(length(bytes)), 0) FROM asset_blobs WHERE vault_id = ?1 AND seal = ?2",
        vault_id, bytes(seal));
    if (!size) return std::unexpected(size.error());
    if (auto e =
            run("DELETE FROM asset_blobs WHERE vault_id = ?1 AND seal = ?2", vault_id, bytes(seal));
        !e) {
      return e;
    }
    return run("UPDATE vaults SET bytes = bytes - ?2 WHERE id = ?1", vault_id, *size);
  }

  // The live session of the token for this vault, plane and key.
  StoreResult<std::optional<UploadRow>> upload_session(const Id16& vault, std::string_view plane,
                                                       const Id16& key, const Digest32& token,
                                                       std::int64_t now) {
    auto st = conn().prepare_cached(
        "SELECT u.id, u.total_len, u.sha256, u.nonce, u.committed, u.staged, u.rev_counter, "
        "u.rev_actor FROM upload_sessions u JOIN "
        "vaults v ON v.id = u.vault_id WHERE u.token_hash = ?1 AND v.vault = ?2 AND u.plane = ?3 "
        "AND u.key = ?4 AND u.touched_at > ?5");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, std::span<const std::uint8_t>(token), bytes(vault), plane,
                          bytes(key), now - kUploadLife);
        !e) {
      return std::unexpected(e.error());
    }
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    std::optional<UploadRow> out;
    if (*row) {
      UploadRow u;
      u.id = (*st)->column_int64(0);
      u.total_len = (*st)->column_int64(1);
      auto digest = (*st)->column_blob(2).value_or(Bytes{});
      std::copy_n(digest.begin(), std::min(digest.size(), u.sha256.size()), u.sha256.begin());
      u.nonce = (*st)->column_blob(3).value_or(Bytes{});
      u.committed = (*st)->column_int64(4) != 0;
      u.staged = (*st)->column_int64(5);
      u.revision = {actor_of((*st)->column_int64(6)), actor_of((*st)->column_int64(7))};
      out = std::move(u);
    }
    (void)(*st)->reset();
    return out;
  }

  StoreResult<std::int64_t> staged_bytes(std::int64_t account_id, std::int64_t now) {
    return count(
        "SELECT COALESCE(SUM(staged), 0) FROM upload_sessions WHERE account_id = ?1 AND "
        "committed = 0 AND touched_at > ?2",
        account_id, now - kUploadLife);
  }

  static UploadResult upload_refusal(const HistoryBlobResult& r) {
    using K = UploadResult::Kind;
    return UploadResult{r.kind == HistoryBlobResult::Kind::Guard ? K::Guard : K::ResetWindow,
                        r.verdict};
  }

  static Digest32 digest_of(const Bytes& b) {
    const auto d = sync_protocol::sha256(sync_protocol::ByteView(b.data(), b.size()));
    Digest32 out{};
    std::copy(d.begin(), d.end(), out.begin());
    return out;
  }

  // What a retire and a hand-over test first: the capability, the reset
  // window, and that the root is the account's. The root's row, else the
  // refusal.
  StoreResult<std::variant<RootRow, LineageResult::Kind>> lineage_start(
      std::int64_t account_id, const Capability& capability, const Id16& root, std::int64_t now) {
    using K = LineageResult::Kind;
    using Out = std::variant<RootRow, K>;
    auto ok = capability_ok(account_id, capability);
    if (!ok) return std::unexpected(ok.error());
    if (!*ok) return Out{K::CapabilityRefused};
    auto window = in_reset_window(account_id, now);
    if (!window) return std::unexpected(window.error());
    if (*window) return Out{K::ResetWindow};
    auto owner = root_owner(root);
    if (!owner) return std::unexpected(owner.error());
    if (!*owner) return Out{K::UnknownRoot};
    if (**owner != account_id) return Out{K::Foreign};
    auto row = root_row(root);
    if (!row) return std::unexpected(row.error());
    if (!*row) return Out{K::UnknownRoot};
    return Out{std::move(**row)};
  }

  static LineageResult refused_as(LineageResult::Kind kind) {
    LineageResult out;
    out.kind = kind;
    return out;
  }

  // A lost compare-and-set: the root's state, with the root its successor
  // names as current when it has one.
  static LineageResult conflict(const RootRow& row) {
    return LineageResult{LineageResult::Kind::Conflict, row.epoch,
                         row.successor ? row.successor : std::optional<Id16>(row.root),
                         row.successor, row.derived};
  }

  // A lineage certificate is opaque: present and at most kCertificateLimit
  // bytes.
  static std::optional<LineageResult::Kind> certificate_refusal(const Bytes& certificate) {
    if (certificate.empty()) return LineageResult::Kind::CertificateRequired;
    if (certificate.size() > kCertificateLimit) return LineageResult::Kind::CertificateMalformed;
    return std::nullopt;
  }

  // The account owning the root; nothing when no account does.
  StoreResult<std::optional<std::int64_t>> root_owner(const Id16& root) {
    auto st = conn().prepare_cached("SELECT account_id FROM roots WHERE root = ?1");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, bytes(root)); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    std::optional<std::int64_t> out;
    if (*row) out = (*st)->column_int64(0);
    (void)(*st)->reset();
    return out;
  }

  StoreResult<std::optional<RootRow>> root_row(const Id16& root) {
    auto st =
        conn().prepare_cached(fmt::format("SELECT {} FROM roots WHERE root = ?1", kRootColumns));
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, bytes(root)); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    std::optional<RootRow> out;
    if (*row) out = read_root(**st);
    (void)(*st)->reset();
    return out;
  }

  // A binding makes the vault its root's generation when the root names
  // none yet.
  StoreResult<void> name_generation(const Id16& root, const Id16& vault) {
    return run(
        "UPDATE roots SET generation = ?2, derived = 1 WHERE root = ?1 AND generation IS "
        "NULL",
        bytes(root), bytes(vault));
  }

  // The kit fence of a key write that declares the kit generation and may
  // carry a kit wrap.
  StoreResult<std::optional<KitFenceRefusal>> kit_fence(std::int64_t account_id,
                                                        std::uint64_t declared,
                                                        const Bytes& kit_wrap) {
    using K = KitFenceRefusal::Kind;
    auto held = held_seed(account_id);
    if (!held) return std::unexpected(held.error());
    std::optional<KitFenceRefusal> out;
    if (!*held) {
      if (declared != 0 || !kit_wrap.empty()) out = KitFenceRefusal{K::SeedRequired, 0};
      return out;
    }
    const std::int64_t k = (*held)->kit_generation;
    if (declared != static_cast<std::uint64_t>(k)) {
      out = KitFenceRefusal{K::Generation, k};
    } else if (kit_wrap.empty()) {
      out = KitFenceRefusal{K::WrapRequired, k};
    }
    return out;
  }

  // ---- The lanes of the batch exchange ----

  // The account's room for stored bytes, read when a lane first needs it
  // and spent as the lanes store.
  struct Room {
    std::optional<std::int64_t> left;
  };

  StoreResult<std::int64_t> room_of(const SyncBatch& b, Room& room) {
    if (!room.left) {
      auto r = room_left(b.access.account_id, b.default_allowance, b.now);
      if (!r) return std::unexpected(r.error());
      room.left = *r;
    }
    return *room.left;
  }

  StoreResult<void> lanes(const SyncBatch& b, SyncResult& out) {
    if (!b.assets && !b.history) return {};
    auto v = vault_numbers(b.access.vault);
    if (!v) return std::unexpected(v.error());
    Room room;
    if (b.assets) {
      auto a = asset_lane(v->id, b, *b.assets, room);
      if (!a) return std::unexpected(a.error());
      out.assets = std::move(*a);
    }
    if (b.history) {
      auto h = history_lane(v->id, b, *b.history, room);
      if (!h) return std::unexpected(h.error());
      out.history = std::move(*h);
    }
    return {};
  }

  static bool revision_below(const AssetRevision& a, const AssetRevision& b) {
    return std::pair(a.counter, a.actor) < std::pair(b.counter, b.actor);
  }

  StoreResult<AssetWriteOutcome> asset_write(std::int64_t vault_id, const SyncBatch& b,
                                             const AssetWrite& w, Room& room) {
    using O = AssetWriteOutcome;
    if (w.ciphertext.size() > kAssetEntryCap) return O::Refused;
    auto old = read_entry(vault_id, w.asset);
    if (!old) return std::unexpected(old.error());
    if (*old) {
      const AssetEntry& e = **old;
      if (revision_below(w.revision, e.revision)) return O::Stale;
      if (e.revision == w.revision) {
        return e.nonce == w.nonce && e.ciphertext == w.ciphertext ? O::Stored : O::Refused;
      }
    }
    const std::int64_t grown = entry_size(w.nonce, w.ciphertext) -
                               (*old ? entry_size((*old)->nonce, (*old)->ciphertext) : 0);
    auto left = room_of(b, room);
    if (!left) return std::unexpected(left.error());
    if (grown > 0 && grown > *left) return O::Refused;
    const AssetEntryWrite write{b.access.vault, w.asset,      w.revision,
                                w.nonce,        w.ciphertext, w.bytes_follow};
    if (auto e = write_entry(vault_id, write, *old); !e) return std::unexpected(e.error());
    *room.left -= grown;
    return O::Stored;
  }

  StoreResult<AssetLaneAnswer> asset_lane(std::int64_t vault_id, const SyncBatch& b,
                                          const AssetLaneAsk& a, Room& room) {
    AssetLaneAnswer out;
    for (const AssetWrite& w : a.writes) {
      auto o = asset_write(vault_id, b, w, room);
      if (!o) return std::unexpected(o.error());
      out.writes.emplace_back(w.asset, *o);
    }
    if (!a.after && !a.walk) return out;
    auto current =
        count("SELECT COALESCE(MAX(seq), 0) FROM asset_register WHERE vault_id = ?1", vault_id);
    if (!current) return std::unexpected(current.error());
    const auto limit = b.lanes.asset_records;
    auto st = conn().prepare_cached(
        a.after ? fmt::format("SELECT asset, {} FROM asset_register WHERE vault_id = ?1 AND seq > "
                              "?2 ORDER BY seq LIMIT ?3",
                              kEntryColumns)
                : fmt::format("SELECT asset, {} FROM asset_register WHERE vault_id = ?1 AND asset "
                              "> ?2 ORDER BY asset LIMIT ?3",
                              kEntryColumns));
    if (!st) return std::unexpected(failure(st.error()));
    StoreResult<void> bound;
    if (a.after) {
      bound = bind_all(**st, vault_id, number_bits(*a.after), limit + 1);
    } else {
      // Before every id: the empty blob sorts below any 16 bytes.
      const Bytes start = a.from ? Bytes(a.from->begin(), a.from->end()) : Bytes{};
      bound = bind_all(**st, vault_id, bytes(start), limit + 1);
    }
    if (!bound) return std::unexpected(bound.error());
    std::int64_t spent = 0;
    bool more = false;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      AssetEntry e = entry_row(**st, column_id(**st, 0).value_or(Id16{}), 1);
      const std::int64_t size = entry_size(e.nonce, e.ciphertext);
      if (std::cmp_equal(out.records.size(), limit) ||
          (!out.records.empty() && spent + size > b.lanes.asset_bytes)) {
        more = true;
        break;
      }
      spent += size;
      out.records.push_back(std::move(e));
    }
    (void)(*st)->reset();
    if (a.after) {
      out.through = more ? static_cast<std::uint64_t>(out.records.back().number)
                         : static_cast<std::uint64_t>(*current);
    } else {
      out.capture = a.capture.value_or(static_cast<std::uint64_t>(*current));
      if (more) out.next = out.records.back().asset;
    }
    return out;
  }

  // A cursor past the signed range reads as the range's end.
  static std::int64_t number_bits(std::uint64_t n) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(n, std::numeric_limits<std::int64_t>::max()));
  }

  StoreResult<bool> history_blob_held(std::int64_t vault_id, const Id16& blob) {
    auto n = count("SELECT COUNT(*) FROM history_blobs WHERE vault_id = ?1 AND blob = ?2", vault_id,
                   bytes(blob));
    if (!n) return std::unexpected(n.error());
    return *n > 0;
  }

  // The record held at the coordinate, if any (a row filed only to name a
  // blob holds none).
  StoreResult<std::optional<HistoryRecord>> held_record(std::int64_t vault_id, std::uint64_t actor,
                                                        std::uint64_t seq) {
    auto st = conn().prepare_cached(
        "SELECT blob, nonce, ciphertext FROM history_records WHERE vault_id = ?1 AND actor = ?2 "
        "AND seq = ?3 AND number IS NOT NULL");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, vault_id, actor_bits(actor), static_cast<std::int64_t>(seq)); !e) {
      return std::unexpected(e.error());
    }
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    std::optional<HistoryRecord> out;
    if (*row) {
      out = HistoryRecord{actor, seq, column_id(**st, 0), (*st)->column_blob(1).value_or(Bytes{}),
                          (*st)->column_blob(2).value_or(Bytes{})};
    }
    (void)(*st)->reset();
    return out;
  }

  StoreResult<HistoryLaneAnswer> history_lane(std::int64_t vault_id, const SyncBatch& b,
                                              const HistoryLaneAsk& h, Room& room) {
    using O = HistoryWriteOutcome;
    HistoryLaneAnswer out;
    auto seq = count("SELECT history_seq FROM vaults WHERE id = ?1", vault_id);
    if (!seq) return std::unexpected(seq.error());
    const std::int64_t started = *seq;
    std::int64_t grown = 0;
    std::optional<bool> window;
    if (!h.writes.empty() || !h.deletes.empty()) {
      auto w = in_reset_window(b.access.account_id, b.now);
      if (!w) return std::unexpected(w.error());
      window = *w;
    }
    std::optional<std::int64_t> held;  // the vault's records, once counted
    for (const HistoryRecord& w : h.writes) {
      HistoryWriteResult r{w.actor, w.seq, O::Stored, std::nullopt};
      auto refuse = [&](std::string sentence) {
        r.outcome = O::Refused;
        r.sentence = std::move(sentence);
      };
      if (w.ciphertext.size() > kHistoryRecordCap) {
        refuse("a history record's ciphertext is at most 262,144 bytes");
      } else if (w.seq > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        refuse("a history record's seq is below 2^63");
      } else if (*window) {
        r.outcome = O::Deferred;
      } else {
        auto have = held_record(vault_id, w.actor, w.seq);
        if (!have) return std::unexpected(have.error());
        if (*have) {
          if (**have != w) {
            refuse("another record is held at this actor and seq; a history record never changes");
          }
          out.writes.push_back(std::move(r));
          continue;
        }
        if (w.blob) {
          auto stored = history_blob_held(vault_id, *w.blob);
          if (!stored) return std::unexpected(stored.error());
          if (!*stored) r.outcome = O::MissingBlob;
        }
        // Every record took a number, so a vault that has numbered fewer
        // than the cap holds fewer; only then are they counted.
        if (r.outcome == O::Stored && *seq >= b.lanes.history_cap && !held) {
          auto n = count(
              "SELECT COUNT(*) FROM history_records WHERE vault_id = ?1 AND number IS NOT NULL",
              vault_id);
          if (!n) return std::unexpected(n.error());
          held = *n;
        }
        const std::int64_t size = entry_size(w.nonce, w.ciphertext);
        if (r.outcome == O::Stored && held && *held >= b.lanes.history_cap) r.outcome = O::Capped;
        if (r.outcome == O::Stored) {
          auto left = room_of(b, room);
          if (!left) return std::unexpected(left.error());
          if (size > *left) r.outcome = O::Quota;
        }
        if (r.outcome == O::Stored) {
          std::optional<Bytes> blob;
          if (w.blob) blob = Bytes(w.blob->begin(), w.blob->end());
          if (auto e = run("INSERT INTO history_records (vault_id, actor, seq, blob, nonce, "
                           "ciphertext, number) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT "
                           "(vault_id, actor, seq) DO UPDATE SET blob = excluded.blob, nonce = "
                           "excluded.nonce, ciphertext = excluded.ciphertext, number = "
                           "excluded.number",
                           vault_id, actor_bits(w.actor), static_cast<std::int64_t>(w.seq), blob,
                           bytes(w.nonce), bytes(w.ciphertext), *seq + 1);
              !e) {
            return std::unexpected(e.error());
          }
          ++*seq;
          if (held) ++*held;
          *room.left -= size;
          grown += size;
        }
      }
      out.writes.push_back(std::move(r));
    }
    if (!h.deletes.empty()) {
      out.deletes = *window ? HistoryDeleteOutcome::Deferred : HistoryDeleteOutcome::Applied;
      for (const Coordinate& c : *window ? std::span<const Coordinate>() : h.deletes) {
        const auto at = std::tuple(vault_id, actor_bits(c.actor), number_bits(c.seq));
        auto size = count(
            "SELECT COALESCE(SUM(COALESCE(length(nonce) + length(ciphertext), 0)), 0) FROM "
            "history_records WHERE vault_id = ?1 AND actor = ?2 AND seq = ?3",
            std::get<0>(at), std::get<1>(at), std::get<2>(at));
        if (!size) return std::unexpected(size.error());
        if (auto e = run("DELETE FROM history_records WHERE vault_id = ?1 AND actor = ?2 AND seq "
                         "= ?3",
                         std::get<0>(at), std::get<1>(at), std::get<2>(at));
            !e) {
          return std::unexpected(e.error());
        }
        grown -= *size;
      }
    }
    if (*seq != started || grown != 0) {
      if (auto e = run("UPDATE vaults SET history_seq = ?2, bytes = bytes + ?3 WHERE id = ?1",
                       vault_id, *seq, grown);
          !e) {
        return std::unexpected(e.error());
      }
    }
    if (h.keys_only) {
      out.capture = h.capture.value_or(static_cast<std::uint64_t>(*seq));
      if (auto e = walk_history_keys(vault_id, h.from, b.lanes.history_keys, out); !e) {
        return std::unexpected(e.error());
      }
    } else if (h.after) {
      if (auto e = serve_history(vault_id, *h.after, b.lanes, out); !e) {
        return std::unexpected(e.error());
      }
      if (!out.cut) out.through = static_cast<std::uint64_t>(*seq);
    }
    return out;
  }

  // The records numbered after `after`, in number order within the
  // budget; `through` the last served when the budget cut the answer.
  StoreResult<void> serve_history(std::int64_t vault_id, std::uint64_t after,
                                  const LaneBudget& budget, HistoryLaneAnswer& out) {
    auto st = conn().prepare_cached(
        "SELECT actor, seq, blob, nonce, ciphertext, number FROM history_records WHERE vault_id "
        "= ?1 AND number > ?2 ORDER BY number LIMIT ?3");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, vault_id, number_bits(after), budget.history_records + 1); !e) {
      return e;
    }
    std::int64_t spent = 0;
    std::int64_t last = 0;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      HistoryRecord r{actor_of((*st)->column_int64(0)),
                      static_cast<std::uint64_t>((*st)->column_int64(1)), column_id(**st, 2),
                      (*st)->column_blob(3).value_or(Bytes{}),
                      (*st)->column_blob(4).value_or(Bytes{})};
      const std::int64_t size = entry_size(r.nonce, r.ciphertext);
      if (std::cmp_equal(out.records.size(), budget.history_records) ||
          (!out.records.empty() && spent + size > budget.history_bytes)) {
        out.cut = true;
        break;
      }
      spent += size;
      last = (*st)->column_int64(5);
      out.records.push_back(std::move(r));
    }
    (void)(*st)->reset();
    if (out.cut) out.through = static_cast<std::uint64_t>(last);
    return {};
  }

  // The keys after `from` in (actor, seq) order, at most `limit`, and
  // `next` while keys remain. Actors are kept as signed 64-bit numbers,
  // those from 2^63 on below zero: the walk takes the actors below 2^63
  // first, then the others, each range in its stored order.
  StoreResult<void> walk_history_keys(std::int64_t vault_id, const std::optional<Coordinate>& from,
                                      std::int64_t limit, HistoryLaneAnswer& out) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    const std::pair<std::int64_t, std::int64_t> ranges[] = {{0, kMax}, {kMin, -1}};
    auto st = conn().prepare_cached(
        "SELECT actor, seq FROM history_records WHERE vault_id = ?1 AND number IS NOT NULL AND "
        "actor BETWEEN ?2 AND ?3 AND (actor, seq) > (?4, ?5) ORDER BY actor, seq LIMIT ?6");
    if (!st) return std::unexpected(failure(st.error()));
    const bool high = from && from->actor > static_cast<std::uint64_t>(kMax);
    for (std::size_t r = high ? 1 : 0; r < 2; ++r) {
      const auto [lo, hi] = ranges[r];
      const bool resume = from && r == (high ? 1U : 0U);
      const std::int64_t a = resume ? actor_bits(from->actor) : lo;
      const std::int64_t q = resume ? number_bits(from->seq) : -1;
      const auto want = limit + 1 - static_cast<std::int64_t>(out.keys.size());
      if (auto e = bind_all(**st, vault_id, lo, hi, a, q, want); !e) return e;
      for (;;) {
        auto row = (*st)->step();
        if (!row) return std::unexpected(failure(row.error()));
        if (!*row) break;
        out.keys.push_back(Coordinate{actor_of((*st)->column_int64(0)),
                                      static_cast<std::uint64_t>((*st)->column_int64(1))});
      }
      (void)(*st)->reset();
      if (std::cmp_greater(out.keys.size(), limit)) break;
    }
    if (std::cmp_greater(out.keys.size(), limit)) {
      out.keys.pop_back();
      out.next = out.keys.back();
    }
    return {};
  }

  // ---- The batch exchange ----

  struct VaultNumbers {
    std::int64_t id = 0;
    std::int64_t change = 0;  // the vault's latest change number
  };

  StoreResult<VaultNumbers> vault_numbers(const Id16& vault) {
    auto st = conn().prepare_cached("SELECT id, change_seq FROM vaults WHERE vault = ?1");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, bytes(vault)); !e) return std::unexpected(e.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return std::unexpected(StoreFailure{"the vault vanished during a batch"});
    VaultNumbers out{(*st)->column_int64(0), (*st)->column_int64(1)};
    (void)(*st)->reset();
    return out;
  }

  // What an answer has spent of its budget so far.
  struct Spend {
    const AnswerBudget& budget;
    const std::function<std::int64_t(const Envelope&)>& weigh;
    std::int64_t frames = 0;
    std::int64_t bytes = 0;
    std::int64_t text = 0;

    std::int64_t weight(const Envelope& e) const {
      if (weigh) return weigh(e);
      return 4 * static_cast<std::int64_t>(e.ciphertext.size()) + 512;
    }
  };

  // What one page's serving has spent.
  struct PageSpend {
    bool first = false;  // the first asked page: only its own budgets hold
    std::int64_t frames = 0;
    std::int64_t bytes = 0;
  };

  // ---- Page slots ----

  StoreResult<std::optional<SlotRef>> slot_of(std::int64_t vault_id, const Id16& page,
                                              SlotKind kind) {
    auto st = conn().prepare_cached(
        "SELECT seal, nonce, cut, total_len FROM page_slots WHERE vault_id = ?1 AND page = ?2 AND "
        "kind = ?3");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, vault_id, bytes(page), static_cast<std::int64_t>(kind)); !e) {
      return std::unexpected(e.error());
    }
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    std::optional<SlotRef> out;
    if (*row) {
      SlotRef r;
      r.kind = kind;
      r.seal = column_id(**st, 0).value_or(Id16{});
      const auto nonce = (*st)->column_blob(1).value_or(Bytes{});
      std::copy_n(nonce.begin(), std::min(nonce.size(), r.nonce.size()), r.nonce.begin());
      r.cut = decode_cut((*st)->column_blob(2));
      r.total_len = (*st)->column_int64(3);
      out = std::move(r);
    }
    (void)(*st)->reset();
    return out;
  }

  StoreResult<VersionVector> prune_floor(std::int64_t vault_id, const Id16& page) {
    auto st = conn().prepare_cached(
        "SELECT actor, seq FROM page_floors WHERE vault_id = ?1 AND page = ?2");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, vault_id, bytes(page)); !e) return std::unexpected(e.error());
    VersionVector out;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      out.counts[actor_of((*st)->column_int64(0))] =
          static_cast<std::uint64_t>((*st)->column_int64(1));
    }
    return out;
  }

  // Empties the slot, its bytes given back.
  StoreResult<void> drop_slot(std::int64_t vault_id, const Id16& page, const SlotRef& old) {
    if (auto e = run("DELETE FROM page_blob_chunks WHERE vault_id = ?1 AND seal = ?2", vault_id,
                     bytes(old.seal));
        !e) {
      return e;
    }
    if (auto e = run("DELETE FROM page_slots WHERE vault_id = ?1 AND page = ?2 AND kind = ?3",
                     vault_id, bytes(page), static_cast<std::int64_t>(old.kind));
        !e) {
      return e;
    }
    return run("UPDATE vaults SET bytes = bytes - ?2 WHERE id = ?1", vault_id,
               old.total_len + static_cast<std::int64_t>(old.nonce.size()));
  }

  // The slot rule (see store.hpp). `check_vv`: a compaction's cut must lie
  // within the page's version vector. `room` is what the allowance has
  // left, lowered by what is stored; a compaction stored takes the vault's
  // next change number in `v`.
  StoreResult<SlotOutcome> place_slot(VaultNumbers& v, const Id16& page, SlotKind kind,
                                      const SlotBlob& blob, bool check_vv, std::int64_t& room) {
    using O = SlotOutcome;
    if (static_cast<std::int64_t>(blob.ciphertext.size()) > kPageBlobCap || page == kRegistryPage) {
      return O::Refused;
    }
    const VersionVector cut = blob.cut.value_or(VersionVector{});
    if (kind == SlotKind::Compaction) {
      if (!blob.cut) return O::Refused;
      if (check_vv) {
        auto vv = server_vv(v.id, page);
        if (!vv) return std::unexpected(vv.error());
        if (!vv->covers(cut)) return O::Refused;
      }
    }
    auto old = slot_of(v.id, page, kind);
    if (!old) return std::unexpected(old.error());
    if (*old && (*old)->cut && (*old)->cut->covers(cut) && *(*old)->cut != cut) {
      return O::Superseded;
    }
    // The frames at or below the floor are gone: a compaction that does
    // not hold them all would lose them with the blob it replaces.
    if (kind == SlotKind::Compaction) {
      auto floor = prune_floor(v.id, page);
      if (!floor) return std::unexpected(floor.error());
      if (!cut.covers(*floor)) return O::Superseded;
    }
    const auto size = static_cast<std::int64_t>(blob.ciphertext.size() + blob.nonce.size());
    const std::int64_t freed = *old ? (*old)->total_len + 24 : 0;
    if (room < size - freed) return O::Refused;
    if (*old) {
      if (auto e = drop_slot(v.id, page, **old); !e) return std::unexpected(e.error());
    }
    if (auto e = write_chunks("page_blob_chunks", v.id, blob.seal, blob.ciphertext); !e) {
      return std::unexpected(e.error());
    }
    std::optional<Bytes> cut_bytes;
    if (blob.cut) cut_bytes = encode_cut(*blob.cut);
    if (auto e = run("INSERT INTO page_slots (vault_id, page, kind, seal, nonce, cut, total_len) "
                     "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                     v.id, bytes(page), static_cast<std::int64_t>(kind), bytes(blob.seal),
                     std::span<const std::uint8_t>(blob.nonce), cut_bytes,
                     static_cast<std::int64_t>(blob.ciphertext.size()));
        !e) {
      return std::unexpected(e.error());
    }
    if (auto e = run("UPDATE vaults SET bytes = bytes + ?2 WHERE id = ?1", v.id, size); !e) {
      return std::unexpected(e.error());
    }
    room -= size - freed;
    if (kind == SlotKind::Compaction) {
      if (auto e = raise_floor(v.id, page, floor_of_cut(cut)); !e) {
        return std::unexpected(e.error());
      }
      ++v.change;
      if (auto e = note_change(v.id, page, v.change); !e) return std::unexpected(e.error());
    } else {
      // A page new to sync arrives as a snapshot before it has any frame;
      // without a change row no sweep or poll would list it, and no other
      // device would learn it exists.
      auto listed = count("SELECT COUNT(*) FROM page_changes WHERE vault_id = ?1 AND page = ?2",
                          v.id, bytes(page));
      if (!listed) return std::unexpected(listed.error());
      if (*listed == 0) {
        ++v.change;
        if (auto e = note_change(v.id, page, v.change); !e) return std::unexpected(e.error());
      }
    }
    return O::Stored;
  }

  // Raises the page's floor where `to` is above it, and prunes the frames
  // at or below it and the windows under it, their bytes given back.
  StoreResult<void> raise_floor(std::int64_t vault_id, const Id16& page, const VersionVector& to) {
    auto held = prune_floor(vault_id, page);
    if (!held) return std::unexpected(held.error());
    for (const auto& [actor, seq] : to.counts) {
      if (seq <= held->counter(actor)) continue;
      const auto a = actor_bits(actor);
      const auto f = static_cast<std::int64_t>(seq);
      if (auto e = run("INSERT INTO page_floors (vault_id, page, actor, seq) VALUES (?1, ?2, ?3, "
                       "?4) ON CONFLICT (vault_id, page, actor) DO UPDATE SET seq = excluded.seq",
                       vault_id, bytes(page), a, f);
          !e) {
        return e;
      }
      auto freed = count(
          "SELECT COALESCE(SUM(length(nonce) + length(ciphertext)), 0) FROM page_frames WHERE "
          "vault_id = ?1 AND page = ?2 AND actor = ?3 AND seq <= ?4",
          vault_id, bytes(page), a, f);
      if (!freed) return std::unexpected(freed.error());
      if (auto e = run("DELETE FROM page_frames WHERE vault_id = ?1 AND page = ?2 AND actor = ?3 "
                       "AND seq <= ?4",
                       vault_id, bytes(page), a, f);
          !e) {
        return e;
      }
      if (auto e = run("DELETE FROM page_windows WHERE vault_id = ?1 AND page = ?2 AND actor = ?3 "
                       "AND window_no < ?4",
                       vault_id, bytes(page), a,
                       f / static_cast<std::int64_t>(sync_protocol::MERKLE_WINDOW));
          !e) {
        return e;
      }
      forget_fold(vault_id, page, actor);
      if (auto e = run("UPDATE vaults SET bytes = bytes - ?2 WHERE id = ?1", vault_id, *freed);
          !e) {
        return e;
      }
    }
    return {};
  }

  // A part session's commit asked in a batch: the whole stored by the slot
  // rule. A committed session stays to answer its repeat; one whose blob
  // was superseded or refused goes.
  StoreResult<PartCommitOutcome> commit_slot(VaultNumbers& v, const SyncBatch& b, const Id16& page,
                                             const SlotCommit& c, std::int64_t& room) {
    using O = PartCommitOutcome;
    std::optional<UploadRow> session;
    SlotKind kind = SlotKind::Snapshot;
    for (SlotKind k : {SlotKind::Snapshot, SlotKind::Compaction}) {
      auto s =
          upload_session(b.access.vault, kSlotPlanes[static_cast<int>(k)], page, c.token, b.now);
      if (!s) return std::unexpected(s.error());
      if (*s) {
        session = std::move(*s);
        kind = k;
        break;
      }
    }
    if (!session) return O::MissingParts;
    if (session->committed) return O::Replayed;
    auto assembled = assemble(*session);
    if (!assembled) return std::unexpected(assembled.error());
    if (assembled->kind == Assembled::Kind::Gap) return O::MissingParts;
    if (assembled->kind == Assembled::Kind::Mismatch) return O::HashMismatch;
    auto cut = conn().prepare_cached("SELECT cut FROM upload_sessions WHERE id = ?1");
    if (!cut) return std::unexpected(failure(cut.error()));
    if (auto e = bind_all(**cut, session->id); !e) return std::unexpected(e.error());
    auto row = (*cut)->step();
    if (!row) return std::unexpected(failure(row.error()));
    SlotBlob blob;
    blob.cut = *row ? decode_cut((*cut)->column_blob(0)) : std::nullopt;
    (void)(*cut)->reset();
    std::copy_n(session->nonce.begin(), std::min(session->nonce.size(), blob.nonce.size()),
                blob.nonce.begin());
    blob.ciphertext = std::move(assembled->whole);
    blob.seal = c.seal;
    // What the session staged is the allowance's again once it ends.
    room += session->staged;
    auto placed = place_slot(v, page, kind, blob, true, room);
    if (!placed) return std::unexpected(placed.error());
    if (*placed == SlotOutcome::Stored) {
      if (auto e = settle_session(session->id, b.now); !e) return std::unexpected(e.error());
      return O::Committed;
    }
    if (auto e = run("DELETE FROM upload_sessions WHERE id = ?1", session->id); !e) {
      return std::unexpected(e.error());
    }
    return *placed == SlotOutcome::Superseded ? O::Superseded : O::Refused;
  }

  // What a page result says of its slots and floor. `base` is what the
  // device holds (its have, else its report).
  StoreResult<void> slot_state(std::int64_t vault_id, const PageAsk& ask, const VersionVector* base,
                               PageOutcome& po) {
    auto floor = prune_floor(vault_id, po.page);
    if (!floor) return std::unexpected(floor.error());
    po.prune_floor = std::move(*floor);
    auto snapshot = slot_of(vault_id, po.page, SlotKind::Snapshot);
    if (!snapshot) return std::unexpected(snapshot.error());
    po.has_snapshot = snapshot->has_value();
    if (ask.want_snapshot) po.snapshot_ref = *snapshot;
    const bool below = base && !base->covers(po.prune_floor);
    if (ask.want_compaction || po.straggler || below) {
      auto compaction = slot_of(vault_id, po.page, SlotKind::Compaction);
      if (!compaction) return std::unexpected(compaction.error());
      po.compaction_ref = *compaction;
    }
    return {};
  }

  // A poll's pages changed after `after` with frames and no snapshot.
  StoreResult<void> snapshot_gaps(std::int64_t vault_id, std::uint64_t after, SyncResult& out) {
    auto st = conn().prepare_cached(
        "SELECT c.page FROM page_changes c WHERE c.vault_id = ?1 AND c.change_no > ?2 AND c.page "
        "<> ?3 AND EXISTS (SELECT 1 FROM page_heads h WHERE h.vault_id = c.vault_id AND h.page = "
        "c.page) AND NOT EXISTS (SELECT 1 FROM page_slots s WHERE s.vault_id = c.vault_id AND "
        "s.page = c.page AND s.kind = 0) ORDER BY c.page LIMIT ?4");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, vault_id, static_cast<std::int64_t>(after), bytes(kRegistryPage),
                          static_cast<std::int64_t>(kSnapshotGapLimit + 1));
        !e) {
      return e;
    }
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      const Id16 page = column_id(**st, 0).value_or(Id16{});
      if (out.snapshot_gaps.size() == kSnapshotGapLimit) {
        out.gaps_next = page;
        break;
      }
      out.snapshot_gaps.push_back(page);
    }
    (void)(*st)->reset();
    return {};
  }

  StoreResult<void> save_change(const VaultNumbers& v) {
    return run("UPDATE vaults SET change_seq = ?2 WHERE id = ?1", v.id, v.change);
  }

  // Whether the frame fits the answer; a page's first frame always fits
  // the first asked page.
  static bool fits(const Spend& s, const PageSpend& p, const Envelope& e) {
    const auto len = static_cast<std::int64_t>(e.ciphertext.size());
    const bool must = p.first && p.frames == 0;
    if (must) return true;
    if (p.frames + 1 > s.budget.page_frames || p.bytes + len > s.budget.page_bytes) return false;
    if (!p.first &&
        (s.frames + 1 > s.budget.answer_frames || s.bytes + len > s.budget.answer_bytes)) {
      return false;
    }
    return s.text + s.weight(e) <= s.budget.answer_text;
  }

  static void spend(Spend& s, PageSpend& p, const Envelope& e) {
    const auto len = static_cast<std::int64_t>(e.ciphertext.size());
    ++s.frames;
    ++p.frames;
    s.bytes += len;
    p.bytes += len;
    s.text += s.weight(e);
  }

  StoreResult<SyncResult> exchange(const SyncBatch& b) {
    using K = SyncResult::Kind;
    SyncResult out;
    auto verdict = guard(b.access);
    if (!verdict) return std::unexpected(verdict.error());
    if (verdict->kind != VaultVerdict::Kind::Pass) {
      out.kind = K::Guard;
      out.verdict = *verdict;
      return out;
    }
    auto v = vault_numbers(b.access.vault);
    if (!v) return std::unexpected(v.error());
    if (b.mode == SyncMode::SweepStart || b.mode == SyncMode::SweepContinue) return sweep(*v, b);
    const std::int64_t started = v->change;
    if (b.mode == SyncMode::Poll && b.after > static_cast<std::uint64_t>(v->change)) {
      out.kind = K::CursorOverAdvanced;
      return out;
    }
    Spend s{b.budget, b.weigh};
    if (b.mode == SyncMode::Push) {
      auto held = withheld(*v, b, s);
      if (!held) return std::unexpected(held.error());
      if (*held) {
        out.kind = K::Withheld;
        out.registry_seq = (*held)->second;
        out.pages.push_back(std::move((*held)->first));
        return out;
      }
    }
    std::optional<std::int64_t> room;
    std::int64_t stored_bytes = 0;
    bool first = true;
    std::vector<Id16> asked;
    for (const PageAsk& ask : b.pages) {
      PageOutcome po;
      po.page = ask.page;
      if (!ask.upload.empty()) {
        po.uploaded = true;
        if (!room) {
          auto r = room_left(b.access.account_id, b.default_allowance, b.now);
          if (!r) return std::unexpected(r.error());
          room = *r;
        }
        auto refused = take_uploads(*v, b.access.vault, ask, *room, stored_bytes, po.straggler);
        if (!refused) return std::unexpected(refused.error());
        po.refused = *refused;
      }
      if (ask.report && b.device) {
        if (auto e = keep_report(v->id, ask.page, *b.device, *ask.report); !e) {
          return std::unexpected(e.error());
        }
        po.report_acked = true;
      }
      if (ask.commit || ask.compaction || ask.snapshot) {
        if (!room) {
          auto r = room_left(b.access.account_id, b.default_allowance, b.now);
          if (!r) return std::unexpected(r.error());
          room = *r;
        }
        if (ask.commit) {
          auto c = commit_slot(*v, b, ask.page, *ask.commit, *room);
          if (!c) return std::unexpected(c.error());
          po.part_commit = *c;
        }
        if (ask.compaction) {
          auto c = place_slot(*v, ask.page, SlotKind::Compaction, *ask.compaction, true, *room);
          if (!c) return std::unexpected(c.error());
          po.compaction = *c;
        }
        if (ask.snapshot) {
          auto c = place_slot(*v, ask.page, SlotKind::Snapshot, *ask.snapshot, true, *room);
          if (!c) return std::unexpected(c.error());
          po.snapshot_upload = *c;
        }
      }
      if (auto e = page_state(v->id, b.access.account_id, po); !e) {
        return std::unexpected(e.error());
      }
      if (ask.descent) {
        auto d = descend(v->id, po, *ask.descent);
        if (!d) return std::unexpected(d.error());
        // Digests are never cut short: a later page whose descent does not
        // fit the answer is left for the next pass.
        const auto weight = kDigestText * static_cast<std::int64_t>(d->digests());
        if (first || s.text + weight <= b.budget.answer_text) {
          s.text += weight;
          po.descent = std::move(*d);
        } else {
          po.truncated = true;
        }
      }
      const VersionVector* base = ask.have ? &*ask.have : ask.report ? &*ask.report : nullptr;
      if (auto e = slot_state(v->id, ask, base, po); !e) return std::unexpected(e.error());
      if (base && !po.truncated) {
        PageSpend p{first, 0, 0};
        if (auto e = serve(v->id, b.access.vault, po, *base, ask.from, std::nullopt, s, p); !e) {
          return std::unexpected(e.error());
        }
      }
      first = false;
      asked.push_back(ask.page);
      out.pages.push_back(std::move(po));
    }
    if (b.mode == SyncMode::Poll) {
      if (auto e = poll_tail(*v, b, asked, s, out); !e) return std::unexpected(e.error());
      if (auto e = snapshot_gaps(v->id, b.after, out); !e) return std::unexpected(e.error());
    }
    if (v->change != started || stored_bytes != 0) {
      if (auto e = run("UPDATE vaults SET change_seq = ?2, bytes = bytes + ?3 WHERE id = ?1", v->id,
                       v->change, stored_bytes);
          !e) {
        return std::unexpected(e.error());
      }
    }
    return out;
  }

  // A push armed below registry frames of other actors: those frames in
  // change order within the budget, and the last one's change number.
  StoreResult<std::optional<std::pair<PageOutcome, std::uint64_t>>> withheld(const VaultNumbers& v,
                                                                             const SyncBatch& b,
                                                                             Spend& s) {
    using Out = std::optional<std::pair<PageOutcome, std::uint64_t>>;
    if (b.registry_at >= static_cast<std::uint64_t>(v.change)) return Out();
    auto st = conn().prepare_cached(
        "SELECT actor, seq, kind, nonce, ciphertext, change_no FROM page_frames WHERE vault_id = "
        "?1 AND page = ?2 AND change_no > ?3 AND (?4 IS NULL OR actor <> ?4) ORDER BY change_no "
        "LIMIT ?5");
    if (!st) return std::unexpected(failure(st.error()));
    std::optional<std::int64_t> device;
    if (b.device) device = actor_bits(*b.device);
    if (auto e =
            bind_all(**st, v.id, bytes(kRegistryPage), static_cast<std::int64_t>(b.registry_at),
                     device, b.budget.page_frames + 1);
        !e) {
      return std::unexpected(e.error());
    }
    PageOutcome po;
    po.page = kRegistryPage;
    PageSpend p{true, 0, 0};
    std::uint64_t last = 0;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      Envelope e = frame_of(**st, b.access.vault, kRegistryPage);
      if (!fits(s, p, e)) break;
      spend(s, p, e);
      last = static_cast<std::uint64_t>((*st)->column_int64(5));
      po.download.push_back(std::move(e));
    }
    (void)(*st)->reset();
    if (po.download.empty()) return Out();
    if (auto e = page_state(v.id, b.access.account_id, po); !e) return std::unexpected(e.error());
    return Out(std::pair{std::move(po), last});
  }

  // The frame of the row (actor, seq, kind, nonce, ciphertext, ...).
  static Envelope frame_of(const sqlstore::Statement& st, const Id16& vault, const Id16& page) {
    Envelope e;
    e.vault = vault;
    e.page = page;
    e.actor = actor_of(st.column_int64(0));
    e.seq = static_cast<std::uint64_t>(st.column_int64(1));
    e.kind = static_cast<FrameKind>(st.column_int64(2));
    const auto nonce = st.column_blob(3).value_or(Bytes{});
    std::copy_n(nonce.begin(), std::min(nonce.size(), e.nonce.size()), e.nonce.begin());
    e.ciphertext = st.column_blob(4).value_or(Bytes{});
    return e;
  }

  // The page's uploads in order, each taking the next change number; the
  // first refusal stops the page. Nothing is taken from a page one of whose
  // frames is over the cap.
  StoreResult<std::optional<UploadRefusal>> take_uploads(VaultNumbers& v, const Id16& vault,
                                                         const PageAsk& ask, std::int64_t& room,
                                                         std::int64_t& stored, bool& straggler) {
    using R = UploadRefusal;
    for (const Envelope& f : ask.upload) {
      if (f.ciphertext.size() > kFrameCiphertextCap) return R::Other;
    }
    // Frames at or below the prune floor are held by the compaction.
    auto floor = prune_floor(v.id, ask.page);
    if (!floor) return std::unexpected(floor.error());
    const bool registry = ask.page == kRegistryPage;
    std::map<std::uint64_t, std::uint64_t> heads;
    // Per actor, the first and last seq taken.
    std::map<std::uint64_t, std::pair<std::uint64_t, std::uint64_t>> taken;
    std::optional<R> refused;
    for (const Envelope& f : ask.upload) {
      if (f.vault != vault || f.page != ask.page || registry != (f.kind == FrameKind::Register)) {
        refused = R::Mismatch;
        break;
      }
      if (f.seq == 0 || f.seq > static_cast<std::uint64_t>(INT64_MAX)) {
        refused = R::Other;
        break;
      }
      if (f.seq <= floor->counter(f.actor)) {
        straggler = true;
        continue;
      }
      auto head = heads.find(f.actor);
      if (head == heads.end()) {
        auto h = head_of(v.id, ask.page, f.actor);
        if (!h) return std::unexpected(h.error());
        head = heads.emplace(f.actor, *h).first;
      }
      if (f.seq <= head->second) {
        auto same = holds_same(v.id, f);
        if (!same) return std::unexpected(same.error());
        if (!*same) {
          refused = R::Equivocation;
          break;
        }
        continue;
      }
      if (f.seq > head->second + 1) {
        refused = R::Gap;
        break;
      }
      const auto size = static_cast<std::int64_t>(f.nonce.size() + f.ciphertext.size());
      if (room < size) {
        refused = R::Quota;
        break;
      }
      const auto known = known_leaf(ask, f);
      const auto leaf = known ? *known : leaf_of(f);
      if (auto e = run("INSERT INTO page_frames (vault_id, page, actor, seq, kind, nonce, "
                       "ciphertext, leaf, change_no) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)",
                       v.id, bytes(ask.page), actor_bits(f.actor), static_cast<std::int64_t>(f.seq),
                       static_cast<std::int64_t>(f.kind), std::span<const std::uint8_t>(f.nonce),
                       bytes(f.ciphertext), std::span<const std::uint8_t>(leaf), v.change + 1);
          !e) {
        return std::unexpected(e.error());
      }
      ++v.change;
      room -= size;
      stored += size;
      head->second = f.seq;
      auto [t, fresh] = taken.try_emplace(f.actor, f.seq, f.seq);
      if (!fresh) t->second.second = f.seq;
    }
    if (taken.empty()) return refused;
    for (const auto& [actor, span] : taken) {
      if (auto e =
              run("INSERT INTO page_heads (vault_id, page, actor, seq) VALUES (?1, ?2, ?3, "
                  "?4) ON CONFLICT (vault_id, page, actor) DO UPDATE SET seq = excluded.seq",
                  v.id, bytes(ask.page), actor_bits(actor), static_cast<std::int64_t>(span.second));
          !e) {
        return std::unexpected(e.error());
      }
      for (std::uint64_t w = (span.first - 1) / sync_protocol::MERKLE_WINDOW;
           w <= (span.second - 1) / sync_protocol::MERKLE_WINDOW; ++w) {
        if (auto e = refresh_window(v.id, ask.page, actor, w); !e)
          return std::unexpected(e.error());
      }
    }
    if (auto e = note_change(v.id, ask.page, v.change); !e) return std::unexpected(e.error());
    return refused;
  }

  // The frame's leaf digest if the batch being written has it already.
  std::optional<sync_protocol::Digest> known_leaf(const PageAsk& ask, const Envelope& f) const {
    if (!leaves_) return std::nullopt;
    const std::less<const void*> before;
    const auto& pages = leaves_->batch->pages;
    if (before(&ask, pages.data()) || !before(&ask, pages.data() + pages.size())) {
      return std::nullopt;
    }
    const auto page = static_cast<std::size_t>(&ask - pages.data());
    const auto frame = static_cast<std::size_t>(&f - ask.upload.data());
    if (frame >= leaves_->leaves[page].size()) return std::nullopt;
    return leaves_->leaves[page][frame];
  }

  StoreResult<std::uint64_t> head_of(std::int64_t vault_id, const Id16& page, std::uint64_t actor) {
    auto n = count("SELECT seq FROM page_heads WHERE vault_id = ?1 AND page = ?2 AND actor = ?3",
                   vault_id, bytes(page), actor_bits(actor));
    if (!n) return std::unexpected(n.error());
    return static_cast<std::uint64_t>(*n);
  }

  // Whether the frame at the envelope's coordinate holds its kind and bytes.
  StoreResult<bool> holds_same(std::int64_t vault_id, const Envelope& f) {
    auto st = conn().prepare_cached(
        "SELECT kind, nonce, ciphertext FROM page_frames WHERE vault_id = ?1 AND page = ?2 AND "
        "actor = ?3 AND seq = ?4");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, vault_id, bytes(f.page), actor_bits(f.actor),
                          static_cast<std::int64_t>(f.seq));
        !e) {
      return std::unexpected(e.error());
    }
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    bool same = false;
    if (*row) {
      const auto nonce = (*st)->column_blob(1).value_or(Bytes{});
      same = (*st)->column_int64(0) == static_cast<std::int64_t>(f.kind) &&
             std::ranges::equal(nonce, f.nonce) &&
             (*st)->column_blob(2).value_or(Bytes{}) == f.ciphertext;
    }
    (void)(*st)->reset();
    return same;
  }

  // The leaf digests of an actor's frames lo + 1 to hi, in seq order.
  StoreResult<std::vector<sync_protocol::Digest>> leaves_of(std::int64_t vault_id, const Id16& page,
                                                            std::uint64_t actor, std::uint64_t lo,
                                                            std::uint64_t hi) {
    auto st = conn().prepare_cached(
        "SELECT leaf FROM page_frames WHERE vault_id = ?1 AND page = ?2 AND actor = ?3 AND seq > "
        "?4 AND seq <= ?5 ORDER BY seq");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, vault_id, bytes(page), actor_bits(actor),
                          static_cast<std::int64_t>(lo), static_cast<std::int64_t>(hi));
        !e) {
      return std::unexpected(e.error());
    }
    return digests_of(**st);
  }

  // The first column of every row of a bound statement, as digests.
  StoreResult<std::vector<sync_protocol::Digest>> digests_of(sqlstore::Statement& st) {
    std::vector<sync_protocol::Digest> out;
    for (;;) {
      auto row = st.step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      out.push_back(digest_of_column(st, 0));
    }
    (void)st.reset();
    return out;
  }

  static sync_protocol::Digest digest_of_column(const sqlstore::Statement& st, int column) {
    const auto b = st.column_blob(column).value_or(Bytes{});
    sync_protocol::Digest d{};
    std::copy_n(b.begin(), std::min(b.size(), d.size()), d.begin());
    return d;
  }

  // Recomputes the digest of one 64-leaf window of an actor's leaves.
  StoreResult<void> refresh_window(std::int64_t vault_id, const Id16& page, std::uint64_t actor,
                                   std::uint64_t window) {
    const std::uint64_t lo = window * sync_protocol::MERKLE_WINDOW;
    auto leaves = leaves_of(vault_id, page, actor, lo, lo + sync_protocol::MERKLE_WINDOW);
    if (!leaves) return std::unexpected(leaves.error());
    const auto digest = sync_protocol::merkle::window_digest(*leaves);
    if (auto e = run("INSERT INTO page_windows (vault_id, page, actor, window_no, digest) VALUES "
                     "(?1, ?2, ?3, ?4, ?5) ON CONFLICT (vault_id, page, actor, window_no) DO "
                     "UPDATE SET digest = excluded.digest",
                     vault_id, bytes(page), actor_bits(actor), static_cast<std::int64_t>(window),
                     std::span<const std::uint8_t>(digest));
        !e) {
      return e;
    }
    refold(vault_id, page, actor, window, digest);
    return {};
  }

  StoreResult<void> note_change(std::int64_t vault_id, const Id16& page, std::int64_t change) {
    return run(
        "INSERT INTO page_changes (vault_id, page, change_no) VALUES (?1, ?2, ?3) ON CONFLICT "
        "(vault_id, page) DO UPDATE SET change_no = excluded.change_no",
        vault_id, bytes(page), change);
  }

  StoreResult<void> keep_report(std::int64_t vault_id, const Id16& page, std::uint64_t device,
                                const VersionVector& report) {
    if (auto e = run("DELETE FROM page_reports WHERE vault_id = ?1 AND page = ?2 AND device = ?3",
                     vault_id, bytes(page), actor_bits(device));
        !e) {
      return e;
    }
    for (const auto& [actor, seq] : report.counts) {
      if (seq == 0) continue;
      if (auto e = run("INSERT INTO page_reports (vault_id, page, device, actor, seq) VALUES (?1, "
                       "?2, ?3, ?4, ?5)",
                       vault_id, bytes(page), actor_bits(device), actor_bits(actor),
                       static_cast<std::int64_t>(seq));
          !e) {
        return e;
      }
    }
    return {};
  }

  StoreResult<VersionVector> server_vv(std::int64_t vault_id, const Id16& page) {
    auto st = conn().prepare_cached(
        "SELECT actor, seq FROM page_heads WHERE vault_id = ?1 AND page = ?2");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, vault_id, bytes(page)); !e) return std::unexpected(e.error());
    VersionVector out;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      out.counts[actor_of((*st)->column_int64(0))] =
          static_cast<std::uint64_t>((*st)->column_int64(1));
    }
    return out;
  }

  // The cached digests of an actor's windows first to last, in order.
  StoreResult<std::vector<sync_protocol::Digest>> windows_of(std::int64_t vault_id,
                                                             const Id16& page, std::uint64_t actor,
                                                             std::uint64_t first,
                                                             std::uint64_t last) {
    auto st = conn().prepare_cached(
        "SELECT digest FROM page_windows WHERE vault_id = ?1 AND page = ?2 AND actor = ?3 AND "
        "window_no >= ?4 AND window_no <= ?5 ORDER BY window_no");
    if (!st) return std::unexpected(failure(st.error()));
    const auto clamp = [](std::uint64_t w) {
      return static_cast<std::int64_t>(std::min<std::uint64_t>(w, INT64_MAX));
    };
    if (auto e =
            bind_all(**st, vault_id, bytes(page), actor_bits(actor), clamp(first), clamp(last));
        !e) {
      return std::unexpected(e.error());
    }
    return digests_of(**st);
  }

  // The root over an actor's window digests. Inside a group the writer
  // keeps each actor's fold from one batch to the next, so that a push to a
  // page of many windows folds one path instead of reading and folding
  // every window again; reads fold their own snapshot's.
  StoreResult<sync_protocol::Digest> actor_root(std::int64_t vault_id, const Id16& page,
                                                std::uint64_t actor) {
    if (!folding_) {
      auto windows = windows_of(vault_id, page, actor, 0, UINT64_MAX);
      if (!windows) return std::unexpected(windows.error());
      return sync_protocol::merkle::root_of_windows(std::move(*windows));
    }
    const FoldKey key{vault_id, page, actor};
    auto it = folds_.find(key);
    if (it == folds_.end()) {
      auto st = conn().prepare_cached(
          "SELECT window_no, digest FROM page_windows WHERE vault_id = ?1 AND page = ?2 AND "
          "actor = ?3 ORDER BY window_no");
      if (!st) return std::unexpected(failure(st.error()));
      if (auto e = bind_all(**st, vault_id, bytes(page), actor_bits(actor)); !e) {
        return std::unexpected(e.error());
      }
      std::vector<std::int64_t> numbers;
      std::vector<sync_protocol::Digest> windows;
      for (;;) {
        auto row = (*st)->step();
        if (!row) return std::unexpected(failure(row.error()));
        if (!*row) break;
        numbers.push_back((*st)->column_int64(0));
        windows.push_back(digest_of_column(**st, 1));
      }
      (void)(*st)->reset();
      if (folds_.size() >= kFolds || folds_held_ + windows.size() * 2 > kFoldDigests) {
        forget_folds();
      }
      it = folds_
               .emplace(key, Fold{std::move(numbers),
                                  sync_protocol::merkle::WindowFold(std::move(windows))})
               .first;
      folds_held_ += it->second.fold.held();
    }
    return it->second.fold.root();
  }

  // Window `window` of an actor was just written as `digest`: its kept
  // fold follows, or is dropped where the window is not the next one or
  // one it holds.
  void refold(std::int64_t vault_id, const Id16& page, std::uint64_t actor, std::uint64_t window,
              const sync_protocol::Digest& digest) {
    if (!folding_) return;
    auto it = folds_.find(FoldKey{vault_id, page, actor});
    if (it == folds_.end()) return;
    Fold& f = it->second;
    const auto w = static_cast<std::int64_t>(window);
    folds_held_ -= f.fold.held();
    if (f.numbers.empty() || w == f.numbers.back() + 1) {
      f.numbers.push_back(w);
      f.fold.put(f.fold.size(), digest);
    } else if (auto at = std::ranges::lower_bound(f.numbers, w);
               at != f.numbers.end() && *at == w) {
      f.fold.put(static_cast<std::size_t>(at - f.numbers.begin()), digest);
    } else {
      folds_.erase(it);
      return;
    }
    folds_held_ += f.fold.held();
  }

  void forget_fold(std::int64_t vault_id, const Id16& page, std::uint64_t actor) {
    if (auto it = folds_.find(FoldKey{vault_id, page, actor}); it != folds_.end()) {
      folds_held_ -= it->second.fold.held();
      folds_.erase(it);
    }
  }

  void forget_folds() {
    folds_.clear();
    folds_held_ = 0;
  }

  // At the start of a group's transaction: the kept folds hold only while
  // nothing but groups wrote, on the writer (its change count is the one
  // the last group left) or through another connection (the data version
  // is the one the last group saw).
  void check_folds() {
    const auto version = writer_.query_text("PRAGMA data_version");
    const std::string seen = version && *version ? **version : std::string();
    if (seen.empty() || seen != folds_version_ ||
        sqlite3_total_changes64(writer_.handle()) != folds_changes_) {
      forget_folds();
    }
    folds_version_ = seen;
  }

  // The page's version vector, its summary from the cached windows and its
  // advisory.
  StoreResult<void> page_state(std::int64_t vault_id, std::int64_t account_id, PageOutcome& po) {
    auto vv = server_vv(vault_id, po.page);
    if (!vv) return std::unexpected(vv.error());
    po.server_vv = std::move(*vv);
    po.summary.clear();
    // An actor's leaves begin above its prune floor.
    auto floor = prune_floor(vault_id, po.page);
    if (!floor) return std::unexpected(floor.error());
    for (const auto& [actor, end] : po.server_vv.counts) {
      auto root = actor_root(vault_id, po.page, actor);
      if (!root) return std::unexpected(root.error());
      po.summary.push_back({actor, floor->counter(actor), end, *root});
    }
    auto devices = count("SELECT COUNT(*) FROM devices WHERE account_id = ?1", account_id);
    if (!devices) return std::unexpected(devices.error());
    po.advisory = VersionVector{};
    if (*devices == 0) return {};
    auto adv = conn().prepare_cached(
        "SELECT r.actor, MIN(r.seq), COUNT(*) FROM page_reports r JOIN devices d ON d.account_id "
        "= ?3 AND d.actor = r.device WHERE r.vault_id = ?1 AND r.page = ?2 GROUP BY r.actor");
    if (!adv) return std::unexpected(failure(adv.error()));
    if (auto e = bind_all(**adv, vault_id, bytes(po.page), account_id); !e) {
      return std::unexpected(e.error());
    }
    for (;;) {
      auto row = (*adv)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      // A device that never reported the actor counts 0, and a zero is
      // left out.
      if ((*adv)->column_int64(2) != *devices) continue;
      po.advisory.counts[actor_of((*adv)->column_int64(0))] =
          static_cast<std::uint64_t>((*adv)->column_int64(1));
    }
    return {};
  }

  // The answer to a page's descent, from the cached window digests; only a
  // last block that ends short of both its window and the relay's extent
  // is hashed from its leaves. `po` holds the page's state.
  StoreResult<DescentAnswer> descend(std::int64_t vault_id, const PageOutcome& po,
                                     const DescentAsk& ask) {
    constexpr std::uint64_t W = sync_protocol::MERKLE_WINDOW;
    DescentAnswer out;
    for (const auto& [actor, want] : ask.want.counts) {
      std::uint64_t relay_base = 0;
      for (const auto& r : po.summary) {
        if (r.actor == actor) relay_base = r.base;
      }
      const std::uint64_t extent = po.server_vv.counter(actor);
      const DescentSpan span = descent_span(relay_base, extent, want, ask.from.counter(actor));
      out.bases.counts[actor] = span.base;
      auto& list = out.leaves[actor];
      if (span.end <= span.base) continue;
      const std::uint64_t first = span.base / W;
      const std::uint64_t last = (span.end - 1) / W;
      const bool short_block = span.end != extent && span.end % W != 0;
      if (!short_block || last > first) {
        const std::uint64_t upto = short_block ? last - 1 : last;
        auto windows = windows_of(vault_id, po.page, actor, first, upto);
        if (!windows) return std::unexpected(windows.error());
        list = std::move(*windows);
        if (list.size() != upto - first + 1) {
          return std::unexpected(StoreFailure{
              fmt::format("the window digests of actor {} of a page are missing below seq {}",
                          actor, span.end)});
        }
      }
      if (short_block) {
        auto leaves = leaves_of(vault_id, po.page, actor, last * W, span.end);
        if (!leaves) return std::unexpected(leaves.error());
        list.push_back(sync_protocol::merkle::window_digest(*leaves));
      }
    }
    return out;
  }

  // A sweep's answer: the capture (the vault's change number at its start,
  // echoed after) and the next kSweepLimit pages holding frames, after the
  // last page walked, with their state and no frames.
  StoreResult<SyncResult> sweep(const VaultNumbers& v, const SyncBatch& b) {
    const bool start = b.mode == SyncMode::SweepStart;
    SyncResult out;
    out.capture = start ? static_cast<std::uint64_t>(v.change) : b.capture;
    auto st = conn().prepare_cached(
        start ? "SELECT page FROM page_changes WHERE vault_id = ?1 AND page >= ?2 ORDER BY page"
              : "SELECT page FROM page_changes WHERE vault_id = ?1 AND page > ?2 ORDER BY page");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, v.id, bytes(start ? kRegistryPage : b.walked)); !e) {
      return std::unexpected(e.error());
    }
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      PageOutcome po;
      po.page = column_id(**st, 0).value_or(Id16{});
      if (auto e = page_state(v.id, b.access.account_id, po); !e) {
        return std::unexpected(e.error());
      }
      // A purged page holds nothing to walk (a purge drops its slots too);
      // a page held only as its snapshot is walked.
      if (po.server_vv.empty()) {
        auto held = count("SELECT COUNT(*) FROM page_slots WHERE vault_id = ?1 AND page = ?2", v.id,
                          bytes(po.page));
        if (!held) return std::unexpected(held.error());
        if (*held == 0) continue;
      }
      if (out.pages.size() == kSweepLimit) {
        out.next = out.pages.back().page;
        break;
      }
      if (auto e = slot_state(v.id, PageAsk{}, nullptr, po); !e) return std::unexpected(e.error());
      out.pages.push_back(std::move(po));
    }
    (void)(*st)->reset();
    return out;
  }

  // Serves the page's frames above `base` (or numbered after `after`,
  // for a poll's registry), after `from`, in (actor, seq) order within the
  // budget; `po.server_vv` is filled already.
  StoreResult<void> serve(std::int64_t vault_id, const Id16& vault, PageOutcome& po,
                          const VersionVector& base, const std::optional<Coordinate>& from,
                          std::optional<std::uint64_t> after, Spend& s, PageSpend& p) {
    auto st = conn().prepare_cached(
        "SELECT actor, seq, kind, nonce, ciphertext FROM page_frames WHERE vault_id = ?1 AND page "
        "= ?2 AND actor = ?3 AND seq > ?4 AND change_no > ?5 ORDER BY seq LIMIT ?6");
    if (!st) return std::unexpected(failure(st.error()));
    bool more = false;
    for (const auto& [actor, head] : po.server_vv.counts) {
      if (from && actor < from->actor) continue;
      std::uint64_t start = base.counter(actor);
      if (from && actor == from->actor) start = std::max(start, from->seq);
      if (start >= head) continue;
      if (auto e = bind_all(
              **st, vault_id, bytes(po.page), actor_bits(actor), static_cast<std::int64_t>(start),
              static_cast<std::int64_t>(after.value_or(0)), s.budget.page_frames - p.frames + 1);
          !e) {
        return std::unexpected(e.error());
      }
      for (;;) {
        auto row = (*st)->step();
        if (!row) return std::unexpected(failure(row.error()));
        if (!*row) break;
        Envelope e = frame_of(**st, vault, po.page);
        if (!fits(s, p, e)) {
          more = true;
          break;
        }
        spend(s, p, e);
        po.download.push_back(std::move(e));
      }
      (void)(*st)->reset();
      if (more) break;
    }
    if (!more) return {};
    if (po.download.empty()) {
      po.truncated = true;
    } else {
      po.cursor = Coordinate{po.download.back().actor, po.download.back().seq};
    }
    return {};
  }

  // A poll's registry frames after its cursor, its changed pages, the
  // change number it reaches and the registry's.
  StoreResult<void> poll_tail(const VaultNumbers& v, const SyncBatch& b,
                              const std::vector<Id16>& asked, Spend& s, SyncResult& out) {
    auto newest = count(
        "SELECT COALESCE(MAX(change_no), 0) FROM page_frames WHERE vault_id = ?1 AND page = ?2",
        v.id, bytes(kRegistryPage));
    if (!newest) return std::unexpected(newest.error());
    if (*newest > 0) out.registry_seq = static_cast<std::uint64_t>(*newest);
    if (std::ranges::find(asked, kRegistryPage) == asked.end() &&
        *newest > static_cast<std::int64_t>(b.after)) {
      PageOutcome po;
      po.page = kRegistryPage;
      if (auto e = page_state(v.id, b.access.account_id, po); !e) return e;
      PageSpend p{false, 0, 0};
      if (auto e = serve(v.id, b.access.vault, po, VersionVector{}, std::nullopt, b.after, s, p);
          !e) {
        return e;
      }
      // A device that did not get all of them has seen the registry only
      // as far as its cursor.
      if (po.cursor || po.truncated) out.registry_seq = b.after;
      out.pages.push_back(std::move(po));
    }
    const std::size_t limit = kChangedLimit + asked.size() + 2;
    auto st = conn().prepare_cached(
        "SELECT page, change_no FROM page_changes WHERE vault_id = ?1 AND change_no > ?2 ORDER BY "
        "change_no LIMIT ?3");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto e = bind_all(**st, v.id, static_cast<std::int64_t>(b.after),
                          static_cast<std::int64_t>(limit));
        !e) {
      return e;
    }
    std::vector<std::pair<Id16, std::int64_t>> listed;
    bool cut = false;
    for (;;) {
      auto row = (*st)->step();
      if (!row) return std::unexpected(failure(row.error()));
      if (!*row) break;
      const Id16 page = column_id(**st, 0).value_or(Id16{});
      if (page == kRegistryPage || std::ranges::find(asked, page) != asked.end()) continue;
      if (listed.size() == kChangedLimit) {
        cut = true;
        break;
      }
      listed.emplace_back(page, (*st)->column_int64(1));
    }
    (void)(*st)->reset();
    for (const auto& [page, change] : listed) {
      auto vv = server_vv(v.id, page);
      if (!vv) return std::unexpected(vv.error());
      out.changed.push_back(ChangedPage{page, std::move(*vv)});
    }
    out.through = static_cast<std::uint64_t>(cut ? listed.back().second : v.change);
    return {};
  }

  // The vault guard, in its order: unknown, another account's, superseded,
  // another root presented, a write under another capability.
  StoreResult<VaultVerdict> guard(const VaultAccess& a) {
    using K = VaultVerdict::Kind;
    auto st = conn().prepare_cached(
        "SELECT account_id, root, superseded_by IS NOT NULL, write_verifier FROM vaults WHERE "
        "vault = ?1");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, bytes(a.vault)); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return VaultVerdict{K::Unknown, std::nullopt, 0, std::nullopt};
    const std::int64_t owner = (*st)->column_int64(0);
    const auto bound = column_id(**st, 1);
    const bool superseded = (*st)->column_int64(2) != 0;
    const auto verifier = (*st)->column_blob(3);
    (void)(*st)->reset();
    if (owner != a.account_id) return VaultVerdict{K::Foreign, std::nullopt, 0, std::nullopt};
    if (superseded) return VaultVerdict{K::Superseded, std::nullopt, 0, std::nullopt};
    std::optional<RootRow> root;
    if (bound) {
      auto r = root_row(*bound);
      if (!r) return std::unexpected(r.error());
      root = std::move(*r);
    }
    // A vault its root no longer names as current (a hand-over moved the
    // root on to another generation) is refused like another root: its
    // client rejoins what the root names now.
    const bool displaced = root && root->generation && root->generation != a.vault;
    if (!bound || a.root != bound || displaced) {
      VaultVerdict v{K::RootMismatch, bound, 0, std::nullopt};
      if (root) {
        v.epoch = root->epoch;
        v.successor = root->successor;
      }
      return v;
    }
    if (a.vault_write && !same_digest(verifier, *a.vault_write)) {
      return VaultVerdict{K::VaultWriteRefused, std::nullopt, 0, std::nullopt};
    }
    return VaultVerdict{};
  }

  // Whether the capability's digest is the account's verifier; an account
  // without one takes it.
  StoreResult<bool> capability_ok(std::int64_t account_id, const Capability& capability) {
    auto st = conn().prepare_cached("SELECT account_verifier FROM accounts WHERE id = ?1");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, account_id); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return false;
    auto verifier = (*st)->column_blob(0);
    (void)(*st)->reset();
    if (verifier) return same_digest(verifier, capability);
    if (auto e = run("UPDATE accounts SET account_verifier = ?2 WHERE id = ?1", account_id,
                     std::span<const std::uint8_t>(capability));
        !e) {
      return std::unexpected(e.error());
    }
    return true;
  }

  StoreResult<std::optional<KitSeed>> held_seed(std::int64_t account_id) {
    auto st = conn().prepare_cached(
        "SELECT kit_seed, kit_generation FROM accounts WHERE id = ?1 AND kit_seed IS NOT NULL");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, account_id); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    std::optional<KitSeed> out;
    if (*row) {
      out = KitSeed{(*st)->column_blob(0).value_or(std::vector<std::uint8_t>{}),
                    (*st)->column_int64(1)};
    }
    (void)(*st)->reset();
    return out;
  }

  // Whether `next` is the generation after the one held.
  static bool follows(const KitSeed& held, const KitSeed& next) {
    return next.kit_generation > 0 && next.kit_generation - 1 == held.kit_generation;
  }

  StoreResult<void> store_seed(std::int64_t account_id, const KitSeed& seed) {
    return run("UPDATE accounts SET kit_seed = ?2, kit_generation = ?3 WHERE id = ?1", account_id,
               bytes(seed.blob), seed.kit_generation);
  }

  template <class F>
  auto in_transaction(F&& body) -> decltype(body()) {
    // A read lease is one read transaction already.
    if (t_reading) return body();
    auto tx = sqlstore::Transaction::begin_immediate(conn());
    if (!tx) return std::unexpected(failure(tx.error()));
    auto out = body();
    if (!out) return out;
    if (auto c = tx->commit(); !c) return std::unexpected(failure(c.error()));
    // What it read of a group's commit is durable before it answers.
    reads_durable();
    return out;
  }

  template <class... A>
  StoreResult<void> run(std::string_view sql, const A&... args) {
    auto st = conn().prepare_cached(sql);
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, args...); !b) return b;
    if (auto r = (*st)->run(); !r) return std::unexpected(failure(r.error()));
    return {};
  }

  template <class... A>
  StoreResult<bool> changed(std::string_view sql, const A&... args) {
    const auto before = sqlite3_total_changes(conn().handle());
    if (auto r = run(sql, args...); !r) return std::unexpected(r.error());
    return sqlite3_total_changes(conn().handle()) > before;
  }

  template <class... A>
  StoreResult<std::int64_t> count(std::string_view sql, const A&... args) {
    auto st = conn().prepare_cached(sql);
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, args...); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    return *row ? (*st)->column_int64(0) : 0;
  }

  template <class... A>
  StoreResult<std::optional<AccountRow>> account_where(std::string_view where, const A&... args) {
    auto st = conn().prepare_cached(
        fmt::format("SELECT {} FROM accounts WHERE {}", account_columns(), where));
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, args...); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    if (!*row) return std::optional<AccountRow>();
    return read_account(**st);
  }

  StoreResult<std::optional<UndoableReset>> undoable(std::int64_t account_id, std::int64_t now) {
    using Out = std::optional<UndoableReset>;
    auto recent = count(
        "SELECT COUNT(*) FROM resets WHERE account_id = ?1 AND undone = 1 AND "
        "ended_at > ?2",
        account_id, now - kResetKeep);
    if (!recent) return std::unexpected(recent.error());
    if (*recent > 0) return Out();
    auto st = conn().prepare_cached(
        "SELECT id, previous_password_hash, ended_at IS NULL AND previous_until > ?2 FROM resets "
        "WHERE account_id = ?1 AND completed_at IS NOT NULL ORDER BY completed_at DESC, id DESC "
        "LIMIT 1");
    if (!st) return std::unexpected(failure(st.error()));
    if (auto b = bind_all(**st, account_id, now); !b) return std::unexpected(b.error());
    auto row = (*st)->step();
    if (!row) return std::unexpected(failure(row.error()));
    Out out;
    if (*row && (*st)->column_int64(2) != 0) {
      out = UndoableReset{(*st)->column_int64(0), (*st)->column_text(1).value_or("")};
    }
    (void)(*st)->reset();
    return out;
  }

  StoreResult<void> restore(std::int64_t reset_id, std::int64_t account_id, std::int64_t now) {
    if (auto e = run("UPDATE accounts SET password_hash = r.previous_password_hash, "
                     "account_verifier = r.previous_verifier, reset_window_until = NULL FROM "
                     "(SELECT previous_password_hash, previous_verifier FROM resets WHERE id = ?1) "
                     "AS r WHERE accounts.id = ?2",
                     reset_id, account_id);
        !e) {
      return e;
    }
    if (auto e = run("UPDATE resets SET ended_at = ?2, undone = 1 WHERE id = ?1", reset_id, now);
        !e) {
      return e;
    }
    return revoke_sessions(account_id);
  }

  StoreResult<void> revoke_sessions(std::int64_t account_id) {
    return run("UPDATE sessions SET revoked = 1 WHERE account_id = ?1 AND revoked = 0", account_id);
  }

  // Done when the account's credential still is `expected` and no reset
  // window is open at `now`.
  StoreResult<GuardOutcome> check_guard(std::int64_t account_id, std::string_view expected,
                                        std::int64_t now) {
    auto acc = account_where("id = ?1", account_id);
    if (!acc) return std::unexpected(acc.error());
    if (!*acc || (*acc)->password_hash != expected) return GuardOutcome::Changed;
    if ((*acc)->reset_window_until && *(*acc)->reset_window_until > now) {
      return GuardOutcome::ResetWindow;
    }
    return GuardOutcome::Done;
  }

  StoreResult<std::int64_t> insert_session(std::int64_t account_id, const TokenPair& tokens,
                                           std::int64_t now) {
    if (auto e =
            run("INSERT INTO sessions (account_id, created_at) VALUES (?1, ?2)", account_id, now);
        !e) {
      return std::unexpected(e.error());
    }
    const std::int64_t session = sqlite3_last_insert_rowid(conn().handle());
    if (auto e = put_tokens(session, tokens); !e) return std::unexpected(e.error());
    return session;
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

  // The log's length after a commit of the writer (in pages): past the
  // threshold, the checkpointer is woken.
  static int log_grew(void* self, sqlite3*, const char*, int pages) {
    if (pages >= kCheckpointPages) {
      auto* s = static_cast<SqliteStore*>(self);
      {
        std::lock_guard lock(s->checkpoint_mu_);
        s->due_ = true;
      }
      s->checkpoint_due_.notify_one();
    }
    return SQLITE_OK;
  }

  // Copies the log into the database file: passes beside the writer (most
  // of the pages, and the sync of the file), each next one copying what the
  // writer added during the last, until little is left; then one holding
  // the writer off, so that it finds the log wholly copied and starts it
  // again from the beginning instead of letting it grow. That pass, which
  // the pushes of its time wait for, copies and syncs only the little left.
  // Each pass syncs the log before it copies and the file before it says
  // the log may be reused, so a commit stays durable wherever its pages are.
  void checkpoint_loop() {
    sqlite3* db = checkpointer_->handle();
    for (;;) {
      {
        std::unique_lock lock(checkpoint_mu_);
        checkpoint_due_.wait(lock, [&] { return due_ || closing_; });
        if (closing_) return;
        due_ = false;
      }
      // What a pass copied, the writer added during the one before.
      int log = 0;
      int copied = 0;
      int before = 0;
      for (int pass = 0; pass < kCheckpointPasses; ++pass) {
        if (sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &log, &copied) !=
                SQLITE_OK ||
            copied - before <= kCheckpointLeft) {
          break;
        }
        before = copied;
      }
      std::lock_guard writing(mu_);
      sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    }
  }

  // A read connection held by this thread for one read operation, inside
  // one read transaction (a snapshot: every statement of the operation sees
  // the same commits), given back when the lease goes.
  class ReadLease {
   public:
    ReadLease(SqliteStore& s, std::unique_ptr<sqlstore::Connection> c, bool batch_data)
        : store_(s), conn_(std::move(c)), batch_data_(batch_data) {
      ok_ = sqlite3_exec(conn_->handle(), "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
      t_reading = conn_.get();
    }
    ~ReadLease() {
      t_reading = nullptr;
      if (ok_) sqlite3_exec(conn_->handle(), "COMMIT", nullptr, nullptr, nullptr);
      store_.give_back(std::move(conn_));
      if (batch_data_) store_.reads_durable();
    }
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;

   private:
    SqliteStore& store_;
    std::unique_ptr<sqlstore::Connection> conn_;
    bool batch_data_;
    bool ok_ = false;
  };

  // A read runs on a read connection beside the writer (WAL lets it read
  // the last commit while a write goes on); with none opened, on the writer.
  // Unless the read touches nothing a sync batch writes, its answer waits
  // until every batch it may have seen is durable.
  std::variant<ReadLease, std::unique_lock<std::mutex>> read(bool batch_data = true) {
    std::unique_lock lock(readers_mu_);
    if (idle_.empty() && readers_ == 0) {
      lock.unlock();
      return std::unique_lock(mu_);
    }
    reader_free_.wait(lock, [&] { return !idle_.empty(); });
    auto c = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    return std::variant<ReadLease, std::unique_lock<std::mutex>>(std::in_place_index<0>, *this,
                                                                 std::move(c), batch_data);
  }
  void give_back(std::unique_ptr<sqlstore::Connection> c) {
    {
      std::lock_guard lock(readers_mu_);
      idle_.push_back(std::move(c));
    }
    reader_free_.notify_one();
  }

  // The connection of the operation running on this thread.
  sqlstore::Connection& conn() { return t_reading ? *t_reading : writer_; }

  static thread_local sqlstore::Connection* t_reading;

  static constexpr std::size_t kStatements = 160;
  // The batch the writer is running, for the leaves worked out before it.
  const Queued* leaves_ = nullptr;
  // The log's length that wakes the checkpointer: four times SQLite's own
  // automatic threshold, so that a page rewritten by many groups goes to
  // the file once rather than at each checkpoint.
  static constexpr int kCheckpointPages = 4000;
  // The passes beside the writer at most, and the log pages a pass may
  // copy and still be the last of them.
  static constexpr int kCheckpointPasses = 4;
  static constexpr int kCheckpointLeft = 64;

  // Each actor's window fold the writer keeps between groups (under mu_),
  // while `folding_` (a group's batches are running); what bounds them, and
  // the writer's change count and data version they hold for.
  using FoldKey = std::tuple<std::int64_t, Id16, std::uint64_t>;
  struct Fold {
    std::vector<std::int64_t> numbers;  // the windows' numbers, in order
    sync_protocol::merkle::WindowFold fold;
  };
  static constexpr std::size_t kFolds = 16'384;
  static constexpr std::size_t kFoldDigests = std::size_t{1} << 19;
  std::map<FoldKey, Fold> folds_;
  std::size_t folds_held_ = 0;
  bool folding_ = false;
  sqlite3_int64 folds_changes_ = -1;
  std::string folds_version_;

  // The writer's connection has no mutex of its own: every write holds this.
  std::mutex mu_;
  // Batches waiting for the writer, and whether a thread is writing some.
  static constexpr std::size_t kGroupBatches = 64;
  std::mutex queue_mu_;
  std::condition_variable queue_done_;
  std::deque<Queued*> queue_;
  bool writing_ = false;
  sqlstore::Connection writer_;
  std::mutex readers_mu_;
  std::condition_variable reader_free_;
  std::vector<std::unique_ptr<sqlstore::Connection>> idle_;
  std::size_t readers_ = 0;
  // The checkpointer: its connection, and whether the log is due a copy.
  std::optional<sqlstore::Connection> checkpointer_;
  std::mutex checkpoint_mu_;
  std::condition_variable checkpoint_due_;
  bool due_ = false;
  bool closing_ = false;
  std::thread checkpointing_;
  // The log's own descriptor, for the syncer (-1: each commit syncs).
  int wal_fd_ = -1;
  std::atomic<std::uint64_t> begun_{0};
  std::atomic<bool> sync_broken_{false};
  std::mutex sync_mu_;
  std::condition_variable sync_due_;
  std::condition_variable sync_done_;
  std::uint64_t written_ = 0;
  std::uint64_t synced_ = 0;
  std::optional<StoreFailure> sync_error_;
  // Each vault's last group commit, until it is long synced.
  static constexpr std::size_t kVaultCommits = 4096;
  std::map<Id16, std::uint64_t> vault_commits_;
  bool sync_closing_ = false;
  std::thread syncing_;
};

thread_local sqlstore::Connection* SqliteStore::t_reading = nullptr;

bool is_damage(const sqlstore::StoreError& e) {
  using K = sqlstore::StoreError::Kind;
  if (sqlstore::is_corruption(e)) return true;
  if (e.kind() == K::UnreadableHistory) return true;
  return e.kind() == K::Migration &&
         e.migration_issue() != sqlstore::StoreError::MigrationIssue::Failed;
}

}  // namespace

std::string OpenFailure::sentence() const {
  if (damaged) return "nolvi-relay: relay store is damaged: " + text + "; restore it from a backup";
  return "nolvi-relay: can't open the relay store: " + text;
}

std::expected<std::unique_ptr<Store>, OpenFailure> open_sqlite_store(
    const std::filesystem::path& path, const Clock& clock, const StoreOpening& opening) {
  // An empty file is no store: a store that lost its content must not be
  // taken for a new one, unless asked.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size == 0 && !opening.create) {
    return std::unexpected(OpenFailure{true, "the file is empty"});
  }
  sqlstore::StoreSpec spec;
  spec.file_name = "relay.db";
  spec.migrations = sqlite_schema::migrations();
  spec.journal_mode = "WAL";
  // The writer's page cache holds what a group of batches dirties, so that
  // it goes to the log once, at the commit.
  spec.extra_pragmas.push_back("PRAGMA cache_size=-32768");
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
  // The opener's quick check passed; the whole check also compares every
  // index with its table. Only the first row: "ok", or the first problem.
  auto checked =
      opening.integrity_check
          ? conn->query_text("PRAGMA integrity_check")
          : sqlstore::StoreResult<std::optional<std::string>>(std::optional<std::string>("ok"));
  if (!checked)
    return std::unexpected(OpenFailure{is_damage(checked.error()), checked.error().text()});
  if (!*checked || **checked != "ok") {
    return std::unexpected(
        OpenFailure{true, "integrity_check failed: " + checked->value_or("no answer")});
  }
  std::vector<sqlstore::Connection> readers;
  for (std::size_t i = 0; i < opening.readers; ++i) {
    auto r = sqlstore::Connection::open(path, sqlstore::OpenMode::ReadOnly);
    if (r) {
      if (auto b = r->set_busy_timeout(spec.busy_timeout); !b) r = std::unexpected(b.error());
    }
    if (!r) return std::unexpected(OpenFailure{false, r.error().text()});
    readers.push_back(std::move(*r));
  }
  // The checkpointer's connection, when reads have theirs: it writes only
  // the database file, from the log, with the writer's full syncs.
  std::optional<sqlstore::Connection> checkpointer;
  if (opening.readers > 0) {
    auto c = sqlstore::Connection::open(path, sqlstore::OpenMode::Existing);
    if (c) {
      if (auto b = c->exec("PRAGMA synchronous=FULL"); !b) c = std::unexpected(b.error());
    }
    if (c) {
      // A read opens the log, which the checkpoint copies from.
      if (auto m = c->query_text("PRAGMA journal_mode"); !m) c = std::unexpected(m.error());
    }
    if (!c) return std::unexpected(OpenFailure{false, c.error().text()});
    checkpointer.emplace(std::move(*c));
  }
  // The log itself, opened beside SQLite's own descriptor, for the syncer
  // that makes a group's commit durable while the next group is written;
  // the folder is synced once so that the log's name is durable too.
  // Without either, each commit syncs its log itself.
  int wal_fd = -1;
  if (checkpointer) {
    wal_fd = ::open((path.string() + "-wal").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    const auto folder =
        path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
    const int dir = wal_fd < 0 ? -1 : ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const bool synced = dir >= 0 && ::fsync(dir) == 0;
    if (dir >= 0) ::close(dir);
    if (!synced && wal_fd >= 0) {
      ::close(wal_fd);
      wal_fd = -1;
    }
  }
  return std::make_unique<SqliteStore>(std::move(*conn), std::move(readers),
                                       std::move(checkpointer), wal_fd);
}

}  // namespace nolvi::relay
