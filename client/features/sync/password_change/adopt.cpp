// Taking a vault root that another device re-wrapped under a new master
// password.

#include "client/base/log.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/password_change/password_change.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::password_change {

// Replaces this device's stored wrap of a vault root with the relay's one when only the relay's
// opens under the given account key, then returns the generation key derived from that root. No
// stored root is replaced until the relay's blob has been shown to open. The account store is
// written first and must succeed; the copy in the sync database is a cache, so a failure there is
// only logged. An empty result covers each case that yields no key, including a root that was
// adopted but whose generation is not sync_id.
std::optional<sync_protocol::Key> adopt_rewrapped_roots(relay_client::SharedRelayClient& relay,
                                                        kernel::account::AccountStore& account,
                                                        db::SyncDb& sync,
                                                        const sync_protocol::Key& account_key,
                                                        const sync_protocol::VaultId& sync_id,
                                                        std::string_view local_vault_id) {
  using Adopted = std::optional<sync_protocol::Key>;
  const std::string local_id(local_vault_id);
  auto held = account.load_vault_root(local_vault_id);
  if (!held || !*held) return Adopted();
  kernel::account::StoredVaultRoot row = **held;
  // A stored wrap that already opens under this key needs no adoption, so the relay is not asked.
  if (keys::sealed_root_opens(account_key, row.root, row.wrapped_root)) return Adopted();

  auto record = account::session::with_session_refresh<std::optional<relay_client::RootRecord>>(
      relay, account,
      [&](relay_client::RelayClient& c) { return relay_client::get_root(c, row.root); });
  if (!record || !*record) return Adopted();
  const sync_protocol::Bytes blob = (*record)->blob;
  // Without this check, a wrap made under some other password could overwrite the local one.
  if (!keys::sealed_root_opens(account_key, row.root, blob)) return Adopted();

  sync_protocol::Bytes kit_wrap;
  if (auto made = keys::fenced::kit_wrap_for_root(account_key, account, row.root,
                                                  (*record)->kit_wrap, blob);
      made) {
    kit_wrap = std::move(*made);
  } else {
    log::warn(kLogTarget,
              "could not settle this root's recovery-kit wrap while adopting the re-wrapped root; "
              "the next unlock's repair is what fills it",
              {{"local_id", local_id}, {"error", made.error().message()}});
  }
  row.wrapped_root = blob;
  // The old kit wrap goes together with the root wrap it was stored beside. If no new one could be
  // made, the row is saved without any, and the rotation is cleared in both cases.
  row.kit_wrap.reset();
  if (!kit_wrap.empty()) row.kit_wrap = kit_wrap;
  row.kit_rotation.reset();
  if (auto stored = account.set_vault_root(local_vault_id, row); !stored) {
    log::warn(kLogTarget, "could not adopt the relay's re-wrapped vault root",
              {{"local_id", local_id}, {"error", stored.error().message()}});
    return Adopted();
  }
  if (auto cached = keys::lineage::store_identity_root(sync, local_vault_id, row.root, blob,
                                                       kit_wrap, row.epoch);
      !cached) {
    log::warn(kLogTarget, "could not cache the relay's re-wrapped vault root",
              {{"local_id", local_id}, {"error", cached.error().message()}});
  }
  log::info(kLogTarget,
            "adopted the vault root re-wrapped by another device's master-password change",
            {{"local_id", local_id}});

  // The root is already adopted at this point. Only the key is withheld, because it would belong
  // to another generation than the one asked for.
  if (row.generation != sync_id) return Adopted();
  auto root_key = keys::open_wrapped_with_key(account_key, row.root, blob);
  if (!root_key) return Adopted();
  sync_protocol::Key generation_key = sync_protocol::derive::generation_key(*root_key, sync_id);
  // The result stands even when the re-wrap cannot be stored: the next
  // unlock re-wraps again.
  if (auto wrapped = keys::fenced::seal_with_fresh_nonce(account_key, sync_id, generation_key);
      wrapped) {
    (void)sync.store_wrapped_dek(local_vault_id, *wrapped);
  }
  return Adopted(std::move(generation_key));
}

}  // namespace nolvi::features::sync::password_change
