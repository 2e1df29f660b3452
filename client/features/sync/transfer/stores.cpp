// Store copies of a transfer: snapshots of a vault's stores into a package,
// and a package's stores installed under the data root for an imported
// vault.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/history/for_sync.hpp"
#include "client/features/sync/db/store.hpp"
#include "client/features/sync/transfer/transfer.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/unique_fd.hpp"
#include "sqlstore/foreign.hpp"
#include "sqlstore/store.hpp"

namespace nolvi::features::sync::transfer {

namespace stdfs = std::filesystem;
using kernel::fs::UniqueFd;

namespace {

// Carries a vault's databases in both directions. On export, a live store is compacted into a new
// file. On import, a package's rows are copied into a temporary file beside the target, which is
// flushed and then moved into place, so the target name never shows a half-written store. A
// history copy can be rewritten between staging and the move. Steps that fail after creating a
// file remove it before they return the error.
CommandError io_errno(int e) { return CommandError::io(IoError::from_errno(e)); }
CommandError io_other(std::string text) {
  return CommandError::io(IoError(IoErrorKind::Other, std::move(text)));
}

}  // namespace

// The path is bound as a parameter, so quotes in it need no escaping. SQLite refuses VACUUM inside
// an open transaction, and INTO accepts only a target that is absent or empty.
Result<void> vacuum_into(sqlstore::Connection& conn, const std::string& target) {
  auto st = conn.prepare("VACUUM INTO ?1");
  if (!st) return std::unexpected(io_other(st.error().text()));
  if (auto b = st->bind(1, std::string_view(target)); !b) {
    return std::unexpected(io_other(b.error().text()));
  }
  if (auto r = st->run(); !r) return std::unexpected(io_other(r.error().text()));
  return {};
}

Result<SnapshotOutcome> snapshot_history_store(history::db::HistoryDb& db,
                                               std::string_view vault_id,
                                               const stdfs::path& target) {
  auto held = history::db::sql::hold_existing(db, vault_id, false);
  if (!held) {
    // The retry latch refuses a store whose open failed a moment ago.
    if (held.error().message().find("history store unavailable") != std::string::npos) {
      // The case is recognised by its message text, so rewording that message would send it to the
      // error return below.
      return SnapshotOutcome::NotOpenable;
    }
    return std::unexpected(std::move(held.error()));
  }
  if (!*held) return SnapshotOutcome::NotOpenable;
  const std::string& name = target.native();
  // Checked before the file is created, so this return has nothing to clean up.
  if (!base::is_valid_utf8(name)) {
    return std::unexpected(CommandError::invalid_path(
        "the export destination is not valid UTF-8: " + base::utf8_lossy(name)));
  }
  // The copy holds the vault's revisions: private to the user from the
  // start, where SQLite would make it readable by others.
  UniqueFd made(::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  // O_EXCL makes an existing target fail here with EEXIST, so the unlink further down can only hit
  // a file made by this call.
  if (!made) return std::unexpected(io_errno(errno));
  // Closed before SQLite opens the file: closing a descriptor later would drop the POSIX locks
  // this process holds on it.
  made.reset();
  if (auto copied = vacuum_into((*held)->conn(), name); !copied) {
    ::unlink(name.c_str());
    return std::unexpected(std::move(copied.error()));
  }
  return SnapshotOutcome::Copied;
}

OwnSchema sync_schema() { return OwnSchema{db::kStoreName, db::migrations(), {}}; }

OwnSchema history_schema() {
  // Auto-vacuum has to be chosen before the first table exists. The array is static because the
  // returned schema keeps only a span over it.
  static constexpr std::string_view kFirst[] = {"PRAGMA auto_vacuum = INCREMENTAL"};
  return OwnSchema{history::db::kStoreName, history::db::history_migrations(), kFirst};
}

Result<StagedCopy> stage_store_copy(const stdfs::path& source, const stdfs::path& target,
                                    const OwnSchema& schema) {
  const stdfs::path parent = target.parent_path();
  // A bare "sync.db" has an empty parent, and "/" is its own parent; neither gives a folder to
  // stage in.
  if (parent.empty() || parent == target) {
    return std::unexpected(
        CommandError::invalid_path("no parent directory: " + base::utf8_lossy(target.native())));
  }
  std::error_code ec;
  stdfs::create_directories(parent, ec);
  if (ec) return std::unexpected(io_errno(ec.value()));

  UniqueFd dir(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) return std::unexpected(io_errno(errno));
  // Staging in the target's own folder lets the later move be a plain rename within one file
  // system.
  auto created = kernel::fs::create_temp_file(dir.get(), kImportPrefix);
  if (!created) return std::unexpected(std::move(created.error()));
  created->first.reset();
  const stdfs::path temp = parent / created->second;
  auto remove_temp = [&] {
    ::unlink(temp.c_str());
    ::unlink(sqlstore::journal_path(temp).c_str());
  };

  // The package's file is only read: its rows go into a new store of our
  // own schema, so nothing the file defines (a trigger, a view) ever runs
  // here, now or when the vault is used.
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) {
    // Saved first, because the unlinks in remove_temp can overwrite errno.
    const int e = errno;
    remove_temp();
    return std::unexpected(io_errno(e));
  }
  // A failure here is looked at only once our own store is ready. If both sides fail, the caller
  // gets ours as the outer error and the package is not blamed.
  auto from = sqlstore::ForeignStore::open(
      source, sqlstore::foreign_bounds_for(static_cast<std::uintmax_t>(st.st_size)));
  auto into = sqlstore::Connection::open(temp, sqlstore::OpenMode::Create);
  if (!into) {
    remove_temp();
    return std::unexpected(kernel::cache_db::to_command_error(into.error()));
  }
  auto prepared = [&]() -> sqlstore::StoreResult<void> {
    for (std::string_view pragma : schema.first_pragmas) {
      if (auto r = into->exec(pragma); !r) return r;
    }
    return sqlstore::apply_store_pragmas(*into);
  }();
  if (!prepared) {
    // Assigning an in-memory connection lets go of the one on the temporary file, so the file and
    // its journal are removed with no connection open on them.
    into = sqlstore::Connection::open_in_memory();
    remove_temp();
    return std::unexpected(kernel::cache_db::to_command_error(prepared.error()));
  }
  if (!from) {
    into = sqlstore::Connection::open_in_memory();
    remove_temp();
    return StagedCopy(std::unexpected(kernel::cache_db::to_command_error(from.error())));
  }
  auto copied = sqlstore::copy_into_own_schema(*from, *into, schema.migrations,
                                               std::chrono::system_clock::now, schema.store_name);
  // Released on success too, so SQLite is done with the file before it is flushed and handed over.
  into = sqlstore::Connection::open_in_memory();
  if (!copied) {
    remove_temp();
    // Our side of the copy failing (a full disk, an I/O error) is no fault
    // of the package.
    if (sqlstore::classify_migration_failure(copied.error()).rebuildable) {
      return StagedCopy(std::unexpected(kernel::cache_db::to_command_error(copied.error())));
    }
    return std::unexpected(kernel::cache_db::to_command_error(copied.error()));
  }
  // fsync works through a read-only descriptor and covers what SQLite wrote through its own.
  // O_NOFOLLOW refuses a link at that name.
  UniqueFd out(::open(temp.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (!out || ::fsync(out.get()) != 0) {
    const int e = errno;
    remove_temp();
    return std::unexpected(io_errno(e));
  }
  // From here the caller owns the temporary file and must move it into place or delete it.
  return StagedCopy(temp);
}

Result<void> persist_store_copy(const stdfs::path& temp, const stdfs::path& target) {
  auto moved = kernel::fs::replace_with_retry(temp, target);
  if (!moved) ::unlink(temp.c_str());
  return moved;
}

Result<void> install_store_copy(const stdfs::path& source, const stdfs::path& target,
                                const OwnSchema& schema) {
  // Must run before staging: the staged copy's name has the same prefix, so a later sweep would
  // delete it.
  remove_dead_staging(target.parent_path(), true);
  auto staged = stage_store_copy(source, target, schema);
  if (!staged) return std::unexpected(std::move(staged.error()));
  // Folds the inner result into the outer one, so callers of this function can't tell a bad
  // package from a local failure.
  if (!*staged) return std::unexpected(std::move(staged->error()));
  return persist_store_copy(**staged, target);
}

Result<void> localize_foreign_history(kernel::account::AccountStore* store,
                                      const stdfs::path& staged) {
  std::uint64_t actor = 0;
  if (store != nullptr) {
    auto id = store->device_actor_id();
    if (id) {
      actor = *id;
    } else {
      log::warn(kLogTarget, "the import could not read this device's actor id",
                {{"error", id.error().message()}});
    }
  } else {
    log::warn(kLogTarget, "the import has no account store to read this device's actor id from");
  }

  auto conn = sqlstore::Connection::open(staged, sqlstore::OpenMode::Create);
  if (!conn) return std::unexpected(io_other(conn.error().text()));
  // The copy came from outside: the code its schema holds (triggers,
  // views) is not trusted while it is migrated and rewritten here.
  if (auto d = conn->distrust_schema(); !d) return std::unexpected(io_other(d.error().text()));
  // The staged store may still be at the package's older migration level; opening it here migrates
  // it before the update runs.
  auto opened = history::db::open_file(std::move(*conn), history::db::default_open_options());
  if (!opened) return std::unexpected(io_other(opened.error().error.text()));

  std::array<std::uint8_t, 8> blob{};
  // Stores the id big-endian, to compare with the actor column. For actor 0x0102, i = 6 shifts by
  // 8 and gives 0x01, i = 7 shifts by 0 and gives 0x02, and the bytes before them are 0.
  for (int i = 0; i < 8; ++i) blob[i] = static_cast<std::uint8_t>(actor >> (56 - 8 * i));
  // With this device as actor 5, a row with shared 0 and actor 7 gets shared 2 and loses its
  // nonce. A row with shared 0 and actor 5 stays pending, and rows with any other shared value are
  // left as they are.
  auto st = opened->prepare(
      "UPDATE history_records SET shared = ?1, nonce = NULL WHERE shared = ?2 AND actor <> ?3");
  if (!st) return std::unexpected(io_other(st.error().text()));
  if (auto b = st->bind(1, std::int64_t{2}); !b) return std::unexpected(io_other(b.error().text()));
  if (auto b = st->bind(2, std::int64_t{0}); !b) return std::unexpected(io_other(b.error().text()));
  if (auto b = st->bind_blob(3, blob); !b) return std::unexpected(io_other(b.error().text()));
  if (auto r = st->run(); !r) return std::unexpected(io_other(r.error().text()));
  return {};
}

}  // namespace nolvi::features::sync::transfer
