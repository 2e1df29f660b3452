// The callbacks a scheduled round is lent: its two throttled progress
// events with their background activities, and the service of the requests
// that may run between the round's steps.

#include <algorithm>

#include "client/base/log.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/platform/shell/app.hpp"
#include "text/text.hpp"

namespace nolvi::features::sync::scheduler {
namespace {

// Turns a round's counts into front-end events and background activities, and runs queued requests
// between the round's steps. Both progress functions ask the throttle first, then emit, then open
// or advance the activity in their context, so a dropped report leaves the activity untouched too.
// An activity stays in its context until it is settled with the round's outcome. Serving takes
// requests one at a time from the queue that the scheduler shares.
constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::scheduler";

// The first and the last report always pass; any other only once 100 ms
// went by since the last one sent (a clock that ran backwards has not).
bool passes_throttle(const std::function<Monotonic()>& clock, Monotonic& last, std::uint32_t count,
                     std::uint32_t total) {
  // Read once, so the test and the stored time agree. With the last event at 1000 ms, report 3 of
  // 10 is dropped at 1080 ms and passes at 1100 ms.
  const Monotonic now = clock();
  const bool due = count == 0 || count >= total || (now >= last && now - last >= kProgressInterval);
  // Only a report that passes moves the mark. If dropped ones moved it too, a steady stream of
  // reports 50 ms apart would hold back everything up to the last one.
  if (due) last = now;
  return due;
}

void emit_logged(platform::shell::App& app, std::string_view event, std::string_view failure,
                 const std::string& local_id, const platform::shell::Json& payload) {
  // A failed emit is logged and otherwise ignored, so it can't stop the round.
  if (auto sent = app.emit(event, payload); !sent) {
    log::debug(kTarget, failure, {{"local_id", local_id}, {"error", sent.error()}});
  }
}

}  // namespace

void emit_progress(PageProgress& ctx, std::uint32_t synced, std::uint32_t total) {
  if (!passes_throttle(ctx.clock, ctx.last_emitted, synced, total)) return;
  platform::shell::Json payload = platform::shell::Json::object();
  payload["vault_id"] = ctx.local_id;
  payload["synced"] = synced;
  payload["total"] = total;
  emit_logged(ctx.app, "sync://progress", "failed to emit sync://progress", ctx.local_id, payload);
  // A round whose first report is already complete opens no activity.
  if (!ctx.activity && synced < total) {
    ctx.activity.emplace(
        activity::start_task(activity::ActivitySource::SyncRound,
                             activity::label::Syncing{text::ellipsize_middle(ctx.vault_name)}, true,
                             activity::notifier(ctx.app)));
  }
  // The last report gets here as well, so an open activity shows its final count before it is
  // settled.
  if (ctx.activity) activity::set_progress(*ctx.activity, synced, total);
}

void emit_asset_progress(AssetProgress& ctx, AssetProgressReport report) {
  if (!passes_throttle(ctx.clock, ctx.last_emitted, report.done, report.total)) return;
  platform::shell::Json payload = platform::shell::Json::object();
  payload["vault_id"] = ctx.local_id;
  payload["done"] = report.done;
  payload["total"] = report.total;
  payload["path"] = std::move(report.path);
  payload["transferred_bytes"] = report.transferred_bytes;
  payload["total_bytes"] = report.total_bytes;
  emit_logged(ctx.app, "sync://asset-progress", "failed to emit sync://asset-progress",
              ctx.local_id, payload);
  if (report.total == 0) return;
  // Unlike the page activity, this one also opens when the first report is already complete, such
  // as 2 of 2.
  if (!ctx.activity) {
    ctx.activity.emplace(activity::start_task(activity::ActivitySource::AssetTransfer,
                                              activity::label::SyncingAssets{}, true,
                                              activity::notifier(ctx.app)));
  }
  activity::set_progress(*ctx.activity, report.done, report.total);
}

bool is_deferred_during_round(RequestKind kind) {
  switch (kind) {
    case RequestKind::Register:
    case RequestKind::ResetComplete:
    case RequestKind::ResetUndo:
    case RequestKind::ResetCancel:
    case RequestKind::ResetWithKitWords:
    case RequestKind::ResetWithKitFile:
    case RequestKind::ResetMintAccountKit:
    case RequestKind::Login:
    case RequestKind::Logout:
    case RequestKind::StartOver:
    case RequestKind::DeleteAccount:
    case RequestKind::ChangeMasterPassword:
    case RequestKind::SetRelayUrl:
    case RequestKind::RebindRelay:
    case RequestKind::RotateRecoveryKit:
    case RequestKind::SetUpRecoveryKit:
    case RequestKind::ResumeKitRotation: return true;
    // A kind that isn't listed is served in mid-round, so a new kind that has to wait must be
    // added above.
    default: return false;
  }
}

bool has_request_to_serve(Scheduler& scheduler) {
  auto queue = scheduler.queue.lock();
  return std::ranges::any_of(queue->requests, [](const SchedulerRequest& request) {
    return !is_deferred_during_round(request.kind);
  });
}

void serve_between_steps(platform::shell::App& app, Scheduler& scheduler) {
  // Each pass scans from the front again, because the queue may change while a request is served
  // without the lock. With Login, AdoptPage and Logout queued, AdoptPage is taken and the other
  // two keep their places.
  for (;;) {
    std::optional<SchedulerRequest> request;
    {
      auto queue = scheduler.queue.lock();
      auto& requests = queue->requests;
      for (auto it = requests.begin(); it != requests.end(); ++it) {
        if (is_deferred_during_round(it->kind)) continue;
        request.emplace(std::move(*it));
        requests.erase(it);
        break;
      }
    }
    if (!request) return;
    // Served as the worker loop serves it, with no scheduler lock held.
    worker_step(app, scheduler, std::move(*request));
  }
}

void settle_round_activities(PageProgress& page, AssetProgress& assets, const CommandError* error) {
  for (auto* cell : {&page.activity, &assets.activity}) {
    if (!*cell) continue;
    std::optional<activity::ActivityHandle> taken = std::move(*cell);
    // A moved-from optional still counts as holding a value. The reset empties the cell, so a
    // second call finds nothing to end.
    cell->reset();
    if (error) {
      activity::fail_with_error(*taken, *error);
    } else {
      activity::finish(*taken, activity::Outcome::Done);
    }
  }
}

}  // namespace nolvi::features::sync::scheduler
