#include "client/base/diagnostics.hpp"
#include "client/features/watch/watch.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::features::watch {

WatchState::~WatchState() {
  // The delivery thread must be gone before the slots it may read.
  watcher.lock()->reset();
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
