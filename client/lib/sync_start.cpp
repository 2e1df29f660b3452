#include "client/lib/sync_start.hpp"

#include "client/base/log.hpp"
#include "client/features/lifecycle/lifecycle.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/lifecycle/lifecycle.hpp"
#include "client/features/sync/reachability/reachability.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/exhaustion/exhaustion.hpp"
#include "client/kernel/paths.hpp"
#include "client/lib/build_info.hpp"
#include "client/platform/keyring/keyring.hpp"

namespace nolvi::lib {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib";

namespace sync = features::sync;

// The machine's account store, with the keyring when a Secret Service
// answers. A store that did not open is registered all the same: every
// account operation then says the launch is degraded.
std::shared_ptr<sync::account::Store> register_account_store(platform::shell::App& app) {
  auto exhaustion = app.states().try_get<kernel::exhaustion::ExhaustionState>();
  auto store = sync::account::open_or_degrade(
      kernel::paths::data_dir(), exhaustion ? *exhaustion : kernel::exhaustion::ExhaustionState());
  store->set_keyring(sync::account::session::bridge(
      platform::keyring::secret_service(std::string(sync::account::session::kKeyringService))));
  app.states().manage(std::static_pointer_cast<kernel::account::AccountStore>(store));
  return store;
}

}  // namespace

std::optional<std::string> sync_off_notice(const features::sync::config::SyncConfig& sync) {
  auto problem = features::sync::config::relay_url_problem(sync);
  if (!problem) return std::nullopt;
  return "Sync is off: " + *problem + ". Correct the relay address in Settings.";
}

std::shared_ptr<features::sync::scheduler::Scheduler> register_sync_states(
    platform::shell::App& app, kernel::config::AppState& state) {
  app.states().manage(std::make_shared<sync::reachability::ReachabilityState>());
  auto section = sync::config::read_sync_section(state);
  if (!section) {
    log::warn(kTarget, "could not read the sync settings; using the default relay",
              {{"error", section.error().message()}});
  }
  const std::string address = section && section->relay_url
                                  ? *section->relay_url
                                  : std::string(sync::config::kDefaultRelayUrl);
  auto scheduler = std::make_shared<sync::scheduler::Scheduler>(sync::relay_client::RelayClient(
      address, sync::relay_client::new_relay_transport(kBuildIdentity)));
  if (section) {
    if (auto notice = sync_off_notice(*section)) log::warn(kTarget, *notice);
  }

  auto store = register_account_store(app);
  // A session made on another relay is ended; an address without a usable
  // origin (or settings that do not read) ends nothing: the sync-off notice
  // above says what to correct, and the session waits for it.
  if (!section) return scheduler;
  auto origin = sync::relay_client::relay_origin(address);
  auto signed_out = sync::account::session::sign_out_if_other_relay(
      *store, origin ? std::optional<std::string_view>(*origin) : std::nullopt);
  if (!signed_out) {
    log::warn(kTarget, "could not check the relay session against the relay address",
              {{"error", signed_out.error().message()}});
  }
  return scheduler;
}

std::expected<void, std::string> start_sync_worker(
    platform::shell::App& app, std::shared_ptr<features::sync::scheduler::Scheduler> scheduler) {
  auto worker = sync::scheduler::start_worker(app, scheduler);
  if (!worker) return std::unexpected(worker.error().message());
  app.states().manage(std::move(*worker));
  app.states().manage(std::move(scheduler));
  return {};
}

void register_key_states(platform::shell::App& app) {
  app.states().manage(std::make_shared<kernel::account::UnlockedKeys>());
  app.states().manage(std::make_shared<sync::credential::SessionKeys>(
      platform::keyring::secret_service(std::string(sync::credential::kKeyCacheService))));
}

void register_lifecycle_recorder(platform::shell::App& app) {
  auto db = app.states().try_get<sync::db::SyncDb>();
  if (!db) return;
  app.states().manage(std::static_pointer_cast<features::lifecycle::WatcherChangeRecorder>(
      std::make_shared<sync::lifecycle::Recorder>(std::move(db))));
  app.states().manage(std::static_pointer_cast<features::lifecycle::TransitionSource>(
      std::make_shared<sync::lifecycle::TransitionSource>(app)));
}

}  // namespace nolvi::lib
