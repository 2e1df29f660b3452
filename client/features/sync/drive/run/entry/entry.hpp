#pragma once

// The round entry: what surrounds one sync round of a vault for the
// scheduler. It opens the round's 120 s budget, keeps the relay session
// fresh, reruns the round once after a refused access token, rebuilds an
// unusable sync store and reruns, hands the paths the round changed to the
// cache index and the front end, runs the history retention pass, records
// the advisory frontier watch, and turns a failed round into a recorded
// error or a relay verdict.
//
//   auto again = entry::enter_round(inputs);   // true: run the vault again soon
//
// The entry's dealings with relay verdicts: when the relay refuses a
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
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/leg/leg.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/relay_client/client.hpp"
#include "client/kernel/account/account_store.hpp"

namespace nolvi::features::sync::drive::run::entry {

inline constexpr std::string_view kUnrecoverable =
    "this vault's sync data can't be used or recovered. Turn sync off and on again for this "
    "vault: ";

// One round of the vault with all that surrounds it. Success carries
// whether the scheduler should run the vault again soon; a relay verdict
// (root mismatch, refused key, relay lost, lineage replaced) is recorded on
// the vault and ends the entry successfully.
Result<bool> enter_round(leg::RoundInputs& inputs);

// The debug event "sync round relay amplitude" with the budget's count.
void report_relay_amplitude(std::string_view local_vault, const leg::RoundBudget& budget);

// Keeps the token fresh, lists the relay's vaults (after a refused session:
// one refresh and one more listing) and marks the vault when the index
// names a successor for `vault`.
Result<void> offer_successor(state::SyncState& state, relay_client::SharedRelayClient& relay,
                             kernel::account::AccountStore& store, std::string_view local_vault,
                             const db::VaultId& vault);

// The same for the vault id the vault's sync store holds; nothing when it
// holds none. A failing read of the store is returned.
Result<void> offer_successor_for_stored_vault(db::SyncDb& db, state::SyncState& state,
                                              relay_client::SharedRelayClient& relay,
                                              kernel::account::AccountStore& store,
                                              std::string_view local_vault);

// The offer inside the caller's hold of the relay-client lock: no token
// upkeep and no second listing.
Result<void> offer_successor_with_client(state::SyncState& state, std::string_view local_vault,
                                         const db::VaultId& vault,
                                         relay_client::RelayClient& relay);

}  // namespace nolvi::features::sync::drive::run::entry
