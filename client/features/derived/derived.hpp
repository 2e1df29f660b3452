#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/fs/atomic_write.hpp"
#include "client/kernel/fs/walk.hpp"
#include "client/platform/shell/app.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sqlstore/connection.hpp"

// Derived indexes: the page indexer, the one writer of the index rows of a
// vault's cache store (`pages`, `blocks`, `links`, `blocks_fts`), and the
// passes that keep those rows equal to the notes on disk when the program
// can't know what changed: the full rebuild of a fresh store, the
// whole-vault reconcile by content hash, and the reconcile of given paths.
//
//   derived::index_page(conn, "notes/Plan.md", text);      // caller's transaction
//   auto report = derived::reconcile(conn, vault_root);     // its own transaction
//
// The index is trusted only once it has been reconciled with the vault's
// files in this run: `IndexState` remembers which vaults are, and every
// command that reads the index goes through its guard first, which also
// records in page history what changed while the program wasn't looking.
//
//   auto root = derived::reconciled_vault_root(app, state, cache, index, id);
//   auto hits = cache.with_conn_recovering(id, *root, [&](auto& c) { return query(c); });
//
// The cache handle reaches these writers through `index_writer()`, which
// start-up hands it. Every store failure is the cache store's Io error, so
// the handle's recovering call can find corruption in it. Vault files are
// opened below the vault root without following links.
namespace nolvi::features::derived {

// ---- The page indexer ----

// Replaces every index row of `rel_path` with rows derived from `text`
// (known to be UTF-8), on the caller's transaction.
Result<void> index_page(sqlstore::Connection& conn, std::string_view rel_path,
                        std::string_view text);
// Removes every index row of `rel_path` (full-text entries, links, blocks,
// then the page, as the foreign keys require); a path without rows is left
// alone.
Result<void> remove_page(sqlstore::Connection& conn, std::string_view rel_path);
// Every page as (rel_path, title), by rel_path.
using kernel::cache_db::list_page_titles;

namespace links {

// Writes the link and tag rows of one block (neither rule, code nor raw).
Result<void> index_block_refs(sqlstore::Connection& conn, std::int64_t block_id,
                              std::string_view content);

}  // namespace links

// ---- Rebuild and reconcile ----

// What reconciling one path came to.
struct ReconcileOutcome {
  enum class Kind : std::uint8_t {
    // Nothing written: the hash matched, the file can't be read, or it is
    // gone and was never indexed.
    Unchanged,
    // (Re)indexed from the file, whose hash `hash` is.
    Indexed,
    // Gone (or not a path of the vault); its rows and view state removed.
    Removed,
    // Not UTF-8: nothing written; `hash` is that of the bytes.
    NotUtf8,
  };
  Kind kind = Kind::Unchanged;
  std::uint64_t hash = 0;
  bool operator==(const ReconcileOutcome&) const = default;
};

struct ReconcileReport {
  std::vector<std::pair<std::string, std::uint64_t>> indexed;
  std::vector<std::string> removed;
  std::vector<std::pair<std::string, std::uint64_t>> not_utf8;

  // True when rows were indexed or removed.
  bool wrote() const { return !indexed.empty() || !removed.empty(); }
  void record(std::string rel_path, const ReconcileOutcome& outcome);
};

using ReconcileScope = kernel::cache_db::ReconcileScope;

// rel_path -> content_hash of every page.
Result<std::unordered_map<std::string, std::string>> stored_hashes(sqlstore::Connection& conn);

// Removes the page's index rows and its collapsed blocks.
Result<void> forget_page(sqlstore::Connection& conn, std::string_view rel_path);

// Brings one path's rows in line with its file. `stored` is the hash the
// index holds for it, if any; `reads` counts the file read.
Result<ReconcileOutcome> reconcile_file(sqlstore::Connection& conn,
                                        const std::filesystem::path& root,
                                        std::string_view rel_path,
                                        const std::optional<std::string>& stored,
                                        std::atomic<std::uint64_t>& reads);

// Fills the store from every note of the vault, in one transaction. Meant
// for a freshly created store: it clears the full-text index, links,
// blocks and pages first.
Result<void> rebuild(sqlstore::Connection& conn, const std::filesystem::path& root,
                     kernel::fs::DirReader& reader = kernel::fs::system_dir_reader());

// Compares every note with the index by content hash in one transaction:
// what differs is re-indexed, what vanished is forgotten.
Result<ReconcileReport> reconcile(sqlstore::Connection& conn, const std::filesystem::path& root,
                                  kernel::fs::DirReader& reader = kernel::fs::system_dir_reader());

// `reconcile` for the whole vault, or the same pass over the given paths
// only (nothing else is examined or forgotten); true when it wrote.
Result<bool> reconcile_paths(sqlstore::Connection& conn, const std::filesystem::path& root,
                             const ReconcileScope& scope,
                             kernel::fs::DirReader& reader = kernel::fs::system_dir_reader());

// ---- The reconcile guard ----

inline constexpr std::string_view kIndexStatePoisoned = "index state lock poisoned";

// The whole-vault reconcile as a recovering call on the vault's store. Its
// outcome feeds the data root's disk-full record when it failed or wrote.
Result<ReconcileReport> reconcile_vault(kernel::cache_db::CacheDb& cache, std::string_view vault_id,
                                        const std::filesystem::path& root);

// Records in page history what a whole-vault reconcile found: an "external"
// revision (or "adopted", for a page history doesn't know) of each page it
// re-indexed or found not to be UTF-8, and the retirement of each page it
// removed; then the retention pass. Each page is handled under the file
// write lock, and only when its bytes are still those the reconcile hashed.
// Never fails: problems are logged and the page skipped. Call it with no
// cache lock held.
void capture_reconciled_changes(platform::shell::App& app, std::string_view vault_id,
                                const std::filesystem::path& root, const ReconcileReport& report);

// Runs `step` with the absolute path of `rel_path` under `root`, holding
// the file write lock when there is one. A path the vault refuses is
// skipped silently; a poisoned lock is logged and skips the step.
void with_file_write_lock(const std::filesystem::path& root, kernel::fs::FileWriteLock* lock,
                          std::string_view rel_path,
                          const std::function<void(const std::filesystem::path&)>& step);

// Which vaults had their index reconciled with their files in this run.
// Registered empty at start-up; entries are only added.
class IndexState {
 public:
  // Succeeds at once for a marked vault. Otherwise reconciles the vault,
  // captures what changed and marks it; a failed reconcile is returned and
  // leaves the vault unmarked, so the next read tries again. The lock is
  // held only to test and to mark, so two first readers may both reconcile.
  Result<void> ensure_reconciled(platform::shell::App& app, kernel::cache_db::CacheDb& cache,
                                 std::string_view vault_id, const std::filesystem::path& root);
  // The same reconcile, capture and mark whether or not the vault is marked.
  Result<void> rescan(platform::shell::App& app, kernel::cache_db::CacheDb& cache,
                      std::string_view vault_id, const std::filesystem::path& root);
  Result<bool> is_reconciled(std::string_view vault_id);
  // Marks the record broken, as a holder that crashed would.
  void poison() { reconciled_.poison(); }

 private:
  Result<void> reconcile_and_mark(platform::shell::App& app, kernel::cache_db::CacheDb& cache,
                                  std::string_view vault_id, const std::filesystem::path& root);
  base::PoisonMutex<std::set<std::string, std::less<>>> reconciled_;
};

// The first two steps of every index query: the configured vault's folder
// by id, then the guard. The caller runs its query on that folder's store.
Result<std::filesystem::path> reconciled_vault_root(platform::shell::App& app,
                                                    kernel::config::AppState& state,
                                                    kernel::cache_db::CacheDb& cache,
                                                    IndexState& index, std::string_view vault_id);

// Reconciles the configured vault again, whether or not it was, then tells
// the front end that anything in it may have changed.
Result<void> rescan_vault(platform::shell::App& app, kernel::config::AppState& state,
                          kernel::cache_db::CacheDb& cache, IndexState& index,
                          std::string_view vault_id);

// search, list_pages, suggest_pages, list_tags, suggest_tags, rescan_vault.
std::span<const platform::shell::CommandBinding> commands();

// These writers as the cache handle calls them.
std::shared_ptr<const kernel::cache_db::IndexWriter> index_writer();

}  // namespace nolvi::features::derived
