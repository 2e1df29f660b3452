#pragma once

// The round's root gate: that the relay holds this vault's root as this
// device does, and the vault's sealed label. It runs in the round's
// preparation, under the preparation's hold of the relay client, once per
// relay address and vault while the process lives:
//
//   if (!*ctx.inputs.state.root_republished(relay.relay, ctx.vault))
//     if (auto r = republish::republish_vault_root(ctx, relay, write_capability); !r) return r;
//
// A root the relay lost is founded again from this device while its
// lineage never moved (epoch 0); one the relay holds unbound is bound
// (genesis); any other disagreement stops the round before it writes. The
// label is published when the relay has none; a failure there is only
// warned about, and the next round asks again. Whatever was written asks
// the scheduler for another round soon.
//
// Also here: the label every publication of it uses, the vault folder's
// name sealed under the vault key.
//
//   auto r = republish::publish_folder_label(relay, unlocked, vault, held_root, folder);

#include <filesystem>
#include <optional>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/store.hpp"
#include "client/features/sync/drive/leg/leg.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/unlocked_keys.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::drive::run::republish {

inline constexpr std::string_view kLogTarget =
    "nolvi_client_lib::features::sync::drive::run::republish";

// The root step (when the round holds a root) and the label step; then the
// pair (relay address, vault) is marked settled unless the label step
// failed. Errors: RelayLost, KitWrapNeedsUnlock, AccountWriteNeedsUnlock,
// KeyEpochChanging, KeyEpochStale, KitSeedRequired, RootMismatch, Sync
// "the relay refused this vault's genesis bind and then lost its root",
// and any relay or store error as it came. `relay` is the client the
// caller holds locked; `write_capability` is the vault's, from its
// generation key.
Result<void> republish_vault_root(leg::RoundContext& ctx, relay_client::RelayClient& relay,
                                  const sync_protocol::Key& write_capability);

// PUT /vaults/{vault}/meta with the vault's label, its folder's name (as
// the user named the vault), sealed under the vault key; with the root
// headers when `root` is given.
Result<void> publish_folder_label(relay_client::RelayClient& relay,
                                  kernel::account::UnlockedKeys& unlocked, const db::VaultId& vault,
                                  const std::optional<db::RootId>& root,
                                  const std::filesystem::path& folder);

}  // namespace nolvi::features::sync::drive::run::republish
