/*
 * Gives tests an account store they fill by hand, kept in an SQLite file. The overridden calls go
 * through lock(), where the switch takes effect; the setters and floor() use the connection
 * directly, so a test can still prepare and inspect rows while the store's callers are refused.
 * The setters are void because ASSERT_* needs that, and a failed one ends the setter, not the
 * test.
 */
#pragma once

// An account store for tests: a real SQLite file holding just the rows the
// core reads through the account store (the account row, the vault roots
// and the history seq floor), with switches that make it unreadable as a
// degraded launch is.
//
//   test::TestAccountStore store(dir / "account.db", exhaustion);
//   store.set_actor(7);
//   store.set_root("v1", root);
//   store.available = false;   // every call fails as in a degraded launch

#include <sodium.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "client/kernel/account/account_store.hpp"
#include "client/kernel/cache_db/store.hpp"

namespace nolvi::test {

class TestAccountStore final : public kernel::account::AccountStore {
 public:
  TestAccountStore(const std::filesystem::path& file,
                   kernel::exhaustion::ExhaustionState exhaustion)
      : AccountStore(std::move(exhaustion)),
        conn_(std::move(*sqlstore::Connection::open(file, sqlstore::OpenMode::Create))) {
    // IF NOT EXISTS keeps the rows of a file opened again, so a second store on the same path
    // finds the first one's actor and roots.
    auto made = conn_.exec(
        "CREATE TABLE IF NOT EXISTS account (id INTEGER PRIMARY KEY, device_actor_id INTEGER NOT "
        "NULL, refresh_token TEXT, email TEXT);"
        "CREATE TABLE IF NOT EXISTS vault_roots (local_vault_id TEXT NOT NULL, root BLOB NOT NULL, "
        "email TEXT);"
        "CREATE TABLE IF NOT EXISTS history_seq_floor (actor INTEGER NOT NULL PRIMARY KEY, floor "
        "INTEGER NOT NULL);");
    EXPECT_TRUE(made) << made.error().text();
  }

  // Off: every call fails as a store that did not open at launch does.
  bool available = true;

  // Replaces the row with id 0, as a second insert would break the primary key. SQLite integers
  // are signed, so the number keeps its bits, not its sign: 2^64 - 1 is stored as -1 and
  // device_actor_id() casts it back.
  void set_actor(std::uint64_t actor) {
    exec("DELETE FROM account");
    auto st = conn_.prepare("INSERT INTO account (id, device_actor_id) VALUES (0, ?1)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, static_cast<std::int64_t>(actor)));
    ASSERT_TRUE(st->run());
  }
  // Leaves email NULL, so load_vault_root() matches the root whichever account is set.
  void set_root(std::string_view vault_id, std::span<const std::uint8_t> root) {
    auto st = conn_.prepare("INSERT INTO vault_roots (local_vault_id, root) VALUES (?1, ?2)");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind(1, vault_id));
    ASSERT_TRUE(st->bind_blob(2, root));
    ASSERT_TRUE(st->run());
  }
  void exec(std::string_view sql) {
    auto r = conn_.exec(sql);
    ASSERT_TRUE(r) << r.error().text();
  }
  sqlstore::Connection& connection() { return conn_; }

  Result<kernel::account::AccountLock> lock() override {
    if (!available) return std::unexpected(unavailable());
    // The mutex stays locked as long as this hold lives. It is not recursive: a thread must let go
    // of its AccountLock before it calls device_actor_id() or load_vault_root(), which lock again.
    auto hold = std::make_shared<std::unique_lock<std::mutex>>(mutex_);
    return kernel::account::AccountLock(conn_, std::move(hold));
  }

  Result<std::uint64_t> device_actor_id() override {
    auto conn = lock();
    if (!conn) return std::unexpected(conn.error());
    auto st = (*conn)->prepare("SELECT device_actor_id FROM account WHERE id = 0");
    if (!st) return std::unexpected(kernel::cache_db::to_command_error(st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(kernel::cache_db::to_command_error(row.error()));
    if (*row) return static_cast<std::uint64_t>(st->column_int64(0));
    // No row yet: the number drawn is stored, so later calls return the same one. The lock covers
    // both read and insert, so two threads can't each draw one.
    std::uint64_t drawn = 0;
    randombytes_buf(&drawn, sizeof drawn);
    auto ins = (*conn)->prepare(
        "INSERT INTO account (id, device_actor_id, refresh_token) VALUES (0, ?1, NULL)");
    if (!ins) return std::unexpected(kernel::cache_db::to_command_error(ins.error()));
    if (auto b = ins->bind(1, static_cast<std::int64_t>(drawn)); !b) {
      return std::unexpected(kernel::cache_db::to_command_error(b.error()));
    }
    if (auto r = ins->run(); !r)
      return std::unexpected(kernel::cache_db::to_command_error(r.error()));
    return drawn;
  }

  Result<std::optional<kernel::account::StoredVaultRoot>> load_vault_root(
      std::string_view vault_id) override {
    auto conn = lock();
    if (!conn) return std::unexpected(conn.error());
    // With no account row, or one without an email, the subquery gives NULL and only roots with a
    // NULL email match.
    auto st = (*conn)->prepare(
        "SELECT root FROM vault_roots WHERE local_vault_id = ?1 AND (email IS NULL OR email = "
        "(SELECT email FROM account WHERE id = 0))");
    if (!st) return std::unexpected(kernel::cache_db::to_command_error(st.error()));
    if (auto b = st->bind(1, vault_id); !b) {
      return std::unexpected(kernel::cache_db::to_command_error(b.error()));
    }
    auto row = st->step();
    if (!row) return std::unexpected(kernel::cache_db::to_command_error(row.error()));
    // An unknown vault is a success with an empty optional, not an error.
    if (!*row) return std::optional<kernel::account::StoredVaultRoot>();
    auto bytes = st->column_blob(0).value_or(std::vector<std::uint8_t>{});
    // The copy below writes as many bytes as the blob holds, so the width is checked first.
    if (bytes.size() != 16) {
      return std::unexpected(CommandError::io(
          IoError(IoErrorKind::Other, std::string(kernel::account::kBadRootWidth))));
    }
    kernel::account::StoredVaultRoot root;
    std::copy(bytes.begin(), bytes.end(), root.root.begin());
    return std::optional(root);
  }

  // The floor row of an actor, or none.
  std::optional<std::int64_t> floor(std::uint64_t actor) {
    auto st = conn_.prepare("SELECT floor FROM history_seq_floor WHERE actor = ?1");
    EXPECT_TRUE(st);
    EXPECT_TRUE(st->bind(1, static_cast<std::int64_t>(actor)));
    auto row = st->step();
    if (!row || !*row) return std::nullopt;
    return st->column_int64(0);
  }

  static CommandError unavailable() {
    return CommandError::io(
        IoError(IoErrorKind::Other, std::string(kernel::account::kUnavailable)));
  }

 private:
  std::mutex mutex_;
  sqlstore::Connection conn_;
};

}  // namespace nolvi::test
