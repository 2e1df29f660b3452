/*
 * Turns a burst of watcher failures into one recovery. A failure enters an episode in the shared
 * WatchState, and a monitor thread waits until no further failure has arrived for the quiet time.
 * The monitor then clears the episode, tries to re-arm the watcher within a budget, and reconciles
 * the vault's index. Vault, root and arm generation identify an episode, so a monitor stops by
 * itself once a newer arm or episode has taken its place.
 */
#include <algorithm>

#include "client/base/log.hpp"
#include "client/features/watch/watch.hpp"
#include "client/kernel/active_vault.hpp"
#include "client/kernel/cache_db/cache_db.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::features::watch {
namespace {

namespace stdfs = std::filesystem;
using std::chrono::milliseconds;

constexpr std::string_view kTarget = "nolvi_client_lib::features::watch::episode";
constexpr std::string_view kMonitorThread = "nolvi-watch-episode";

// The rest of the quiet time, whole milliseconds rounded up so that the
// monitor never wakes just before the end and spins, at most a poll step.
milliseconds rest_of_quiet(std::chrono::steady_clock::duration since) {
  // Positive because the caller passes only a `since` below kQuietTime; 0.4 ms left becomes 1 ms,
  // where truncation would give 0.
  return std::min(std::chrono::ceil<milliseconds>(episode::kQuietTime - since), episode::kPollStep);
}

// Ends an episode whose failures have stopped: re-arms the watcher while
// the budget lasts and the episode's watcher is still the current one,
// then reconciles the vault whatever happened to the re-arm.
void finish(platform::shell::App& app, WatchState& state, const Episode& episode) {
  // Cleared before arming: arm re-enters an episode it still finds open for this vault and root,
  // which would mark the fresh watcher degraded again.
  if (!episode::clear_if_current(state, episode)) return;
  auto config = app.states().try_get<kernel::config::AppState>();
  if (!config) {
    log::warn(kTarget, "no config store; a degraded episode ends without re-arming the watch");
  } else {
    const stdfs::path config_path = config->config_path();
    // Held over the closing and generation checks and the arm itself, which replaces the watcher
    // through this guard.
    auto watcher = state.watcher.lock();
    if (watcher.poisoned()) {
      log::warn(kTarget, "watch state lock poisoned; a degraded episode ends without re-arming");
    } else if (state.closing.load()) {
      // Shutting down: the watcher was just stopped, for good.
      return;
    } else if (state.generation.load() == episode.generation) {
      const std::uint32_t spent = state.rearm_count.load();
      if (spent < episode::kRearmBudget) {
        // Counted before the attempt, so an arm that fails uses up budget too.
        state.rearm_count.store(spent + 1);
        auto armed = observed::arm(app, ArmedVault{episode.vault_id, episode.root}, config_path,
                                   state, *watcher);
        if (!armed) {
          log::warn(kTarget, "re-arming the watch after a degraded episode failed",
                    {{"error", armed.error().message()}});
        }
      } else {
        log::warn(kTarget,
                  "the watch re-arm budget is spent; the vault stays degraded with its notice",
                  {{"attempts", spent}});
      }
    }
  }
  episode::reconcile_vault(app, episode.vault_id, episode.root);
}

}  // namespace

// Uses try_lock so the caller never waits for the vault lock. With no vault state registered, the
// vault counts as active.
ActiveProbe probe_active_vault(platform::shell::App& app,
                               const std::optional<std::string>& vault_id) {
  auto state = app.states().try_get<kernel::active_vault::ActiveVaultState>();
  if (!state) return ActiveProbe::Active;
  auto held = state->try_lock();
  if (!held) return ActiveProbe::Superseded;
  if (!*held) return ActiveProbe::Busy;
  return ***held == vault_id ? ActiveProbe::Active : ActiveProbe::Superseded;
}

namespace episode {

// last_seen is left out because it moves forward with each failure that joins.
bool same_episode(const Episode& a, const Episode& b) {
  // Path equality compares component by component.
  return a.generation == b.generation && a.vault_id == b.vault_id && a.root == b.root;
}

// Compares and clears under one lock, so a single caller gets true for an episode and a newer one
// in the slot is left alone.
bool clear_if_current(WatchState& state, const Episode& episode) {
  auto slot = state.episode.lock_unbroken();
  if (!slot || !**slot || !same_episode(***slot, episode)) return false;
  (**slot).reset();
  return true;
}

void reconcile_vault(platform::shell::App& app, std::string_view vault_id,
                     const stdfs::path& root) {
  // Busy ends here as well as Superseded: nothing is reconciled and no event goes out.
  if (probe_active_vault(app, std::string(vault_id)) != ActiveProbe::Active) return;
  if (auto cache = app.states().try_get<kernel::cache_db::CacheDb>()) {
    if (auto ok = cache->reconcile_paths(vault_id, root, kernel::cache_db::ReconcileScope::all());
        !ok) {
      log::warn(kTarget, "index reconcile after a watch error batch failed",
                {{"error", ok.error().message()}});
    }
  }
  // Sent even when the reconcile failed or there is no cache.
  kernel::vault_change::emit_vault_changed(app, vault_id, kernel::vault_change::All{});
}

void enter(platform::shell::App& app, const std::optional<std::string>& vault_id,
           const std::optional<stdfs::path>& root) {
  if (!vault_id || !root) return;
  auto state = app.states().try_get<WatchState>();
  if (!state || state->closing.load()) return;
  if (auto slot = state->degraded_vault.lock_unbroken()) **slot = *vault_id;
  // The map may miss what the failing watcher missed; the next arm builds
  // a fresh one.
  if (auto slot = state->observed.lock_unbroken()) (**slot).reset();

  Episode candidate{*vault_id, *root, state->generation.load(), state->clock().now()};
  bool broken = false;
  {
    // A repeat of the open episode only moves last_seen, and its running monitor waits on: after
    // failures at 0 s and 1 s, the quiet time counts from 1 s. A different episode overwrites the
    // slot.
    auto slot = state->episode.lock();
    if (slot.poisoned()) {
      broken = true;
    } else if (*slot && same_episode(**slot, candidate)) {
      (*slot)->last_seen = candidate.last_seen;
      return;
    } else {
      *slot = candidate;
    }
  }
  if (broken) {
    log::warn(kTarget, "watch episode lock poisoned; recovering without coalescing");
    reconcile_vault(app, candidate.vault_id, candidate.root);
    return;
  }
  // Started after the slot is filled, since a monitor that finds it empty returns at once. The
  // thread keeps a reference to `app` but its own copy of the episode.
  auto started = state->start_monitor(std::string(kMonitorThread),
                                      [&app, candidate] { run_monitor(app, candidate); });
  if (!started) {
    log::warn(kTarget, "could not start the degraded-episode monitor; recovering inline",
              {{"error", started.error().message()}});
    // Left in place, the episode would absorb later failures of its kind with no monitor to end
    // it.
    clear_if_current(*state, candidate);
    reconcile_vault(app, candidate.vault_id, candidate.root);
  }
}

void run_monitor(platform::shell::App& app, Episode episode) {
  auto state = app.states().try_get<WatchState>();
  if (!state) return;
  EpisodeClock& clock = state->clock();
  int busy = 0;
  for (;;) {
    if (state->closing.load()) return;
    // Armed again since: the new watcher's episode, if any, is another.
    if (state->generation.load() != episode.generation) return;
    std::chrono::steady_clock::duration since{};
    {
      auto slot = state->episode.lock();
      if (slot.poisoned()) {
        log::warn(kTarget, "watch episode lock poisoned; abandoning the episode monitor");
        return;
      }
      if (!*slot || !same_episode(**slot, episode)) return;
      // Read under the lock, while the sleep comes after its release, so new failures can still be
      // recorded.
      since = clock.now() - (*slot)->last_seen;
    }
    if (since < kQuietTime) {
      clock.sleep_for(rest_of_quiet(since));
      continue;
    }

    const ActiveProbe probe = probe_active_vault(app, episode.vault_id);
    if (probe == ActiveProbe::Superseded) {
      clear_if_current(*state, episode);
      return;
    }
    if (probe == ActiveProbe::Busy) {
      // The count isn't reset between rounds. With kBusyRetries at 2, the first two busy probes
      // wait and the third drops the episode without re-arming or reconciling.
      if (busy == kBusyRetries) {
        clear_if_current(*state, episode);
        return;
      }
      ++busy;
      clock.sleep_for(kBusyWait);
      continue;
    }
    // A failure may have joined while the probe ran.
    bool quiet = true;
    {
      auto slot = state->episode.lock();
      // An empty slot leaves `quiet` true; finish then returns at its own clear_if_current.
      if (!slot.poisoned() && *slot) quiet = clock.now() - (*slot)->last_seen >= kQuietTime;
    }
    if (!quiet) continue;
    if (state->closing.load()) return;
    finish(app, *state, episode);
    return;
  }
}

}  // namespace episode
}  // namespace nolvi::features::watch
