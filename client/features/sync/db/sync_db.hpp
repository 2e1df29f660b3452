#pragma once

// A vault's sync state lives in "sync.db" in the vault's store folder below
// the data root. `SyncDb` is the one handle the process reads and writes
// every vault's sync store through: it keeps at most one connection per
// vault, opens a vault's store on the first call that needs it, and runs
// every call of every vault under one lock, so all sync-store work is
// serialised. Registered once at start-up (read-write); the doctor builds
// its own read-only one.
//
//   auto cursor = db.with_conn(vault_id, [](sqlstore::Connection& c) -> Result<std::uint64_t> {
//     auto st = c.prepare_cached("SELECT through FROM sync_cursor WHERE id = 0");
//     ...
//   });
//
// A store that fails to open, a check or a migration is never touched: a
// fault that only rebuilding the sync state cures comes back as a rebuild
// demand (ReseedRequired); a passing one (a lock held too long, a full
// disk) comes back as the plain store error and the next call tries again.
// Corruption met by an operation on an open store is marked StoreDamage.
//
// Why this door is longer than the others: the handle is one class, because
// the one lock, the cached connections and the read and write batches are
// what every call of every table family shares, and a class is declared in
// one piece. Its calls stand in sections named after the families whose
// tables they touch; each family's rows, in-transaction steps and helpers
// live in a header of its own beside this one (store.hpp below them all,
// then frames.hpp, registry.hpp, assets.hpp, identity.hpp, collection.hpp),
// so code that only handles those rows includes that header, not this one.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/sync/db/assets.hpp"
#include "client/features/sync/db/collection.hpp"
#include "client/features/sync/db/frames.hpp"
#include "client/features/sync/db/identity.hpp"
#include "client/features/sync/db/registry.hpp"
#include "client/features/sync/db/store.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "sqlstore/connection.hpp"
#include "sqlstore/store.hpp"
#include "sync-protocol/secret.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::features::sync::db {

struct SyncDbOptions {
  // The read-write openers' wait on a locked store (tests shorten it).
  std::chrono::milliseconds busy_timeout = sqlstore::kBusyTimeout;
  // Milliseconds since the Unix epoch for the registers this handle stamps;
  // unset, the system clock (0 before 1970). Tests fix it.
  std::function<std::uint64_t()> wall_clock_ms;
};

class SyncDb {
 public:
  using Op = std::function<Result<void>(sqlstore::Connection&)>;

  SyncDb(std::filesystem::path data_root, kernel::exhaustion::ExhaustionState exhaustion,
         bool read_only, SyncDbOptions options = {});

  const std::filesystem::path& data_root() const { return data_root_; }
  bool read_only() const { return read_only_; }

  // What a read of a thread other than the open write batch's sees. Batch:
  // the batch is committed first, so the read sees every row the batch's
  // thread wrote so far (what every call does). Committed: the read runs on
  // a read-only connection of its own and sees what is committed, leaving
  // the batch open, for readers beside a sync round (the file watcher, page
  // history's captures) that must not cost the round a durable commit each.
  // Should that connection not read (the batch's writer holds the whole
  // file), the read falls back to Batch. The batch's own thread, and any
  // thread while no batch holds rows, reads the one connection either way.
  enum class Sees { Batch, Committed };

  // ---- The three call forms ----

  // Runs `op` once on the vault's connection, opening (and on a read-write
  // handle creating) the store first when needed. For operations that only
  // read.
  template <class F>
  auto with_conn(std::string_view vault_id, F&& op, Sees sees = Sees::Batch) {
    return call(vault_id, Form::Read, std::forward<F>(op), sees);
  }
  // The same for operations that change rows; the outcome feeds the data
  // root's disk-full latch when it failed or changed a row.
  template <class F>
  auto with_conn_write(std::string_view vault_id, F&& op) {
    return call(vault_id, Form::Write, std::forward<F>(op));
  }
  // Reads a store that exists: none, with nothing created or cached, when
  // the vault has no "sync.db".
  template <class F>
  auto with_existing_conn(std::string_view vault_id, F&& op, Sees sees = Sees::Batch) -> Result<
      std::optional<typename std::invoke_result_t<F, sqlstore::Connection&>::value_type>> {
    using T = typename std::invoke_result_t<F, sqlstore::Connection&>::value_type;
    std::optional<T> out;
    auto ran = run(vault_id, Form::Existing, keeping(op, out), sees);
    if (!ran) return std::unexpected(std::move(ran.error()));
    return out;
  }

  // The vault's read calls, while one lives, share one read transaction,
  // so that a stretch of reads (a page's facts) takes the store's shared
  // lock and looks for a hot journal once. A write call or a transaction
  // ends it first, and so does a read that changed rows, so every write
  // still commits on its own; a failure to begin leaves the reads one by
  // one. Hold it over reads only: another connection's writer waits for
  // its end.
  //
  // One begun while another is open joins it: a loop may hold one over
  // several pages whose own steps each begin one. Going out of scope ends
  // only the batch that began the transaction; `end` gives the
  // transaction back whichever batch began it (before a relay call or a
  // write that must not wait behind it).
  class ReadBatch {
   public:
    ReadBatch(ReadBatch&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)),
          vault_id_(std::move(other.vault_id_)),
          joined_(other.joined_) {}
    ReadBatch& operator=(ReadBatch&&) = delete;
    ReadBatch(const ReadBatch&) = delete;
    ReadBatch& operator=(const ReadBatch&) = delete;
    ~ReadBatch() {
      if (!joined_) end();
    }
    void end();
    // Whether its read transaction is still open: false once a write (or
    // `end`) gave it back, after which its reads run one by one.
    [[nodiscard]] bool holds() const;
    // The number of the read transaction it holds now, 0 when it holds
    // none (`sqlstore::read_snapshot_number`). Two reads made under the
    // same number saw the same rows: the connection wrote nothing between
    // them and no other connection committed.
    [[nodiscard]] std::uint64_t snapshot() const;

   private:
    friend class SyncDb;
    ReadBatch(SyncDb& db, std::string_view vault_id, bool joined)
        : db_(&db), vault_id_(vault_id), joined_(joined) {}
    SyncDb* db_;
    std::string vault_id_;
    bool joined_;
  };
  [[nodiscard]] ReadBatch batch_reads(std::string_view vault_id);

  // A pass over the registered paths asks the same few questions of every
  // path and its page, one statement each. Under an open read batch, this
  // reads the answers for `paths[at]` and the paths after it (up to
  // kReadAheadPaths of them; `paths` bytewise ascending, as registry_paths
  // gives them) in a few statements, unless what was read before still
  // answers for `paths[at]`: the page id, the stored register (as
  // load_page_register_blob reads it with kPageRegisterSql), a pending
  // identity question, a pending adoption, whether a baseline is stored,
  // the page's state digest and whether a transition intent names the
  // path (and vault_id, once asked). Those calls then answer from what was read for as long as that
  // read batch stays open: nothing this handle writes and nothing another
  // connection commits can come in between. What was read is kept past the
  // batch's end and answers again, range by range, under a later read
  // batch when the tables it was read from are found unchanged since (this
  // handle changed no row of them and no other connection committed): the
  // legs of a round, and the rounds after it, read each range once while
  // only the cursors move. Without an open read batch nothing is read or
  // answered.
  void read_ahead(std::string_view vault_id, std::span<const std::string> paths, std::size_t at);
  static constexpr std::size_t kReadAheadPaths = 64;
  // The same for a walk by page id (the sweep's over the relay's pages):
  // whether a baseline is stored and the page's collection checkpoint (as
  // gc_cut_floor reads it), read for `pages[at]` and the pages after it
  // (up to kReadAheadPaths of them) in two statements over their range of
  // ids, and kept and answered as read_ahead's rows are. gc_cut_floor and
  // has_baseline_ahead answer from them.
  void read_ahead_pages(std::string_view vault_id, std::span<const PageId> pages, std::size_t at);
  // has_baseline, answered by read_ahead_pages' rows where they hold.
  Result<bool> has_baseline_ahead(std::string_view vault_id, const PageId& page);

  // The vault's write calls made on this thread, while one lives, share
  // one transaction, so that a stretch of writes (one relay answer's, a
  // few pages') commits and flushes the store once; the transactions those
  // calls begin are savepoints inside it. Nothing it holds is on disk
  // before `commit`: a crash loses the writes since the last commit and
  // nothing before them. A call of another thread on the vault, and the
  // closing, deleting or replacing of its store, commit what it holds
  // first, so they never see or lose a write of it. Hold one over writes
  // that depend on each other only through the store, and never across a
  // boundary where waiting requests are served. One at a time: another
  // begun while one lives is nothing.
  class WriteBatch {
   public:
    WriteBatch(WriteBatch&& other) noexcept
        : db_(std::exchange(other.db_, nullptr)), vault_id_(std::move(other.vault_id_)) {}
    WriteBatch& operator=(WriteBatch&&) = delete;
    WriteBatch(const WriteBatch&) = delete;
    WriteBatch& operator=(const WriteBatch&) = delete;
    // Commits, logging a failure.
    ~WriteBatch();
    // Commits what the batch holds and ends it. The error of the commit,
    // or of an earlier one, or the rollback a failed statement made: then
    // some of the batch's writes are not in the store.
    Result<void> commit();
    // Runs `before` ahead of every commit of the batch's transaction,
    // whoever commits it (another thread's call commits it too), and ahead
    // of a write of the batch's thread that finds no transaction begun.
    // When it fails the transaction is rolled back instead, `commit`
    // reports that failure, and the write is not run: what `before` makes
    // durable is on the device before any row that depends on it. False,
    // and `before` dropped, for a batch that did not begin (its writes
    // commit one by one).
    bool guard(std::function<Result<void>()> before);

   private:
    friend class SyncDb;
    WriteBatch(SyncDb* db, std::string_view vault_id) : db_(db), vault_id_(vault_id) {}
    SyncDb* db_;
    std::string vault_id_;
  };
  [[nodiscard]] WriteBatch batch_writes(std::string_view vault_id);

  // ---- Store files ----

  // Drops the vault's connection and deletes its "sync.db" (and journal);
  // whether a store file was removed. A path that runs through a file
  // reads as no store.
  Result<bool> discard_store(std::string_view vault_id);
  // Drops the vault's connection and moves `staged` over its "sync.db",
  // replacing it (the old journal goes too). A failed move leaves `staged`
  // where it was: it may be the only copy of a vault's sync history.
  Result<void> install_staged_store(std::string_view vault_id, const std::filesystem::path& staged);
  // Drops the vault's cached connection, closing it; the file stays.
  Result<void> close_vault(std::string_view vault_id);
  // The vault id stored in the vault's existing store: through its cached
  // connection when it has one, else on a private one under the vault's
  // open lock only (not cached): none without a store file or identity
  // row. `read_only_probe` opens read-only without checks, as a read-only
  // handle always does. `null_id` says what a NULL vault id reads as.
  Result<std::optional<VaultId>> open_vault_store(std::string_view vault_id,
                                                  bool read_only_probe = false,
                                                  NullVaultId null_id = NullVaultId::Fails);

  // ---- Identity ----

  // None when the vault has no identity (on a read-write handle a missing
  // store is created first).
  Result<std::optional<VaultId>> vault_id(std::string_view vault_id);
  Result<std::optional<CachedRoot>> identity_root(std::string_view vault_id);
  // Replaces the cached root, its wraps and epoch together; never touches
  // the vault id, the wrapped key or the enabled flag.
  Result<void> store_identity_root(std::string_view vault_id, const RootId& root,
                                   std::span<const std::uint8_t> wrapped_root,
                                   std::optional<std::span<const std::uint8_t>> kit_wrap,
                                   std::int64_t epoch);

  // ---- The identity row, store copies and transition intents ----

  // The identity, read from an existing store only (none, nothing
  // created, without a "sync.db"); a row without a vault id, or a NULL
  // one, fails with the column-type error.
  Result<std::optional<SyncIdentity>> load_identity(std::string_view vault_id);
  Result<std::optional<Bytes>> wrapped_dek(std::string_view vault_id);
  Result<bool> is_enabled(std::string_view vault_id);
  // Flips the flag alone; a store without the row is left as it is.
  Result<void> set_enabled(std::string_view vault_id, bool enabled);
  // Each writes its one column, creating the row (enabled) when absent.
  Result<void> store_wrapped_dek(std::string_view vault_id, std::span<const std::uint8_t> wrapped);
  Result<void> store_vault_id(std::string_view vault_id, const VaultId& id);
  // Replaces the vault id, the wrapped key and the cached root together,
  // and leaves the row enabled; a failure keeps the row as it was.
  Result<void> install_identity(std::string_view vault_id,
                                const kernel::account::StoredVaultRoot& root,
                                std::span<const std::uint8_t> wrapped_dek);
  // Drops the vault's connection and moves its "sync.db" (and journal)
  // aside to "sync.db.<reason>-<unix seconds>"; gives the new name, or none
  // when there was no store file (a stray journal is deleted).
  Result<std::optional<std::filesystem::path>> set_aside_store(
      std::string_view vault_id, std::string_view reason = "replaced");
  // A compacted, consistent copy of the vault's existing store written to
  // `destination`, which must be valid UTF-8 (else InvalidPath) and absent
  // or empty (else SQLite's refusal, the file untouched). An absent one is
  // created 0600 first and removed again when the copy fails. Without a
  // store: ExportStoreUnopenable, nothing written.
  Result<void> export_store_copy(std::string_view vault_id,
                                 const std::filesystem::path& destination);

  // States the intents in one transaction, each replacing its path's row,
  // and gives what they replaced; a failure leaves none of them.
  Result<FoldedIntents> fold_transition_intents(std::string_view vault_id,
                                                std::vector<TransitionIntent> intents);
  // Undoes a fold whose file operation failed: its intents that still
  // stand go and its priors come back where no row stands now. A failure
  // is logged (kWithdrawFailed) and the intents stay.
  void withdraw_transition_intents(std::string_view vault_id, FoldedIntents folded);
  // Whether a stated intent names `path` as its source or destination.
  Result<bool> path_in_transition(std::string_view vault_id, std::string_view path);
  // Removes the intent if its row still holds exactly it.
  Result<void> discharge_transition_intent(std::string_view vault_id,
                                           const TransitionIntent& intent);
  // What a page write asks of its path under the file write lock: the
  // stored register blob, undecoded, and whether a stated intent names the
  // path, read by one statement (one lock of the store). Always read from
  // the store, never from what a batch read ahead.
  struct PathWriteFacts {
    std::optional<Bytes> reg;
    bool moving = false;
  };
  Result<PathWriteFacts> path_write_facts(std::string_view vault_id, std::string_view path);

  // ---- End of the identity row, store copies and transition intents ----

  // ---- Polls, report coordinates, compaction bookkeeping and failures ----

  // The actor's frames of the page above `after`, by seq, at most `limit`
  // (a negative limit: all).
  Result<std::vector<Bytes>> frames_after(std::string_view vault_id, const PageId& page,
                                          ActorId actor, std::uint64_t after, std::int64_t limit);
  Result<bool> has_frames_after(std::string_view vault_id, const PageId& page, ActorId actor,
                                std::uint64_t after);
  // One transaction: every frame (a stored coordinate keeps its bytes),
  // each page's frontier replaced, the reports, the cursor raised.
  Result<void> commit_ingest(std::string_view vault_id, const IngestBatch& batch);
  // None without a report; "decode last_acked: ..." when it does not decode.
  Result<std::optional<VersionVector>> last_acked(std::string_view vault_id, const PageId& page);
  // The registry page's frontier (empty without one) with `actor`'s own
  // coordinate folded in.
  Result<VersionVector> page_report_coordinates(std::string_view vault_id, ActorId actor);
  // The same for every page with a frontier, a frame of `actor` or a gc
  // checkpoint; the first row that fails fails the whole map.
  Result<std::map<PageId, VersionVector>> report_rows(std::string_view vault_id, ActorId actor);
  // `last_acked` of every page `report_rows` lists that has one, in one
  // read; the first that does not decode fails all as `last_acked` does.
  Result<std::map<PageId, VersionVector>> acked_reports(std::string_view vault_id, ActorId actor);
  Result<std::map<PageId, std::int64_t>> confirmed_for_actor(std::string_view vault_id,
                                                             ActorId actor);
  // The poll's probe rotation cursor; none without one.
  Result<std::optional<PageId>> probe_after(std::string_view vault_id);
  // Each keeps the other cursor; a missing row starts at through 0.
  Result<void> set_probe_after(std::string_view vault_id, const PageId& page);
  Result<void> advance_cursor(std::string_view vault_id, std::int64_t through);
  // The one backward move of the change cursor: to 0.
  Result<void> reset_change_cursor(std::string_view vault_id);
  // The actor's frames above the page's confirmed-through (registry page
  // left out), low 32 bits.
  Result<std::uint32_t> unconfirmed_frame_count(std::string_view vault_id, ActorId actor);
  // report_rows, read once and shared while the store still holds what
  // it was read from (the read-ahead's rule: this handle changed no row of
  // the tables it reads, nor a row it could not name, and no other
  // connection committed): the poll, the frontier check and the heartbeat
  // each ask for it, most often with nothing changed in between.
  Result<std::shared_ptr<const std::map<PageId, VersionVector>>> shared_report_rows(
      std::string_view vault_id, ActorId actor);
  // acked_reports, read once and shared the same way while this handle
  // changed no row of any table (a stored report is no fact row), nor a
  // row it could not name, and no other connection committed: every idle
  // poll asks for it.
  Result<std::shared_ptr<const std::map<PageId, VersionVector>>> shared_acked_reports(
      std::string_view vault_id, ActorId actor);

  // Owes the relay a republish of the page's compaction; a row already
  // there, parked or not, stays as it is.
  Result<void> queue_republish(std::string_view vault_id, const PageId& page);
  // Parks an owed republish the relay refused against `refused_against`.
  Result<void> park_republish(std::string_view vault_id, const PageId& page,
                              const VersionVector& refused_against);
  Result<bool> republish_owed(std::string_view vault_id, const PageId& page);
  // Discharges the owed republish, with the staged compaction session when
  // `drop_session`, in one transaction.
  Result<void> drop_compaction_republish(std::string_view vault_id, bool drop_session,
                                         const PageId& page);
  // None without a session or a cut.
  Result<std::optional<VersionVector>> compaction_session_cut(std::string_view vault_id,
                                                              const PageId& page);
  // None without a session; one missing its cut, floor or state fails.
  Result<std::optional<CompactionCheckpoint>> compaction_session_checkpoint(
      std::string_view vault_id, const PageId& page);
  // From what the relay reports of the page: queues a republish when the
  // checkpoint's floor and cut both exceed it, discharges an owed one when
  // the relay's prune floor covers the checkpoint's floor.
  Result<void> note_compaction_republish(std::string_view vault_id, const PageId& page,
                                         const VersionVector& prune_floor,
                                         const VersionVector& server_vv);

  // Blobs as page ids, in order; the first of another length fails all.
  static Result<std::vector<PageId>> collect_page_ids(const std::vector<Bytes>& blobs);
  // Every failed page, the registry page included, ascending.
  Result<std::vector<PageId>> failed_pages(std::string_view vault_id);
  // (label, cause) of every failed page but the registry page, ascending:
  // the page's path, or "page PageId([...])".
  Result<std::vector<std::pair<std::string, FailureCause>>> failed_page_causes(
      std::string_view vault_id);
  Result<std::optional<AdvisoryWatch>> advisory_watch(std::string_view vault_id);

  // ---- End of polls, report coordinates, compaction bookkeeping and failures ----

  // ---- Forgetting pages and pending purges ----

  // Deletes the page's frames, frontier, baseline, report, failure,
  // declined mark, part sessions, owed snapshot and adoption in one
  // transaction.
  Result<void> forget_page(std::string_view vault_id, const PageId& page);
  Result<void> add_pending_purge(std::string_view vault_id, const PageId& page);
  Result<void> clear_pending_purge(std::string_view vault_id, const PageId& page);
  // Marks in the order they were added, at most `limit`.
  Result<std::vector<PageId>> pending_purges(std::string_view vault_id, std::int64_t limit);
  // The change cursor; 0 without a row.
  Result<std::uint64_t> cursor(std::string_view vault_id);
  // The stored register blob of `path`, undecoded; `sql` is the lookup
  // statement every caller passes.
  Result<std::optional<Bytes>> load_page_register_blob(std::string_view vault_id,
                                                       std::string_view sql, std::string_view path);

  // ---- Frame log ----

  // Every frame of the page, by actor (as stored, signed) then seq.
  Result<std::vector<FrameRow>> page_frames(std::string_view vault_id, const PageId& page);
  // Deletes, actor by actor, the page's frames at or below the floor's
  // coordinate. Not atomic: a failure leaves earlier actors trimmed, which
  // the next prune with the same floor completes.
  Result<void> prune_frames(std::string_view vault_id, const PageId& page,
                            const VersionVector& floor);
  // Logs a registry frame and raises the register clock to the stamp it
  // carries (stamps with a half at or above 2^61 never move the clock), in
  // one transaction.
  Result<void> store_registry_frame(std::string_view vault_id, ActorId actor, std::uint64_t seq,
                                    std::span<const std::uint8_t> frame, const PageRegister& reg);
  // The same for several frames of `actor` (each under its envelope's
  // seq), all in one transaction: every frame is logged, or none.
  Result<void> store_registry_frames(std::string_view vault_id, ActorId actor,
                                     std::span<const FramedRegister> frames);

  // ---- Page registry and registers ----

  Result<std::optional<PageId>> page_id_for_path(std::string_view vault_id, std::string_view path,
                                                 Sees sees = Sees::Batch);
  Result<std::optional<std::string>> path_for_page(std::string_view vault_id, const PageId& page);
  // (path, removed) for every registry row in path order; a vault without a
  // store has none. A path without a register, or with one that does not
  // decode (warned about), reads as live.
  Result<std::vector<std::pair<std::string, bool>>> registry_with_registers(
      std::string_view vault_id, Sees sees = Sees::Batch);
  // Every registry path with its page id, read at once, in path order; a
  // vault without a store has none.
  Result<std::vector<std::pair<std::string, PageId>>> registry_page_ids(std::string_view vault_id);
  // A registry row with its path's register blob (none when the path has
  // no register).
  struct RegisteredPage {
    std::string path;
    std::optional<Bytes> blob;
  };
  // Every registry row by page id, read in one statement; a row whose
  // path, page id or register is not of its column's kind is left out, for
  // the reads of one page (path_for_page, load_page_register_blob) to meet
  // it. A vault without a store has none.
  Result<std::unordered_map<PageId, RegisteredPage, PageIdHash>> registered_pages_by_id(
      std::string_view vault_id);
  // Stamps the change and stores its register alone (the registry row is
  // left as it is); gives the stamped register.
  Result<PageRegister> put_page_registers(std::string_view vault_id, const RegisterChange& change);
  // Journals `frame` and removes the path's register and registry row.
  Result<void> delete_page_register(std::string_view vault_id, std::string_view path,
                                    const std::optional<JournalFrame>& frame);

  // Stamps the change and applies it as one registry change; gives the
  // register exactly as stored.
  Result<PageRegister> write_registry_entry(std::string_view vault_id, const RegisterChange& change,
                                            const std::optional<Relocation>& relocation,
                                            const std::optional<JournalFrame>& journal);
  // Stores a register stamped elsewhere (already encoded) as one registry
  // change, with an optional companion stamped here.
  Result<void> apply_registry_entry(std::string_view vault_id, std::string_view path,
                                    const PageId& page, std::span<const std::uint8_t> blob,
                                    const std::optional<Relocation>& relocation,
                                    const std::optional<JournalFrame>& journal,
                                    const std::optional<RegisterChange>& companion);

  // ---- Frontier and confirmations ----

  // Replaces the page's receive frontier whole.
  Result<void> store_frontier(std::string_view vault_id, const PageId& page,
                              const VersionVector& vv);
  // None without a row; an undecodable blob fails "decode sync frontier: ...".
  Result<std::optional<VersionVector>> frontier(std::string_view vault_id, const PageId& page);
  // Raises `through` (never lowers it), replaces the advisory, keeps the
  // re-ship floor.
  Result<void> confirm_through(std::string_view vault_id, const PageId& page, ActorId actor,
                               std::uint64_t through, const VersionVector& advisory);
  // Arms (a floor) or disarms (none) the re-ship floor, keeping `through`
  // and the advisory; a new row starts at through 0 and an empty advisory.
  Result<void> set_reship_from(std::string_view vault_id, const PageId& page, ActorId actor,
                               std::optional<std::uint64_t> floor);

  // ---- Baselines ----

  // The page's stored baseline bytes; none when it was never seeded here.
  Result<std::optional<Bytes>> load_baseline(std::string_view vault_id, const PageId& page);
  // Whether the page has a stored baseline, its bytes left unread.
  Result<bool> has_baseline(std::string_view vault_id, const PageId& page);
  // The same decoded; bytes that do not decode fail "corrupt page mapping
  // for page PageId([...]): <codec's message>".
  Result<std::optional<Baseline>> load_decoded_baseline(std::string_view vault_id,
                                                        const PageId& page);
  // Replaces the page's baseline (one autocommit statement; the bytes
  // already stored write nothing).
  Result<void> store_baseline(std::string_view vault_id, const PageId& page,
                              const Baseline& baseline);
  // The same, giving the mark the row holds the written bytes under (none
  // only where the store keeps no mark for it): while the row keeps that
  // mark, it holds those bytes.
  Result<std::optional<std::int64_t>> store_baseline_marked(std::string_view vault_id,
                                                            const PageId& page,
                                                            const Baseline& baseline);
  // The same with the baseline already encoded
  // (`sync_mappings_wire::codec::encode_baseline`), as a write worked out
  // earlier holds it. With `held_under`, the caller knows `encoded` to be
  // the bytes the row held when its mark was that one (`load_marked_baseline`):
  // while the mark is still that one the row holds them, and nothing is
  // written or read past the mark.
  Result<void> store_encoded_baseline(std::string_view vault_id, const PageId& page,
                                      std::span<const std::uint8_t> encoded,
                                      std::optional<std::int64_t> held_under = std::nullopt);
  // The page's stored baseline bytes with the mark they are stored under
  // (a new one with every write of the bytes); none without a baseline.
  struct MarkedBaseline {
    Bytes bytes;
    std::optional<std::int64_t> mark;
  };
  Result<std::optional<MarkedBaseline>> load_marked_baseline(std::string_view vault_id,
                                                             const PageId& page);
  // A digest of every stored row the page's restored replica rests on
  // (baseline, frontier, checkpoint, frame log, confirmations). Two equal
  // digests mean a restore would build the same replica.
  Result<PageStateDigest> page_state_digest(std::string_view vault_id, const PageId& page);
  // A digest of the rows of those the page's merge engine is rebuilt from
  // (all but the confirmations). Two equal digests mean a restore would
  // build the same engine over the same baseline, which projects to the
  // same text.
  Result<PageStateDigest> page_merge_digest(std::string_view vault_id, const PageId& page);

  // ---- Registry paths, adoptions and identity questions ----
  //
  // Every path a writer here takes passes registry::check_path before the
  // store is touched.

  // Every registered path, bytewise ascending.
  Result<std::vector<std::string>> registry_paths(std::string_view vault_id);
  // Pages with a baseline but no registered path, ascending by their bytes;
  // one stored page of the wrong length fails the list.
  Result<std::vector<PageId>> orphan_baseline_pages(std::string_view vault_id);
  // The page was seeded over local bytes that differed (their FNV-1a hash):
  // stores the seeded baseline and the hash together, replacing both.
  Result<void> record_adoption(std::string_view vault_id, const PageId& page,
                               std::span<const std::uint8_t> baseline, std::uint64_t adopted_hash);
  // The file matched its projection: stores the baseline and ends the
  // adoption (none is fine) together.
  Result<void> settle_adoption(std::string_view vault_id, const PageId& page,
                               std::span<const std::uint8_t> baseline);
  // The path's page id; a path without one is registered under a fresh
  // random id. The lookup and the registration share one lock hold and one
  // transaction, so two callers racing for one path get one id, and a
  // stored id is never replaced. A registered path writes nothing.
  Result<PageId> ensure_page_id(std::string_view vault_id, std::string_view path);
  // Carries out a "same" (map_path clear) or "new" (map_path set: the path
  // is pointed at the register's page) ruling in one transaction: stamps
  // the register at the handle's wall clock, stores it at `path` and
  // deletes the path's identity question.
  Result<void> write_ruled_register(std::string_view vault_id, std::string_view path, bool map_path,
                                    const UnstampedRegister& reg);
  // (path, whether `actor` has a frame of the path's page the relay has not
  // confirmed) for every registered path that is not a tombstone; a path
  // without a register, or with one that does not decode, is listed. In no
  // particular order.
  Result<std::vector<std::pair<std::string, bool>>> registry_with_unshipped_flags(
      std::string_view vault_id, ActorId actor);

  // Records the question at `path` about `page`; a question already there
  // keeps its page and ruling.
  Result<void> record_pending_identity(std::string_view vault_id, std::string_view path,
                                       const PageId& page);
  // The questions without a ruling, by path; one page of the wrong length
  // fails the list.
  Result<std::vector<std::pair<std::string, PageId>>> unruled_pending_identities(
      std::string_view vault_id);
  // Rules the unruled question at `path`; false when there is none or it
  // was ruled already (the first ruling stands).
  Result<bool> rule_pending_identity(std::string_view vault_id, std::string_view path,
                                     IdentityRuling ruling);
  // Deleting a question that is not there succeeds.
  Result<void> delete_pending_identity(std::string_view vault_id, std::string_view path);
  // The source path of every pending file move.
  Result<std::set<std::string>> pending_move_sources(std::string_view vault_id);

  // ---- End of registry paths, adoptions and identity questions ----

  // ---- The asset plane ----

  // Every row, ascending by asset bytes; one row that does not decode
  // fails the whole read.
  Result<std::vector<AssetRow>> asset_rows(std::string_view vault_id);
  Result<std::optional<AssetRow>> asset_row(std::string_view vault_id, const AssetId& asset);
  // The live row at `path` greatest in identity order, if any.
  Result<std::optional<AssetRow>> live_asset_at_path(std::string_view vault_id,
                                                     std::string_view path);
  // Replaces the row whole (one statement).
  Result<void> put_asset(std::string_view vault_id, const AssetRow& row);
  // Replaces every row in one transaction, all or none; an empty list
  // writes nothing.
  Result<void> put_assets(std::string_view vault_id, std::span<const AssetRow* const> rows);
  // Rows refused as too large or with a path too long for the register.
  Result<std::uint32_t> refused_asset_count(std::string_view vault_id);

  // Every intent, by path bytes.
  Result<std::vector<AssetIntent>> asset_intents(std::string_view vault_id);
  // Records (or replaces) the untrashed intent at `path`; the asset must
  // have a row (the foreign key refuses it otherwise).
  Result<void> put_asset_intent(std::string_view vault_id, std::string_view path,
                                const AssetId& asset);
  Result<void> trash_asset_intent(std::string_view vault_id, std::string_view path);
  Result<void> delete_asset_intent(std::string_view vault_id, std::string_view path);
  Result<void> delete_asset_intents_of(std::string_view vault_id, const AssetId& asset);

  Result<std::optional<AssetSession>> asset_session(std::string_view vault_id,
                                                    const AssetId& asset);
  Result<void> delete_asset_session(std::string_view vault_id, const AssetId& asset);
  // The sessions whose `covered` is exactly 1, with their revisions.
  Result<std::map<AssetId, AssetRevision>> covered_asset_sessions(std::string_view vault_id);
  // Where the fetch leg resumes; none without a cursor row or a value.
  Result<std::optional<AssetId>> asset_fetch_from(std::string_view vault_id);
  // Creates the cursor row at `through` 0 when there is none.
  Result<void> set_asset_fetch_from(std::string_view vault_id, const std::optional<AssetId>& asset);
  // The applied position in the asset register; none without a cursor row.
  Result<std::optional<std::int64_t>> asset_cursor(std::string_view vault_id);
  // Sets `through` to exactly `through`, lower or higher.
  Result<void> set_asset_cursor(std::string_view vault_id, std::int64_t through);
  // Raises `through` to `through`; it never goes down.
  Result<void> advance_asset_cursor(std::string_view vault_id, std::int64_t through);

  // ---- End of the asset plane ----

  // ---- Garbage-collection checkpoints ----

  // Replaces the page's checkpoint whole, in one transaction that first
  // refuses (sync error, row unchanged) a cut below the stored cut for any
  // actor, a floor that is not leaf-aligned, or a floor above its own cut:
  // the prune that follows would otherwise drop frames the state lacks.
  Result<void> store_gc(std::string_view vault_id, const PageId& page, const VersionVector& cut,
                        const VersionVector& floor, std::span<const std::uint8_t> state);
  // The stored (cut, floor); none without a row. Failures "corrupt gc cut:
  // ..." then "corrupt gc floor: ...". Alignment is not checked.
  Result<std::optional<std::pair<VersionVector, VersionVector>>> gc_cut_floor(
      std::string_view vault_id, const PageId& page);
  // The whole checkpoint, decoded as gc_cut_floor does, state as stored.
  Result<std::optional<GcCheckpoint>> gc_checkpoint(std::string_view vault_id, const PageId& page);

  // ---- Fresh page identities ----

  // Gives `path` a fresh random page id in one registry change. Whatever
  // page the path held is displaced: its tombstone, stamped above the
  // stored register, is journaled as a registry frame when `framing` makes
  // one, and the new live register is stamped above that. The stored
  // register is read inside the change's own transaction, so a register
  // written just before is displaced too, never silently overwritten.
  // A stored register that does not decode fails "corrupt local register
  // for <path>: <decoder's message>" and changes nothing.
  Result<MintedIdentity> mint_page_identity(std::string_view vault_id, MintFraming& framing,
                                            std::string_view path, ActorId actor);
  // The same, framing against the calling round's registry replica under
  // the registry key; the replica takes the frame only after the commit.
  Result<MintedIdentity> mint_page_identity(std::string_view vault_id, RegistryReplica& replica,
                                            const sync_protocol::Key& registry_key,
                                            std::string_view path, ActorId actor);

  // ---- Part sessions ----

  // Every stored (page, kind), pages ascending and "compaction" first; an
  // unknown kind label or a malformed page id fails the whole list.
  Result<std::vector<std::pair<PageId, PartKind>>> part_session_keys(std::string_view vault_id);
  // None without a row; a wrong-sized sha256 or nonce, or an undecodable
  // cut or floor, fails.
  Result<std::optional<PartSession>> part_session(std::string_view vault_id, const PageId& page,
                                                  PartKind kind);
  // Neither creates a row; both succeed on a missing one.
  Result<void> delete_part_session(std::string_view vault_id, const PageId& page, PartKind kind);
  Result<void> set_part_session_covered(std::string_view vault_id, const PageId& page,
                                        PartKind kind, bool covered);

  // ---- Owed snapshots ----

  // The pages marked as owing the relay their snapshot, ascending.
  Result<std::vector<PageId>> owed_snapshots(std::string_view vault_id);
  // Marks the pages (a page marked stays so) in one transaction.
  Result<void> owe_snapshots(std::string_view vault_id, std::span<const PageId> pages);
  // The relay holds the page's snapshot; succeeds on an unmarked page.
  Result<void> settle_owed_snapshot(std::string_view vault_id, const PageId& page);

  // ---- What this device knows to be on disk ----

  // The page's note, if it has one.
  Result<std::optional<OnDiskNote>> on_disk_note(std::string_view vault_id, const PageId& page);
  // A note of a page registered below the vault folder `folder` ("a/b", not
  // the root) whose path is below it too and whose file was last seen in a
  // folder on another device than `device`: one whose file was right in
  // `folder`, in a folder of inode `inode`, when there is one. None when no
  // note says so. For telling whether a folder was another file system.
  Result<std::optional<OnDiskNote>> on_disk_note_off_device(std::string_view vault_id,
                                                            std::string_view folder,
                                                            std::uint64_t device,
                                                            std::uint64_t inode);
  // Notes each page's path, state and folder in one transaction (their
  // sighting is ignored). A stored note starts with no sighting: the file
  // was written or read as holding the state just now.
  Result<void> note_on_disk(std::string_view vault_id, std::span<const OnDiskNote> notes);
  // Notes `now_ms` as the first sighting of the file gone on the page's
  // note while it still names `path` and `state` and has no sighting, or
  // one later than `now_ms` (the clock was set back); false when it no
  // longer does (or there is none, or an earlier sighting stands).
  Result<bool> mark_on_disk_missing(std::string_view vault_id, const PageId& page,
                                    std::string_view path, const PageStateDigest& state,
                                    std::uint64_t now_ms);
  // The pages whose note has a sighting, ascending.
  Result<std::vector<PageId>> pages_missing_on_disk(std::string_view vault_id);
  // Clears the sighting on the page's note; succeeds on a page without one.
  Result<void> clear_on_disk_missing(std::string_view vault_id, const PageId& page);
  // Whether a file move owed by a registry merge waits for the page.
  Result<bool> page_move_pending(std::string_view vault_id, const PageId& page);

  // ---- A page's failures, report, adoption, identity question and move ----

  // Adds the page to the failures set; a page already there keeps its
  // reason and sentence.
  Result<void> mark_page_failed(std::string_view vault_id, const PageId& page);
  // Adds the page or replaces its reason and sentence together (a missing
  // sentence clears the stored one).
  Result<void> record_page_failure(std::string_view vault_id, const PageId& page,
                                   FailureReason reason, std::optional<std::string_view> sentence);
  Result<void> clear_page_failure(std::string_view vault_id, const PageId& page);
  // Replaces the frontier the relay last acknowledged for the page.
  Result<void> store_report(std::string_view vault_id, const PageId& page,
                            const VersionVector& last_acked);
  // The stored FNV-1a hash as the signed integer with the same bits; none
  // without a pending adoption.
  Result<std::optional<std::int64_t>> adopted_hash(std::string_view vault_id, const PageId& page);
  // The page of the question pending at `path` and its ruling, if ruled;
  // none without a question.
  Result<std::optional<std::pair<PageId, std::optional<IdentityRuling>>>> pending_identity(
      std::string_view vault_id, std::string_view path);
  Result<void> delete_pending_move(std::string_view vault_id, const PageId& page);
  // clear_page_failure for each of the pages, in a few statements rather
  // than one transaction a page.
  Result<void> clear_page_failures(std::string_view vault_id, std::span<const PageId> pages);

  // ---- Registry frames ----

  // Ships every registry frame this device owes, in batches of at most
  // kRegistryBatch: first the frames the journaled seqs name (consumed),
  // then a fresh frame, stored and applied, for each stored register newer
  // than the replica's register for its page. Nothing owed pushes nothing.
  // A failed push ends the call with its error; frames stay stored.
  Result<void> collect_registry_frames(const RegistryPush& push, ActorId actor,
                                       const sync_protocol::Key& registry_key,
                                       std::string_view vault_id,
                                       std::vector<std::uint64_t> journaled,
                                       RegistryReplica& replica);

  // Whether the vault has a cached connection (for tests and diagnostics).
  bool is_cached(std::string_view vault_id);
  // The vaults whose connection is cached, in id order; Io "sync-db lock
  // poisoned" on a broken lock.
  Result<std::vector<std::string>> open_vault_ids();

 private:
  enum class Form { Read, Write, Existing };

  template <class F>
  auto call(std::string_view vault_id, Form form, F&& op, Sees sees = Sees::Batch)
      -> std::invoke_result_t<F, sqlstore::Connection&> {
    using R = std::invoke_result_t<F, sqlstore::Connection&>;
    if constexpr (std::is_void_v<typename R::value_type>) {
      return run(
          vault_id, form, [&](sqlstore::Connection& c) -> Result<void> { return op(c); }, sees);
    } else {
      std::optional<typename R::value_type> out;
      auto ran = run(vault_id, form, keeping(op, out), sees);
      if (!ran) return std::unexpected(std::move(ran.error()));
      return std::move(*out);
    }
  }
  // `op` as a connection call that keeps the value it gives in `out`.
  template <class F, class T>
  static auto keeping(F& op, std::optional<T>& out) {
    return [&op, &out](sqlstore::Connection& c) -> Result<void> {
      auto r = op(c);
      if (!r) return std::unexpected(std::move(r.error()));
      out.emplace(std::move(*r));
      return {};
    };
  }

  void end_read_batch(std::string_view vault_id);
  bool read_batch_open(std::string_view vault_id);
  std::uint64_t read_batch_snapshot(std::string_view vault_id);
  Result<void> end_write_batch();
  // Before a call on the vault's connection: opens the write batch for a
  // write of its thread, commits it for a call of another thread.
  void settle_write_batch(std::string_view vault_id, sqlstore::Connection& conn, Form form);
  // Commits the batch's transaction on `conn`, keeping its failure.
  void commit_batched(sqlstore::Connection& conn);
  // The connection call. Existing form: `op` is not run when there is no
  // store file (`out` stays unset by it).
  Result<void> run(std::string_view vault_id, Form form, const Op& op, Sees sees = Sees::Batch);
  // Under the map lock, for a read of this thread that sees what is
  // committed: the vault's read-only connection beside `conn` while another
  // thread's write batch holds rows on `conn`; null otherwise, or when it
  // cannot be opened.
  sqlstore::Connection* committed_reader(std::string_view vault_id, sqlstore::Connection& conn);
  // Runs the opener `open` of the store at `path` (under its open lock),
  // for the three call forms. On a read-write handle a store that fails as
  // damaged and names no vault identity holds nothing: it is set aside as
  // "corrupt" with its journal and `open` runs once more, on a fresh store.
  // A damaged store that names one keeps failing. (open_vault_store, which
  // walks of the store base use, reads stores as they are.)
  template <class Open>
  auto open_or_start_afresh(std::string_view vault_id, const std::filesystem::path& path, Open open)
      -> decltype(open());
  std::shared_ptr<std::mutex> open_lock(const std::string& vault_id);
  // Takes the map lock, then the vault's open lock, and drops the cached
  // connection; `then` runs with both held.
  template <class F>
  auto with_store_locked(std::string_view vault_id, F&& then)
      -> std::invoke_result_t<F, std::map<std::string, sqlstore::Connection, std::less<>>&>;

  using ConnectionMap = std::map<std::string, sqlstore::Connection, std::less<>>;

  std::filesystem::path data_root_;
  kernel::exhaustion::ExhaustionState exhaustion_;
  base::PoisonMutex<ConnectionMap> connections_;
  std::mutex open_locks_mutex_;
  std::map<std::string, std::shared_ptr<std::mutex>, std::less<>> open_locks_;
  bool read_only_;
  SyncDbOptions options_;
  // The open write batch, under the map lock.
  struct OpenWriteBatch {
    std::string vault_id;
    std::thread::id owner;
    // The first failure of a commit or a rollback that lost writes.
    std::optional<CommandError> failure;
    // Runs before the transaction commits (`WriteBatch::guard`).
    std::function<Result<void>()> before_commit;
  };
  std::optional<OpenWriteBatch> write_batch_;
  // Read-only connections for reads that see what is committed beside an
  // open write batch, by vault; they go wherever the vault's connection goes.
  std::map<std::string, sqlstore::Connection, std::less<>> committed_readers_;

  // What read_ahead read for one range of paths.
  struct ReadAhead {
    struct PathRow {
      // False when one of the path's rows did not read as expected: its
      // calls read the store and meet the error there.
      bool whole = true;
      std::optional<PageId> page;
      std::optional<Bytes> reg;
      std::optional<std::pair<Bytes, std::optional<std::string>>> question;
      bool moving = false;
    };
    struct PageRow {
      std::optional<std::int64_t> adopted;
      bool baseline = false;
      PageStateDigest digest{};
      PageStateDigest merge{};
    };
    std::string first;
    std::string last;
    // Paths of the range with a row in one of the tables; a path of the
    // range missing here has none.
    std::unordered_map<std::string, PathRow> paths;
    // The pages the range's paths name, once asked about.
    bool pages_read = false;
    std::unordered_map<PageId, PageRow, PageIdHash> pages;
    // The vault's identity, once asked.
    mutable std::optional<std::optional<VaultId>> identity;
    // The path's row, the empty one for a path of the range without rows;
    // null for a path it does not answer for.
    const PathRow* path(std::string_view path) const;
    const PageRow* page(const PageId& page) const;
  };
  // The rows a vault's connection changed, as SQLite reports them one by
  // one (its update hook), and of those the rows of the tables the
  // read-ahead reads. A change the hook does not report (a table emptied
  // whole, a table without rowids) still counts in the connection's total
  // of changed rows, so a total that moved past `seen` is a change of
  // unknown rows. Kept per vault for the handle's life, so that the hook of
  // every connection the vault opens points at a live one.
  struct RowWatch {
    std::int64_t seen = 0;
    std::int64_t facts = 0;
  };
  std::map<std::string, std::unique_ptr<RowWatch>, std::less<>> row_watches_;
  // Under the map lock: the vault's watch, none before its first connection.
  const RowWatch* row_watch(std::string_view vault_id) const;
  // The update hook of every cached connection; `watch` is its vault's.
  static void count_changed_row(void* watch, int op, const char* db, const char* table,
                                long long rowid);
  // What read_ahead_pages read for one range of page ids: every page of
  // the range with a baseline, and every one with a checkpoint row.
  struct PagesAhead {
    struct GcRow {
      // False when the row's columns are not blobs: gc_cut_floor reads the
      // store and meets the error there.
      bool whole = true;
      std::vector<Bytes> cut_floor;
    };
    PageId first{};
    PageId last{};
    std::unordered_set<PageId, PageIdHash> baselines;
    std::unordered_map<PageId, GcRow, PageIdHash> gc;
    bool holds(const PageId& page) const { return !(page < first) && !(last < page); }
  };
  // What the read-ahead's rule compares to know a read still holds: the
  // connection, the rows it changed of the tables read ahead and of the
  // tables the hook did not name, and the store's data version (which moves
  // with every commit of another connection).
  struct StoreMark {
    const void* handle = nullptr;
    std::int64_t fact_rows = 0;
    std::int64_t unnamed_rows = 0;
    std::int64_t data_version = 0;
    bool operator==(const StoreMark&) const = default;
  };
  // The ranges read ahead for one vault on one connection, good while the
  // store holds what they read: under the read snapshot they were read in,
  // or under a later one begun when the connection changed no row of the
  // tables they were read from (nor a row it could not name) and the
  // store's data version (which moves with every commit of another
  // connection) had not moved since.
  struct ReadAheads {
    std::string vault_id;
    StoreMark mark;
    // The last read snapshot the ranges were found good in.
    std::uint64_t snapshot = 0;
    // By first path; the one the last read_ahead call chose answers.
    std::map<std::string, ReadAhead, std::less<>> ranges;
    ReadAhead* current = nullptr;
    // The same for read_ahead_pages, by first page id.
    std::map<PageId, PagesAhead> page_ranges;
    PagesAhead* pages_current = nullptr;
  };
  // The most ranges kept: past it all are dropped and read again when asked.
  static constexpr std::size_t kReadAheadRanges = 512;
  std::optional<ReadAheads> read_ahead_;
  // Under the map lock: whether the ranges read ahead for the vault still
  // hold on `conn` (dropping them when they do not).
  bool read_ahead_holds(std::string_view vault_id, sqlstore::Connection& conn);
  // Under the map lock, once the kept ranges were found to hold or
  // dropped: where a range read under `conn`'s read snapshot goes (a fresh
  // set when none is kept); none, so nothing is read, without an open
  // snapshot or a row watch.
  ReadAheads* read_ahead_for_read(std::string_view vault_id, sqlstore::Connection& conn);
  // Under the map lock: the range read_ahead chose for the vault, while it
  // still holds on `conn`.
  const ReadAhead* read_ahead_on(std::string_view vault_id, sqlstore::Connection& conn);
  // The same for a page's facts, read for the range when first asked.
  const ReadAhead::PageRow* read_ahead_page(std::string_view vault_id, sqlstore::Connection& conn,
                                            const PageId& page);
  // Under the map lock: the range read_ahead_pages chose for the vault,
  // while it still holds on `conn` and holds `page`.
  const PagesAhead* pages_ahead_on(std::string_view vault_id, sqlstore::Connection& conn,
                                   const PageId& page);
  // Under the map lock: the vault's mark on `conn`; none before its row
  // watch, or when the data version could not be read.
  std::optional<StoreMark> store_mark(std::string_view vault_id, sqlstore::Connection& conn);
  // The report rows shared_report_rows read last, under the map lock.
  struct KeptReports {
    std::string vault_id;
    ActorId actor = 0;
    StoreMark mark;
    std::shared_ptr<const std::map<PageId, VersionVector>> rows;
  };
  std::optional<KeptReports> kept_reports_;
  // The same for shared_acked_reports, kept under every_row_mark.
  std::optional<KeptReports> kept_acked_;
  // Under the map lock: the vault's mark on `conn` counting a change of
  // any row this handle made, not only of the fact tables'.
  std::optional<StoreMark> every_row_mark(std::string_view vault_id, sqlstore::Connection& conn);
  // Under the map lock: the rows `read` gives, kept in `kept` under the
  // store's mark (every_row_mark with `every_row`, else store_mark) and
  // answered from it while the mark holds.
  Result<std::shared_ptr<const std::map<PageId, VersionVector>>> shared_rows(
      std::string_view vault_id, ActorId actor, std::optional<KeptReports>& kept, bool every_row,
      Result<std::map<PageId, VersionVector>> (*read)(sqlstore::Connection&, ActorId));
};

// The statement the register lookups pass to load_page_register_blob.
inline constexpr std::string_view kPageRegisterSql =
    "SELECT blob FROM sync_page_registers WHERE path = ?1";

}  // namespace nolvi::features::sync::db
