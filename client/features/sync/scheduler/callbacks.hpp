#pragma once

// The round's callbacks: the page and attachment progress a scheduled round
// reports to the front end (throttled, each with its activity), and serving
// the queued requests that may run between a round's steps.
//
//   scheduler::PageProgress page{app, "v1", "Work", clock, {}};
//   scheduler::emit_progress(page, 3, 10);    // "sync://progress", at most every 100 ms

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "client/error/command_error.hpp"
#include "client/features/activity/activity.hpp"
#include "client/features/sync/scheduler/queue.hpp"
#include "client/features/sync/scheduler/requests.hpp"

namespace nolvi::platform::shell {
class App;
}

namespace nolvi::features::sync::scheduler {
class Scheduler;
}

namespace nolvi::features::sync::scheduler {

// The page progress callback's context, built just before the round and
// kept by the scheduler for it. The activity cell holds the round's
// "sync_round" activity once a report opened it.
struct PageProgress {
  platform::shell::App& app;
  std::string local_id;
  std::string vault_name;
  std::function<Monotonic()> clock;
  Monotonic last_emitted;
  std::optional<activity::ActivityHandle> activity{};
};

// What the asset lane reports for each step of an attachment transfer.
struct AssetProgressReport {
  std::string path;
  std::uint64_t transferred_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::uint32_t done = 0;
  std::uint32_t total = 0;
};

// The attachment progress callback's context: as the page one, without the
// vault's name; its cell holds an "asset_transfer" activity.
struct AssetProgress {
  platform::shell::App& app;
  std::string local_id;
  std::function<Monotonic()> clock;
  Monotonic last_emitted;
  std::optional<activity::ActivityHandle> activity{};
};

// At most one event of each kind per 100 ms; the first (0) and the last
// (count >= total) report always go out.
inline constexpr std::chrono::milliseconds kProgressInterval{100};

// "sync://progress" {vault_id, synced, total}, throttled; keeps the
// vault's "sync_round" activity, opened by the first report below total.
void emit_progress(PageProgress& ctx, std::uint32_t synced, std::uint32_t total);
// "sync://asset-progress" {vault_id, done, total, path, transferred_bytes,
// total_bytes}, throttled; an "asset_transfer" activity only when total is
// above 0.
void emit_asset_progress(AssetProgress& ctx, AssetProgressReport report);
// Serves, oldest first, every queued request that may run while a round
// runs; the deferred kinds stay queued in their order.
void serve_between_steps(platform::shell::App& app, Scheduler& scheduler);
// Whether serve_between_steps would serve a request now.
bool has_request_to_serve(Scheduler& scheduler);
// Whether a request of this kind waits for the round to end.
bool is_deferred_during_round(RequestKind kind);
// Ends the activities the callbacks opened: failed with the round's error,
// or finished without one.
void settle_round_activities(PageProgress& page, AssetProgress& assets, const CommandError* error);

}  // namespace nolvi::features::sync::scheduler
