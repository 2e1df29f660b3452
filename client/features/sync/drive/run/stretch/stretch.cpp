/*
 * Gathers the store writes of several pages into one batch and settles their fate together. The
 * first page begun opens the batch, and page ids and paths pile up beside it until a commit takes
 * them. After a failed commit the error either goes back to the caller or becomes one failure per
 * path, and commit then reports success.
 */
#include "client/features/sync/drive/run/stretch/stretch.hpp"

#include <utility>

#include "client/base/log.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"

namespace nolvi::features::sync::drive::run::stretch {

PageStretch::PageStretch(leg::RoundContext& ctx, FailureLogs logs, Dropped dropped, bool set_aside)
    : ctx_(ctx), logs_(logs), dropped_(dropped), set_aside_(set_aside) {}

void PageStretch::begin(std::string_view path, const db::PageId* page) {
  if (!writes_) {
    writes_.emplace(ctx_.inputs.sync_db.batch_writes(ctx_.inputs.local_id));
    // The guard is handed over only when a batch is opened, so one set in mid-stretch waits for
    // the next stretch.
    guarded_ = before_commit_ && writes_->guard(before_commit_);
  }
  // A page without a known id adds only its path, so pages_ can be shorter than paths_ and the two
  // must not be paired by index.
  if (page) pages_.push_back(*page);
  paths_.emplace_back(path);
}

Result<void> PageStretch::commit(leg::RoundState& st, const std::function<void(bool)>& settled) {
  if (!writes_) return {};
  Result<void> committed = writes_->commit();
  // The stretch is closed before settled runs: inside the callback open() is false and size() is
  // 0.
  writes_.reset();
  guarded_ = false;
  std::vector<db::PageId> pages = std::exchange(pages_, {});
  std::vector<std::string> paths = std::exchange(paths_, {});
  if (settled) settled(committed.has_value());
  if (committed) return {};
  const std::string& local = ctx_.inputs.local_id;
  {
    auto map = ctx_.inputs.state.residency.lock();
    if (!map.poisoned()) {
      state::PageMap& resident = exchange::vault_page_map(*map, local);
      if (dropped_ == Dropped::Vault) {
        resident.clear();
      } else {
        for (const db::PageId& page : pages) resident.erase(page);
      }
    }
  }
  const CommandError& error = committed.error();
  if (leg::is_round_scoped(error)) {
    log::warn(logs_.target, logs_.round_scoped, {{"local_id", local}, {"error", error.message()}});
    return committed;
  }
  for (const std::string& path : paths) {
    if (logs_.page_names_vault) {
      log::warn(logs_.target, logs_.page_failed,
                {{"local_id", local}, {"path", path}, {"error", error.message()}});
    } else {
      log::warn(logs_.target, logs_.page_failed, {{"path", path}, {"error", error.message()}});
    }
    if (set_aside_) st.skipped_paths.insert(path);
    st.page_failures.push_back(state::PageFailure::from_error(path, error));
  }
  return {};
}

}  // namespace nolvi::features::sync::drive::run::stretch
