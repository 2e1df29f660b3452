/*
 * Finds a vault's slot, locks and opens its history connections, and keeps the health and
 * retention bookkeeping beside them. A caller asks for the slot, locks one of its cells and, when
 * that cell is empty, opens a connection and stores it there itself, since opening only returns
 * one. Both forms of opening meet in one routine that runs one attempt per slot at a time and
 * reports the outcome to the latch, the health record and the exhaustion state. That routine takes
 * neither cell's lock, so it can be called with a cell held.
 */
#include "client/features/history/db/conns.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <limits>

#include "client/base/log.hpp"
#include "client/kernel/cache_db/cache_db.hpp"

namespace nolvi::features::history::db {
namespace {

using sqlstore::Connection;

// Any failure of stat counts as absent, not only a missing file, and a link is judged by its
// target.
bool file_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

}  // namespace

// ---- ConnectionCell ----

ConnectionCell::Guard::Guard(ConnectionCell& cell)
    : cell_(&cell), lock_(cell.mutex_), exceptions_(std::uncaught_exceptions()) {}

// The count is compared with the one taken at construction, so a guard made inside a destructor
// during unwinding starts at 1 and marks the cell only if it sees 2. A moved-from guard has a null
// cell and marks nothing. The mutex is still held here, because members are destroyed after this
// body.
ConnectionCell::Guard::~Guard() {
  // Leaving by an exception: the connection may sit mid-transaction.
  if (cell_ != nullptr && std::uncaught_exceptions() > exceptions_) cell_->poisoned_ = true;
}

ConnectionCell::Guard ConnectionCell::lock(bool& was_poisoned) {
  Guard guard(*this);
  was_poisoned = poisoned_;
  if (poisoned_) {
    conn_.reset();
    poisoned_ = false;
  }
  return guard;
}

// Takes the cell's non-recursive mutex, so a thread that already holds a guard on this cell must
// not call it.
bool ConnectionCell::has_connection() {
  std::lock_guard lock(mutex_);
  return conn_.has_value();
}

// ---- HistoryDb ----

Result<std::filesystem::path> history_db_path(const std::filesystem::path& data_root,
                                              std::string_view vault_id) {
  auto dir = kernel::cache_db::vault_store_dir(data_root, vault_id);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return *dir / kStoreName;
}

// The health record reads the clock from the `options` parameter before `options_` moves out of
// it; this relies on `health_` being declared ahead of `options_` in the class.
HistoryDb::HistoryDb(std::filesystem::path data_root,
                     kernel::exhaustion::ExhaustionState exhaustion, HistoryDbOptions options)
    : data_root_(std::move(data_root)),
      health_(std::make_shared<HistoryHealth>(options.clock)),
      exhaustion_(std::move(exhaustion)),
      options_(std::move(options)) {}

Result<std::shared_ptr<HistorySlot>> HistoryDb::slot(std::string_view vault_id) {
  {
    std::shared_lock read(slots_mutex_);
    if (auto it = slots_.find(vault_id); it != slots_.end()) return it->second;
  }
  // Only an id that names a store folder is kept, so one the path refuses
  // is refused on every call.
  auto path = history_db_path(data_root_, vault_id);
  if (!path) return std::unexpected(std::move(path.error()));
  std::unique_lock write(slots_mutex_);
  // Another thread may have added the slot between the two locks; then nothing is inserted and
  // both callers share the first one.
  auto [it, inserted] = slots_.try_emplace(std::string(vault_id), nullptr);
  if (inserted) it->second = std::make_shared<HistorySlot>(*path, health_);
  return it->second;
}

ConnectionCell::Guard HistoryDb::lock_slot(HistorySlot& slot, ConnectionCell& cell) {
  bool was_poisoned = false;
  ConnectionCell::Guard guard = cell.lock(was_poisoned);
  if (was_poisoned) {
    slot.health->count(slot.path, HistoryHealthCause::ConnectionPoisoned);
    log::warn(kLogTarget, kPoisonedMessage);
  }
  return guard;
}

Result<std::optional<Connection>> HistoryDb::open_slot(HistorySlot& slot) {
  return open(slot, Form::Existing);
}

Result<Connection> open_history_connection(HistoryDb& db, HistorySlot& slot) {
  auto r = db.open(slot, HistoryDb::Form::Create);
  if (!r) return std::unexpected(std::move(r.error()));
  // The Create form returns either an error or a filled optional, so the second dereference needs
  // no check.
  return std::move(**r);
}

Result<std::optional<Connection>> HistoryDb::open(HistorySlot& slot, Form form) {
  // Callers arriving together queue here, so those behind a failed attempt find its latch instead
  // of repeating the open.
  std::lock_guard opening(slot.open_lock);
  {
    std::lock_guard latch(slot.latch_mutex);
    if (slot.latch) {
      // Whole seconds, rounded down: after a failure at 100 s, a call at 129.9 s counts 29 and is
      // refused, while one at 130 s counts 30 and tries again.
      const auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(
          options_.clock.monotonic() - slot.latch->failed_at);
      if (elapsed < kRetryWindow) {
        return std::unexpected(CommandError::io(
            IoError(slot.latch->kind, "history store unavailable: " + slot.latch->message)));
      }
      slot.latch.reset();
    }
  }

  const OpenOptions& opts = options_.open;
  // Whether the open wrote to the data root: it made the file, or its
  // migrations changed rows. Only a write clears the disk-full mark; an
  // open that only read proves nothing about free space.
  bool wrote = false;
  auto attempt = [&]() -> sqlstore::StoreResult<std::optional<Connection>> {
    const bool existed = file_exists(slot.path);
    wrote = !existed && form == Form::Create;
    if (form == Form::Existing) {
      // A vault that has no history yet is the common case (every page of
      // a vault new to sync asks for its birth): SQLite is not asked to
      // open a file that is not there, so it logs no failed open for it.
      if (!existed) return std::optional<Connection>();
      auto conn = Connection::open(slot.path, sqlstore::OpenMode::Existing);
      if (!conn) {
        // The file can vanish between the check above and the open; that is still "no store",
        // whereas a file that is present but cannot be opened is a failure.
        if (conn.error().primary_code() == SQLITE_CANTOPEN && !file_exists(slot.path)) {
          return std::optional<Connection>();
        }
        return std::unexpected(std::move(conn.error()));
      }
      auto ready = apply_open_policy(slot.path, open_file(std::move(*conn), opts), opts);
      if (!ready) return std::unexpected(std::move(ready.error()));
      return std::optional<Connection>(std::move(*ready));
    }
    // SQLite creates a missing file but not its folder, so the folder has to come first.
    if (auto r = sqlstore::prepare_store_dir(slot.path.parent_path(), "dir", opts.env); !r) {
      return std::unexpected(std::move(r.error()));
    }
    auto conn = Connection::open(slot.path, sqlstore::OpenMode::Create);
    if (!conn) return std::unexpected(std::move(conn.error()));
    auto ready = apply_open_policy(slot.path, open_file(std::move(*conn), opts), opts);
    if (!ready) return std::unexpected(std::move(ready.error()));
    if (!existed) {
      if (auto r = sqlstore::after_create(slot.path, opts.env); !r) {
        return std::unexpected(std::move(r.error()));
      }
    }
    return std::optional<Connection>(std::move(*ready));
  };

  auto outcome = attempt();
  if (!outcome) {
    CommandError error = kernel::cache_db::to_command_error(outcome.error());
    // Built from a copy, as `error` is still needed for the latch and the return value.
    const Result<void> failed = std::unexpected(error);
    exhaustion_.observe_open_result(failed);
    const IoError* io = error.io_error();
    const IoErrorKind kind =
        error.kind() == CommandError::Kind::Io && io != nullptr ? io->kind() : IoErrorKind::Other;
    {
      std::lock_guard latch(slot.latch_mutex);
      if (!slot.latch) {
        log::warn(kLogTarget, kLatchMessage, {log::Field("error", error.message())});
      }
      // Timed after the attempt, so a slow failure does not use up its own window.
      slot.latch = OpenLatch{error.message(), options_.clock.monotonic(), kind};
    }
    slot.health->set_active(slot.path, HistoryHealthCause::StoreOpen, true);
    return std::unexpected(std::move(error));
  }
  if (!*outcome) return std::move(*outcome);  // no file: nothing was tried

  // SQLite counts changed rows from the moment the connection opened, so a store whose migrations
  // had nothing to do gives 0.
  if (wrote || (*outcome)->total_changes() > 0) exhaustion_.observe_open_result(Result<void>());
  {
    std::lock_guard latch(slot.latch_mutex);
    slot.latch.reset();
  }
  slot.health->set_active(slot.path, HistoryHealthCause::StoreOpen, false);
  return std::move(*outcome);
}

// The slot stays in the map and its cells refill on the next use. The shared pointer lets the map
// lock go before waiting for whoever holds a cell, and the cells are emptied one after the other,
// never both locked.
void HistoryDb::release(std::string_view vault_id) {
  std::shared_ptr<HistorySlot> s;
  {
    std::shared_lock read(slots_mutex_);
    auto it = slots_.find(vault_id);
    if (it == slots_.end()) return;
    s = it->second;
  }
  { lock_slot(*s, s->reader)->reset(); }
  { lock_slot(*s, s->writer)->reset(); }
  std::lock_guard latch(s->latch_mutex);
  s->latch.reset();
}

// Works from the path alone and creates no slot; an id the path rules refuse is ignored.
void HistoryDb::note_cause(std::string_view vault_id, HistoryHealthCause cause) {
  if (auto path = history_db_path(data_root_, vault_id)) health_->count(*path, cause);
}

void HistoryDb::set_no_coordinate(std::string_view vault_id, bool active) {
  if (auto path = history_db_path(data_root_, vault_id)) {
    health_->set_active(*path, HistoryHealthCause::NoCoordinate, active);
  }
}

void HistoryDb::add_machine_actor(std::string_view vault_id, std::uint64_t actor) {
  if (auto path = history_db_path(data_root_, vault_id)) health_->add_machine_actor(*path, actor);
}

Record HistoryDb::health_snapshot(std::string_view vault_id) {
  auto path = history_db_path(data_root_, vault_id);
  if (!path) return Record{};
  return health_->snapshot(*path);
}

void HistoryDb::add_captured_bytes(std::string_view vault_id, std::uint64_t bytes) {
  std::lock_guard lock(gates_mutex_);
  auto& gate = gates_[std::string(vault_id)];
  // With 10 left below the maximum, adding 25 adds 10. Wrapping round would leave a small count
  // and put off a pass that is due.
  const std::uint64_t room = std::numeric_limits<std::uint64_t>::max() - gate.pending_bytes;
  gate.pending_bytes += std::min(bytes, room);
}

// A vault's first call returns true even with nothing pending. After that, 8 MiB pending is due at
// once, while a single byte is refused at 899 s and due at 900 s.
bool HistoryDb::take_retention_turn(std::string_view vault_id) {
  const auto now = options_.clock.monotonic();
  std::lock_guard lock(gates_mutex_);
  auto& gate = gates_[std::string(vault_id)];
  if (gate.last_pass) {
    if (gate.pending_bytes == 0) return false;
    const auto waited = std::chrono::duration_cast<std::chrono::seconds>(now - *gate.last_pass);
    if (gate.pending_bytes < kRetentionBytes && waited < kRetentionInterval) return false;
  }
  // Reset under the same lock as the test, so of two callers at once only one gets the turn; bytes
  // captured while its pass runs count towards the next.
  gate.pending_bytes = 0;
  gate.last_pass = now;
  return true;
}

RetentionGate HistoryDb::retention_gate(std::string_view vault_id) {
  std::lock_guard lock(gates_mutex_);
  // Looks up without inserting, so asking about an unknown vault adds no gate.
  auto found = gates_.find(std::string(vault_id));
  return found == gates_.end() ? RetentionGate{} : found->second;
}

}  // namespace nolvi::features::history::db
