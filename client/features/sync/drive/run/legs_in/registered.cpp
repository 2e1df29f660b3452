// The registered-page ingest: every registered page the round has not set
// aside, ingested before the registry replica is restored.

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "client/base/log.hpp"
#include "client/features/sync/drive/exchange/exchange.hpp"
#include "client/features/sync/drive/run/legs_in/legs_in.hpp"
#include "client/features/sync/drive/run/prep/prep.hpp"
#include "client/features/sync/drive/run/stretch/stretch.hpp"
#include "client/kernel/fs/vault_path.hpp"

namespace nolvi::features::sync::drive::run::legs_in {

using leg::IngestScratch;
using leg::LegEnd;
using leg::RoundContext;
using leg::RoundState;

namespace {

// The store writes of up to this many ingested pages commit together.
// The first stretch holds one page, so that a request waiting when the
// leg begins, or a vault replaced meanwhile, is met after one page's work,
// as it was when every page committed alone; each full stretch doubles
// the next one, up to this.
constexpr std::size_t kBatchPages = 64;

// Pages the ingest finds unchanged read their facts under one read
// transaction, held from page to page until a page does more than read,
// a request waits to be served, or this many pages have read under it (a
// writer of another connection waits for it meanwhile).
constexpr std::size_t kHeldPages = 64;

// The pages whose ingest wrote rows, sharing one commit: their frames and
// baselines wait in the open write batch. Nothing leaves the device before
// the commit (the push and the projection come after this leg), so a crash
// before it only loses frames and baselines the files still hold: the next
// round reads the same files over the rows committed before the stretch
// and frames the same edits again.
class IngestBatch {
 public:
  explicit IngestBatch(RoundContext& ctx)
      : stretch_(ctx, {kLegsInTarget, kRoundScopedIngest, kPageIngestFailed},
                 stretch::Dropped::Vault, true) {}

  // Only the pages that loaded their replica count: the others wrote no
  // rows.
  bool full() const { return loaded_ >= limit_; }

  // Before a page's ingest.
  void begin(std::string_view path) { stretch_.begin(path); }
  // After it, when it loaded the page's replica.
  void loaded() { ++loaded_; }

  // Commits the stretch. A failed commit loses the rows of every page of
  // it: the vault's resident replicas leave the map (they may hold frames
  // the store does not), and the pages are set aside as failures of the
  // round, so that no later leg writes over their files; an error that
  // belongs to the round ends it.
  Result<void> commit(RoundState& st) {
    if (!stretch_.open()) return {};
    if (full()) limit_ = std::min(limit_ * 2, kBatchPages);
    loaded_ = 0;
    return stretch_.commit(st);
  }

 private:
  stretch::PageStretch stretch_;
  std::size_t loaded_ = 0;
  std::size_t limit_ = 1;
};

}  // namespace

Result<bool> ingest_registered_pages(RoundContext& ctx, RoundState& st, IngestScratch& scratch) {
  const std::string& local = ctx.inputs.local_id;
  auto paths = ctx.inputs.sync_db.registry_paths(local);
  if (!paths) return std::unexpected(std::move(paths.error()));
  auto missing = ctx.inputs.sync_db.pages_missing_on_disk(local);
  if (!missing) return std::unexpected(std::move(missing.error()));
  st.missing_on_disk = std::set<db::PageId>(missing->begin(), missing->end());
  IngestBatch batch(ctx);
  // Every way out of the leg commits what the batch holds first.
  auto leave = [&](Result<bool> end) -> Result<bool> {
    auto committed = batch.commit(st);
    if (!end) return end;
    if (!committed) return std::unexpected(std::move(committed.error()));
    return end;
  };
  // Whether the vault was replaced is asked before every page, in that
  // page's read transaction rather than one of its own, and once more at
  // the leg's end: a replaced vault must not take in the next page's file
  // as its own.
  auto replaced = [&]() -> Result<bool> { return leg::stop_if_replaced(ctx, kLegsInTarget); };
  std::optional<db::SyncDb::ReadBatch> facts;
  std::size_t held = 0;
  // The vault's folders, opened once for the leg: an unchanged page's file
  // is looked at with one stat in its folder.
  kernel::fs::EntryStats stats(ctx.inputs.folder);
  for (std::size_t at = 0; at < paths->size(); ++at) {
    const std::string& path = (*paths)[at];
    if (st.skipped_paths.contains(path)) continue;
    if (!facts) {
      facts.emplace(ctx.inputs.sync_db.batch_reads(local));
      held = 0;
    }
    ctx.inputs.sync_db.read_ahead(local, *paths, at);
    if (auto gone = replaced(); !gone || *gone) return leave(std::move(gone));
    const std::uint64_t loads = replica::access_tick.load();
    batch.begin(path);
    auto ingested = ingest_page(ctx, st, path, scratch, &stats);
    // A page that loaded its replica may have written rows: up to a batch
    // of them go between two boundaries, since a request served there may
    // close or replace the store. Running out of time ends the batch too.
    const bool loaded = replica::access_tick.load() != loads;
    if (loaded || !ingested) facts.reset();
    if (!ingested) return leave(std::unexpected(std::move(ingested.error())));
    if (loaded) batch.loaded();
    const bool out_of_time = ctx.inputs.clock() - ctx.budget.started >= ctx.budget.budget;
    if (!(loaded && !batch.full() && !out_of_time)) {
      if (auto committed = batch.commit(st); !committed)
        return std::unexpected(std::move(committed.error()));
      // A page the ingest found unchanged loaded no replica, so the
      // resident pages are as the last boundary left them: only the clock
      // is checked, not the residency budget, whose weighing walks every
      // resident page.
      if (loaded || out_of_time) {
        facts.reset();
        if (auto r = leg::check_elapsed_budget(ctx, 0); !r) {
          return std::unexpected(std::move(r.error()));
        }
      } else if (++held >= kHeldPages || leg::requests_waiting(ctx)) {
        facts.reset();
        if (ctx.inputs.callbacks.serve_requests) ctx.inputs.callbacks.serve_requests();
      }
    }
  }
  return leave(replaced());
}

Result<LegEnd> ingest_registered_leg(RoundContext& ctx, RoundState& st) {
  auto stop = ingest_registered_pages(ctx, st, st.scratch);
  if (!stop) return std::unexpected(std::move(stop.error()));
  return *stop ? LegEnd::Stop : LegEnd::Continue;
}

}  // namespace nolvi::features::sync::drive::run::legs_in
