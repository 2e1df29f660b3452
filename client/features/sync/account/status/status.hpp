#pragma once

// Where the account stands, for the account panel, answered at once on the
// thread that receives the command: `sync_account_status` (the session,
// the relay's reachability, the machine-wide warnings, the recovery kit's
// health, a suspension, a relay address that can't be used and a refused
// key) and `sync_account_info` (the account's identity strings). Both only
// read: no store is written, the relay is not called and no sync request
// is queued.
//
//   auto status = account::status::account_status(app);   // the reply object
//   if (!status) return answer(reply, status.error());
//
// Alongside them sit two readers that the vault status shares: the
// integrity alert of a vault's sync-state entry, and whether the user
// dismissed a folder's network or read-storm warning.
//
//   if (auto alert = status::integrity_alert_of(entry, vault_folder)) ...
//   bool quiet = warnings::read_storm_root_dismissed(state, root);

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/drive/state/records.hpp"
#include "client/kernel/config/app_state.hpp"
#include "client/platform/shell/invocation.hpp"

namespace nolvi::platform::shell {
class App;
}

namespace nolvi::features::sync::account::status::warnings {

// Whether the root's text is listed, byte for byte, in [warnings]
// `dismissed_network_roots`; no when the section is missing or unreadable.
bool network_root_dismissed(kernel::config::AppState& state, const std::filesystem::path& root);
// The same against `dismissed_read_storm_roots`.
bool read_storm_root_dismissed(kernel::config::AppState& state, const std::filesystem::path& root);

}  // namespace nolvi::features::sync::account::status::warnings

namespace nolvi::features::sync::account::status {

// A vault's integrity alert: "forked" (with the device and the count of
// withheld frames), "registry-diverged", "pages-diverged" or
// "heartbeat-suppressed" (with the device), or "tamper" (neither).
struct IntegrityAlert {
  std::string kind;
  std::string vault;
  std::optional<std::string> device;
  std::optional<std::uint64_t> missing_count;
  friend bool operator==(const IntegrityAlert&, const IntegrityAlert&) = default;
};

// The alarm recorded in the entry, else its tamper flag; none for neither.
// `vault` names the vault in the alert (its folder, or its id).
std::optional<IntegrityAlert> integrity_alert_of(const drive::state::VaultSyncEntry& entry,
                                                 std::string_view vault);
// {kind, vault, device, missing_count}, absent members as null.
platform::shell::Json to_json(const IntegrityAlert& alert);

}  // namespace nolvi::features::sync::account::status

namespace nolvi::features::sync::account::status {

// The reply of `sync_account_status`: {session, reachability,
// store_unavailable, integrity_alert, storage_full, data_root_on_network,
// read_storm, recovery_kit, suspended, relay_address_invalid_spec,
// key_refused}. Fails when [sync] cannot be read, when the account store
// holds a connection and its session, kit row, stored e-mail or key
// refusal cannot be read, and for a stored key refusal this build does not
// know; every other lookup that fails only leaves its field at its
// quiet value.
Result<platform::shell::Json> account_status(platform::shell::App& app);

// The reply of `sync_account_info`: {email, relay_url, default_relay_url,
// device_name}.
Result<platform::shell::Json> account_info(platform::shell::App& app);

// `sync_account_status` and `sync_account_info`.
std::span<const platform::shell::CommandBinding> commands();

}  // namespace nolvi::features::sync::account::status
