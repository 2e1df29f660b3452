#include <algorithm>
#include <deque>
#include <optional>
#include <span>
#include <unordered_set>
#include <vector>

#include "client/base/log.hpp"
#include "client/base/path_text.hpp"
#include "client/features/derived/guard.hpp"
#include "client/features/files/capture/capture.hpp"
#include "client/features/history/capture/batch.hpp"
#include "client/features/history/capture/capture.hpp"
#include "client/features/history/db/conns.hpp"
#include "client/features/history/db/sql.hpp"
#include "client/features/history/history.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/cache_db/search_rank.hpp"
#include "client/kernel/fs/read.hpp"
#include "client/kernel/fs/vault_path.hpp"
#include "client/kernel/vault_change.hpp"

namespace nolvi::features::derived {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::derived";

CommandError index_state_poisoned() {
  return CommandError::io(IoError(IoErrorKind::Other, std::string(kIndexStatePoisoned)));
}

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Takes the file write lock into `held` when there is one; false (logged)
// when it can't be taken.
bool hold_write_lock(kernel::fs::FileWriteLock* lock,
                     std::optional<kernel::fs::FileWriteLock::Guard>& held) {
  if (lock == nullptr) return true;
  auto taken = lock->lock();
  if (!taken) {
    log::warn(kTarget, "reconcile capture could not take the file write lock",
              {{"error", taken.error().message()}});
    return false;
  }
  held.emplace(std::move(taken->second));
  return true;
}

// The removed pages' check and retirement, in one hold of the file write
// lock and one history transaction: a file may have come back since the
// reconcile looked, and then its binding is its own again.
void capture_removed(platform::shell::App& app, std::string_view vault_id,
                     const std::filesystem::path& root, kernel::fs::FileWriteLock* lock,
                     std::span<const std::string> rel_paths) {
  if (rel_paths.empty()) return;
  std::optional<kernel::fs::FileWriteLock::Guard> held;
  if (!hold_write_lock(lock, held)) return;
  std::vector<std::string> gone;
  for (const std::string& rel_path : rel_paths) {
    if (!kernel::fs::resolve_vault_path(root, rel_path)) continue;
    // Only a certain absence retires the binding: a path that can't be
    // examined (permissions, an I/O error) may still hold the page.
    if (!kernel::fs::may_exist_in_vault(root, rel_path)) {
      gone.push_back(rel_path);
      continue;
    }
    log::debug(kTarget,
               "reconcile saw this path removed and it holds a document again; leaving its "
               "binding alone",
               {{"vault_id", vault_id}, {"rel_path", rel_path}});
  }
  history::retire_deleted_notes(app, vault_id, gone);
}

// A page the reconcile found changed, with the hash it read.
struct ChangedPage {
  std::string_view rel_path;
  std::uint64_t hash = 0;
};

// The timelines of one step's pages, read on history's reader connection
// in one snapshot: a page history knows gets an "external" revision, one
// it doesn't an "adopted" one. Without a store every page is new to it.
// Let go of before the step records anything: the snapshot's read lock
// would hold the writer off.
class StepTimelines {
 public:
  StepTimelines(history::db::HistoryDb& db, std::string_view vault_id) {
    auto held = history::db::sql::hold_existing(db, vault_id, false);
    if (!held) {
      failed_ = held.error().message();
      return;
    }
    if (!*held) return;
    held_.emplace(std::move(**held));
    // Only reads: rolled back when the step's reading ends.
    if (auto tx = sqlstore::Transaction::begin(held_->conn())) snapshot_.emplace(std::move(*tx));
  }

  // None (logged) when the page's timeline can't be read.
  std::optional<history::capture::RevisionKind> kind(std::string_view rel_path) {
    using history::capture::RevisionKind;
    if (!failed_.empty()) return unreadable(failed_);
    if (!held_) return RevisionKind::Adopted;
    auto bound = history::capture::page_id_for_path(held_->conn(), rel_path);
    if (!bound) return unreadable(bound.error().message());
    return *bound ? RevisionKind::External : RevisionKind::Adopted;
  }

 private:
  static std::optional<history::capture::RevisionKind> unreadable(const std::string& error) {
    log::warn(kTarget, "reconcile capture could not read the page's timeline", {{"error", error}});
    return std::nullopt;
  }

  std::string failed_;
  std::optional<history::db::sql::Held> held_;
  std::optional<sqlstore::Transaction> snapshot_;  // ends before the reader is let go
};

// How many changed pages, and how many of their bytes, one hold of the file
// write lock and one history transaction cover: a save waits behind at
// most one such step, and a whole vault costs a few hundred commits rather
// than one or two per page.
constexpr std::size_t kStepPages = 256;
constexpr std::size_t kStepBytes = 16u * 1024 * 1024;

// The revisions of `pages`, each recorded only when its bytes are still
// the ones the reconcile hashed: a newer write is captured by its own
// writer. Consumes pages from the front; answers how many it took.
//
// Each page's kind is looked up here, a step at a time, rather than for the
// whole vault up front: on a fresh data root history's store only comes to
// exist with the first step, and its reader connection (whose open checks
// the whole file) is then opened while the file is still small, not later
// by the first view that reads history.
std::size_t capture_changed_step(platform::shell::App& app, history::db::HistoryDb& db,
                                 std::string_view vault_id, const std::filesystem::path& root,
                                 kernel::fs::FileWriteLock* lock,
                                 std::span<const ChangedPage> pages) {
  std::optional<kernel::fs::FileWriteLock::Guard> held;
  if (!hold_write_lock(lock, held)) return std::min(pages.size(), kStepPages);
  std::deque<std::string> contents;  // where the captures' bytes stay put
  std::vector<history::capture::PageCapture> captures;
  std::size_t taken = 0;
  std::size_t bytes = 0;
  std::optional<StepTimelines> timelines(std::in_place, db, vault_id);
  for (; taken < pages.size() && taken < kStepPages && bytes < kStepBytes; ++taken) {
    const ChangedPage& page = pages[taken];
    if (!kernel::fs::resolve_vault_path(root, page.rel_path)) continue;
    const auto kind = timelines->kind(page.rel_path);
    if (!kind) continue;
    // Read below the root without following links, like every vault read.
    auto read = kernel::fs::read_in_vault(root, page.rel_path);
    if (!read) {
      if (!read.error().is_io(IoErrorKind::NotFound)) {
        log::warn(kTarget, "reconcile capture could not read a changed page",
                  {{"error", read.error().message()}});
      }
      continue;
    }
    if (base::fnv1a64(*read) != page.hash) {
      log::debug(kTarget,
                 "the page changed again after the reconcile observed it; its own writer's "
                 "capture owns the head",
                 {{"vault_id", vault_id}, {"rel_path", page.rel_path}});
      continue;
    }
    bytes += read->size();
    contents.push_back(std::move(*read));
    captures.push_back({std::string(page.rel_path),
                        *kind,
                        history::capture::Provenance::observed(),
                        {},
                        bytes_of(contents.back())});
  }
  timelines.reset();
  history::capture::capture_written_pages(app, vault_id, captures);
  return taken;
}

// A fresh index knows nothing of the pages removed while it was missing
// (a lost or rebuilt cache, an imported vault whose files were deleted by
// hand): the pages history holds live are compared with the files the
// reconcile found, and those gone from disk are retired as a removal seen
// with the index in place would be. Only certain absence retires a page.
void retire_gone_pages(platform::shell::App& app, history::db::HistoryDb& db,
                       std::string_view vault_id, const std::filesystem::path& root,
                       kernel::fs::FileWriteLock* lock, const ReconcileReport& report) {
  auto live = db.live_paths(vault_id);
  if (!live) {
    log::warn(kTarget, "reconcile could not list the pages history holds live",
              {{"error", live.error().message()}});
    return;
  }
  std::unordered_set<std::string_view> found;
  for (const auto* list : {&report.indexed, &report.not_utf8}) {
    for (const auto& [path, hash] : *list) found.insert(path);
  }
  // A vault folder without a single page may be the empty mount point of
  // a drive not attached: its pages are not taken for deleted.
  if (found.empty()) return;
  std::sort(live->begin(), live->end());
  std::erase_if(*live, [&](const std::string& path) { return found.contains(path); });
  capture_removed(app, vault_id, root, lock, *live);
}

// Copies the store's log into the store's file. A run of the program that
// ended without closing the store leaves its log behind; the next open
// recovers it and, until a checkpoint, every page read looks the log up
// first and reads the page from there. With no write to follow, nothing
// checkpoints: each view, which reads much of the store at every call,
// paid about a quarter more after every restart. A log already copied
// costs nothing here, and the copy never waits for a reader.
void copy_log_back(sqlstore::Connection& conn) {
  if (auto done = conn.exec("PRAGMA wal_checkpoint(PASSIVE)"); !done) {
    log::warn(kTarget, "reconcile could not copy the index's log into its file",
              {{"error", done.error().text()}});
  }
}

}  // namespace

Result<ReconcileReport> reconcile_vault(kernel::cache_db::CacheDb& cache, std::string_view vault_id,
                                        const std::filesystem::path& root) {
  bool wrote = false;
  auto report = cache.with_conn_recovering(
      vault_id, root, [&](sqlstore::Connection& conn) -> Result<ReconcileReport> {
        // After a recovery the second attempt's report is the one that stands.
        auto reconciled = reconcile(conn, root);
        wrote = reconciled && reconciled->wrote();
        // The searches' own reads of the new index come now, with the rest
        // of the first query's work, rather than with some later search.
        if (reconciled) {
          kernel::cache_db::prepare_searches(conn);
          copy_log_back(conn);
        }
        return reconciled;
      });
  if (!report || wrote) cache.exhaustion().observe_data_root_result(report);
  return report;
}

void capture_reconciled_changes(platform::shell::App& app, std::string_view vault_id,
                                const std::filesystem::path& root, const ReconcileReport& report) {
  auto lock = app.states().try_get<kernel::fs::FileWriteLock>();
  capture_removed(app, vault_id, root, lock.get(), report.removed);
  auto db = app.states().try_get<history::db::HistoryDb>();
  if (!db) return;
  if (report.fresh) retire_gone_pages(app, *db, vault_id, root, lock.get(), report);
  std::vector<ChangedPage> changed;
  changed.reserve(report.indexed.size() + report.not_utf8.size());
  for (const auto* list : {&report.indexed, &report.not_utf8}) {
    for (const auto& [path, hash] : *list) changed.push_back({path, hash});
  }
  for (std::span<const ChangedPage> rest(changed); !rest.empty();) {
    rest = rest.subspan(capture_changed_step(app, *db, vault_id, root, lock.get(), rest));
  }
  history::run_retention_pass(app, vault_id);
  // History's reader opens now, with the rest of the first query's work:
  // its open checks the whole store, a few hundred milliseconds for a large
  // vault's history, which the first view to date notes by history paid
  // otherwise. A fresh vault's capture has opened it already; after a
  // restart with no page changed, nothing above does. A failure is left
  // for the read that needs the store to meet and report.
  (void)history::db::sql::hold_existing(*db, vault_id, false);
}

Result<bool> IndexState::is_reconciled(std::string_view vault_id) {
  auto guard = reconciled_.lock();
  if (guard.poisoned()) return std::unexpected(index_state_poisoned());
  return guard->contains(vault_id);
}

Result<void> IndexState::reconcile_and_mark(platform::shell::App& app,
                                            kernel::cache_db::CacheDb& cache,
                                            std::string_view vault_id,
                                            const std::filesystem::path& root) {
  auto report = reconcile_vault(cache, vault_id, root);
  if (!report) return std::unexpected(std::move(report.error()));
  // The cache lock is released by now: the capture takes the file write
  // lock, which is never held together with it.
  capture_reconciled_changes(app, vault_id, root, *report);
  auto guard = reconciled_.lock();
  if (guard.poisoned()) return std::unexpected(index_state_poisoned());
  guard->emplace(vault_id);
  return {};
}

Result<void> IndexState::ensure_reconciled(platform::shell::App& app,
                                           kernel::cache_db::CacheDb& cache,
                                           std::string_view vault_id,
                                           const std::filesystem::path& root) {
  auto marked = is_reconciled(vault_id);
  if (!marked) return std::unexpected(std::move(marked.error()));
  if (*marked) return {};
  return reconcile_and_mark(app, cache, vault_id, root);
}

Result<void> IndexState::rescan(platform::shell::App& app, kernel::cache_db::CacheDb& cache,
                                std::string_view vault_id, const std::filesystem::path& root) {
  return reconcile_and_mark(app, cache, vault_id, root);
}

Result<std::filesystem::path> reconciled_vault_root(platform::shell::App& app,
                                                    kernel::config::AppState& state,
                                                    kernel::cache_db::CacheDb& cache,
                                                    IndexState& index, std::string_view vault_id) {
  auto root = vaults::lookup_vault_path(state, vault_id);
  if (!root) return root;
  if (auto reconciled = index.ensure_reconciled(app, cache, vault_id, *root); !reconciled) {
    return std::unexpected(std::move(reconciled.error()));
  }
  return root;
}

Result<void> rescan_vault(platform::shell::App& app, kernel::config::AppState& state,
                          kernel::cache_db::CacheDb& cache, IndexState& index,
                          std::string_view vault_id) {
  auto root = vaults::lookup_vault_path(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // Captures waiting in the inbox belong in the files the rescan reads.
  files::capture::drain::drain_inbox_into_vault(app, vault_id);
  if (auto rescanned = index.rescan(app, cache, vault_id, *root); !rescanned) return rescanned;
  kernel::vault_change::emit_vault_changed(app, vault_id, kernel::vault_change::All{});
  return {};
}

}  // namespace nolvi::features::derived
