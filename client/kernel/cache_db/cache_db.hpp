#pragma once

// `CacheDb` is the one handle of every vault's cache store "cache.db",
// registered at start-up: one connection per vault, opened on first use,
// and one lock over all of them. A call runs an operation on the vault's
// connection:
//
//   auto hits = cache.with_conn_recovering(vault_id, root, [&](sqlstore::Connection& c) {
//     return query(c);                                  // Result<T>
//   });
//   bool changed = false;
//   cache.with_conn_recovering(vault_id, root, write, Access::Write, &changed);
//
// The recovering call meets corruption by deleting the store, creating it
// afresh, rebuilding the index from the vault's notes and running the
// operation once more; the plain call (`with_conn`) never repairs. The
// index writers themselves (page indexer, rebuild, reconcile) live with the
// derived indexes above this layer and reach the handle as an `IndexWriter`.
//
// The store itself (schema, folders, opening, fault policy) is in store.hpp
// beside this header, and each family of index rows in a header of its
// own: queries.hpp (search and pickers), outline.hpp, links.hpp, graph.hpp
// and transcript_jobs.hpp. Code that only runs such a read on a connection
// it was handed includes that header, not this one.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/error/voice_reason_description.hpp"
#include "client/kernel/cache_db/links.hpp"
#include "client/kernel/cache_db/store.hpp"
#include "client/kernel/cache_db/transcript_jobs.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "sqlstore/store.hpp"

namespace nolvi::kernel::cache_db {

// ---- The index writers ----

// Which notes a path reconcile looks at: the whole vault, or the given
// vault-relative paths (in their order, repeats included).
struct ReconcileScope {
  std::optional<std::vector<std::string>> paths;

  static ReconcileScope all() { return {}; }
  static ReconcileScope of(std::vector<std::string> paths) { return {std::move(paths)}; }
  bool is_all() const { return !paths.has_value(); }
};

// The writers of the page index, handed to the handle at start-up. Each
// runs on the connection it is given; failures are the cache store's Io
// errors, so corruption met inside them is seen as such.
class IndexWriter {
 public:
  virtual ~IndexWriter() = default;
  // Replaces every index row of `rel_path` with rows from `text`, on the
  // caller's transaction.
  virtual Result<void> index_page(sqlstore::Connection& conn, std::string_view rel_path,
                                  std::string_view text) const = 0;
  // Removes every index row of `rel_path`, on the caller's transaction.
  virtual Result<void> remove_page(sqlstore::Connection& conn, std::string_view rel_path) const = 0;
  // Fills a freshly created store from the vault's notes, in a transaction
  // of its own.
  virtual Result<void> rebuild(sqlstore::Connection& conn,
                               const std::filesystem::path& root) const = 0;
  // Brings the index of the scope's notes in line with the files, in a
  // transaction of its own; true when it wrote.
  virtual Result<bool> reconcile_paths(sqlstore::Connection& conn,
                                       const std::filesystem::path& root,
                                       const ReconcileScope& scope) const = 0;
};

// ---- The handle ----

inline constexpr std::string_view kPoisonedMessage = "cache-db lock poisoned";
inline constexpr std::string_view kCorruptMessage = "cache DB corrupt; recreating and reindexing";
inline constexpr std::string_view kIndexUpdateFailed = "index update after file mutation failed";

// Whether an operation only reads or may write. A write's outcome is fed to
// the data root's disk-full mark when it failed or changed rows.
enum class Access : std::uint8_t { Read, Write };

class CacheDb {
 public:
  using Operation = std::function<Result<void>(sqlstore::Connection&)>;

  CacheDb(std::filesystem::path data_root, exhaustion::ExhaustionState exhaustion,
          std::shared_ptr<const IndexWriter> index, sqlstore::StoreSpec spec = store_spec());
  // Closes every vault's connection after its reading helpers, so that
  // each store's log is copied into it and removed: the next start then
  // reads the store alone instead of recovering the log and reading
  // through it until something copies it in.
  ~CacheDb();
  CacheDb(const CacheDb&) = delete;
  CacheDb& operator=(const CacheDb&) = delete;

  const std::filesystem::path& data_root() const { return data_root_; }
  const IndexWriter& index() const { return *index_; }
  // The disk-full record: a caller that writes through a read call (the
  // whole-vault reconcile, which alone knows whether it wrote) feeds it.
  const exhaustion::ExhaustionState& exhaustion() const { return exhaustion_; }

  // Runs `op` (a function of the connection giving a Result) on the vault's
  // connection, opening (and creating) the store on first use. An attempt
  // that fails with corruption is followed by one recovery, all under the
  // lock: the store is deleted, created afresh and rebuilt from the notes
  // under `root`, and `op` runs once more; that second outcome stands.
  // `changed` (when given) tells whether any attempt changed rows.
  template <class F>
  auto with_conn_recovering(std::string_view vault_id, const std::filesystem::path& root, F&& op,
                            Access access = Access::Read, bool* changed = nullptr) {
    return erase(std::forward<F>(op), [&](const Operation& run) {
      return run_call(vault_id, &root, run, access, Opening::Create, changed);
    });
  }

  // The same without any repair: the outcome as it comes.
  template <class F>
  auto with_conn(std::string_view vault_id, F&& op, Access access = Access::Read,
                 bool* changed = nullptr) {
    return erase(std::forward<F>(op), [&](const Operation& run) {
      return run_call(vault_id, nullptr, run, access, Opening::Create, changed);
    });
  }

  // What commands check before a plain call: the id names a store folder
  // that exists, or a configured vault; else Vault "unknown vault: <id>".
  Result<void> require_known_vault(std::string_view vault_id,
                                   const ConfiguredVaultLookup& is_configured) const;

  // ---- View state (plain calls; commands check the vault first) ----

  // The collapsed block keys of a note, in the store's order.
  Result<std::vector<std::string>> collapsed_keys(std::string_view vault_id,
                                                  std::string_view rel_path);
  // Collapses (inserts) or expands (deletes) one block; repeats change
  // nothing. Paths compare exactly.
  Result<void> set_collapsed(std::string_view vault_id, std::string_view rel_path,
                             std::string_view block_key, bool collapsed);
  // The playback position of an audio file; a negative stored value reads
  // as 0; none when never set.
  Result<std::optional<std::uint64_t>> playback_position(std::string_view vault_id,
                                                         std::string_view rel_path);
  // Stores the position, limited to the largest value the column holds.
  Result<void> set_playback_position(std::string_view vault_id, std::string_view rel_path,
                                     std::uint64_t position_ms);

  // ---- Capture witness (plain calls, no known-vault check) ----

  // Records that a capture was filed into `day`, now. An id already
  // recorded keeps its first time and day.
  Result<void> record_capture_witness(std::string_view vault_id, std::string_view capture_id,
                                      std::string_view day);
  Result<std::optional<std::string>> capture_witness_day(std::string_view vault_id,
                                                         std::string_view capture_id);
  // The latest filing time, none for an empty table.
  Result<std::optional<std::int64_t>> latest_capture_filed_ms(std::string_view vault_id);

  // ---- Transcription jobs (plain calls) ----

  // None when there is no row or its phase is not a known token. A stored
  // reason that can't be read is dropped with a warning; progress outside
  // 0..2^32-1 reads as none.
  Result<std::optional<TranscriptJob>> transcript_job(std::string_view vault_id,
                                                      std::string_view path);
  // Inserts the row or replaces every column of it.
  Result<void> put_transcript_job(std::string_view vault_id, std::string_view path,
                                  const TranscriptJob& job);
  Result<void> delete_transcript_job(std::string_view vault_id, std::string_view path);
  // Sets the progress of a running job; other phases are left alone.
  Result<void> set_running_progress(std::string_view vault_id, std::string_view path,
                                    std::uint32_t step);
  // Sets or clears the reason of a running job; other phases are left alone.
  Result<void> set_running_reason(std::string_view vault_id, std::string_view path,
                                  const std::optional<VoiceReasonSpec>& reason);
  // The pending and running rows, oldest first, each with its path; a row
  // whose phase is no known token is left out.
  Result<std::vector<std::pair<std::string, TranscriptJob>>> unfinished_transcript_jobs(
      std::string_view vault_id);

  // Closes the vault's connection and deletes its store with its journal and log.
  Result<void> discard_store(std::string_view vault_id);
  // Closes the vault's cached connection; the store stays. The next call
  // opens it again, at wherever its folder now is.
  Result<void> close_vault(std::string_view vault_id);

  // Every page as (rel_path, title), templates included, with its name
  // maps, by a recovering call of its own: the list embeds (and page
  // export) match targets against. The caller has looked the vault up and
  // run the reconcile guard; `root` is what a recreated store is rebuilt
  // from. The list read last is kept with the vault's connection
  // (kept_read): handed out again while the store file's data version,
  // which moves with every change committed to it by any connection, is
  // the one it was read at, and gone when the connection closes.
  Result<std::shared_ptr<const PageNames>> page_names(std::string_view vault_id,
                                                      const std::filesystem::path& root);

  // The path reconcile as a recovering call that never creates a store: a
  // vault without one (or whose store folder is gone by the recovery) is
  // left alone and the call succeeds. A present but empty list of paths
  // succeeds at once.
  Result<void> reconcile_paths(std::string_view vault_id, const std::filesystem::path& root,
                               const ReconcileScope& scope);

  // ---- Index upkeep after the program's own file mutations ----

  // Re-indexes one page in a transaction of its own.
  Result<void> index_page_in_transaction(sqlstore::Connection& conn, std::string_view rel_path,
                                         std::string_view text) const;
  // Re-indexes one page; true when rows changed (always, for a page that
  // was indexed: its rows are written afresh).
  Result<bool> reindex_page(std::string_view vault_id, const std::filesystem::path& root,
                            std::string_view rel_path, std::string_view text);
  // A new journal day page; a failure is logged, not returned.
  void reindex_for_journal(std::string_view vault_id, const std::filesystem::path& root,
                           std::string_view rel_path, std::string_view text);
  // A note moved or renamed: its rows and collapsed blocks follow it. The
  // text is none when the moved file can't be read as UTF-8. A failure is
  // logged, not returned.
  void reindex_moved_note(std::string_view vault_id, const std::filesystem::path& root,
                          std::string_view old_path, std::string_view new_path,
                          const std::optional<std::string>& text);
  // A folder moved: each pair as one note move, as far as the shorter of the
  // two lists reaches; each pair commits alone and the first failure stops
  // the walk. A failure is logged, not returned.
  void reindex_moved_paths(std::string_view vault_id, const std::filesystem::path& root,
                           const std::vector<std::pair<std::string, std::string>>& moves,
                           const std::vector<std::optional<std::string>>& texts);
  // Deleted notes lose their rows and collapsed blocks, each path in its own
  // transaction; the first failure stops the walk. Logged, not returned.
  void remove_deleted_paths(std::string_view vault_id, const std::filesystem::path& root,
                            const std::vector<std::string>& paths);

 private:
  enum class Opening : std::uint8_t {
    // Open the store, creating folder and file as needed.
    Create,
    // Only an existing store; the recovery may create the file in its
    // existing folder. No store is a success without running anything.
    ExistingOnly,
  };
  using Connections = std::unordered_map<std::string, sqlstore::Connection>;

  // Wraps a typed operation into an Operation and hands its value back.
  template <class F, class Call>
  static auto erase(F&& op, Call&& call) {
    using R = std::invoke_result_t<F&, sqlstore::Connection&>;
    std::optional<R> out;
    Result<void> done = call(Operation([&](sqlstore::Connection& conn) -> Result<void> {
      out.emplace(op(conn));
      if (!out->has_value()) return std::unexpected(out->error());
      return {};
    }));
    if (!done) return R(std::unexpected(std::move(done.error())));
    if (!out)
      return R(std::unexpected(
          CommandError::io(IoError(IoErrorKind::Other, "the cache operation was not run"))));
    return std::move(*out);
  }

  // `root` null: a plain call. Returns success without running `op` only
  // for an absent store under Opening::ExistingOnly.
  Result<void> run_call(std::string_view vault_id, const std::filesystem::path* root,
                        const Operation& op, Access access, Opening opening, bool* changed);
  // The vault's connection from the map, opening it when missing; none for
  // an absent store when `existing_only`.
  Result<sqlstore::Connection*> connection(Connections& conns, std::string_view vault_id,
                                           Opening opening, bool recovering);
  Result<void> discard_locked(Connections& conns, std::string_view vault_id);
  void log_update_failure(std::string_view vault_id, const Result<void>& result) const;

  std::filesystem::path data_root_;
  exhaustion::ExhaustionState exhaustion_;
  std::shared_ptr<const IndexWriter> index_;
  sqlstore::StoreSpec spec_;
  base::PoisonMutex<Connections> connections_;
};

// Inside the caller's transaction, the move of one note: the old rows go,
// the new path is indexed from `text` (none: unreadable as text, so no rows
// under the new path either), the collapsed blocks follow.
Result<void> move_page(sqlstore::Connection& conn, const IndexWriter& index,
                       std::string_view old_path, std::string_view new_path,
                       const std::optional<std::string>& text);
// Inside the caller's transaction: collapsed blocks stored under the new
// path are dropped, then those of the old path move to it.
Result<void> follow_view_state(sqlstore::Connection& conn, std::string_view old_path,
                               std::string_view new_path);
// Inside the caller's transaction: the note's index rows and its collapsed
// blocks go (a note that is gone keeps no view state).
Result<void> forget_page(sqlstore::Connection& conn, const IndexWriter& index,
                         std::string_view rel_path);
// A deleted note in a transaction of its own: its index rows and its
// collapsed blocks go.
Result<void> remove_path_in_transaction(sqlstore::Connection& conn, const IndexWriter& index,
                                        std::string_view rel_path);

}  // namespace nolvi::kernel::cache_db
