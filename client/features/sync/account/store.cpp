// Opening the account store, its corruption rule, and the store's lock and
// device identity.

#include <cstring>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/rows.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "sqlstore/store.hpp"

namespace nolvi::features::sync::account {
namespace {

using Class = AccountOpenFailure::Class;
using sqlstore::Connection;
using sqlstore::StoreError;

// Built on first use and then shared by every open in the process. The initialisation of a
// function's static is thread-safe in C++.
const sqlstore::Env& env() {
  static const sqlstore::Env e = kernel::cache_db::store_env(kLogTarget);
  return e;
}

AccountOpenFailure failure(Class c, const StoreError& error) {
  return AccountOpenFailure{c, kernel::cache_db::to_command_error(error)};
}

// Open and pragma failures: only SQLite's own verdict of damage counts as
// corruption.
AccountOpenFailure classed(const StoreError& error) {
  // The class decides what happens to the user's file: open_or_degrade() may move a Corrupt one
  // away and leaves an Other one where it is. A doubtful error therefore has to come out as Other.
  return failure(sqlstore::is_corruption(error) ? Class::Corrupt : Class::Other, error);
}

constexpr std::string_view kDegraded =
    "account DB unavailable this session (degraded launch); sync disabled for this session";

void report(log::Level level, std::string_view message, const std::filesystem::path& path,
            const CommandError& error) {
  log::emit(level, kLogTarget, message,
            {{"path", base::redacted_path(path)}, {"error", error.message()}});
}

std::shared_ptr<Store> degraded(const std::filesystem::path& path, const CommandError& error,
                                kernel::exhaustion::ExhaustionState exhaustion) {
  report(log::Level::Error, kDegraded, path, error);
  // A store without a connection still stands in for the real one, so callers get a usable object
  // and see the failure as an error from lock().
  return std::make_shared<Store>(std::nullopt, std::move(exhaustion));
}

}  // namespace

OpenOutcome open_file(const std::filesystem::path& path) {
  // Made owner-only before SQLite sees it, so its journals are too.
  const bool existed = !sqlstore::certainly_absent(path);
  if (!existed) {
    if (auto r = sqlstore::create_private_file(path); !r) {
      return std::unexpected(failure(Class::Other, r.error()));
    }
  }
  auto conn = Connection::open(path, sqlstore::OpenMode::Create);
  if (!conn) return std::unexpected(classed(conn.error()));
  if (auto r = conn->set_busy_timeout(sqlstore::kBusyTimeout); !r) {
    return std::unexpected(failure(Class::Other, r.error()));
  }
  if (auto r = sqlstore::apply_store_pragmas(*conn); !r) {
    return std::unexpected(classed(r.error()));
  }
  auto answer = conn->query_text("PRAGMA quick_check");
  if (!answer) return std::unexpected(classed(answer.error()));
  // SQLite answers "ok" for a sound file and describes the damage otherwise. An answer without a
  // value becomes empty text, which is not "ok" and so counts as corruption.
  const std::string said = answer->value_or("");
  if (said != "ok") {
    return std::unexpected(failure(Class::Corrupt, sqlstore::quick_check_failed(said)));
  }
  // From here on nothing is evidence of damage: a history this build cannot
  // read or does not recognise is left for a later build or the doctor.
  if (auto r = sqlstore::check_migration_ledger(*conn, kStoreName); !r) {
    return std::unexpected(failure(Class::Other, r.error()));
  }
  if (auto r = sqlstore::migrate(*conn, migrations(), env().now); !r) {
    return std::unexpected(failure(Class::Other, r.error()));
  }
  if (!existed) {
    if (auto r = sqlstore::after_create(path, env()); !r) {
      return std::unexpected(failure(Class::Other, r.error()));
    }
  }
  return std::move(*conn);
}

// Always returns a store. `open` is called once, and a second time only after a corrupt file was
// moved aside. A second failure degrades whatever its class, so a rebuild that fails too can't
// loop.
std::shared_ptr<Store> open_or_degrade(
    const std::filesystem::path& data_root, kernel::exhaustion::ExhaustionState exhaustion,
    const std::function<OpenOutcome(const std::filesystem::path&)>& open) {
  const std::filesystem::path path = data_root / std::string(kStoreName);
  if (auto r = sqlstore::prepare_store_dir(data_root, "dir", env()); !r) {
    return degraded(path, kernel::cache_db::to_command_error(r.error()), std::move(exhaustion));
  }
  OpenOutcome opened = open(path);
  if (opened) return std::make_shared<Store>(std::move(*opened), std::move(exhaustion));

  const AccountOpenFailure& f = opened.error();
  if (f.failure_class == Class::Other) {
    report(log::Level::Error,
           "account DB unusable (not confirmed corruption); leaving it untouched", path, f.error);
    return degraded(path, f.error, std::move(exhaustion));
  }
  // Tested although the failure is classed as Corrupt: with no space left, a rebuild would
  // probably fail as well, and the existing file would have been moved away for nothing.
  if (kernel::exhaustion::is_disk_full(f.error)) {
    report(log::Level::Error, "account DB out of space; leaving it untouched", path, f.error);
    return degraded(path, f.error, std::move(exhaustion));
  }
  report(log::Level::Warn, "account DB corrupt; quarantining and rebuilding", path, f.error);
  // The move has to succeed before the path is opened again. If it fails, the damaged file is
  // still there, so the run goes on degraded.
  if (auto moved = sqlstore::quarantine_file(kStoreName, path, "corrupt", env()); !moved) {
    return degraded(path, kernel::cache_db::to_command_error(moved.error()), std::move(exhaustion));
  }
  OpenOutcome fresh = open(path);
  if (!fresh) return degraded(path, fresh.error().error, std::move(exhaustion));
  return std::make_shared<Store>(std::move(*fresh), std::move(exhaustion));
}

// Whether there is a connection is noted in a flag of its own, which lets lock() turn a degraded
// store away without taking the mutex.
Store::Store(std::optional<sqlstore::Connection> conn,
             kernel::exhaustion::ExhaustionState exhaustion, base::RandomFill random)
    : AccountStore(std::move(exhaustion)),
      available_(conn.has_value()),
      conn_(std::make_shared<base::PoisonMutex<Slot>>(std::move(conn))),
      random_(random) {
  bind_session_hooks(session::hooks());
}

Result<kernel::account::AccountLock> Store::lock() {
  if (!available_) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, std::string(kernel::account::kUnavailable))));
  }
  auto guard = std::make_shared<base::PoisonMutex<Slot>::Guard>(conn_->lock());
  if (guard->poisoned()) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, std::string(kernel::account::kPoisoned))));
  }
  // The reference is taken before the guard is moved into the result. The connection lives inside
  // the mutex, not in the guard, so it stays valid, and the mutex stays held for as long as the
  // returned lock keeps the guard.
  sqlstore::Connection& conn = ***guard;
  return kernel::account::AccountLock(conn, std::move(guard));
}

Result<std::uint64_t> Store::device_actor_id() {
  // Held from the lookup to the insert. Two threads asking for the first time can't both find no
  // row and draw different ids: the second waits and reads the first one's.
  auto conn = lock();
  if (!conn) return std::unexpected(conn.error());
  auto st = (*conn)->prepare_cached("SELECT device_actor_id FROM account WHERE id = 0");
  if (!st) return std::unexpected(rows::store_error(st.error()));
  auto row = (*st)->step();
  if (!row) return std::unexpected(rows::store_error(row.error()));
  // The id uses all 64 bits, but SQLite integers are signed, so large ids are stored as negative
  // numbers and cast back here: an id with every bit set is stored as -1.
  if (*row) return static_cast<std::uint64_t>((*st)->column_int64(0));

  std::uint8_t drawn[8];
  // A failed draw ends the call before anything is written, so no predictable id is stored and the
  // next call tries again.
  if (!random_(drawn, sizeof drawn)) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, "the secure random source failed")));
  }
  std::uint64_t actor = 0;
  // Starts at the last byte, so drawn[0] ends up lowest: bytes 1, 2 and six zeros give 2 * 256 + 1
  // = 513 on any machine.
  for (int i = 7; i >= 0; --i) actor = (actor << 8) | drawn[i];  // little-endian
  auto inserted = rows::run(
      **conn, "INSERT INTO account (id, device_actor_id, refresh_token) VALUES (0, ?1, NULL)",
      [&](sqlstore::Statement& s) { return s.bind(1, static_cast<std::int64_t>(actor)); });
  rows::observe(*this, inserted);
  if (!inserted) return std::unexpected(inserted.error());
  return actor;
}

Result<std::optional<StoredVaultRoot>> Store::load_vault_root(std::string_view vault_id) {
  return read_vault_root(*this, vault_id);
}

}  // namespace nolvi::features::sync::account
