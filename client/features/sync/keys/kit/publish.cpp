// Publishing the device's kit seed (or taking on the kit that won the
// account's slot), and after a password reset opening every root again
// with the kit and sealing it under the new master password.

#include <map>
#include <set>
#include <string>

#include "client/base/log.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/fenced.hpp"
#include "client/features/sync/keys/held.hpp"
#include "client/features/sync/keys/kit/kit.hpp"
#include "client/kernel/config/vaults.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::keys::kit {
namespace {

namespace seal = sync_protocol::seal;
using Kind = CommandError::Kind;
using account::session::with_relay;

// Groups the two error kinds that republish_after_reset answers by reading the relay's generation
// again. An error of another kind goes back to its caller as it is.
bool kit_moved(const CommandError& error) {
  const Kind kind = relay_client::untraced(error).kind();
  return kind == Kind::KitWrapRequired || kind == Kind::KitGenerationStale;
}

// A root this device holds, by the vault it belongs to.
struct HeldRow {
  std::string local_vault_id;
  kernel::account::StoredVaultRoot row;
};

// Walks the configured vaults and keys their stored rows by root id, so that
// rewrap_roots_after_reset can go from a root in the relay's list to the local vault. A vault
// without a stored root is left out; a row that cannot be read fails the whole call.
Result<std::map<Id16, HeldRow>> held_roots(const Context& ctx) {
  auto configured = kernel::config::vaults(ctx.config);
  if (!configured) return std::unexpected(configured.error());
  std::map<Id16, HeldRow> held;
  for (const auto& vault : *configured) {
    auto row = ctx.account.load_vault_root(vault.id);
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    // Copied out first because the next statement moves the row away, and the order in which one
    // call's arguments are evaluated is not fixed.
    const Id16 root = (*row)->root;
    held.emplace(root, HeldRow{vault.id, std::move(**row)});
  }
  return held;
}

// The vault's saved data key sealed again under the password the reset
// set: unlock checks the password against that key, and a later password
// change re-wraps it from there. Only a sync store that names this root's
// generation and already keeps a key is touched; a failure is logged, as
// the cached root's re-seed is, and the re-wrap goes on.
void reseal_saved_vault_key(db::SyncDb& sync, std::string_view local_vault_id,
                            const sync_protocol::VaultId& generation, const Key& account_key,
                            const Key& root_key) {
  // The steps run in a lambda so that each failure ends up in one Result and is logged in one
  // place. The outer function returns nothing, so its caller carries on either way.
  auto resealed = [&]() -> Result<void> {
    auto identity = sync.load_identity(local_vault_id);
    if (!identity) return std::unexpected(identity.error());
    // No identity, another generation or no saved key counts as success with nothing written, so
    // this path never gives a store a key it did not already keep.
    if (!*identity || (*identity)->vault_id != generation || !(*identity)->wrapped_dek) return {};
    auto wrapped = keys::fenced::wrap_generation_key(account_key, generation, root_key);
    if (!wrapped) return std::unexpected(wrapped.error());
    return sync.store_wrapped_dek(local_vault_id, wrapped->wrapped);
  }();
  if (!resealed) {
    log::warn(
        kLogTarget,
        "could not seal the vault's saved key under the master password the reset set; "
        "unlocking this vault needs the reset with the kit again",
        {{"local_vault_id", std::string(local_vault_id)}, {"error", resealed.error().message()}});
  }
}

// Publishes the root under the relay's kit generation; when the kit
// generation moved between the read and the write, declares the new one
// and writes once more.
Result<void> republish_after_reset(const Context& ctx, relay_client::RelayClient& relay,
                                   const Key& account_write, const Id16& root,
                                   ByteView wrapped_root, ByteView kit_wrap) {
  // Only a failure matters here. The generation declared below is the one the relay reports, not
  // something taken from this result.
  if (auto synced = keys::load_or_init_recovery_kit(ctx.account, relay, account_write); !synced) {
    return std::unexpected(synced.error());
  }
  auto declared = relay_kit_generation(relay);
  if (!declared) return std::unexpected(declared.error());
  auto written = keys::fenced::republish_root_under_kit(ctx.account, relay, *declared, root,
                                                        wrapped_root, account_write, kit_wrap);
  // A success, or an error that has nothing to do with the kit generation, is final. Only a moved
  // generation is worth a second read.
  if (written || !kit_moved(written.error())) return written;
  auto refreshed = relay_kit_generation(relay);
  if (!refreshed) return std::unexpected(refreshed.error());
  // The same number again means a second write would declare exactly what was just refused, so the
  // first refusal is returned. With 4 declared, reading 4 again stops here, while reading 5 leads
  // to one more write that declares 5.
  if (*refreshed == *declared) return written;
  log::info(kLogTarget,
            "this account's kit generation moved under a kit-keyed root publish; declaring it "
            "again",
            {{"declared", *declared}, {"refreshed", *refreshed}});
  // This result is returned whatever it is, so a call writes at most twice.
  return keys::fenced::republish_root_under_kit(ctx.account, relay, *refreshed, root, wrapped_root,
                                                account_write, kit_wrap);
}

}  // namespace

// A wrap that does not decode and one that does not open under this kit key and root both give
// nullopt. Callers cannot tell the two apart; rewrap_roots_after_reset counts both as unopenable.
std::optional<Key> open_kit_wrap(const Key& kit_key, const Id16& root, ByteView kit_wrap) {
  auto sealed = decode_kit_wrap(kit_wrap);
  if (!sealed) return std::nullopt;
  auto opened = seal::open_recovery_root(kit_key, root, *sealed);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

// A default KitSeedPublish means the relay took this device's seed; true with a generation means
// the other kit was adopted. The relay client is passed in directly, so this function does no
// locking and no session refresh itself.
Result<KitSeedPublish> publish_or_adopt_kit_seed(const Key& account_key, AccountStore& store,
                                                 relay_client::RelayClient& relay) {
  auto account_write = relay_client::account_write_capability(relay.relay, account_key);
  if (!account_write) return std::unexpected(account_write.error());
  auto published = keys::fenced::publish_kit_seed(store, relay, *account_write);
  if (published) return KitSeedPublish{};
  if (relay_client::untraced(published.error()).kind() != Kind::KitGenerationStale) {
    return std::unexpected(std::move(published.error()));
  }
  auto adoption = adopt_relay_kit(account_key, store, relay);
  if (!adoption) return std::unexpected(adoption.error());
  // With nothing adopted, the caller gets the publish error that started this, since the adoption
  // itself did not fail.
  if (adoption->kind != KitAdoption::Kind::Adopted) {
    return std::unexpected(std::move(published.error()));
  }
  log::info(kLogTarget,
            "another device's kit won this account's slot; adopting it instead of publishing "
            "this device's",
            {{"generation", adoption->generation}});
  return KitSeedPublish{true, adoption->generation};
}

// Zero stands for an account with no kit seed on the relay, so callers can declare the result
// without a separate case for a missing record.
Result<std::uint64_t> relay_kit_generation(relay_client::RelayClient& relay) {
  auto record = relay_client::get_kit_seed(relay);
  if (!record) return std::unexpected(record.error());
  return *record ? (*record)->kit_generation : 0;
}

// Counts on from the relay's record and not from the local row: a record at 7 gives 8, no record
// gives 1.
Result<std::uint64_t> next_kit_generation(relay_client::SharedRelayClient& relay) {
  return with_relay<std::uint64_t>(relay,
                                   [](relay_client::RelayClient& c) -> Result<std::uint64_t> {
                                     auto record = relay_client::get_kit_seed(c);
                                     if (!record) return std::unexpected(record.error());
                                     return *record ? (*record)->kit_generation + 1 : 1;
                                   });
}

Result<void> stage_rewrapped_kit_seed(const Key& account_key, const Key& seed, AccountStore& store,
                                      relay_client::SharedRelayClient& relay,
                                      const Key& account_write) {
  auto email = account::load_email(store);
  if (!email) return std::unexpected(email.error());
  // A missing email skips the staging but still counts as success, so the roots already re-wrapped
  // are reported as done.
  if (!*email) {
    log::warn(kLogTarget,
              "no account email is recorded, so the re-wrapped kit seed was not staged");
    return {};
  }
  auto generation = next_kit_generation(relay);
  if (!generation) return std::unexpected(generation.error());
  auto row = account::load_recovery_kit(store);
  if (!row) return std::unexpected(row.error());
  // The seed is sealed with the same generation number that the row records below, so the two have
  // to change together.
  auto sealed =
      keys::seal_with_random_nonce(account_key, static_cast<std::int64_t>(*generation), seed);
  if (!sealed) return std::unexpected(sealed.error());
  account::StoredRecoveryKit staged;
  staged.email = **email;
  staged.wrapped_seed = std::move(*sealed);
  staged.kit_generation = static_cast<std::int64_t>(*generation);
  staged.kit_rotation = 0;
  // Carried over from the earlier row, so a kit the user has not yet acknowledged stays pending.
  // Without an earlier row it is false.
  staged.kit_pending = *row && (*row)->kit_pending;
  staged.seed_published = false;
  // The row is stored before the publish because publish_kit_seed is given only the store, not the
  // sealed seed. If the publish then fails, the row stays behind, marked as unpublished.
  if (auto stored = account::store_recovery_kit(store, staged); !stored) {
    return std::unexpected(stored.error());
  }
  return with_relay<void>(relay, [&](relay_client::RelayClient& c) {
    return keys::fenced::publish_kit_seed(store, c, account_write);
  });
}

// Opens each listed root with the kit key, seals it anew under the account key and the kit key,
// publishes it, and then updates the local copy. restore_with_seed may run this again from the
// start after a session refresh, so a repeated pass has to cope with roots that an earlier pass
// already published. The counts belong to one pass.
Result<RewrapCounts> rewrap_roots_after_reset(const Key& seed, const Key& account_key,
                                              const Context& ctx) {
  const Key kit_key = sync_protocol::derive::kit_seed_key(seed);
  auto account_write = with_relay<Key>(ctx.relay, [&](relay_client::RelayClient& c) {
    return relay_client::account_write_capability(c.relay, account_key);
  });
  if (!account_write) return std::unexpected(account_write.error());

  auto held = held_roots(ctx);
  if (!held) return std::unexpected(held.error());
  auto index = with_relay<relay_client::VaultsResponse>(
      ctx.relay, [](relay_client::RelayClient& c) { return relay_client::list_vaults(c); });
  if (!index) return std::unexpected(index.error());

  RewrapCounts counts;
  std::set<Id16> seen;
  for (const auto& entry : index->vaults) {
    // Several vaults may share a root, which needs publishing only once. Entries without a root
    // have nothing to re-wrap.
    if (!entry.root || seen.contains(*entry.root)) continue;
    const Id16 root = *entry.root;
    auto record = with_relay<std::optional<relay_client::RootRecord>>(
        ctx.relay, [&](relay_client::RelayClient& c) { return relay_client::get_root(c, root); });
    if (!record) return std::unexpected(record.error());
    if (!*record) continue;
    // Marked only once a record was found; a root without one is asked for again if a later entry
    // names it.
    seen.insert(root);
    auto root_key = open_kit_wrap(kit_key, root, (*record)->kit_wrap);
    // A root this kit does not open is counted and left as it is on the relay, and the loop goes
    // on with the others.
    if (!root_key) {
      ++counts.unopenable;
      continue;
    }
    auto wrapped_root = keys::seal_root_for_account(account_key, root, *root_key);
    if (!wrapped_root) return std::unexpected(wrapped_root.error());
    auto kit_wrap = seal_kit_root_wrap(kit_key, root, *root_key);
    if (!kit_wrap) return std::unexpected(kit_wrap.error());
    auto written = with_relay<void>(ctx.relay, [&](relay_client::RelayClient& c) {
      return republish_after_reset(ctx, c, *account_write, root, *wrapped_root, *kit_wrap);
    });
    if (!written) return std::unexpected(written.error());

    // The local row changes only after the relay took the new wraps, so a failed publish leaves it
    // as it was. Roots with no row on this device skip this block but still count as reopened.
    if (auto it = held->find(root); it != held->end()) {
      auto rotation = account::kit_rotation(ctx.account);
      if (!rotation) return std::unexpected(rotation.error());
      kernel::account::StoredVaultRoot& row = it->second.row;
      row.wrapped_root = *wrapped_root;
      row.kit_wrap = *kit_wrap;
      row.kit_rotation = *rotation;
      if (auto set = ctx.account.set_vault_root(it->second.local_vault_id, row); !set) {
        return std::unexpected(set.error());
      }
      // The sync cache is reseeded from the row just saved, so it comes after set_vault_root has
      // succeeded.
      keys::held::reseed_sync_cache(ctx.sync, it->second.local_vault_id, row);
      reseal_saved_vault_key(ctx.sync, it->second.local_vault_id, row.generation, account_key,
                             *root_key);
    }
    ++counts.reopened;
  }

  // The seed comes last: an early return in the loop above never gets here, so it is staged only
  // after the whole list was worked through.
  if (auto staged =
          stage_rewrapped_kit_seed(account_key, seed, ctx.account, ctx.relay, *account_write);
      !staged) {
    return std::unexpected(staged.error());
  }
  log::info(kLogTarget, "re-wrapped this account's roots under the master password the reset set",
            {{"reopened", counts.reopened}, {"unopenable", counts.unopenable}});
  return counts;
}

}  // namespace nolvi::features::sync::keys::kit
