// The write-back once the relay took the new password: the kit seed, each
// vault's wraps in both stores, the cached keys and the KDF version.

#include <chrono>

#include "client/base/log.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/fenced.hpp"
#include "client/features/sync/keys/lineage.hpp"
#include "client/features/sync/password_change/password_change.hpp"

namespace nolvi::features::sync::password_change {
namespace {

using sync_protocol::Bytes;
using sync_protocol::Key;

// Brings the local stores in line with the password the relay has accepted. finish_change first
// promotes the staged kit seed, then checks for each pending row that the vault is still the same
// one and writes its new wraps, and last caches the session keys, settles the KDF record and
// clears the rows. The seed comes first because write_back_root recomputes the root's kit wrap
// from it. The rows are cleared at the very end, so a store error on the way leaves them in place.
constexpr std::string_view kIdentityMoved =
    "this vault's synced identity moved while the master-password change ran; its re-wrapped "
    "blobs were not written back";

// Turns the staged wrap into the live one: a kit at generation 4 is stored at 5, with no staged
// wrap and no key epoch. Without a kit row or a staged wrap it succeeds and changes nothing, so a
// second call does not raise the generation again.
Result<void> commit_staged_seed(kernel::account::AccountStore& account) {
  auto row = account::load_recovery_kit(account);
  if (!row) return std::unexpected(row.error());
  if (!*row || !(*row)->new_wrapped_seed) return {};
  account::StoredRecoveryKit kit = **row;
  kit.wrapped_seed = *kit.new_wrapped_seed;
  kit.kit_generation += 1;
  // The flip published the staged seed.
  kit.seed_published = true;
  kit.new_wrapped_seed.reset();
  kit.key_epoch.reset();
  return account::store_recovery_kit(account, kit);
}

// Writes the root's new wrap to the account store, then to the sync database. Without an account
// record, only a root already cached there is updated, keeping its kit wrap and epoch. The caller
// must have checked that the row has both a root and its new wrap, as both are dereferenced here
// unchecked.
Result<void> write_back_root(db::SyncDb& sync, kernel::account::AccountStore& account,
                             const Key& account_key, const account::PendingRewrap& row,
                             const std::optional<kernel::account::StoredVaultRoot>& record) {
  const std::string& local = row.local_vault_id;
  const Bytes& new_wrapped_root = *row.new_wrapped_root;
  if (!record) {
    auto cached = sync.identity_root(local);
    if (!cached) return std::unexpected(cached.error());
    if (!*cached) return {};
    std::optional<std::span<const std::uint8_t>> kit_wrap;
    if ((*cached)->kit_wrap) kit_wrap = std::span<const std::uint8_t>(*(*cached)->kit_wrap);
    return sync.store_identity_root(local, (*cached)->root, new_wrapped_root, kit_wrap,
                                    (*cached)->epoch);
  }
  std::optional<Bytes> kit_wrap = record->kit_wrap;
  std::optional<std::int64_t> rotation = record->kit_rotation;
  // The kit seed is committed under the new password by now, so the new
  // account key opens both it and the root's new wrap.
  auto recomputed = keys::fenced::kit_wrap_for_rewrapped_root(account_key, account_key, account,
                                                              *row.root, new_wrapped_root);
  if (recomputed) {
    auto current = account::kit_rotation(account);
    if (!current) return std::unexpected(current.error());
    // An empty result means that there is no kit wrap to store, and the rotation is then cleared
    // as well. Otherwise the wrap is stored with the kit's current rotation, so the two stay
    // paired.
    kit_wrap = recomputed->empty() ? std::nullopt : std::optional<Bytes>(std::move(*recomputed));
    rotation = kit_wrap ? std::optional<std::int64_t>(*current) : std::nullopt;
  } else {
    log::warn(kLogTarget,
              "could not recompute this vault root's recovery-kit wrap after the password change; "
              "keeping the one on record",
              {{"local_id", local}, {"error", recomputed.error().message()}});
  }
  kernel::account::StoredVaultRoot updated = *record;
  updated.wrapped_root = new_wrapped_root;
  updated.kit_wrap = kit_wrap;
  updated.kit_rotation = rotation;
  if (auto r = account.set_vault_root(local, updated); !r) return r;
  return keys::lineage::store_identity_root(
      sync, local, updated.root, new_wrapped_root,
      kit_wrap ? sync_protocol::ByteView(*kit_wrap) : sync_protocol::ByteView(), updated.epoch);
}

}  // namespace

Result<void> finish_change(db::SyncDb& sync, credential::SessionKeys& session,
                           kernel::account::AccountStore& account, std::string_view email,
                           const Key& account_key, const Key& attest_key,
                           const std::vector<account::PendingRewrap>& rows) {
  if (auto r = commit_staged_seed(account); !r) return r;
  for (const auto& row : rows) {
    auto record = account.load_vault_root(row.local_vault_id);
    if (!record) return std::unexpected(record.error());
    // A missing record is no mismatch, since a vault may have no stored root. If there is one, its
    // generation and root must be those the wraps were made for; otherwise the new blobs would
    // replace the keys of another identity.
    if (*record &&
        ((*record)->generation != row.vault_id || !row.root || (*record)->root != *row.root)) {
      log::warn(kLogTarget, kIdentityMoved, {{"local_id", row.local_vault_id}});
      continue;
    }
    // The sync database is checked separately, because the account store may hold no record to
    // compare, or the two may disagree.
    auto vault_id = sync.vault_id(row.local_vault_id);
    if (!vault_id) return std::unexpected(vault_id.error());
    if (!*vault_id || **vault_id != row.vault_id) {
      log::warn(kLogTarget, kIdentityMoved, {{"local_id", row.local_vault_id}});
      continue;
    }
    if (auto r = sync.store_wrapped_dek(row.local_vault_id, row.new_wrapped); !r) return r;
    if (row.root && row.new_wrapped_root) {
      if (auto r = write_back_root(sync, account, account_key, row, *record); !r) return r;
    }
  }
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  if (auto cached =
          session.cache_keys(email, account_key, attest_key, static_cast<std::uint64_t>(now));
      !cached) {
    log::warn(kLogTarget,
              "keyring cache write failed after password change; unlock will prompt next launch",
              {{"error", cached.error().message()}});
  }
  // Reached only after each row was written or skipped. Clearing comes last because run_pass takes
  // leftover rows for a change to resume.
  if (auto r = account::settle_kdf_change(account); !r) return r;
  return account::clear_pending_rewraps(account);
}

}  // namespace nolvi::features::sync::password_change
