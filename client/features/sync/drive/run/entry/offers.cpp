/*
 * Asks the relay's vault index whether a vault's generation has a successor and, if so, records a
 * rejoin offer on the vault. The three public functions differ in where the vault id and the relay
 * client come from: one is given the id, one reads it from the sync store and hands over to the
 * first, and one uses a client the caller has already locked. A standing offer ends them before
 * the relay is contacted, and an index that can't be had ends them with success. An index that
 * arrives goes to apply_index, where the flags are written.
 */
#include <algorithm>

#include "client/base/log.hpp"
#include "client/features/sync/drive/run/entry/entry.hpp"
#include "client/features/sync/drive/run/session/session.hpp"

namespace nolvi::features::sync::drive::run::entry {

namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::drive::run::entry";

// Whether an offer is already standing; the entry's read error is returned.
Result<bool> already_offered(state::SyncState& state, std::string_view local_vault) {
  auto entry = state.clone_vault_entry(local_vault);
  if (!entry) return std::unexpected(entry.error());
  return entry->vault_lineage_replaced;
}

// Takes the relay-client lock itself and holds it for the whole listing, so a caller that already
// holds the lock must go through offer_successor_with_client instead.
Result<relay_client::VaultsResponse> list_locked(relay_client::SharedRelayClient& relay) {
  auto guard = relay.lock();
  if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
  return relay_client::list_vaults(*guard);
}

// Marks the vault when the index names a successor for it, scanning in
// the relay's order.
Result<void> apply_index(state::SyncState& state, std::string_view local_vault,
                         const db::VaultId& vault, const relay_client::VaultsResponse& index) {
  // Both conditions must hold on the same entry. With vault A listed without a successor and vault
  // B with one, a call for A finds nothing and leaves its flags as they are.
  const bool named = std::any_of(index.vaults.begin(), index.vaults.end(), [&](const auto& e) {
    return e.vault == vault && e.superseded_by.has_value();
  });
  if (!named) return {};
  log::info(kTarget,
            "the relay names a successor for this generation — offering a rejoin, not a restart",
            {{"local_id", local_vault}});
  // The offer is set before the two older flags are cleared, so a failure in between leaves the
  // vault with the offer showing rather than with no flag at all.
  if (auto r = state.set_lineage_replaced(local_vault, true); !r) return r;
  if (auto r = state.clear_root_mismatch(local_vault); !r) return r;
  return state.clear_relay_lost(local_vault);
}

}  // namespace

Result<void> offer_successor(state::SyncState& state, relay_client::SharedRelayClient& relay,
                             kernel::account::AccountStore& store, std::string_view local_vault,
                             const db::VaultId& vault) {
  auto offered = already_offered(state, local_vault);
  if (!offered) return std::unexpected(offered.error());
  if (*offered) return {};

  // Both branches below assign this, so the empty error is only a starting value.
  Result<relay_client::VaultsResponse> index = std::unexpected(CommandError::sync(""));
  if (auto fresh = session::refresh_token_if_expiring(relay, store); !fresh) {
    index = std::unexpected(std::move(fresh.error()));
  } else {
    index = list_locked(relay);
  }
  // Covers a refused token upkeep as well as a refused listing. If the refresh fails too, the
  // index keeps its error and the offer is dropped below.
  if (!index && relay_client::is_unauthorized(index.error())) {
    if (relay_client::refresh(relay, store)) index = list_locked(relay);
  }
  // Best-effort: the caller proceeds whatever the relay said.
  if (!index) return {};
  return apply_index(state, local_vault, vault, *index);
}

Result<void> offer_successor_for_stored_vault(db::SyncDb& db, state::SyncState& state,
                                              relay_client::SharedRelayClient& relay,
                                              kernel::account::AccountStore& store,
                                              std::string_view local_vault) {
  auto vault = db.vault_id(local_vault);
  if (!vault) return std::unexpected(vault.error());
  // A store that holds no vault id has no generation to look up, which is a success and not an
  // error.
  if (!*vault) return {};
  return offer_successor(state, relay, store, local_vault, **vault);
}

Result<void> offer_successor_with_client(state::SyncState& state, std::string_view local_vault,
                                         const db::VaultId& vault,
                                         relay_client::RelayClient& relay) {
  auto offered = already_offered(state, local_vault);
  if (!offered) return std::unexpected(offered.error());
  if (*offered) return {};
  // The caller's lock is in force here, so a refused session is not refreshed; it is dropped like
  // other listing errors.
  auto index = relay_client::list_vaults(relay);
  if (!index) return {};
  return apply_index(state, local_vault, vault, *index);
}

}  // namespace nolvi::features::sync::drive::run::entry
