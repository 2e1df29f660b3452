#pragma once

// The round entry's dealings with relay verdicts: when the relay refuses a
// vault in a way no retry mends, the round records a verdict flag on the
// vault, and asks the relay's vault index whether the vault's generation has
// a successor. If it has, the user is offered a rejoin rather than a
// restart: the vault shows `vault_lineage_replaced`, and the two flags a
// successor makes moot are cleared.
//
//   state->record_relay_verdict(local_id, state::RelayVerdict::RootMismatch);
//   (void)entry::offer_successor_for_stored_vault(db, *state, relay, store, local_id);
//
// An offer is best-effort: relay, token and listing failures are dropped;
// only a poisoned sync-state lock fails it. While `vault_lineage_replaced`
// is set, a further offer asks the relay nothing.

#include <string_view>

#include "client/error/command_error.hpp"
#include "client/features/sync/client/client.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/kernel/account/account_store.hpp"

namespace nolvi::features::sync::drive::run::entry {

// Keeps the token fresh, lists the relay's vaults (after a refused session:
// one refresh and one more listing) and marks the vault when the index
// names a successor for `vault`.
Result<void> offer_successor(state::SyncState& state, client::SharedRelayClient& relay,
                             kernel::account::AccountStore& store, std::string_view local_vault,
                             const db::VaultId& vault);

// The same for the vault id the vault's sync store holds; nothing when it
// holds none. A failing read of the store is returned.
Result<void> offer_successor_for_stored_vault(db::SyncDb& db, state::SyncState& state,
                                              client::SharedRelayClient& relay,
                                              kernel::account::AccountStore& store,
                                              std::string_view local_vault);

// The offer inside the caller's hold of the relay-client lock: no token
// upkeep and no second listing.
Result<void> offer_successor_with_client(state::SyncState& state, std::string_view local_vault,
                                         const db::VaultId& vault, client::RelayClient& relay);

}  // namespace nolvi::features::sync::drive::run::entry
