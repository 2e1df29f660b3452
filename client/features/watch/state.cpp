#include <thread>

#include "client/base/diagnostics.hpp"
#include "client/features/watch/watch.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::features::watch {

namespace {

class SteadyEpisodeClock final : public EpisodeClock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

}  // namespace

std::shared_ptr<EpisodeClock> steady_episode_clock() {
  return std::make_shared<SteadyEpisodeClock>();
}

WatchState::WatchState(std::shared_ptr<EpisodeClock> clock)
    : clock_(clock ? std::move(clock) : steady_episode_clock()) {}

WatchState::~WatchState() {
  // The delivery thread must be gone before the slots it may read.
  shutdown();
}

void WatchState::shutdown() {
  closing.store(true);
  // A poisoned lock still hands out its value; the watcher goes either way.
  watcher.lock()->reset();
  join_monitors();
  // A monitor that was re-arming when `closing` was set may have left a
  // watcher behind.
  watcher.lock()->reset();
}

std::expected<void, std::error_code> WatchState::start_monitor(std::string name,
                                                               std::function<void()> body) {
  std::lock_guard<std::mutex> held(monitors_mutex_);
  std::erase_if(monitors_, [](Monitor& m) {
    if (!m.ended->load()) return false;
    m.thread.join();
    return true;
  });
  auto ended = std::make_shared<std::atomic<bool>>(false);
  auto thread = base::diagnostics::spawn(std::move(name), [body = std::move(body), ended] {
    // Marked however the body leaves, a crash included.
    struct Mark {
      std::atomic<bool>& flag;
      ~Mark() { flag.store(true); }
    } mark{*ended};
    body();
  });
  if (!thread) return std::unexpected(thread.error());
  monitors_.push_back(Monitor{std::move(*thread), std::move(ended)});
  return {};
}

void WatchState::join_monitors() {
  for (;;) {
    std::vector<Monitor> running;
    {
      std::lock_guard<std::mutex> held(monitors_mutex_);
      if (monitors_.empty()) return;
      running.swap(monitors_);
    }
    // A monitor's re-arm may start another monitor while these are joined.
    for (Monitor& m : running) m.thread.join();
  }
}

bool WatchState::watch_degraded(std::string_view vault_id) {
  auto slot = degraded_vault.lock_unbroken();
  return slot && **slot && ***slot == vault_id;
}

Result<void> start_watcher(platform::shell::App& app, const std::optional<ArmedVault>& vault,
                           const std::filesystem::path& config_path) {
  auto state = app.states().try_get<WatchState>();
  if (!state) base::diagnostics::panic("WatchState is not registered");
  auto guard = state->watcher.lock();
  if (guard.poisoned()) {
    return std::unexpected(
        CommandError::io(IoError(IoErrorKind::Other, "watch state lock poisoned")));
  }
  auto armed = observed::arm(app, vault, config_path, *state, *guard);
  if (!armed) return armed;
  state->rearm_count.store(0);
  return {};
}

}  // namespace nolvi::features::watch
