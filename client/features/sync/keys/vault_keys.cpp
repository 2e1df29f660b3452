// A vault's keys: opened from its root (or its wrapped data key) when sync
// is turned on, and the root a vault is bound to taken from the relay when
// this device holds none.

#include "client/base/log.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::keys {
namespace {

namespace seal = sync_protocol::seal;
namespace derive = sync_protocol::derive;
using kernel::account::AccountStore;
using kernel::account::StoredVaultRoot;
using kernel::account::UnlockedKeys;

log::Field vault_field(std::string_view local_vault_id) {
  return {"local_vault_id", std::string(local_vault_id)};
}

// The held root opened, with the generation key of `vault` and the root's
// history key; Sync "wrong password" when it does not open.
struct OpenedRoot {
  // Tied to the root and the vault id together, while the history key comes from the root alone.
  // That is why callers seat the first under the vault id and the second under the root id.
  Key generation_key;
  Key history_key;
};
Result<OpenedRoot> open_root_and_derive(const StoredVaultRoot& row,
                                        const sync_protocol::VaultId& vault,
                                        const Key& account_key) {
  // Two failures stay distinct here: a blob that does not decode returns its own decode error,
  // while one that decodes but does not open becomes "wrong password". The root key itself stays
  // local; only the two keys derived from it leave.
  auto sealed = decode_sealed_key_blob(row.wrapped_root);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto root_key = opened_key_or_wrong_password(seal::open_root_key(account_key, row.root, *sealed));
  if (!root_key) return std::unexpected(std::move(root_key.error()));
  return OpenedRoot{derive::generation_key(*root_key, vault), derive::history_key(*root_key)};
}

// The vault's data key from its wrapped data key.
Result<Key> open_wrapped_dek(ByteView wrapped, const sync_protocol::VaultId& vault,
                             const Key& account_key) {
  // The vault id goes into the open along with the account key, so the caller must pass the
  // identity this wrap was stored with.
  auto sealed = decode_saved_vault_key(wrapped);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return opened_key_or_wrong_password(seal::open_dek(account_key, vault, *sealed));
}

// A vault with a sync identity: its held root, else its wrapped data key.
Result<void> unlock_existing(db::SyncDb& sync, AccountStore& account, UnlockedKeys& unlocked,
                             std::string_view local_vault_id, const Key& account_key) {
  // The identity is read again here rather than passed in, so a vault whose identity is gone by
  // now ends in an error instead of being unlocked under a stale id.
  auto again = sync.vault_id(local_vault_id);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!*again) return std::unexpected(CommandError::sync("vault is not enabled for sync"));
  const sync_protocol::VaultId vault = **again;

  // An error from this lookup ends the unlock. Only a root that is found but does not open, or no
  // root at all, leads on to the wrapped data key.
  auto held = keys::held::reseed_vault_root(sync, account, local_vault_id, vault);
  if (!held) return std::unexpected(std::move(held.error()));
  // Holds the reason the root did not open, so that it can be reported if there turns out to be no
  // wrapped data key to fall back on.
  std::optional<CommandError> kept;
  bool seated = false;
  if (*held) {
    auto opened = open_root_and_derive((*held)->row, vault, account_key);
    if (opened) {
      // Both keys must be seated for the root path to count. A failed insert returns at once and
      // does not try the wrapped data key, since the root did open and the fault lies elsewhere.
      if (auto r = unlocked.insert_key(vault, std::move(opened->generation_key)); !r) return r;
      if (auto r = unlocked.insert_history_key((*held)->row.root, std::move(opened->history_key));
          !r) {
        return r;
      }
      seated = true;
    } else {
      log::warn(kLogTarget,
                "the held vault root does not open under this key; falling back to the wrapped DEK",
                {vault_field(local_vault_id), {"error", opened.error().message()}});
      kept = std::move(opened.error());
    }
  }
  if (!seated) {
    auto wrapped = sync.wrapped_dek(local_vault_id);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    // With no wrap either, the user sees the root's own failure, for example "wrong password",
    // when a root was held; a vault with neither root nor wrap gets the 404 error instead.
    if (!*wrapped) return std::unexpected(missing_key_error(std::move(kept)));
    auto dek = open_wrapped_dek(**wrapped, vault, account_key);
    if (!dek) return std::unexpected(std::move(dek.error()));
    // This path seats the generation key only. A history key is derived from a root key, and no
    // root was opened here.
    if (auto r = unlocked.insert_key(vault, std::move(*dek)); !r) return r;
  }
  // Enabled last, so that a vault whose keys could not be opened or seated is not switched on by
  // this call.
  return sync.set_enabled(local_vault_id, true);
}

// A vault new to sync: a minted root, its intent stored before the relay
// sees it, published and bound, then recorded everywhere.
Result<void> enable_new(relay_client::SharedRelayClient& relay, db::SyncDb& sync,
                        AccountStore& account, UnlockedKeys& unlocked,
                        std::string_view local_vault_id, const Key& account_key,
                        base::RandomFill random) {
  auto minted = onboarding::mint_vault_root(account_key, std::nullopt, random);
  if (!minted) return std::unexpected(std::move(minted.error()));
  // The same root, wrapped root and vault id are used for the stored intent, the publish and the
  // local row below. Minting again between those steps would leave an intent that describes a
  // different root from the one the relay received.
  const transition::RootPublish publish{minted->root, minted->wrapped_root, minted->vault,
                                        kernel::account::KeySource::Derived, std::nullopt};
  if (auto r = transition::store_pending_transition(account, local_vault_id,
                                                    transition::Enable{publish});
      !r) {
    return r;
  }
  // The lambda limits the relay lock to the publish: the guard is released when it returns, so the
  // database writes below do not hold up other users of the client. A poisoned lock is reported
  // before the client is touched.
  auto keys = [&]() -> Result<keys::fenced::VaultKeySet> {
    auto guard = relay.lock();
    if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
    return keys::fenced::publish_new_vault_root(
        account, *guard, account_key, {minted->wrapped_root, minted->root, minted->vault}, random);
  }();
  // A failure here leaves the pending transition in place, because the publish may have reached
  // the relay before it failed.
  if (!keys) return std::unexpected(std::move(keys.error()));

  // Must be read before set_vault_root below, since afterwards the row would be there in every
  // case and had_row would say nothing. A failed read counts as no row.
  auto before = account.load_vault_root(local_vault_id);
  const bool had_row = before && *before;
  auto rotation = stamped_kit_rotation(account);
  if (!rotation) return std::unexpected(std::move(rotation.error()));

  StoredVaultRoot row;
  row.root = minted->root;
  row.wrapped_root = minted->wrapped_root;
  row.generation = minted->vault;
  row.key_source = kernel::account::KeySource::Derived;
  row.epoch = 0;
  // An empty wrap means there is none, and the row's field is then left unset rather than filled
  // with empty bytes.
  if (!keys->kit_wrap.empty()) row.kit_wrap = keys->kit_wrap;
  row.kit_rotation = *rotation;
  // The account row comes first, then the sync identity, and the pending transition is cleared
  // only once both are stored. Clearing it earlier would drop the record of an unfinished enable
  // if a later write failed.
  if (auto r = account.set_vault_root(local_vault_id, row); !r) return r;
  if (auto r = sync.install_identity(local_vault_id, row, keys->wrapped_dek); !r) return r;
  if (auto r = account.clear_pending_transition(local_vault_id); !r) return r;

  // Keys enter memory only after everything durable is written. If an insert fails, the stored
  // identity remains, and the next unlock goes through unlock_existing rather than minting a
  // second root.
  if (auto r = unlocked.insert_key(minted->vault, std::move(keys->generation_key)); !r) return r;
  const std::optional<Id16> bound = had_row ? std::optional<Id16>(minted->root) : std::nullopt;
  return seat_vault_key(sync, account, unlocked, account_key, local_vault_id, bound, minted->root,
                        std::move(keys->history_key));
}

}  // namespace

// Turns the empty result of a failed open into an error. The key is taken by value so that it can
// be moved out to the caller.
Result<Key> opened_key_or_wrong_password(std::optional<Key> opened) {
  if (!opened) return std::unexpected(CommandError::sync("wrong password"));
  return std::move(*opened);
}

// An earlier error wins because it says more than a plain "not found"; without one, the result is
// the error a 404 from the relay would give.
CommandError missing_key_error(std::optional<CommandError> earlier) {
  if (earlier) return std::move(*earlier);
  return relay_client::RelayFault::from_status(404, false).into_error("");
}

// Gives the rotation number to stamp on a newly stored root row. With a kit at rotation 3 the row
// gets 3; with no kit it gets none, which is not the same as 0.
Result<std::optional<std::int64_t>> stamped_kit_rotation(AccountStore& account) {
  auto kit = account::load_recovery_kit(account);
  if (!kit) return std::unexpected(kit.error());
  if (!*kit) return std::optional<std::int64_t>();
  return std::optional<std::int64_t>((*kit)->kit_rotation);
}

// A plain yes or no: bytes that do not decode and a key that does not open them both give false,
// so a caller that needs the reason must use the decode and open steps itself.
bool sealed_root_opens(const Key& account_key, const Id16& root, ByteView sealed_root) {
  auto sealed = decode_sealed_key_blob(sealed_root);
  if (!sealed) return false;
  return seal::open_root_key(account_key, root, *sealed).has_value();
}

// Chooses by stored identity alone, whether or not sync is currently enabled. A vault that was
// turned off keeps its identity and is reopened without the relay; only one with no identity mints
// and publishes a new root.
Result<void> unlock_vault_key(relay_client::SharedRelayClient& relay, db::SyncDb& sync,
                              AccountStore& account, UnlockedKeys& unlocked,
                              std::string_view local_vault_id, const Key& account_key,
                              base::RandomFill random) {
  auto vault = sync.vault_id(local_vault_id);
  if (!vault) return std::unexpected(std::move(vault.error()));
  if (*vault) return unlock_existing(sync, account, unlocked, local_vault_id, account_key);
  return enable_new(relay, sync, account, unlocked, local_vault_id, account_key, random);
}

// Checks a root from the relay without storing anything. An empty result means the root does not
// fit this account key or this vault's data key, and the caller reports it as not taken; an error
// means the check could not finish or the lineage was refused.
Result<std::optional<VerifiedRoot>> verify_bound_root(relay_client::RelayClient& relay,
                                                      AccountStore& account, const Key& account_key,
                                                      std::string_view local_vault_id,
                                                      const sync_protocol::VaultId& vault,
                                                      const Key& data_key, const Id16& root,
                                                      const relay_client::VaultsResponse& index) {
  using Verified = std::optional<VerifiedRoot>;
  auto record = relay_client::get_root(relay, root);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) {
    return std::unexpected(CommandError::sync(
        "the relay pointed to a synced copy it doesn't have. Nothing was recorded"));
  }
  auto sealed = decode_sealed_key_blob((*record)->blob);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  const std::optional<Key> root_key = seal::open_root_key(account_key, root, *sealed);
  if (!root_key) {
    log::warn(kLogTarget, "the vault's bound root does not open under this account's key",
              {vault_field(local_vault_id)});
    return Verified();
  }
  const Key generation_key = derive::generation_key(*root_key, vault);
  // The link between root and vault: the root must derive exactly the key this device already uses
  // for the vault. Opening under the account key is not enough, since another root of the same
  // account would open too.
  if (!(generation_key == data_key)) {
    log::warn(kLogTarget, "the vault's bound root does not derive this generation's key",
              {vault_field(local_vault_id)});
    return Verified();
  }
  // Certificates are sealed under the root's lineage key: a chain that
  // disagrees with them or with the vault index stops the take here,
  // before anything is written.
  auto chain = keys::lineage::certified_chain(**record, *root_key, index.vaults, vault);
  if (!chain) return std::unexpected(std::move(chain.error()));
  // A root the relay says succeeds another must prove it: one whose
  // certificates certify no chain is not taken.
  if ((*record)->predecessor && !*chain) {
    log::warn(kLogTarget, "the vault's bound root names a predecessor no certificate links it to",
              {vault_field(local_vault_id)});
    return std::unexpected(CommandError::lineage_uncertified());
  }
  auto kit_wrap = keys::fenced::kit_wrap_for_root(account_key, account, root, (*record)->kit_wrap,
                                                  (*record)->blob);
  if (!kit_wrap) return std::unexpected(std::move(kit_wrap.error()));
  return Verified(VerifiedRoot{std::move(**record), std::move(*chain), std::move(*kit_wrap),
                               derive::history_key(*root_key)});
}

// Fetches the root a vault is bound to when this device has only its data key. The early returns
// run from local checks to relay calls, and nothing from the fetched root is stored until
// verify_bound_root has accepted it.
Result<BoundRootOutcome> take_bound_root(relay_client::RelayClient& relay, db::SyncDb& sync,
                                         AccountStore& account, UnlockedKeys& unlocked,
                                         std::string_view local_vault_id, const Key& account_key) {
  auto identity = sync.open_vault_store(local_vault_id, false, db::NullVaultId::ReadsAsNone);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) return BoundRootOutcome::Skipped;
  auto enabled = sync.is_enabled(local_vault_id);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  if (!*enabled) return BoundRootOutcome::Skipped;

  // Any unfinished publish is settled before looking for a root, since it may change both the
  // vault's identity and the root it holds. A refused founding ends the take.
  auto resumed =
      keys::lineage::resume_root_publish(relay, sync, account, local_vault_id, account_key);
  if (!resumed) return std::unexpected(std::move(resumed.error()));
  if (resumed->kind == keys::lineage::RootPublishResume::Kind::FoundingRefused) {
    return BoundRootOutcome::NotTaken;
  }
  // A finished publish may have given the vault a fresh identity.
  identity = sync.open_vault_store(local_vault_id, false, db::NullVaultId::ReadsAsNone);
  if (!identity) return std::unexpected(std::move(identity.error()));
  if (!*identity) return BoundRootOutcome::Skipped;
  const sync_protocol::VaultId vault = **identity;

  auto held = keys::held::reseed_vault_root(sync, account, local_vault_id, vault);
  if (!held) return std::unexpected(std::move(held.error()));
  // A root already held is kept as it is; the relay's index is not consulted for it.
  if (*held) return BoundRootOutcome::RootHeld;

  std::optional<Key> data_key;
  auto wrapped = sync.wrapped_dek(local_vault_id);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  // The stored wrap is preferred, and one that does not open is an error rather than a reason to
  // try the key in memory. With no wrap and no unlocked key there is nothing to compare a root
  // against, so the vault is skipped.
  if (*wrapped) {
    auto dek = open_wrapped_dek(**wrapped, vault, account_key);
    if (!dek) return std::unexpected(std::move(dek.error()));
    data_key = std::move(*dek);
  } else {
    auto found = unlocked.vault_key(vault);
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return BoundRootOutcome::Skipped;
    data_key = std::move(**found);
  }

  auto index = relay_client::list_vaults(relay);
  if (!index) return std::unexpected(std::move(index.error()));
  std::optional<Id16> bound;
  // Finds the root by vault id. If the index lists vault A under root R1 and vault B under R2, a
  // call for B takes R2; a vault that is not listed is reported as not bound.
  for (const auto& entry : index->vaults) {
    if (entry.vault == vault) {
      bound = entry.root;
      break;
    }
  }
  if (!bound) return BoundRootOutcome::NotBound;

  auto verified = verify_bound_root(relay, account, account_key, local_vault_id, vault, *data_key,
                                    *bound, *index);
  if (!verified) return std::unexpected(std::move(verified.error()));
  if (!*verified) return BoundRootOutcome::NotTaken;
  VerifiedRoot& taken = **verified;

  // Lineage is stored ahead of the row that names the root, so a failure here leaves no row
  // pointing at a root whose chain was not saved. No chain at this point means the record named no
  // predecessor.
  if (taken.chain) {
    if (auto r = account::set_root_lineage(account, *bound, *taken.chain); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  StoredVaultRoot row;
  row.root = *bound;
  row.wrapped_root = taken.record.blob;
  row.generation = vault;
  row.key_source = kernel::account::KeySource::Derived;
  // Taken from the relay's record, unlike a newly minted root, which starts at 0. The same value
  // goes to the sync identity below so that both stores agree.
  row.epoch = static_cast<std::int64_t>(taken.record.epoch);
  if (!taken.kit_wrap.empty()) row.kit_wrap = taken.kit_wrap;
  if (auto r = account.set_vault_root(local_vault_id, row); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = keys::lineage::store_identity_root(sync, local_vault_id, *bound, taken.record.blob,
                                                  taken.kit_wrap, row.epoch);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Cleared only after both stores name the new root; a failure before this point leaves the
  // pending record standing.
  if (auto r = account.clear_pending_transition(local_vault_id); !r) {
    return std::unexpected(std::move(r.error()));
  }
  // Only the history key is seated here. The generation key was found equal to the vault's data
  // key, so the take changes no content key.
  if (auto r = unlocked.insert_history_key(*bound, std::move(taken.history_key)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  log::info(kLogTarget, "the vault took the root its generation is bound to",
            {vault_field(local_vault_id)});
  return BoundRootOutcome::Took;
}

}  // namespace nolvi::features::sync::keys
