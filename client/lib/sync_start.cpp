#include "client/lib/sync_start.hpp"

#include "client/base/log.hpp"
#include "client/features/sync/client/client.hpp"
#include "client/features/sync/reachability/reachability.hpp"
#include "client/lib/build_info.hpp"

namespace nolvi::lib {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib";

}  // namespace

std::optional<std::string> sync_off_notice(const features::sync::config::SyncConfig& sync) {
  auto problem = features::sync::config::relay_url_problem(sync);
  if (!problem) return std::nullopt;
  return "Sync is off: " + *problem + ". Correct the relay address in Settings.";
}

void register_sync_states(platform::shell::App& app, kernel::config::AppState& state) {
  namespace sync = features::sync;
  app.states().manage(std::make_shared<sync::reachability::ReachabilityState>());
  auto section = sync::config::read_sync_section(state);
  if (!section) {
    log::warn(kTarget, "could not read the sync settings; using the default relay",
              {{"error", section.error().message()}});
  }
  const std::string address = section && section->relay_url
                                  ? *section->relay_url
                                  : std::string(sync::config::kDefaultRelayUrl);
  app.states().manage(std::make_shared<sync::client::SharedRelayClient>(
      sync::client::RelayClient(address, sync::client::new_relay_transport(kBuildIdentity))));
  if (section) {
    if (auto notice = sync_off_notice(*section)) log::warn(kTarget, *notice);
  }
}

}  // namespace nolvi::lib
