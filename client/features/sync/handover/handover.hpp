#pragma once

// Handing a vault over to a fresh generation of its root: this device
// proves it holds the root key, seals a hand-over record naming the old
// and the new generation, keeps only the digest of the new generation's
// write capability, stores all of it as the vault's pending transition and
// drives that transition against the relay. A failure after the marker is
// stored leaves it for a later drive.
//
//   transition::DriveContext ctx{relay, account, sync_db, unlocked, handlers, &state, &app};
//   auto r = handover::supersede_vault_handover(ctx, "v1", account_key);

#include <optional>
#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/keys/held.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "sync-protocol/secret.hpp"

namespace nolvi::features::sync::handover {

inline constexpr std::string_view kNotEnabled = "vault is not enabled for sync";
inline constexpr std::string_view kNothingToHandOver =
    "this vault has no synced copy to hand over. Rebuild sync state";

// The root the vault's sync store still holds for the relay vault
// `sync_id`, re-seeded into the account store as an unclaimed row where
// nothing stands in the way. None when there is nothing to re-seed, and
// when the re-seed fails.
std::optional<keys::held::HeldRoot> held_root_check(db::SyncDb& sync,
                                                    kernel::account::AccountStore& account,
                                                    std::string_view local_vault_id,
                                                    const sync_protocol::Id16& sync_id);

// Hands the vault over to a fresh generation one epoch above the relay's
// record of its root. Sync kNotEnabled without a root row or sync
// identity, Sync kNothingToHandOver when no copy holds the root, Sync
// "wrong password" when the root does not open under `account_key` (before
// any relay call), RelayLost when the relay no longer has the root.
Result<void> supersede_vault_handover(transition::DriveContext& ctx,
                                      std::string_view local_vault_id,
                                      const sync_protocol::Key& account_key);

}  // namespace nolvi::features::sync::handover
