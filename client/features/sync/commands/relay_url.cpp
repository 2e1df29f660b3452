// SetRelayUrl: pointing this device at another relay. The session of the
// old relay ends before the address changes, so the device never holds a
// session of one relay together with the address of another.

#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/commands/sign_in.hpp"
#include "client/features/sync/commands/sign_out.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/reachability/reachability.hpp"
#include "text/text.hpp"

namespace nolvi::features::sync::commands::relay {

Result<void> set_relay_url(relay_client::SharedRelayClient& relay,
                           kernel::account::AccountStore& store,
                           drive::state::SyncState& sync_state, kernel::config::AppState& state,
                           relay_client::Reachability& reachability, std::string_view address) {
  if (reachability.load() == relay_client::kOffline)
    return std::unexpected(CommandError::offline());
  const std::string trimmed(text::trim_white_space(address));
  if (auto origin = relay_client::relay_origin(trimmed); !origin) {
    return std::unexpected(origin.error());
  }
  {
    auto guard = relay.lock();
    if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
    if (auto ended = account::session::sign_out_locally(store); !ended) return ended;
    guard->relay = trimmed;
    guard->access_token.reset();
    guard->access_expiry.reset();
  }
  reachability.store(static_cast<std::uint8_t>(reachability::Value::Unknown));
  if (auto r = sync_state.reset_account_entries(); !r) return r;
  auto section = config::read_sync_section(state);
  if (!section) return std::unexpected(section.error());
  section->relay_url = trimmed;
  return config::write_sync_section(state, *section);
}

}  // namespace nolvi::features::sync::commands::relay
