// The SyncDb handle: the connection cache, the call forms and the
// operations that drop, delete or replace a vault's store file.

#include "client/features/sync/db/sync_db.hpp"

#include <sqlite3.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <iterator>
#include <thread>

#include "client/base/log.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "sqlstore/read_snapshot.hpp"
#include "sqlstore/write_batch.hpp"

namespace nolvi::features::sync::db {
namespace {

using sqlstore::Connection;

// The tables whose rows the read-ahead reads: a change of one of them
// ends what was kept, a change of any other (a cursor, a report) does not.
constexpr std::string_view kFactTables[] = {
    "page_registry",  "sync_page_registers", "sync_pending_identity", "sync_transition_intents",
    "sync_adoptions", "sync_baselines",      "sync_baseline_marks",   "sync_frontier",
    "sync_gc",        "sync_frames",         "sync_confirmed",        "sync_identity",
};

bool is_fact_table(const char* table) {
  const std::string_view name = table ? table : "";
  return std::ranges::find(kFactTables, name) != std::end(kFactTables);
}

CommandError poisoned_error() {
  return CommandError::io(IoError(IoErrorKind::Other, std::string(kPoisoned)));
}

CommandError os_error(int code, std::string_view context) {
  return CommandError::io(IoError::from_errno(code, context));
}

// A journal left beside a store would be rolled into whatever file next
// takes the store's name: it goes whenever the file goes.
Result<void> remove_journal(const std::filesystem::path& store) {
  const std::filesystem::path journal = sqlstore::journal_path(store);
  if (::unlink(journal.c_str()) == 0 || errno == ENOENT || errno == ENOTDIR) return {};
  return std::unexpected(os_error(errno, "deleting the sync store's journal"));
}

// What the store at `path`, which failed to open, says of a vault
// identity, read on a plain read-only connection without the open's
// checks. Only a store whose schema reads can say it names none: its
// identity table holds no row, or it has no such table.
enum class Identity : std::uint8_t { Named, None, Unknown };

Identity read_identity(const std::filesystem::path& path) {
  auto conn = connection::open_file_read_only(path);
  if (!conn) return Identity::Unknown;
  if (!*conn) return Identity::None;
  auto st = (*conn)->prepare("SELECT count(*) FROM sync_identity");
  if (!st) return st.error().primary_code() == SQLITE_ERROR ? Identity::None : Identity::Unknown;
  auto row = st->step();
  if (!row || !*row) return Identity::Unknown;
  return st->column_int64(0) > 0 ? Identity::Named : Identity::None;
}

// Whether the machine's account store positively records no sync for the
// vault: it reads, and holds neither a root row for the vault nor an open
// lineage transition. Turning sync on, joining or recovering a vault
// records one of them beside the identity its sync store names (and an
// unlock reseeds the root row from that store). Read on a plain read-only
// connection of its own, as the doctor reads it: no lock of the account
// store's handle is taken under this handle's. An account store that is
// missing or does not read tells nothing.
bool never_synced_here(const std::filesystem::path& data_root, std::string_view vault_id) {
  auto conn = connection::open_read_only(data_root / account::kStoreName);
  if (!conn) return false;
  auto st = conn->prepare(
      "SELECT EXISTS (SELECT 1 FROM vault_roots WHERE local_vault_id = ?1) "
      "OR EXISTS (SELECT 1 FROM pending_transition WHERE local_vault_id = ?1)");
  if (!st || !st->bind(1, vault_id)) return false;
  auto row = st->step();
  return row && *row && st->column_int64(0) == 0;
}

// A failed open that starting afresh would cure: the store is damaged,
// not written by a newer build or by another migration history, and not
// merely busy, full or unreadable for now.
bool damaged(const CommandError& error) {
  if (ReseedRequired::find(error) == nullptr) return false;
  for (const CommandError* link = &error; link != nullptr; link = link->source()) {
    const IoError* io = link->io_error();
    if (io != nullptr && store_open_verdict(*io) != StoreOpenVerdict::Other) return false;
  }
  return true;
}

}  // namespace

template <class Open>
auto SyncDb::open_or_start_afresh(std::string_view vault_id, const std::filesystem::path& path,
                                  Open open) -> decltype(open()) {
  auto opened = open();
  if (opened || read_only_ || !damaged(opened.error())) return opened;
  const Identity identity = read_identity(path);
  if (identity == Identity::Named) return opened;
  // A store that cannot be read may name an identity: it stays for the
  // round's reseed or a rebuild, unless the vault never synced here.
  if (identity == Identity::Unknown && !never_synced_here(data_root_, vault_id)) return opened;
  // A damaged store that names no identity holds nothing this vault
  // needs: it is set aside, never deleted, and a fresh one takes its place.
  static const sqlstore::Env env = kernel::cache_db::store_env(kLogTarget);
  auto moved = sqlstore::quarantine_file(kStoreName, path, "corrupt", env);
  if (!moved) return opened;
  log::info(kLogTarget, kStartedAfresh,
            {{"vault_id", vault_id},
             {"read", identity == Identity::None ? "no identity" : "unreadable, never synced"},
             {"error", opened.error().message()}});
  return open();
}

SyncDb::SyncDb(std::filesystem::path data_root, kernel::exhaustion::ExhaustionState exhaustion,
               bool read_only, SyncDbOptions options)
    : data_root_(std::move(data_root)),
      exhaustion_(std::move(exhaustion)),
      read_only_(read_only),
      options_(options) {}

std::shared_ptr<std::mutex> SyncDb::open_lock(const std::string& vault_id) {
  std::lock_guard hold(open_locks_mutex_);
  auto& slot = open_locks_[vault_id];
  if (!slot) slot = std::make_shared<std::mutex>();
  return slot;
}

Result<void> SyncDb::run(std::string_view vault_id, Form form, const Op& op, Sees sees) {
  bool changed = false;
  Result<void> outcome = [&]() -> Result<void> {
    // Held for the whole call, the first open included: every sync-store
    // call of the process runs one at a time.
    auto guard = connections_.lock();
    if (guard.poisoned()) return std::unexpected(poisoned_error());
    auto it = guard->find(vault_id);
    if (it == guard->end()) {
      auto path = connection::sync_db_path(data_root_, vault_id);
      if (!path) return std::unexpected(std::move(path.error()));
      const auto started = std::chrono::steady_clock::now();
      Result<std::optional<Connection>> opened = std::optional<Connection>();
      {
        std::shared_ptr<std::mutex> lock = open_lock(std::string(vault_id));
        std::lock_guard opening(*lock);
        auto must = [](Result<Connection> c) -> Result<std::optional<Connection>> {
          if (!c) return std::unexpected(std::move(c.error()));
          return std::optional<Connection>(std::move(*c));
        };
        opened = open_or_start_afresh(vault_id, *path, [&]() -> Result<std::optional<Connection>> {
          if (form == Form::Existing) {
            return read_only_ ? connection::open_file_read_only(*path)
                              : connection::open_sync_db_at(*path, options_.busy_timeout);
          }
          return must(read_only_ ? connection::open_read_only(*path)
                                 : connection::open_read_write(*path, options_.busy_timeout));
        });
      }
      connection::log_store_open(vault_id, std::chrono::steady_clock::now() - started);
      if (!opened) {
        // Nothing is cached: the next call opens again.
        exhaustion_.observe_open_result(opened);
        return std::unexpected(connection::into_sync_db_error(std::move(opened.error())));
      }
      if (!*opened) return {};  // no store file: the operation does not run
      it = guard->emplace(std::string(vault_id), std::move(**opened)).first;
      std::unique_ptr<RowWatch>& watch = row_watches_[std::string(vault_id)];
      if (!watch) watch = std::make_unique<RowWatch>();
      sqlite3_update_hook(it->second.handle(), &SyncDb::count_changed_row, watch.get());
      // Nothing read on an earlier connection answers on this one.
      if (read_ahead_ && read_ahead_->vault_id == vault_id) read_ahead_.reset();
      if (kept_reports_ && kept_reports_->vault_id == vault_id) kept_reports_.reset();
      if (kept_acked_ && kept_acked_->vault_id == vault_id) kept_acked_.reset();
    }
    Connection& conn = it->second;
    if (sees == Sees::Committed && form != Form::Write) {
      if (Connection* reader = committed_reader(vault_id, conn)) {
        // A read changes no row, so there is nothing for the disk-full
        // latch; one that fails here is read again the usual way.
        if (op(*reader)) return {};
      }
    }
    settle_write_batch(vault_id, conn, form);
    // A write outside the batch's transaction (it could not begin) commits
    // at once: what the batch's guard makes durable goes first.
    if (form != Form::Read && write_batch_ && write_batch_->vault_id == vault_id &&
        write_batch_->owner == std::this_thread::get_id() && write_batch_->before_commit &&
        !sqlstore::in_write_batch(conn)) {
      if (auto ready = write_batch_->before_commit(); !ready) return ready;
    }
    if (form == Form::Write) sqlstore::end_read_snapshot(conn);
    const std::int64_t before = conn.total_changes();
    Result<void> r = op(conn);
    changed = conn.total_changes() != before;
    if (changed) sqlstore::end_read_snapshot(conn);
    if (!r) return std::unexpected(connection::into_sync_db_error(std::move(r.error())));
    return {};
  }();
  // After the map lock is released. A write that changed nothing and
  // succeeded says nothing about the disk.
  if (form == Form::Write && (changed || !outcome)) {
    exhaustion_.observe_result(std::nullopt, outcome);
  }
  return outcome;
}

void SyncDb::count_changed_row(void* watch, int, const char*, const char* table, long long) {
  auto* counts = static_cast<RowWatch*>(watch);
  ++counts->seen;
  if (is_fact_table(table)) ++counts->facts;
}

const SyncDb::RowWatch* SyncDb::row_watch(std::string_view vault_id) const {
  auto it = row_watches_.find(vault_id);
  return it == row_watches_.end() ? nullptr : it->second.get();
}

SyncDb::ReadBatch SyncDb::batch_reads(std::string_view vault_id) {
  bool joined = false;
  // Not begun, the reads run one by one as they would without it.
  (void)run(vault_id, Form::Read, [&](Connection& conn) -> Result<void> {
    joined = sqlstore::in_read_snapshot(conn);
    if (!joined) (void)sqlstore::begin_read_snapshot(conn);
    return {};
  });
  return ReadBatch(*this, vault_id, joined);
}

void SyncDb::ReadBatch::end() {
  if (SyncDb* db = std::exchange(db_, nullptr)) db->end_read_batch(vault_id_);
}

void SyncDb::end_read_batch(std::string_view vault_id) {
  auto guard = connections_.lock();
  if (guard.poisoned()) return;
  if (auto it = guard->find(vault_id); it != guard->end()) sqlstore::end_read_snapshot(it->second);
}

bool SyncDb::ReadBatch::holds() const { return db_ && db_->read_batch_open(vault_id_); }

bool SyncDb::read_batch_open(std::string_view vault_id) {
  return read_batch_snapshot(vault_id) != 0;
}

std::uint64_t SyncDb::ReadBatch::snapshot() const {
  return db_ ? db_->read_batch_snapshot(vault_id_) : 0;
}

std::uint64_t SyncDb::read_batch_snapshot(std::string_view vault_id) {
  auto guard = connections_.lock();
  if (guard.poisoned()) return 0;
  auto it = guard->find(vault_id);
  return it == guard->end() ? 0 : sqlstore::read_snapshot_number(it->second);
}

void SyncDb::commit_batched(Connection& conn) {
  if (!sqlstore::in_write_batch(conn)) return;
  if (write_batch_->before_commit) {
    if (auto ready = write_batch_->before_commit(); !ready) {
      sqlstore::roll_back_write_batch(conn);
      if (!write_batch_->failure) write_batch_->failure = std::move(ready.error());
      return;
    }
  }
  auto committed = sqlstore::commit_write_batch(conn);
  Result<void> outcome;
  if (!committed) outcome = std::unexpected(connection::store_error(committed.error()));
  exhaustion_.observe_result(std::nullopt, outcome);
  if (!outcome && !write_batch_->failure) write_batch_->failure = std::move(outcome.error());
}

Connection* SyncDb::committed_reader(std::string_view vault_id, Connection& conn) {
  if (!write_batch_ || write_batch_->vault_id != vault_id ||
      write_batch_->owner == std::this_thread::get_id() || !sqlstore::in_write_batch(conn)) {
    return nullptr;
  }
  auto it = committed_readers_.find(vault_id);
  if (it == committed_readers_.end()) {
    auto path = connection::sync_db_path(data_root_, vault_id);
    if (!path) return nullptr;
    auto reader = connection::open_read_only(*path);
    // No wait: the batch's writer holds the file only while it spills rows
    // before its commit, and then the batch is committed instead. Calls run
    // one at a time, so no other lock is ever in the way.
    if (!reader || !reader->set_busy_timeout(std::chrono::milliseconds(0))) return nullptr;
    it = committed_readers_.emplace(std::string(vault_id), std::move(*reader)).first;
  }
  return &it->second;
}

void SyncDb::settle_write_batch(std::string_view vault_id, Connection& conn, Form form) {
  if (!write_batch_ || write_batch_->vault_id != vault_id) return;
  if (write_batch_->owner != std::this_thread::get_id()) {
    commit_batched(conn);
    return;
  }
  if (form != Form::Write) return;
  if (sqlstore::in_write_batch(conn)) {
    if (!sqlite3_get_autocommit(conn.handle())) return;
    // A failed statement rolled the batch back: what it held is lost.
    sqlstore::roll_back_write_batch(conn);
    if (!write_batch_->failure) {
      write_batch_->failure = connection::store_error(
          sqlstore::StoreError::other("a failed write rolled the write batch back"));
    }
  }
  // Not begun, the writes commit one by one as they would without it.
  (void)sqlstore::begin_write_batch(conn);
}

SyncDb::WriteBatch SyncDb::batch_writes(std::string_view vault_id) {
  auto guard = connections_.lock();
  if (guard.poisoned() || write_batch_) return WriteBatch(nullptr, vault_id);
  write_batch_ = OpenWriteBatch{std::string(vault_id), std::this_thread::get_id(), std::nullopt};
  return WriteBatch(this, vault_id);
}

Result<void> SyncDb::WriteBatch::commit() {
  if (SyncDb* db = std::exchange(db_, nullptr)) return db->end_write_batch();
  return {};
}

bool SyncDb::WriteBatch::guard(std::function<Result<void>()> before) {
  if (db_ == nullptr) return false;
  auto guard = db_->connections_.lock();
  if (guard.poisoned() || !db_->write_batch_) return false;
  db_->write_batch_->before_commit = std::move(before);
  return true;
}

SyncDb::WriteBatch::~WriteBatch() {
  if (auto done = commit(); !done) {
    log::warn(kLogTarget, "a write batch failed to commit",
              {{"vault_id", vault_id_}, {"error", done.error().message()}});
  }
}

Result<void> SyncDb::end_write_batch() {
  auto guard = connections_.lock();
  if (guard.poisoned()) {
    write_batch_.reset();
    return std::unexpected(poisoned_error());
  }
  if (!write_batch_) return {};
  if (auto it = guard->find(write_batch_->vault_id); it != guard->end()) {
    commit_batched(it->second);
  }
  std::optional<CommandError> failure = std::move(write_batch_->failure);
  write_batch_.reset();
  if (failure) return std::unexpected(std::move(*failure));
  return {};
}

bool SyncDb::is_cached(std::string_view vault_id) {
  auto guard = connections_.lock();
  return guard->contains(vault_id);
}

Result<std::vector<std::string>> SyncDb::open_vault_ids() {
  auto guard = connections_.lock();
  if (guard.poisoned()) return std::unexpected(poisoned_error());
  std::vector<std::string> ids;
  for (const auto& [id, conn] : *guard) ids.push_back(id);
  return ids;
}

template <class F>
auto SyncDb::with_store_locked(std::string_view vault_id, F&& then)
    -> std::invoke_result_t<F, ConnectionMap&> {
  auto guard = connections_.lock();
  if (guard.poisoned()) return std::unexpected(poisoned_error());
  std::shared_ptr<std::mutex> lock = open_lock(std::string(vault_id));
  std::lock_guard hold(*lock);
  // The store's connection may close or its file be replaced: what was
  // read ahead on it answers no more.
  if (read_ahead_ && read_ahead_->vault_id == vault_id) read_ahead_.reset();
  if (kept_reports_ && kept_reports_->vault_id == vault_id) kept_reports_.reset();
  if (kept_acked_ && kept_acked_->vault_id == vault_id) kept_acked_.reset();
  if (write_batch_ && write_batch_->vault_id == vault_id) {
    if (auto it = guard->find(vault_id); it != guard->end()) commit_batched(it->second);
  }
  if (auto it = committed_readers_.find(vault_id); it != committed_readers_.end()) {
    committed_readers_.erase(it);
  }
  return then(*guard);
}

Result<bool> SyncDb::discard_store(std::string_view vault_id) {
  return with_store_locked(vault_id, [&](ConnectionMap& conns) -> Result<bool> {
    auto path = connection::sync_db_path(data_root_, vault_id);
    if (!path) return std::unexpected(std::move(path.error()));
    struct stat st {};
    bool present = true;
    if (::stat(path->c_str(), &st) != 0) {
      // A folder on the way that is a file holds no store either.
      if (errno != ENOENT && errno != ENOTDIR) {
        return std::unexpected(os_error(errno, "looking for the sync store"));
      }
      present = false;
    }
    if (auto it = conns.find(vault_id); it != conns.end()) conns.erase(it);
    if (present && ::unlink(path->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected(os_error(errno, "deleting the sync store"));
    }
    if (auto r = remove_journal(*path); !r) return std::unexpected(std::move(r.error()));
    return present;
  });
}

Result<void> SyncDb::install_staged_store(std::string_view vault_id,
                                          const std::filesystem::path& staged) {
  return with_store_locked(vault_id, [&](ConnectionMap& conns) -> Result<void> {
    auto path = connection::sync_db_path(data_root_, vault_id);
    if (!path) return std::unexpected(std::move(path.error()));
    if (auto it = conns.find(vault_id); it != conns.end()) conns.erase(it);
    // The one move in the program that replaces a file: the staged store
    // takes the old one's place.
    const int moved = kernel::fs::detail::move_with_retry(
        [&] { return ::rename(staged.c_str(), path->c_str()) == 0 ? 0 : errno; },
        [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
    if (moved != 0) return std::unexpected(os_error(moved, "installing the staged sync store"));
    if (auto r = remove_journal(*path); !r) return r;
    static const sqlstore::Env env = kernel::cache_db::store_env(kLogTarget);
    if (auto r = sqlstore::after_create(*path, env); !r) {
      return std::unexpected(connection::store_error(r.error()));
    }
    return {};
  });
}

Result<void> SyncDb::close_vault(std::string_view vault_id) {
  return with_store_locked(vault_id, [&](ConnectionMap& conns) -> Result<void> {
    if (auto it = conns.find(vault_id); it != conns.end()) conns.erase(it);
    return {};
  });
}

Result<std::optional<std::filesystem::path>> SyncDb::set_aside_store(std::string_view vault_id,
                                                                     std::string_view reason) {
  return with_store_locked(
      vault_id, [&](ConnectionMap& conns) -> Result<std::optional<std::filesystem::path>> {
        auto path = connection::sync_db_path(data_root_, vault_id);
        if (!path) return std::unexpected(std::move(path.error()));
        if (auto it = conns.find(vault_id); it != conns.end()) conns.erase(it);
        // Set aside, never deleted: the replaced history stays on disk for
        // whoever needs to look at it again.
        static const sqlstore::Env env = kernel::cache_db::store_env(kLogTarget);
        auto moved = sqlstore::quarantine_file(kStoreName, *path, reason, env);
        if (moved) return std::optional<std::filesystem::path>(std::move(*moved));
        const sqlstore::StoreError& e = moved.error();
        if (e.kind() == sqlstore::StoreError::Kind::Os &&
            (e.os_errno() == ENOENT || e.os_errno() == ENOTDIR)) {
          if (auto r = remove_journal(*path); !r) return std::unexpected(std::move(r.error()));
          return std::optional<std::filesystem::path>();
        }
        return std::unexpected(kernel::cache_db::to_command_error(e));
      });
}

Result<std::optional<VaultId>> SyncDb::open_vault_store(std::string_view vault_id,
                                                        bool read_only_probe, NullVaultId null_id) {
  auto path = connection::sync_db_path(data_root_, vault_id);
  if (!path) return std::unexpected(std::move(path.error()));
  // A store this handle holds open passed its open checks when it was
  // opened, and is dropped from the cache before its file is deleted or
  // replaced: its connection reads the same identity as a fresh one would,
  // without checking the whole file once more (which costs in proportion
  // to the store's size, several times a round).
  {
    auto guard = connections_.lock();
    if (guard.poisoned()) return std::unexpected(poisoned_error());
    if (auto it = guard->find(vault_id); it != guard->end()) {
      auto id = identity::read_vault_id(it->second, null_id);
      if (!id) return std::unexpected(connection::into_sync_db_error(std::move(id.error())));
      return std::move(*id);
    }
  }
  // Only the open lock: no store file is opened, deleted or replaced
  // meanwhile, and the calls of other vaults go on.
  std::shared_ptr<std::mutex> lock = open_lock(std::string(vault_id));
  std::lock_guard hold(*lock);
  auto opened = read_only_ || read_only_probe
                    ? connection::open_file_read_only(*path)
                    : connection::open_sync_db_at(*path, options_.busy_timeout);
  if (!opened) {
    exhaustion_.observe_open_result(opened);
    return std::unexpected(connection::into_sync_db_error(std::move(opened.error())));
  }
  if (!*opened) return std::optional<VaultId>();
  auto id = identity::read_vault_id(**opened, null_id);
  if (!id) return std::unexpected(connection::into_sync_db_error(std::move(id.error())));
  return std::move(*id);
}

}  // namespace nolvi::features::sync::db
