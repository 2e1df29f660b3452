#pragma once

// What the sync feature's status state shares with the rest of the core:
// the relay's device list as the device commands last fetched it. The sync
// feature registers its state under this type; page history reads the list
// to name the devices that made a version.
//
//   auto sync = app.states().try_get<kernel::sync_status::SyncState>();
//   if (sync)
//     if (auto devices = sync->device_entries())
//       for (const auto& d : *devices) ... d.actor_id ... d.label ...
//
// Until a sync state is registered, readers treat the device list as
// unknown: no device is named, and no attachment is in transfer.

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "client/error/command_error.hpp"

namespace nolvi::kernel::sync_status {

// One device of the relay's list, as much of it as readers outside sync use.
struct DeviceEntry {
  std::string actor_id;  // the device's actor id in hexadecimal, as the relay gave it
  std::string label;     // the device's name; may be empty
};

class SyncState {
 public:
  SyncState() = default;
  virtual ~SyncState() = default;
  SyncState(const SyncState&) = delete;
  SyncState& operator=(const SyncState&) = delete;

  // A copy of the device list held, in its stored order; none when no list
  // has been fetched.
  virtual std::optional<std::vector<DeviceEntry>> device_entries() = 0;

  // The vault's attachment paths whose transfer is in flight, read under
  // the state's lock. A state that moves no attachments has none.
  virtual Result<std::set<std::string, std::less<>>> asset_progress(std::string_view vault_id) {
    (void)vault_id;
    return std::set<std::string, std::less<>>{};
  }
};

}  // namespace nolvi::kernel::sync_status
