#include "client/features/watch/watch.hpp"
#include "client/platform/shell/app.hpp"

namespace nolvi::features::watch {

ActiveProbe probe_active_vault(platform::shell::App&, const std::optional<std::string>&) {
  return ActiveProbe::Active;
}

namespace episode {

void enter(platform::shell::App&, const std::optional<std::string>&,
           const std::optional<std::filesystem::path>&) {}

bool same_episode(const Episode& a, const Episode& b) {
  return a.generation == b.generation && a.vault_id == b.vault_id && a.root == b.root;
}

bool clear_if_current(WatchState&, const Episode&) { return false; }

void reconcile_vault(platform::shell::App&, std::string_view, const std::filesystem::path&) {}

void run_monitor(platform::shell::App&, Episode) {}

}  // namespace episode
}  // namespace nolvi::features::watch
