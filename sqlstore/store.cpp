/*
 * Opens a store file, brings it into working order and, when that fails, lets the store's policy
 * decide between refusing and replacing it. The three entry points at the end differ in what they
 * may create, but send the connection they open through the same preparation. A failure becomes a
 * StoreFault, whose `rebuildable` flag says whether the file may be replaced, and goes to
 * settle_fault. That gives an error, a fresh connection, or an empty optional when the file turned
 * out to be gone.
 */
#include "sqlstore/store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "sqlstore/companions.hpp"
#include "text/text.hpp"

namespace nolvi::sqlstore {
namespace {

// Unlinks without looking first, so a file that disappears in the meantime is just reported
// through `was_there` and is no error.
StoreResult<void> remove_if_present(const std::filesystem::path& path, bool& was_there,
                                    std::string_view what) {
  was_there = true;
  if (::unlink(path.c_str()) == 0) return {};
  if (errno == ENOENT) {
    was_there = false;
    return {};
  }
  return std::unexpected(StoreError::os(errno, std::string(what)));
}

// An open that failed: classified and handed to the policy.
StoreResult<std::optional<Connection>> settle_open_error(const std::filesystem::path& path,
                                                         StoreError error, const StoreSpec& spec,
                                                         const Env& env) {
  return settle_fault(path, classify_open_error(std::move(error)), spec, env);
}

}  // namespace

// True only when the system says that the path, or a directory on the way to it, does not exist.
// Any other stat failure, such as a denied permission, leaves the question open and counts as not
// absent, so callers go on and report the real error.
bool certainly_absent(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT || errno == ENOTDIR;
}

StoreFault classify_open_error(StoreError error) {
  bool rebuildable = is_corruption(error);
  return StoreFault{rebuildable, std::move(error)};
}

// The listed codes come from locks, disk, permissions or memory and say nothing against the file,
// so it must not be replaced for them. The default is the opposite: a code outside the list, such
// as SQLITE_CONSTRAINT from a migration's SQL, makes the store rebuildable.
StoreFault classify_migration_failure(StoreError error) {
  switch (error.primary_code()) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
    case SQLITE_FULL:
    case SQLITE_IOERR:
    case SQLITE_READONLY:
    case SQLITE_CANTOPEN:
    case SQLITE_PERM:
    case SQLITE_NOMEM: return StoreFault{false, std::move(error)};
    default: return StoreFault{true, std::move(error)};
  }
}

// SQLite does not fail when it cannot switch the journal mode; it answers with the mode still in
// effect. Comparing that answer is what reveals it, with case ignored because SQLite answers in
// lower case.
StoreResult<void> check_journal_mode(std::string_view answer, std::string_view wanted) {
  if (text::ascii_lower(answer) == text::ascii_lower(wanted)) return {};
  return std::unexpected(StoreError::sqlite(
      SQLITE_ERROR,
      fmt::format("journal_mode is {}, not the {} this store requires", answer, wanted)));
}

StoreResult<void> apply_store_pragmas(Connection& conn, const std::vector<std::string>& extra,
                                      std::string_view journal_mode) {
  auto mode = conn.query_text(fmt::format("PRAGMA journal_mode={}", journal_mode));
  if (!mode) return std::unexpected(std::move(mode.error()));
  if (auto ok = check_journal_mode(mode->value_or(""), journal_mode); !ok) return ok;
  // Foreign keys are off by default in the system's SQLite, and the
  // schemas rely on them. A store that may lose its last commits in a
  // crash (a WAL store of what files hold) lowers synchronous in `extra`.
  for (std::string_view sql :
       {"PRAGMA synchronous=FULL", "PRAGMA secure_delete=1", "PRAGMA foreign_keys=ON"}) {
    if (auto r = conn.exec(sql); !r) return r;
  }
  // Run after the defaults, so that an entry here can override one of them.
  for (const auto& sql : extra) {
    if (auto r = conn.exec(sql); !r) return r;
  }
  return {};
}

StoreError quick_check_failed(std::string_view answer) {
  return corrupt_store_error(fmt::format("quick_check failed: {}", answer));
}

StoreResult<void> migrate_unenforced(Connection& conn, std::span<const Migration> migrations,
                                     const Clock& now, std::string_view owner) {
  if (auto r = conn.exec("PRAGMA foreign_keys=OFF"); !r) return r;
  auto migrated = migrate(conn, migrations, now);
  if (auto r = conn.exec("PRAGMA foreign_keys=ON"); !r) return r;
  if (!migrated) return migrated;
  // Switching enforcement on does not examine rows already stored, hence this count over all
  // tables. The migrations are committed by now; dangling rows make the open fail but undo
  // nothing.
  auto st = conn.prepare("SELECT COUNT(*) FROM pragma_foreign_key_check");
  if (!st) return std::unexpected(std::move(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(std::move(row.error()));
  const std::int64_t dangling = *row ? st->column_int64(0) : 0;
  if (dangling > 0) {
    return std::unexpected(corrupt_store_error(
        fmt::format("{} migration left {} dangling foreign-key rows", owner, dangling)));
  }
  return {};
}

// The order matters: the busy timeout is set before statements that may meet a lock, distrust
// before the schema is used, and quick_check passes before the ledger is read or a migration
// writes to the file. The connection is taken by value, so on an error it is gone by the time the
// caller goes on to settle_fault, which may move or delete the file.
FaultResult<Connection> prepare_connection(Connection conn, const StoreSpec& spec, const Env& env) {
  if (auto r = conn.set_busy_timeout(spec.busy_timeout); !r) {
    return std::unexpected(classify_open_error(std::move(r.error())));
  }
  if (spec.distrust_schema) {
    if (auto r = conn.distrust_schema(); !r) {
      return std::unexpected(classify_open_error(std::move(r.error())));
    }
  }
  if (auto r = apply_store_pragmas(conn, spec.extra_pragmas, spec.journal_mode); !r) {
    return std::unexpected(classify_open_error(std::move(r.error())));
  }
  // Only the first row: "ok", or the first problem found.
  auto answer = conn.query_text("PRAGMA quick_check");
  if (!answer) return std::unexpected(classify_open_error(std::move(answer.error())));
  if (!*answer) {
    return std::unexpected(classify_open_error(StoreError::other("quick_check gave no answer")));
  }
  if (**answer != "ok") return std::unexpected(StoreFault{true, quick_check_failed(**answer)});

  if (auto r = check_migration_ledger(conn, spec.file_name); !r) {
    // A ledger that could not be read for another reason, such as a lock, leaves the store in
    // place.
    bool rebuildable =
        r.error().kind() == StoreError::Kind::UnreadableHistory || is_corruption(r.error());
    return std::unexpected(StoreFault{rebuildable, std::move(r.error())});
  }
  // `unenforced_migrations` serves twice: not being empty selects the variant, and its text names
  // the owner in the error message.
  auto migrated =
      spec.unenforced_migrations.empty()
          ? migrate(conn, spec.migrations, env.now)
          : migrate_unenforced(conn, spec.migrations, env.now, spec.unenforced_migrations);
  if (!migrated) return std::unexpected(classify_migration_failure(std::move(migrated.error())));
  return conn;
}

FaultResult<Connection> create_store(const std::filesystem::path& path, const StoreSpec& spec,
                                     const Env& env) {
  auto conn = Connection::open(path, OpenMode::Create);
  if (!conn) return std::unexpected(classify_open_error(std::move(conn.error())));
  return prepare_connection(std::move(*conn), spec, env);
}

// Drops the `rebuildable` flag on failure, so an error while replacing a store goes to the caller
// and does not start another replacement.
StoreResult<Connection> create_store_afresh(const std::filesystem::path& path,
                                            const StoreSpec& spec, const Env& env) {
  auto conn = create_store(path, spec, env);
  if (!conn) return std::unexpected(std::move(conn.error().error));
  if (auto r = after_create(path, env); !r) return std::unexpected(std::move(r.error()));
  return std::move(*conn);
}

// No connection to `path` may be open here, since the file may be moved or deleted. An empty
// result means that the file vanished before it could be replaced; whether to create one then is
// left to the caller.
StoreResult<std::optional<Connection>> settle_fault(const std::filesystem::path& path,
                                                    StoreFault fault, const StoreSpec& spec,
                                                    const Env& env) {
  const FaultPolicy& policy = spec.policy;
  if (!fault.rebuildable || policy.action == FaultPolicy::Action::Refuse) {
    env.emit(LogLevel::Warn, policy.unusable_message,
             {{"path", env.log_path(path)}, {"error", fault.error.text()}});
    return std::unexpected(std::move(fault.error));
  }
  // Tested before the old store is touched: with no room for its replacement, removing it would
  // leave nothing.
  if (is_disk_full(fault.error)) {
    env.emit(LogLevel::Error, policy.out_of_space_message,
             {{"path", env.log_path(path)}, {"error", fault.error.text()}});
    return std::unexpected(std::move(fault.error));
  }
  env.emit(LogLevel::Warn, policy.recreating_message,
           {{"path", env.log_path(path)}, {"error", fault.error.text()}});

  if (policy.action == FaultPolicy::Action::Quarantine) {
    auto moved = quarantine_file(spec.file_name, path, policy.quarantine_reason, env);
    if (!moved) {
      // The store went away after the fault was found. Its companions may have stayed behind and
      // would be taken up by the next file of that name.
      if (moved.error().kind() == StoreError::Kind::Os && moved.error().os_errno() == ENOENT) {
        for (const auto& companion : companion_paths(path)) {
          bool had_it = false;
          if (auto r =
                  remove_if_present(companion, had_it, "deleting the vanished store's journal");
              !r) {
            return std::unexpected(std::move(r.error()));
          }
        }
        return std::optional<Connection>();
      }
      return std::unexpected(std::move(moved.error()));
    }
  } else {
    auto deleted = delete_store(path, env);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    if (!*deleted) return std::optional<Connection>();
  }
  auto fresh = create_store_afresh(path, spec, env);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  return std::optional<Connection>(std::move(*fresh));
}

StoreResult<bool> delete_store(const std::filesystem::path& path, const Env& env) {
  bool had_file = false;
  if (auto r = remove_if_present(path, had_file, "deleting the store"); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // A journal or log left by a crash would be rolled into the next file of
  // that name: they go with the store, also when the store is already gone.
  for (const auto& companion : companion_paths(path)) {
    bool had_it = false;
    if (auto r = remove_if_present(companion, had_it, "deleting the store's journal"); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // Only the store file itself counts; deleting a leftover companion alone still returns false.
  if (!had_file) return false;
  if (auto r = after_create(path, env); !r) return std::unexpected(std::move(r.error()));
  return true;
}

StoreResult<Connection> open_or_create(const std::filesystem::path& path, const StoreSpec& spec,
                                       const Env& env) {
  struct stat st {};
  // Noted before the open, which creates the file and would hide whether it was new.
  const bool existed = ::stat(path.c_str(), &st) == 0;
  if (std::filesystem::path parent = path.parent_path(); !parent.empty()) {
    if (auto r = prepare_store_dir(parent, "dir", env); !r)
      return std::unexpected(std::move(r.error()));
  }
  auto conn = create_store(path, spec, env);
  if (conn) {
    if (!existed) {
      if (auto r = after_create(path, env); !r) return std::unexpected(std::move(r.error()));
    }
    return std::move(*conn);
  }
  auto settled = settle_fault(path, std::move(conn.error()), spec, env);
  if (!settled) return std::unexpected(std::move(settled.error()));
  if (*settled) return std::move(**settled);
  // The faulty store vanished on its own, and this function has to deliver one, so it is created
  // now.
  return create_store_afresh(path, spec, env);
}

StoreResult<std::optional<Connection>> open_existing_store(const std::filesystem::path& path,
                                                           const StoreSpec& spec, const Env& env) {
  // A store that is not there is no failure: SQLite is not asked to open
  // it, so it logs no failed open.
  if (certainly_absent(path)) return std::optional<Connection>();
  auto conn = Connection::open(path, OpenMode::Existing);
  if (!conn) {
    // The file can disappear between the first test and the open. SQLITE_CANTOPEN has other causes
    // too, so absence is confirmed before the error is dropped.
    if (conn.error().primary_code() == SQLITE_CANTOPEN && certainly_absent(path)) {
      return std::optional<Connection>();
    }
    return settle_open_error(path, std::move(conn.error()), spec, env);
  }
  auto prepared = prepare_connection(std::move(*conn), spec, env);
  if (!prepared) return settle_fault(path, std::move(prepared.error()), spec, env);
  return std::optional<Connection>(std::move(*prepared));
}

// Creates the file but not its directory: a missing parent gives an empty result where
// open_or_create would prepare it. A bare file name has an empty parent and skips that test, so
// its error goes to the policy.
StoreResult<std::optional<Connection>> open_in_existing_dir(const std::filesystem::path& path,
                                                            const StoreSpec& spec, const Env& env) {
  auto conn = Connection::open(path, OpenMode::Create);
  if (!conn) {
    std::filesystem::path parent = path.parent_path();
    if (conn.error().primary_code() == SQLITE_CANTOPEN && !parent.empty() &&
        certainly_absent(parent)) {
      return std::optional<Connection>();
    }
    return settle_open_error(path, std::move(conn.error()), spec, env);
  }
  auto prepared = prepare_connection(std::move(*conn), spec, env);
  if (!prepared) return settle_fault(path, std::move(prepared.error()), spec, env);
  if (auto r = after_create(path, env); !r) return std::unexpected(std::move(r.error()));
  return std::optional<Connection>(std::move(*prepared));
}

}  // namespace nolvi::sqlstore
