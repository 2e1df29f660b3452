// The worker's EnableVault and RebuildVault: their shared preconditions,
// the vault label they publish, the asset scan of enable and the rebuild
// of a store that can no longer be read.

#include "client/base/log.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/commands/vaults.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/drive/assets/scan.hpp"
#include "client/features/sync/drive/run/republish/republish.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "client/features/sync/drive/state/faults.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/handover/handover.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/keys/kit/kit.hpp"
#include "client/features/sync/scheduler/requests.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/features/sync/transition/transition.hpp"

namespace nolvi::features::sync::commands {
namespace {

// Brings a vault into sync, or replaces a sync store that cannot be read. `enable_vault` and
// `rebuild_vault` both pass `preconditions`, which yields the account key that the later steps
// need, and both end by publishing the vault's label. Enable drives a first transition when the
// store has no identity, while rebuild tries an unfinished publish, then a held root, then a join
// as a new lineage. An unreadable store is set aside before its replacement is made, and the steps
// that can refuse the request come before that. The account store decides which route a rebuild
// takes, since the sync store can no longer say.
constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::commands";
constexpr std::string_view kLabelFailed =
    "sealed vault-label publish failed; recovery lists will show the opaque vault id";
constexpr std::string_view kLabelFailedAfterRebuild =
    "sealed vault-label publish failed after the rebuild; recovery lists will show the opaque "
    "vault id";

using Kind = CommandError::Kind;

keys::kit::Context kit_context(const VaultStates& st) {
  return {st.store, st.relay, st.sync_db, st.state};
}

bool store_did_not_open(kernel::account::AccountStore& store) {
  // Only an `account::Store` can report that it did not open; another implementation of the
  // interface counts as open.
  auto* opened = dynamic_cast<account::Store*>(&store);
  return opened != nullptr && opened->degraded();
}

// The checks both requests make before they touch the vault; the signed-in
// account's key.
Result<sync_protocol::Key> preconditions(const VaultStates& st, CommandError store_unavailable) {
  // The order matters: the offline and store checks are local and come before the token refresh,
  // which needs both the relay and the account store.
  if (st.reachability.load() == relay_client::kOffline)
    return std::unexpected(CommandError::offline());
  if (store_did_not_open(st.store)) return std::unexpected(std::move(store_unavailable));
  if (auto fresh = drive::run::session::refresh_token_if_expiring(st.relay, st.store); !fresh)
    return std::unexpected(std::move(fresh.error()));
  if (auto kit = ensure_account_kit(st); !kit) return std::unexpected(std::move(kit.error()));
  // Must follow `ensure_account_kit`, which may itself have just made a pending kit. In that case
  // the same request stops here with the pending-kit error and goes on to no vault work.
  if (auto pending = refuse_pending_kit(st.store); !pending)
    return std::unexpected(std::move(pending.error()));
  return seat::require_signed_in(st.session_keys, st.state);
}

transition::DriveContext drive_context(const VaultStates& st) {
  return {st.relay, st.store, st.sync_db, st.unlocked, st.handlers, &st.sync_state, &st.state};
}

// The label's publish under the relay-client lock.
Result<void> publish_label_locked(const VaultStates& st, std::string_view vault_id) {
  // The guard is held until the publish returns, so the client passed on stays locked throughout.
  auto guard = drive::run::session::lock_relay_client(st.relay);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return publish_vault_label(**guard, st.sync_db, st.store, st.unlocked, st.state, vault_id);
}

// The label published at the end of enable or rebuild: the relay's refusal
// of this device's key fails the request, anything else only costs the
// label (warned).
Result<void> publish_label_or_warn(const VaultStates& st, std::string_view vault_id,
                                   std::string_view warning) {
  auto published = publish_label_locked(st, vault_id);
  if (published) return {};
  // Three answers are told apart: an error from recording the refusal, true for a refused device
  // key, and false for any other failure. The first two fail the request, with true returning the
  // publish's own error; the last ends in a warning.
  auto refused = drive::state::on_key_refusal(st.sync_state, vault_id, published.error());
  if (!refused) return std::unexpected(std::move(refused.error()));
  if (*refused) return published;
  log::warn(kTarget, warning, {{"vault_id", vault_id}, {"error", published.error().message()}});
  return {};
}

// The folder the target names is still the one on record, when one is.
Result<void> check_witness(const ScanTarget& target) {
  const auto* recorded = std::get_if<kernel::witness::Recorded>(&target.witness);
  // With no recorded identity there is nothing to compare, so the folder is accepted as it is.
  if (recorded == nullptr) return {};
  auto now = kernel::witness::folder_identity(target.folder);
  if (!now) return std::unexpected(std::move(now.error()));
  // A different folder at the same path, such as another disk mounted there, must not have its
  // files recorded as this vault's assets.
  if (!(*now == recorded->identity)) {
    return kernel::witness::verdict_into_result(kernel::witness::PresenceVerdict::Mismatch,
                                                target.folder);
  }
  return {};
}

// Returns nothing on purpose: the inner function gathers the failures of the lock, the folder
// check and the scan into one warning, and the enable still succeeds.
void scan_assets(const VaultStates& st, std::string_view vault_id, const ScanTarget& target) {
  auto scanned = [&]() -> Result<void> {
    if (st.write_lock == nullptr) return std::unexpected(seat::not_initialised());
    if (auto r = check_witness(target); !r) return r;
    auto rows =
        drive::assets::scan::scan_assets(st.sync_db, *st.write_lock, vault_id, target.folder);
    if (!rows) return std::unexpected(std::move(rows.error()));
    return {};
  }();
  if (!scanned) {
    log::warn(kTarget, "the enable could not record the vault's assets; the first round will",
              {{"vault_id", vault_id}, {"error", scanned.error().message()}});
  }
}

bool is_enable_kind(const transition::LineageTransition& t) {
  // Payload kinds 1 and 5: the first publish of a root, plain or
  // certified.
  return std::holds_alternative<transition::Enable>(t) ||
         std::holds_alternative<transition::CertifiedEnable>(t);
}

Result<void> set_aside_unreadable(const VaultStates& st, std::string_view vault_id) {
  auto moved = st.sync_db.set_aside_store(vault_id, "corrupt");
  if (!moved) return std::unexpected(std::move(moved.error()));
  return {};
}

// Step 2 of the rebuild: an open transition over the store it discards.
// True when an unfinished first publish settled the vault on a root.
Result<bool> settle_open_transition(const VaultStates& st, std::string_view vault_id,
                                    const sync_protocol::Key& account_key) {
  // Three ways out: no open transition leaves the rebuild to its other routes, a kind other than
  // enable is cleared for the same result, and an enable is driven on in the hope that it settles
  // the vault.
  auto open = transition::pending_transition(st.store, vault_id);
  if (!open) return std::unexpected(std::move(open.error()));
  if (!*open) return false;
  if (!is_enable_kind((*open)->transition)) {
    log::warn(kTarget,
              "a lineage transition was open over the store this rebuild discards; the rebuild's "
              "own hand-over replaces it",
              {{"vault_id", vault_id}});
    if (auto r = transition::clear_pending_transition(st.store, vault_id); !r)
      return std::unexpected(std::move(r.error()));
    return false;
  }
  // The unreadable store is moved away before the transition is driven, so that the drive does not
  // run into it.
  if (auto r = set_aside_unreadable(st, vault_id); !r) return std::unexpected(std::move(r.error()));
  auto ctx = drive_context(st);
  auto driven = transition::drive_transition(ctx, vault_id, account_key, std::nullopt);
  if (!driven) return std::unexpected(std::move(driven.error()));
  // A transition that is still open has settled nothing, so the rebuild carries on with its other
  // routes.
  if (*driven == transition::Drive::Open) return false;
  // A finished drive is not enough by itself: true is returned only when the account store now
  // holds a root for the vault.
  auto held = st.store.load_vault_root(vault_id);
  if (!held) return std::unexpected(std::move(held.error()));
  if (!*held) return false;
  log::info(kTarget,
            "unreadable sync store rebuilt onto the root its unfinished publish had "
            "already claimed",
            {{"vault_id", vault_id}});
  return true;
}

}  // namespace

Result<void> ensure_account_kit(const VaultStates& st) {
  auto row = account::load_recovery_kit(st.store);
  if (!row) return std::unexpected(std::move(row.error()));
  if (!*row) {
    auto email = account::load_email(st.store);
    if (!email) return std::unexpected(std::move(email.error()));
    // Without an account e-mail there is no account to make a kit for, which is a success and not
    // a refusal.
    if (!*email) return {};
    auto key = seat::require_signed_in(st.session_keys, st.state);
    if (!key) return std::unexpected(std::move(key.error()));
    // Adopted from the relay, else minted here (pending) and published.
    return keys::kit::set_up(*key, kit_context(st));
  }
  // Nothing to send when the seed is already published or a newly wrapped seed is on the row. What
  // remains is a seed whose earlier publish did not finish, and it is tried again below.
  if ((*row)->seed_published || (*row)->new_wrapped_seed) return {};
  auto key = seat::require_signed_in(st.session_keys, st.state);
  if (!key) return std::unexpected(std::move(key.error()));
  auto published = keys::kit::publish_seed_refreshing(st.relay, st.store, *key);
  if (published) return {};
  // A stale generation is the one failure handled here: the kit is then adopted instead of
  // published. `untraced` is applied first so that the comparison sees the underlying kind. Other
  // errors go back to the caller.
  if (relay_client::untraced(published.error()).kind() != Kind::KitGenerationStale)
    return published;
  return keys::kit::adopt_after_stale(*key, kit_context(st));
}

Result<void> refuse_pending_kit(kernel::account::AccountStore& store) {
  auto row = account::load_recovery_kit(store);
  if (!row) return std::unexpected(std::move(row.error()));
  // An account without a kit row passes; only a row marked pending refuses.
  if (*row && (*row)->kit_pending) return std::unexpected(CommandError::recovery_kit_pending());
  return {};
}

// Takes the client itself and not the shared one, so locking is left to the caller, as
// `publish_label_locked` does. It fails when the vault has no folder on record or no vault id in
// its sync store.
Result<void> publish_vault_label(relay_client::RelayClient& relay, db::SyncDb& sync_db,
                                 kernel::account::AccountStore& store,
                                 kernel::account::UnlockedKeys& unlocked,
                                 kernel::config::AppState& state, std::string_view vault_id) {
  auto folder = find_vault_path(state, vault_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  auto vault = sync_db.vault_id(vault_id);
  if (!vault) return std::unexpected(std::move(vault.error()));
  if (!*vault) return std::unexpected(CommandError::sync("this vault has no synced copy"));
  // A root that cannot be confirmed does not stop the publish; it goes ahead with no root given.
  const auto held = handover::held_root_check(sync_db, store, vault_id, **vault);
  const std::optional<sync_protocol::Id16> root =
      held ? std::optional<sync_protocol::Id16>(held->row.root) : std::nullopt;
  return drive::run::republish::publish_folder_label(relay, unlocked, **vault, root, *folder);
}

// Every failure is just logged, a refused device key included, where `publish_label_or_warn` would
// fail the request.
void republish_vault_label(const VaultStates& st, std::string_view vault_id,
                           std::string_view warning) {
  if (auto r = publish_label_locked(st, vault_id); !r) {
    log::warn(kTarget, warning, {{"vault_id", vault_id}, {"error", r.error().message()}});
  }
}

Result<ScanTarget> enable_scan_target(kernel::config::AppState& state, const WitnessLookup& lookup,
                                      std::string_view vault_id) {
  auto folder = find_vault_path(state, vault_id);
  if (!folder) return std::unexpected(std::move(folder.error()));
  ScanTarget target{std::move(*folder), kernel::witness::NotRecorded{}};
  // Both the lookup and its answer may be empty. Either way the target keeps `NotRecorded`, which
  // `check_witness` later accepts without comparing folders.
  if (lookup) {
    if (auto recorded = lookup(vault_id)) target.witness = *recorded;
  }
  return target;
}

Result<void> enable_vault(const VaultStates& st, std::string_view vault_id,
                          const Result<ScanTarget>& scan) {
  auto key = preconditions(st, CommandError::enable_store_unavailable());
  if (!key) return std::unexpected(std::move(key.error()));
  auto identity = st.sync_db.open_vault_store(vault_id);
  if (!identity) return std::unexpected(seat::classify_presence(std::move(identity.error())));
  // The store opened but holds no identity, so this is a first enable and a transition has to be
  // driven. A vault that already has one skips this step, which is why enabling twice does not
  // start a second lineage.
  if (!*identity) {
    auto ctx = drive_context(st);
    auto driven = transition::drive_transition(ctx, vault_id, *key, std::nullopt);
    if (!driven) return std::unexpected(std::move(driven.error()));
    // The drive ended without an error but left the transition unfinished, so there is no settled
    // root to unlock a key from yet.
    if (*driven == transition::Drive::Open)
      return std::unexpected(CommandError::transition_pending());
  }
  // Reached by both the new and the already known vault, so the key is in place before the label
  // is published.
  if (auto r = keys::unlock_vault_key(st.relay, st.sync_db, st.store, st.unlocked, vault_id, *key);
      !r) {
    return std::unexpected(seat::classify_presence(std::move(r.error())));
  }
  if (auto r = publish_label_or_warn(st, vault_id, kLabelFailed); !r) return r;
  // A target that could not be worked out is passed over silently, as the scan is not needed for
  // the enable to succeed.
  if (scan) scan_assets(st, vault_id, *scan);
  return {};
}

Result<bool> rebuild_vault(const VaultStates& st, std::string_view vault_id,
                           const IdentityRead& read) {
  auto key = preconditions(st, CommandError::rebuild_store_unavailable());
  if (!key) return std::unexpected(std::move(key.error()));
  // The folder itself is not used here. Looking it up first makes a vault without a configured
  // path fail while its old store is still in place.
  if (auto folder = find_vault_path(st.state, vault_id); !folder)
    return std::unexpected(std::move(folder.error()));
  auto new_lineage = rebuild_unreadable_store(st, vault_id, *key, read);
  if (!new_lineage) return new_lineage;
  if (auto r = publish_label_or_warn(st, vault_id, kLabelFailedAfterRebuild); !r)
    return std::unexpected(std::move(r.error()));
  return new_lineage;
}

Result<bool> rebuild_unreadable_store(const VaultStates& st, std::string_view vault_id,
                                      const sync_protocol::Key& account_key,
                                      const IdentityRead& read) {
  // A private open: the store is read as it lies, never started afresh.
  auto identity = read ? read(vault_id) : st.sync_db.open_vault_store(vault_id);
  // Any successful read refuses the rebuild, even one that finds no identity, because a readable
  // store must not be discarded.
  if (identity) {
    return std::unexpected(
        CommandError::sync("this vault's sync data can be read, so there's nothing to rebuild"));
  }
  // Only a fault of the store itself allows the rebuild. Other failures, such as a folder that
  // cannot be reached, say nothing about the data and are returned with the store untouched.
  if (!drive::state::is_store_fault(identity.error())) {
    return std::unexpected(seat::classify_presence(std::move(identity.error())));
  }

  auto settled = settle_open_transition(st, vault_id, account_key);
  if (!settled) return std::unexpected(std::move(settled.error()));
  // False because the vault stands on the root its own unfinished publish had claimed, so its
  // lineage is kept.
  if (*settled) return false;

  auto held = st.store.load_vault_root(vault_id);
  if (!held) return std::unexpected(std::move(held.error()));
  // With a held root the vault keeps its lineage: the bad store is set aside, then the handover
  // supersedes it under the same vault. The answer is false, which the front end sees as
  // "KeptIdentity".
  if (*held) {
    if (auto r = set_aside_unreadable(st, vault_id); !r) return std::unexpected(r.error());
    auto ctx = drive_context(st);
    if (auto r = handover::supersede_vault_handover(ctx, vault_id, account_key); !r)
      return std::unexpected(std::move(r.error()));
    log::info(kTarget, "unreadable sync store rebuilt onto a fresh generation of the same vault",
              {{"vault_id", vault_id}});
    return false;
  }

  // The store failed to read a moment ago, so only the account store can
  // still name a root this device knew for the vault.
  auto again = st.store.load_vault_root(vault_id);
  std::optional<sync_protocol::Id16> knew;
  if (again && *again) knew = (*again)->root;
  // From here the vault joins afresh. Any root on record is forgotten and the old store is moved
  // away before `unlock_vault_key` runs, so it starts from neither.
  if (auto r = account::forget_vault_root(st.store, vault_id); !r)
    return std::unexpected(std::move(r.error()));
  if (auto r = set_aside_unreadable(st, vault_id); !r) return std::unexpected(r.error());
  if (auto r = keys::unlock_vault_key(st.relay, st.sync_db, st.store, st.unlocked, vault_id,
                                      account_key);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto now = st.store.load_vault_root(vault_id);
  if (!now) return std::unexpected(std::move(now.error()));
  if (knew && *now && (*now)->root != *knew) {
    if (auto r = keys::reseat_vault_root(st.sync_db, st.store, st.unlocked, account_key, vault_id,
                                         (*now)->root, knew);
        !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  log::warn(kTarget,
            "this device knew no permanent identity for the vault it rebuilt; it joined the relay "
            "as a new lineage and every other device will be asked to rejoin",
            {{"vault_id", vault_id}});
  // True marks the new lineage, which `rebuild_outcome` reports as "NewIdentity".
  return true;
}

}  // namespace nolvi::features::sync::commands
