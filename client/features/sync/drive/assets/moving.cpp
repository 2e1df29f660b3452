/*
 * Each transfer of a round is tracked by a guard that begins by putting its path in the vault's
 * in-flight set and ends by taking it out. While it runs, the guard adds moved bytes to its own
 * count and to the shared `ProgressContext`, whose total `budget_spent` can be asked about. The
 * context must outlive its guards, which keep a pointer to it. The summary reads the same
 * context's tally, so it belongs after the last `finish`.
 */
#include "client/features/sync/drive/assets/moving.hpp"
#include "client/base/log.hpp"
#include "client/features/sync/drive/leg/leg.hpp"
#include "client/features/sync/drive/state/state.hpp"

// The marks every asset transfer of a round leaves: the in-flight mark the
// status shows, the failure a row degrades to, and the round's tally.
namespace nolvi::features::sync::drive::assets::lane {

bool budget_spent(const relay_client::RoundBudget& budget, std::uint64_t bytes_spent) {
  return budget_spent(budget, bytes_spent, budget.now());
}

bool budget_spent(const relay_client::RoundBudget& budget, std::uint64_t bytes_spent,
                  std::chrono::steady_clock::time_point now) {
  // This equals `bytes_spent >= kRoundTransferBudget`: at 33,554,431 bytes the round goes on, at
  // 33,554,432 it stops, whatever the clock says.
  if (bytes_spent > kRoundTransferBudget - 1) return true;
  const auto elapsed =
      now < budget.started ? std::chrono::steady_clock::duration::zero() : now - budget.started;
  // Reaching the duration exactly counts as spent, so a budget of zero is spent from the start.
  return elapsed >= budget.budget;
}

Result<InFlightMark> InFlightMark::begin(ProgressContext& context, std::string path,
                                         std::uint64_t total) {
  // The path is marked before a guard exists, so a failure here leaves nothing to release. `path`
  // is still needed for the guard and is moved only afterwards.
  if (auto marked = state::vault_entry(context.state, context.vault_id, path, true); !marked)
    return std::unexpected(std::move(marked.error()));
  InFlightMark mark(context, std::move(path), total);
  mark.report();
  return mark;
}

InFlightMark::InFlightMark(InFlightMark&& other) noexcept
    : context_(other.context_),
      path_(std::move(other.path_)),
      total_(other.total_),
      transferred_(other.transferred_),
      active_(other.active_) {
  // Without this the moved-from guard's destructor would try to clear a mark that the new guard
  // still stands for.
  other.active_ = false;
}

InFlightMark::~InFlightMark() { release(); }

void InFlightMark::advance(std::uint64_t bytes) {
  // Counting does not report; the caller calls `report` when the sink should see the new figure.
  // Bytes of a transfer that fails later stay in the round's total.
  transferred_ += bytes;
  context_->bytes_spent += bytes;
}

void InFlightMark::report() const {
  // An empty sink is allowed; calling an empty `std::function` would throw.
  if (!context_->progress) return;
  context_->progress(
      TransferProgress{path_, transferred_, total_, context_->tally.done, context_->tally.planned});
}

// Call this once per mark: `release` does nothing the second time, but `done` would be raised
// again.
void InFlightMark::finish() {
  // Only the shown figure jumps to the total; `bytes_spent` is untouched, so a transfer that moved
  // nothing costs no budget.
  transferred_ = total_;
  ++context_->tally.done;
  // The mark is cleared before the last report, so a sink that looks at the vault's state then no
  // longer finds this transfer in flight.
  release();
  report();
}

void InFlightMark::release() {
  if (!active_) return;
  active_ = false;
  moving::clear_in_flight(*this);
}

}  // namespace nolvi::features::sync::drive::assets::lane

namespace nolvi::features::sync::drive::assets::moving {

void clear_in_flight(const lane::InFlightMark& mark) {
  const lane::ProgressContext& context = mark.context();
  if (auto cleared = state::vault_entry(context.state, context.vault_id, mark.path(), false);
      !cleared) {
    // The failure ends here because this also runs from the guard's destructor, which has no
    // caller to hand an error to.
    log::warn(kLogTarget,
              "could not clear an asset's in-flight mark; it will clear on the next round's "
              "snapshot",
              {{"local_id", context.vault_id},
               {"path", mark.path()},
               {"error", cleared.error().message()}});
  }
}

Result<AssetCause> degrade_failed_transfer(std::string_view vault_id, const AssetId& asset,
                                           std::string_view path, const CommandError& error) {
  // A round-wide error must stay an error, otherwise it would be recorded as the fault of this one
  // row.
  if (drive::leg::is_round_scoped(error)) return std::unexpected(error);
  log::warn(kLogTarget, "asset transfer failed; the row degrades to `failed`",
            {{"local_id", vault_id},
             {"asset", db::asset_id_debug(asset)},
             {"path", path},
             {"error", error.message()}});
  return AssetCause::TransferFailed;
}

void log_round_transfers(const lane::ProgressContext& context) {
  const lane::TransferTally& t = context.tally;
  if (t.planned == 0) return;
  // The sum is taken wide so that it cannot wrap; a difference that would
  // go below zero is 0.
  const std::uint64_t outcomes = std::uint64_t{t.uploaded} + t.fetched + t.replaced + t.failed;
  // With planned 10, done 7, uploaded 3, fetched 2 and failed 1, the outcomes are 6, so skipped is
  // 1 and deferred is 3. The cast loses nothing, as the difference is at most `done`.
  const auto skipped = static_cast<std::uint32_t>(t.done > outcomes ? t.done - outcomes : 0);
  const std::uint32_t deferred = t.planned > t.done ? t.planned - t.done : 0;
  log::info(kLogTarget, "asset transfers this round",
            {{"local_id", context.vault_id},
             {"planned", t.planned},
             {"uploaded", t.uploaded},
             {"fetched", t.fetched},
             {"replaced", t.replaced},
             {"failed", t.failed},
             {"skipped", skipped},
             {"deferred", deferred}});
}

}  // namespace nolvi::features::sync::drive::assets::moving
