#pragma once

// A stretch of a leg's pages whose store writes share one commit: the
// registered-page ingest and the projection each go through their pages
// in such stretches, and meet a failed commit the same way.
//
//   stretch::PageStretch stretch(ctx, {kTarget, kRoundScoped, kPageFailed}, ...);
//   stretch.begin(path, &page);      // before a page's steps
//   ...                              // its writes wait in the open batch
//   if (auto r = stretch.commit(st); !r) return r;   // at a boundary
//
// A failed commit loses the rows of every page of the stretch: the
// resident replicas that may hold what the store does not leave the map,
// and the pages become failures of the round (no later leg writes over
// their files on the strength of rows that are not there), or, when the
// error belongs to the round, it ends the round.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/leg/leg.hpp"

namespace nolvi::features::sync::drive::run::stretch {

// What a failed commit logs, under which target.
struct FailureLogs {
  std::string_view target;
  // Once, when the error ends the round.
  std::string_view round_scoped;
  // Once for each page of the stretch otherwise.
  std::string_view page_failed;
  // Whether the page lines name the vault too.
  bool page_names_vault = false;
};

// Which resident replicas a failed commit drops.
enum class Dropped : std::uint8_t {
  // Every resident page of the vault.
  Vault,
  // The pages the stretch was begun with.
  StretchPages,
};

class PageStretch {
 public:
  // `set_aside` also keeps a failed page's path from the rest of the round
  // (the round's skipped paths).
  PageStretch(leg::RoundContext& ctx, FailureLogs logs, Dropped dropped, bool set_aside);
  PageStretch(const PageStretch&) = delete;
  PageStretch& operator=(const PageStretch&) = delete;

  bool open() const { return writes_.has_value(); }
  // The pages begun since the last commit.
  std::size_t size() const { return paths_.size(); }

  // Before a page's steps: its writes join the open batch (one is opened
  // for the first page). `page`, when known, is dropped from the resident
  // map if the commit fails.
  void begin(std::string_view path, const db::PageId* page = nullptr);

  // Has `before` run ahead of every commit of the stretches begun from
  // now on (`db::SyncDb::WriteBatch::guard`); a failure of it fails the
  // commit as a store failure would.
  void guard_commits(std::function<Result<void>()> before) { before_commit_ = std::move(before); }
  // Whether the open stretch's commits are guarded: false when its batch
  // did not begin, so that its writes commit one by one.
  bool guarded() const { return guarded_; }

  // Commits the stretch and ends it. `settled`, when given, runs after the
  // commit with whether it held, before a failure is met.
  Result<void> commit(leg::RoundState& st, const std::function<void(bool)>& settled = {});

 private:
  leg::RoundContext& ctx_;
  FailureLogs logs_;
  Dropped dropped_;
  bool set_aside_;
  std::optional<db::SyncDb::WriteBatch> writes_;
  std::function<Result<void>()> before_commit_;
  bool guarded_ = false;
  std::vector<db::PageId> pages_;
  std::vector<std::string> paths_;
};

}  // namespace nolvi::features::sync::drive::run::stretch
