#pragma once

// What this device does about another device's master-password change.
// That device re-wraps every root of the account under the new password
// and publishes them; this device still holds each root wrapped under the
// old one. When the user signs in or unlocks here with the new password,
// each vault's root is taken from the relay again.
//
//   auto key = password_change::adopt_rewrapped_roots(relay, account, sync,
//                                                     account_key, sync_id, "v1");
//   if (key) ... the vault's data key, re-wrapped under the new password

#include <optional>
#include <string_view>

#include "client/features/sync/client/client.hpp"
#include "client/kernel/account/account_store.hpp"
#include "sync-protocol/bytes.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::db {
class SyncDb;
}  // namespace nolvi::features::sync::db

namespace nolvi::features::sync::password_change {

inline constexpr std::string_view kLogTarget = "nolvi_client_lib::features::sync::password_change";

// When the vault's held root no longer opens under `account_key` and the
// relay's copy of it does, takes the relay's copy into account.db and the
// sync store's cache (with a kit wrap when one can be made) and, when the
// root's generation is `sync_id`, re-wraps the data key under the key.
// The data key in that last case, else none. Relay and read failures are
// dropped; failed writes are logged.
std::optional<sync_protocol::Key> adopt_rewrapped_roots(client::SharedRelayClient& relay,
                                                        kernel::account::AccountStore& account,
                                                        db::SyncDb& sync,
                                                        const sync_protocol::Key& account_key,
                                                        const sync_protocol::VaultId& sync_id,
                                                        std::string_view local_vault_id);

}  // namespace nolvi::features::sync::password_change
