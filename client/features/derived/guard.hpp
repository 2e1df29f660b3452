#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "client/base/poison_mutex.hpp"
#include "client/error/command_error.hpp"
#include "client/features/derived/reconcile.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"
#include "sqlstore/connection.hpp"

// The reconcile guard. The index is trusted only once it has been
// reconciled with the vault's files in this run: `IndexState` remembers
// which vaults are, and every command that reads the index goes through
// its guard first, which also records in page history what changed while
// the program wasn't looking.
//
//   auto root = derived::reconciled_vault_root(app, state, cache, index, id);
//   auto hits = cache.with_conn_recovering(id, *root, [&](auto& c) { return query(c); });
namespace nolvi::features::derived {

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
  // Adds one to the vault's graph epoch (absent counts as 0) and returns
  // it. Epochs only grow, for the life of the process.
  Result<std::uint64_t> next_graph_epoch(std::string_view vault_id);

 private:
  Result<void> reconcile_and_mark(platform::shell::App& app, kernel::cache_db::CacheDb& cache,
                                  std::string_view vault_id, const std::filesystem::path& root);
  base::PoisonMutex<std::set<std::string, std::less<>>> reconciled_;
  base::PoisonMutex<std::map<std::string, std::uint64_t, std::less<>>> graph_epochs_;
};

// The first two steps of every index query: the configured vault's folder
// by id, then the guard. The caller runs its query on that folder's store.
Result<std::filesystem::path> reconciled_vault_root(platform::shell::App& app,
                                                    kernel::config::AppState& state,
                                                    kernel::cache_db::CacheDb& cache,
                                                    IndexState& index, std::string_view vault_id);

// Both steps, then `op` (a function of the connection giving a Result) as
// a recovering call on the vault's store.
template <class F>
auto query_reconciled(platform::shell::App& app, kernel::config::AppState& state,
                      kernel::cache_db::CacheDb& cache, IndexState& index,
                      std::string_view vault_id, F&& op) {
  using R = std::invoke_result_t<F&, sqlstore::Connection&>;
  auto root = reconciled_vault_root(app, state, cache, index, vault_id);
  if (!root) return R(std::unexpected(std::move(root.error())));
  return cache.with_conn_recovering(vault_id, *root, std::forward<F>(op));
}

// Reconciles the configured vault again, whether or not it was, then tells
// the front end that anything in it may have changed.
Result<void> rescan_vault(platform::shell::App& app, kernel::config::AppState& state,
                          kernel::cache_db::CacheDb& cache, IndexState& index,
                          std::string_view vault_id);

}  // namespace nolvi::features::derived
