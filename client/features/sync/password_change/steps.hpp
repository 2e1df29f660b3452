#pragma once

// The small steps the password change's parts share: the relay's origin,
// the password keys of one password, and the account-write key they give.
// Internal to the password change.

#include <cstdint>
#include <string>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::password_change::steps {

// The canonical origin of the shared client's relay address, read under
// its lock ("relay client lock poisoned").
Result<std::string> relay_origin_of(relay_client::SharedRelayClient& relay);

// The password keys of `password` for KDF `version`, bound to `origin`.
Result<sync_protocol::derive::PasswordKeys> derive_keys(std::string_view email,
                                                        const sync_protocol::SecretText& password,
                                                        std::uint8_t version,
                                                        std::string_view origin);

// The account-write key of `account_key` for the relay of `origin`.
sync_protocol::Key account_write_key(const sync_protocol::Key& account_key,
                                     std::string_view origin);

}  // namespace nolvi::features::sync::password_change::steps
