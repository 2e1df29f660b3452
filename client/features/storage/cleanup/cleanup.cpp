/*
 * Deletes requested assets that no note mentions and reports what was deleted, kept or failed.
 * clean_unused builds an inventory, scans the notes outside the write lock, then takes the lock
 * anew for each path and deletes through delete_asset_scoped, which chooses between a plain local
 * deletion and one by way of the sync store. The lock's sequence numbers show whether another
 * writer came in after the scan, in which case mentions are read again under the hold. A problem
 * with one path goes into the report and the run goes on, but a failed lock, scan or inventory
 * ends the run with an error.
 */
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "client/base/log.hpp"
#include "client/features/asset_files/asset_files.hpp"
#include "client/features/storage/storage.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/features/vaults/vaults.hpp"
#include "client/kernel/fs/names.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::storage {

namespace {

namespace stdfs = std::filesystem;

// The trailing slash limits the match to paths below the folder: "assets-old/a.png" doesn't begin
// with it.
constexpr std::string_view kAssetsPrefix = "assets/";

std::string_view name_in(std::string_view rel_path) {
  const std::size_t slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? rel_path : rel_path.substr(slash + 1);
}

}  // namespace

namespace asset_status {

Result<ScopedDelete> delete_asset_scoped(sync::db::SyncDb* db,
                                         kernel::exhaustion::ExhaustionState* exhaustion,
                                         const stdfs::path& root, std::string_view vault_id,
                                         std::string_view rel_path, bool local_only,
                                         SidecarMode sidecar, const Recheck& recheck) {
  namespace shared = sync::asset_status;
  // The path argument is dropped, so `recheck` must know by itself which vault it reads. It is
  // asked by bare file name.
  const auto referenced = [&](const stdfs::path&, std::string_view name) { return recheck(name); };
  const shared::SidecarScope sidecar_scope =
      sidecar == SidecarMode::Everywhere ? shared::SidecarScope::Everywhere
      : sidecar == SidecarMode::HereOnly ? shared::SidecarScope::LocalOnly
                                         : shared::SidecarScope::Leave;
  if (db == nullptr) {
    // Without the sync store nothing can replicate; the local branch alone.
    log::info(kLogTarget, "deleting an asset locally only; nothing replicates",
              {{"local_id", vault_id}, {"path", rel_path}, {"scope", "LocalOnly"}});
    // Everywhere and HereOnly come to the same thing here, as the transcript can only be deleted
    // locally; Leave alone keeps it.
    auto deleted =
        asset_files::delete_asset_at(root, rel_path, referenced, sidecar != SidecarMode::Leave);
    if (!deleted) {
      // The local deletion isn't given the exhaustion state, so its failure is reported here; the
      // sync branch below passes the state along instead.
      if (exhaustion != nullptr) exhaustion->observe_result(vault_id, deleted);
      return std::unexpected(std::move(deleted.error()));
    }
    return ScopedDelete{true, std::move(*deleted), true};
  }
  // delete_asset needs an object to refer to. When the caller has no exhaustion state, this one
  // serves for the single call and is then dropped.
  const kernel::exhaustion::ExhaustionState fallback;
  auto done = shared::delete_asset(
      *db, exhaustion != nullptr ? *exhaustion : fallback, root, vault_id, rel_path,
      local_only ? shared::DeleteScope::LocalOnly : shared::DeleteScope::Everywhere, sidecar_scope,
      referenced);
  if (!done) return std::unexpected(std::move(done.error()));
  // An asset deleted only here makes its sidecar count as local too, whatever done->sidecar says.
  return ScopedDelete{done->local_only, std::move(done->path),
                      done->local_only || done->sidecar == shared::kSidecarLocal};
}

}  // namespace asset_status

namespace cleanup {

void log_failed_path(std::vector<files::PathFailure>& failures, std::string_view rel_path,
                     CommandError error) {
  // The message is read before the error is moved into the list; in the other order the log would
  // read a moved-from error.
  log::warn(kLogTarget, kFailed, {{"path", std::string(rel_path)}, {"error", error.message()}});
  failures.push_back(files::PathFailure{std::string(rel_path), std::move(error)});
}

}  // namespace cleanup

Json write_cleanup(const CleanupReport& r) {
  return Json{{"deleted", r.deleted},
              {"deleted_everywhere", r.deleted_everywhere},
              {"deleted_here", r.deleted_here},
              {"now_used", r.now_used},
              {"failures", write_path_failures(r.failures)},
              {"bytes_freed", r.bytes_freed}};
}

namespace {

// Sizes are keyed by full path and mentions by bare name, because clean_unused looks up a size by
// the requested path but asks about use by file name.
Result<ScanCache> scan_into_cache(const stdfs::path& root, std::uint64_t sequence) {
  auto scanned = asset_files::scan_asset_mentions(root);
  if (!scanned) return std::unexpected(std::move(scanned.error()));
  ScanCache cache;
  cache.sequence = sequence;
  for (const asset_files::AssetMention& asset : *scanned) {
    cache.sizes.emplace(asset.rel_path, asset.size_bytes);
    if (!asset.mentioned) cache.unmentioned.insert(asset.name);
  }
  return cache;
}

}  // namespace

// Takes `lock` itself, briefly before a scan and once for each path it tries to delete, so that
// other writers get their turn between paths. The inventory is read once, before the first hold,
// and serves the whole run.
Result<CleanupReport> clean_unused(kernel::config::AppState& state, kernel::fs::FileWriteLock& lock,
                                   const Sources& sources, std::string_view vault_id,
                                   std::span<const UnusedAsset> requests, CleanupProbe* probe) {
  using Clock = std::chrono::steady_clock;
  auto root = vaults::resolve_vault_root(state, vault_id);
  if (!root) return std::unexpected(std::move(root.error()));
  // Path -> local-only; a path asked for twice keeps its last scope.
  std::map<std::string, bool> wanted;
  // The map also settles the order of work: paths run sorted, whatever order the requests came in.
  for (const UnusedAsset& r : requests) wanted[r.rel_path] = r.scope == DeleteScope::LocalOnly;
  auto inventory = build_inventory(sources, vault_id, *root);
  if (!inventory) return std::unexpected(std::move(inventory.error()));
  // Keys and pointers reach into inventory->rows, which must not change while this map is in use.
  std::map<std::string_view, const InventoryRow*> rows;
  for (const InventoryRow& row : inventory->rows) rows[row.rel_path] = &row;

  CleanupReport report;
  std::optional<ScanCache> cache;
  // The last sequence number this run took; the cache holds while every
  // hold since the scan was this run's own.
  std::uint64_t own_sequence = 0;
  bool stale = true;
  for (const auto& [path, asked_local] : wanted) {
    if (!path.starts_with(kAssetsPrefix)) {
      cleanup::log_failed_path(report.failures, path, CommandError::attachment_not_deletable());
      continue;
    }
    auto resolved = kernel::fs::resolve_vault_path(*root, path);
    if (!resolved) {
      cleanup::log_failed_path(report.failures, path, std::move(resolved.error()));
      continue;
    }
    // A path that is gone adds to no counter and is no failure. lstat looks at the entry itself,
    // so a symbolic link whose target is missing still counts as present.
    struct stat st {};
    // Gone since the list was made, or with an audio file earlier in this run.
    if (::lstat(resolved->c_str(), &st) != 0) continue;

    // The scan reads every note, so it runs outside the lock, from the
    // sequence number of a brief hold taken just before it.
    if (stale || !cache) {
      std::uint64_t at = 0;
      {
        // Only the number is wanted; the hold ends with this block. A writer that comes in during
        // the scan takes a higher number, which the check under the next hold notices.
        auto held = lock.lock();
        if (!held) return std::unexpected(std::move(held.error()));
        at = held->first;
      }
      if (probe != nullptr && probe->before_scan) probe->before_scan();
      auto scanned = scan_into_cache(*root, at);
      if (!scanned) return std::unexpected(std::move(scanned.error()));
      cache = std::move(*scanned);
      own_sequence = at;
      stale = false;
      if (probe != nullptr) ++probe->scans;
    }

    if (probe != nullptr && probe->before_hold) probe->before_hold(path);
    auto held = lock.lock();
    if (!held) return std::unexpected(std::move(held.error()));
    const std::uint64_t sequence = held->first;
    // The optional lets reset() end the hold at a chosen point, before a failure is logged, and
    // not at the end of the iteration.
    std::optional<kernel::fs::FileWriteLock::Guard> guard(std::move(held->second));
    const auto held_since = Clock::now();
    // Another writer took the lock since the scan: its save may have added
    // a mention, so names are read again under this hold, and the scan is
    // run again before the next path.
    const bool fresh = sequence == own_sequence + 1;
    own_sequence = sequence;
    if (!fresh) stale = true;
    // Answers hold for this one hold only, which is why the map is made anew for each path. A name
    // is asked about here and again by the deletion, yet its notes are read once; a failed read
    // isn't kept, so the next question tries again.
    std::map<std::string, bool, std::less<>> rechecked;
    auto in_use = [&](std::string_view name) -> Result<bool> {
      // A name the scan didn't list as unmentioned counts as in use, so in doubt the file is kept.
      if (fresh) return !cache->unmentioned.contains(name);
      if (auto it = rechecked.find(name); it != rechecked.end()) return it->second;
      if (probe != nullptr) ++probe->rechecks;
      auto used = asset_files::asset_mentioned_in_notes(*root, name);
      if (used) rechecked.emplace(std::string(name), *used);
      return used;
    };

    // An empty result means the path is dealt with, either deleted or kept because it is used
    // again. An error becomes this path's failure; the returns in here leave the lambda, not the
    // run.
    auto outcome = [&]() -> std::optional<CommandError> {
      auto size = cache->sizes.find(path);
      auto row = rows.find(path);
      // The scan must know the file's size and the inventory must call it deletable. A file that
      // either of them lacks is refused.
      if (size == cache->sizes.end() || row == rows.end() || !row->second->deletable) {
        return CommandError::attachment_not_deletable();
      }
      using asset_status::SidecarMode;
      SidecarMode sidecar_mode = SidecarMode::Leave;
      const auto sidecar = asset_files::transcript_sidecar_path(path);
      auto sidecar_wanted = sidecar ? wanted.find(*sidecar) : wanted.end();
      // A transcript goes along with its audio file only when it was requested too. It is deleted
      // everywhere only if its own row is deletable with scope Everywhere and its request didn't
      // ask for local-only.
      if (sidecar_wanted != wanted.end()) {
        auto sidecar_row = rows.find(*sidecar);
        const bool here_only = sidecar_row == rows.end() || !sidecar_row->second->deletable ||
                               sidecar_row->second->delete_scope == DeleteScope::LocalOnly ||
                               sidecar_wanted->second;
        sidecar_mode = here_only ? SidecarMode::HereOnly : SidecarMode::Everywhere;
      }
      auto used = in_use(name_in(path));
      if (!used) return std::move(used.error());
      if (*used) {
        ++report.now_used;
        return std::nullopt;
      }
      // A request can narrow the scope but not widen it: a LocalOnly row stays local even when
      // "everywhere" was asked for.
      const bool local_only = row->second->delete_scope == DeleteScope::LocalOnly || asked_local;
      auto deleted =
          asset_status::delete_asset_scoped(sources.sync_db.get(), sources.exhaustion.get(), *root,
                                            vault_id, path, local_only, sidecar_mode, in_use);
      if (!deleted) {
        // The deletion asks in_use again and can find a mention itself. That is the same outcome
        // as the check above, so it is counted as used and not as a failure.
        if (deleted.error().kind() == CommandError::Kind::AttachmentInUse) {
          ++report.now_used;
          return std::nullopt;
        }
        return std::move(deleted.error());
      }
      auto count = [&](bool here, std::uint64_t bytes) {
        ++report.deleted;
        ++(here ? report.deleted_here : report.deleted_everywhere);
        report.bytes_freed += bytes;
      };
      count(deleted->stayed_here, size->second);
      // A transcript that went along is counted here, under its own scope. If its own turn comes
      // later, the file is gone and the path is skipped, so it isn't counted twice.
      if (deleted->sidecar && wanted.contains(*deleted->sidecar)) {
        if (auto s = cache->sizes.find(*deleted->sidecar); s != cache->sizes.end()) {
          count(deleted->sidecar_stayed_here, s->second);
        }
      }
      return std::nullopt;
    }();
    const auto held_ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - held_since).count();
    guard.reset();
    if (probe != nullptr) {
      probe->longest_hold_ns =
          std::max(probe->longest_hold_ns, static_cast<std::uint64_t>(held_ns));
    }
    if (outcome) cleanup::log_failed_path(report.failures, path, std::move(*outcome));
  }
  // One round is requested for the whole run, and only when a deletion has to reach other devices.
  if (report.deleted_everywhere > 0 && sources.scheduler) {
    sources.scheduler->request_round(vault_id);
  }
  return report;
}

}  // namespace nolvi::features::storage
