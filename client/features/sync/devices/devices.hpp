#pragma once

// The account's devices as the account panel lists them, and the
// retirement of one that is gone. The sync worker serves both requests:
// RefreshDevices reads the relay's device list (at most once every five
// seconds; otherwise it answers from the cache), checks the other devices'
// attestations against this device's view and keeps the result in the sync
// state; RetireDevice removes another device from the account on the
// relay. The device list command answers from the cache without the worker.
//
//   auto list = devices::refresh(relay, store, sync_db, state, key ? &*key : nullptr);
//   if (list) devices::store_cache(state, *list);
//   auto shown = devices::cached_list(store, state);          // no relay call
//   auto gone = devices::retire(relay, store, "00ff", account_key);
//   answer(reply, devices::device_list_reply(std::move(shown)));
//
// Neither the queue lock (the throttle) nor the sync state's lock (the
// cache) is held across a relay call. A failed listing is not a failed
// request: the reply then holds this device alone and says why the others
// are missing.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/features/sync/scheduler/scheduler.hpp"
#include "client/kernel/account/account_store.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/invocation.hpp"
#include "sync-protocol/forkcheck.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::credential {
class SessionKeys;
}
namespace nolvi::features::sync::db {
class SyncDb;
}

namespace nolvi::features::sync::devices {

using drive::state::DeviceView;

// Whether the other devices' rows are current, and why not.
enum class OthersStatus : std::uint8_t {
  Ok = 0,
  Unreachable = 1,
  Unauthorized = 2,
  SessionExpired = 3
};
std::string_view others_status_name(OthersStatus status);

struct DeviceList {
  // When the list came from the relay (whole seconds times 1000).
  std::optional<std::uint64_t> refreshed_at_ms;
  // This device's row first, then the others in the fork check's order.
  std::vector<DeviceView> devices;
  OthersStatus others_status = OthersStatus::Unreachable;
  friend bool operator==(const DeviceList&, const DeviceList&) = default;
};

// {devices: [{actor, label, last_seen_ms, this_device, last_heard_s,
// agreement, stale}], others_status, refreshed_at_ms}, absent values as
// null: the device commands' reply. The rows move into the JSON.
platform::shell::Json write_device_list(DeviceList list);
// The list written as above, or the error that came instead of it.
Result<platform::shell::Json> device_list_reply(Result<DeviceList> list);

// The least time between two reads of the relay's list.
inline constexpr std::chrono::seconds kRefreshThrottle{5};

// This device's label from the account row; Sync "this device has no name.
// Sign in again" when it is absent or blank. Used as stored (untrimmed).
Result<std::string> local_label(kernel::account::AccountStore& store);

// The attestation key this device holds for [sync]'s e-mail, within
// `key_ttl_days`; none without an e-mail, a held key or an attestation key.
Result<std::optional<sync_protocol::Key>> held_attestation_key(credential::SessionKeys& session,
                                                               kernel::config::AppState& state);

// Reads the relay's device list (the session refreshed first when about to
// expire, and once more after a 401) and runs the fork check on it. A
// listing that fails gives this device's row alone with the reason; only
// this device's identity, or the local view, failing to read is an error.
Result<DeviceList> refresh(relay_client::SharedRelayClient& relay,
                           kernel::account::AccountStore& store, db::SyncDb& sync_db,
                           drive::state::SyncState& state,
                           const sync_protocol::Key* attestation_key);

// Keeps a list whose others are current ("ok") as the cache, replacing the
// one before; any other list leaves the cache as it is.
void store_cache(drive::state::SyncState& state, const DeviceList& list);

// This device's row followed by the cached rows, or this row alone when
// nothing is cached ("session-expired" when the relay refused the session
// in this run, else "unreachable").
Result<DeviceList> cached_list(kernel::account::AccountStore& store,
                               drive::state::SyncState& state);

// A device actor id as the device list shows it: an optional "+", then
// hexadecimal digits only, at most 64 bits.
std::optional<std::uint64_t> parse_actor_id(std::string_view text);

// Retires another device of the account on the relay. Refused before any
// relay call: a text that is no actor id, this device, and a locked account
// (no `account_key`).
Result<void> retire(relay_client::SharedRelayClient& relay, kernel::account::AccountStore& store,
                    std::string_view text, const sync_protocol::Key* account_key);

// The sync worker's handlers of RefreshDevices (the throttle under the
// queue lock, then the refresh and the cache) and RetireDevice.
scheduler::Reply refresh_request(scheduler::HandlerContext& ctx);
scheduler::Reply retire_request(scheduler::HandlerContext& ctx);

// `sync_list_devices` (answered at once from the cache), and
// `sync_refresh_devices` and `sync_retire_device` (through the worker).
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::sync::devices
