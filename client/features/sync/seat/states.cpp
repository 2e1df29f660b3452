// The managed states a sync step fetches, and the account key this device
// holds.

#include "client/features/sync/config/config.hpp"
#include "client/features/sync/credential/credential.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/reachability/reachability.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "client/kernel/clock.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/kernel/sync_status/sync_state.hpp"

namespace nolvi::features::sync::seat {

// The fetch template in seat.hpp builds its error here, so every missing state reads the same to
// the caller.
CommandError not_initialised() { return CommandError::sync("sync state is not initialised"); }

Result<std::shared_ptr<kernel::account::AccountStore>> state_account_store(
    platform::shell::App& app) {
  return fetch<kernel::account::AccountStore>(app);
}
Result<std::shared_ptr<kernel::account::UnlockedKeys>> state_unlocked_keys(
    platform::shell::App& app) {
  return fetch<kernel::account::UnlockedKeys>(app);
}
Result<std::shared_ptr<credential::SessionKeys>> state_session_keys(platform::shell::App& app) {
  return fetch<credential::SessionKeys>(app);
}
Result<std::shared_ptr<kernel::config::AppState>> state_app(platform::shell::App& app) {
  return fetch<kernel::config::AppState>(app);
}
Result<std::shared_ptr<reachability::ReachabilityState>> state_reachability(
    platform::shell::App& app) {
  return fetch<reachability::ReachabilityState>(app);
}
Result<std::shared_ptr<db::SyncDb>> state_sync_db(platform::shell::App& app) {
  return fetch<db::SyncDb>(app);
}
Result<std::shared_ptr<kernel::sync_status::SyncState>> state_sync_state(
    platform::shell::App& app) {
  return fetch<kernel::sync_status::SyncState>(app);
}

// The result has two layers: an error means a state or the config section could not be read, while
// a success holding an empty optional means there is no key to use. Callers must test both before
// touching the key.
Result<std::optional<sync_protocol::Key>> held_account_key(platform::shell::App& app) {
  auto state = state_app(app);
  if (!state) return std::unexpected(state.error());
  auto session = state_session_keys(app);
  if (!session) return std::unexpected(session.error());
  auto section = config::read_sync_section(**state);
  if (!section) return std::unexpected(section.error());
  // No e-mail is an ordinary answer here, whereas require_signed_in turns the same case into an
  // error.
  if (!section->email) return std::optional<sync_protocol::Key>();
  // The lifetime is computed from the section just read and the clock is sampled per call, so a
  // changed key_ttl_days applies from the next lookup.
  return (*session)->held_account_key(*section->email,
                                      credential::key_lifetime(section->key_ttl_days),
                                      kernel::clock::unix_now_secs());
}

// Takes the two states from the caller instead of fetching them, so it cannot fail with the
// not-initialised error. It does the same lookup as held_account_key, but each way of having no
// key becomes an error and a success always carries one.
Result<sync_protocol::Key> require_signed_in(credential::SessionKeys& session_keys,
                                             kernel::config::AppState& state) {
  auto section = config::read_sync_section(state);
  if (!section) return std::unexpected(section.error());
  if (!section->email) return std::unexpected(CommandError::sync("no account is signed in"));
  auto held = session_keys.held_account_key(*section->email,
                                            credential::key_lifetime(section->key_ttl_days),
                                            kernel::clock::unix_now_secs());
  // Tests the outer layer, a failed lookup; the inner optional is tested separately below.
  if (!held) return std::unexpected(held.error());
  // An account is named, but this device holds none of its keys.
  if (!*held) return std::unexpected(CommandError::account_write_needs_unlock());
  // The optional is known to be filled at this point, and the key is moved out of the local
  // instead of copied.
  return std::move(**held);
}

}  // namespace nolvi::features::sync::seat
