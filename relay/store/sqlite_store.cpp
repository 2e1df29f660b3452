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

#include "relay/store/sql/operations.hpp"
#include "relay/store/sql/sqlite.hpp"
#include "relay/store/sqlite_schema.hpp"
#include "relay/store/store.hpp"
#include "sqlstore/store.hpp"
#include "sync-protocol/compact.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/merkle.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::relay {
namespace {

using sql::failure;

// The SQLite backend: one writer connection (writes are serialised on it)
// and read connections beside it in write-ahead logging, the batch
// exchange's writes grouped into shared commits, and the log synced and
// checkpointed by threads of its own.
class SqliteStore final : public sql::SqlStore {
 public:
  SqliteStore(sqlstore::Connection writer, std::vector<sqlstore::Connection> readers,
              std::optional<sqlstore::Connection> checkpointer, int wal_fd)
      : writer_(std::move(writer)), wal_fd_(wal_fd) {
    // A batch exchange alone runs more distinct statements than the
    // default cache keeps.
    writer_.raw().set_statement_cache(kStatements);
    for (auto& r : readers) {
      r.set_statement_cache(kStatements);
      idle_.push_back(std::make_unique<sql::SqliteConnection>(std::move(r)));
    }
    readers_ = idle_.size();
    if (checkpointer) {
      // The writer no longer copies the log into the file itself, inside
      // the commit whose answers wait for it: it says when the log has
      // grown, and the checkpointer's thread copies it.
      checkpointer_.emplace(std::move(*checkpointer));
      sqlite3_wal_autocheckpoint(writer_.raw().handle(), 0);
      sqlite3_wal_hook(writer_.raw().handle(), &SqliteStore::log_grew, this);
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

  // Batches that store run on the writer. Those that come while one is
  // being written wait, and then go together: each in a savepoint of one
  // transaction, so that one commit (one sync of the log to the disk)
  // serves them all. Each answer is the one it would have had alone, in
  // the order they came, and none is given before the commit holds it.
  // With its frames' leaves, worked out before it waits for the writer.
  struct Queued : sql::KnownLeaves {
    std::optional<StoreResult<SyncResult>> result;
    bool done = false;  // under queue_mu_
    // The commit that holds the batch's writes, which its answer waits to
    // see durable (0: none to wait for).
    std::uint64_t commit = 0;
  };

  static std::vector<std::vector<sync_protocol::Digest>> leaves_of(const SyncBatch& b) {
    std::vector<std::vector<sync_protocol::Digest>> out(b.pages.size());
    for (std::size_t i = 0; i < b.pages.size(); ++i) {
      for (const Envelope& f : b.pages[i].upload) out[i].push_back(sql::leaf_of(f));
    }
    return out;
  }

  StoreResult<SyncResult> written(const SyncBatch& b) {
    Queued me{{&b, leaves_of(b)}, std::nullopt};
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
    if (overlap && !writer_.raw().exec("PRAGMA synchronous=OFF")) {
      for (Queued* w : todo) w->result = std::unexpected(StoreFailure{"the batch failed"});
      return;
    }
    try {
      folding_ = std::this_thread::get_id();
      while (!todo.empty()) todo = write_once(todo, overlap);
      folding_ = std::thread::id();
    } catch (...) {
      // The transaction went with the throw.
      folding_ = std::thread::id();
      forget_folds();
      leaves_ = nullptr;
      for (Queued* w : todo) w->result = std::unexpected(StoreFailure{"the batch failed"});
    }
    if (overlap && !writer_.raw().exec("PRAGMA synchronous=FULL")) {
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
    auto tx = sqlstore::Transaction::begin_immediate(writer_.raw());
    if (!tx) {
      for (Queued* w : todo) w->result = std::unexpected(failure(tx.error()));
      return {};
    }
    check_folds();
    std::vector<Queued*> ran;
    for (std::size_t i = 0; i < todo.size(); ++i) {
      Queued* w = todo[i];
      StoreResult<SyncResult> out = std::unexpected(StoreFailure{});
      if (auto sp = writer_.raw().exec("SAVEPOINT batch"); !sp) {
        out = std::unexpected(failure(sp.error()));
      } else {
        leaves_ = w;
        out = batch(*w->batch);
        leaves_ = nullptr;
      }
      // What a failed batch undid, the kept folds may hold.
      if (!out) forget_folds();
      if (!out && sqlite3_get_autocommit(writer_.raw().handle())) {
        w->result = std::move(out);
        std::vector<Queued*> again = ran;
        again.insert(again.end(), todo.begin() + static_cast<std::ptrdiff_t>(i) + 1, todo.end());
        for (Queued* r : ran) r->result.reset();
        return again;
      }
      if (!out) {
        (void)writer_.raw().exec("ROLLBACK TO batch");
      }
      (void)writer_.raw().exec("RELEASE batch");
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
      folds_changes_ = sqlite3_total_changes64(writer_.raw().handle());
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

  // At the start of a group's transaction: the kept folds hold only while
  // nothing but groups wrote, on the writer (its change count is the one
  // the last group left) or through another connection (the data version
  // is the one the last group saw).
  void check_folds() {
    const auto version = writer_.raw().query_text("PRAGMA data_version");
    const std::string seen = version && *version ? **version : std::string();
    if (seen.empty() || seen != folds_version_ ||
        sqlite3_total_changes64(writer_.raw().handle()) != folds_changes_) {
      forget_folds();
    }
    folds_version_ = seen;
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
  class ReadLease final : public Held {
   public:
    ReadLease(SqliteStore& s, std::unique_ptr<sql::SqliteConnection> c, bool batch_data)
        : store_(s), conn_(std::move(c)), batch_data_(batch_data) {
      ok_ = sqlite3_exec(conn_->raw().handle(), "BEGIN", nullptr, nullptr, nullptr) == SQLITE_OK;
      t_reading = conn_.get();
    }
    ~ReadLease() {
      t_reading = nullptr;
      if (ok_) sqlite3_exec(conn_->raw().handle(), "COMMIT", nullptr, nullptr, nullptr);
      store_.give_back(std::move(conn_));
      if (batch_data_) store_.reads_durable();
    }
    ReadLease(const ReadLease&) = delete;
    ReadLease& operator=(const ReadLease&) = delete;

   private:
    SqliteStore& store_;
    std::unique_ptr<sql::SqliteConnection> conn_;
    bool batch_data_;
    bool ok_ = false;
  };

  // A read runs on a read connection beside the writer (WAL lets it read
  // the last commit while a write goes on); with none opened, on the writer.
  // Unless the read touches nothing a sync batch writes, its answer waits
  // until every batch it may have seen is durable.
  OpLease read(bool batch_data = true) override {
    std::unique_lock lock(readers_mu_);
    if (idle_.empty() && readers_ == 0) {
      lock.unlock();
      return write();
    }
    reader_free_.wait(lock, [&] { return !idle_.empty(); });
    auto c = std::move(idle_.back());
    idle_.pop_back();
    lock.unlock();
    return std::make_unique<ReadLease>(*this, std::move(c), batch_data);
  }

  // The writer's connection has no mutex of its own: every write holds
  // this.
  struct WriteLease final : Held {
    explicit WriteLease(std::mutex& mu) : lock(mu) {}
    std::lock_guard<std::mutex> lock;
  };
  OpLease write() override { return std::make_unique<WriteLease>(mu_); }

  void give_back(std::unique_ptr<sql::SqliteConnection> c) {
    {
      std::lock_guard lock(readers_mu_);
      idle_.push_back(std::move(c));
    }
    reader_free_.notify_one();
  }

  // The connection of the operation running on this thread.
  sql::Connection& conn() override {
    if (t_reading) return *t_reading;
    return writer_;
  }

  StoreResult<void> transaction(const std::function<StoreResult<void>()>& body) override {
    // A read lease is one read transaction already.
    if (t_reading) return body();
    auto tx = sql::Transaction::begin(writer_);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = body(); !r) return r;
    if (auto c = tx->commit(); !c) return c;
    // What it read of a group's commit is durable before it answers.
    reads_durable();
    return {};
  }

  static thread_local sql::SqliteConnection* t_reading;

  static constexpr std::size_t kStatements = 160;

  // The log's length that wakes the checkpointer: four times SQLite's own
  // automatic threshold, so that a page rewritten by many groups goes to
  // the file once rather than at each checkpoint.
  static constexpr int kCheckpointPages = 4000;

  // The passes beside the writer at most, and the log pages a pass may
  // copy and still be the last of them.
  static constexpr int kCheckpointPasses = 4;

  static constexpr int kCheckpointLeft = 64;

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

  sql::SqliteConnection writer_;

  std::mutex readers_mu_;

  std::condition_variable reader_free_;

  std::vector<std::unique_ptr<sql::SqliteConnection>> idle_;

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

thread_local sql::SqliteConnection* SqliteStore::t_reading = nullptr;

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
