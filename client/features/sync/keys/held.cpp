// A vault's root as this device holds it: account.db is the authority and
// the vault's sync store caches the same facts. Reconciling the two decides
// which copy stands and brings the other in line where it can.

#include <algorithm>
#include <string>

#include "client/base/log.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/held.hpp"
#include "client/features/sync/transition/transition.hpp"

namespace nolvi::features::sync::keys::held {
namespace {

constexpr std::string_view kInconsistent =
    "this vault's sync data is inconsistent. Rebuild sync state";

// An absent wrap and an empty one count as equal. reseed_sync_cache stores an empty wrap as
// absent, so a strict comparison would see a row holding an empty wrap as changed on each call and
// rewrite the cache every time.
bool same_wrap(const std::optional<Bytes>& cached, const std::optional<Bytes>& row) {
  const bool cached_some = cached && !cached->empty();
  const bool row_some = row && !row->empty();
  if (cached_some != row_some) return false;
  // Both sides agree on presence by now, so testing one is enough to make both dereferences valid.
  return !cached_some || *cached == *row;
}

// The cached root as a row of the vault at `generation`, under no rotation.
Result<std::optional<HeldRoot>> from_cache(db::SyncDb& sync, std::string_view local_vault_id,
                                           const Id16& generation, RootSource source) {
  auto cached = sync.identity_root(local_vault_id);
  if (!cached) return std::unexpected(std::move(cached.error()));
  // No cached root is a successful empty result; only a failed read becomes an error.
  if (!*cached) return std::nullopt;
  HeldRoot held{std::string(local_vault_id), {}, source};
  held.row.root = (*cached)->root;
  held.row.wrapped_root = std::move((*cached)->wrapped_root);
  // The generation is the caller's, not something read from the cache, so a root built here
  // matches the expected vault by construction and proves nothing about the cached copy.
  held.row.generation = generation;
  held.row.epoch = (*cached)->epoch;
  held.row.kit_wrap = std::move((*cached)->kit_wrap);
  return held;
}

// Whether the vault's open transition moves it to `expected`; a transition
// that cannot be read explains nothing.
bool transition_moves_to(AccountStore& account, std::string_view local_vault_id,
                         const Id16& expected) {
  auto pending = transition::pending_transition(account, local_vault_id);
  if (!pending || !*pending) return false;
  return transition::target_of((*pending)->transition) == expected;
}

}  // namespace

// The account row is tried first and the transition is consulted only on a mismatch. With a row at
// generation A: expecting A returns the row; expecting B with an open transition to B returns the
// cached root; expecting B with a transition to C, or none, is the inconsistency error.
Result<std::optional<HeldRoot>> verify_root_consistency(db::SyncDb& sync, AccountStore& account,
                                                        std::string_view local_vault_id,
                                                        const Id16& expected) {
  auto loaded = account.load_vault_root(local_vault_id);
  std::optional<StoredVaultRoot> row = loaded ? std::move(*loaded) : std::nullopt;
  if (!row) return from_cache(sync, local_vault_id, expected, RootSource::SyncCache);
  if (row->generation == expected) {
    return HeldRoot{std::string(local_vault_id), std::move(*row), RootSource::AccountStore};
  }
  if (!transition_moves_to(account, local_vault_id, expected)) {
    return std::unexpected(CommandError::sync(std::string(kInconsistent)));
  }
  // This can still be empty although an account row exists: that row belongs to another generation
  // and is not used as a fallback.
  return from_cache(sync, local_vault_id, expected, RootSource::PendingTransition);
}

void reseed_sync_cache(db::SyncDb& sync, std::string_view local_vault_id,
                       const StoredVaultRoot& row) {
  auto cached = sync.identity_root(local_vault_id);
  // A failed cache read does not match, so it falls through to the write just as a missing or
  // differing root does.
  if (cached && *cached && (*cached)->root == row.root &&
      (*cached)->wrapped_root == row.wrapped_root && (*cached)->epoch == row.epoch &&
      same_wrap((*cached)->kit_wrap, row.kit_wrap)) {
    return;
  }
  // The span borrows the bytes of `row`, which must stay alive and unchanged until the store call
  // returns.
  std::optional<std::span<const std::uint8_t>> kit_wrap;
  if (row.kit_wrap && !row.kit_wrap->empty()) kit_wrap = *row.kit_wrap;
  auto stored =
      sync.store_identity_root(local_vault_id, row.root, row.wrapped_root, kit_wrap, row.epoch);
  if (!stored) {
    log::warn(
        kLogTarget,
        "could not re-seed the sync store's cached root from the account store; the cache "
        "keeps its older reading until the next unlock",
        {{"local_vault_id", std::string(local_vault_id)}, {"error", stored.error().message()}});
  }
}

Result<std::optional<HeldRoot>> reseed_vault_root(db::SyncDb& sync, AccountStore& account,
                                                  std::string_view local_vault_id,
                                                  const Id16& expected) {
  auto held = verify_root_consistency(sync, account, local_vault_id, expected);
  // Errors and empty results leave here, so the switch can dereference `held` and neither store is
  // written without a root.
  if (!held || !*held) return held;
  switch ((*held)->source) {
    case RootSource::AccountStore: reseed_sync_cache(sync, local_vault_id, (*held)->row); break;
    // Neither copy is written while the transition is open: the account row still names another
    // generation, and copying it over the cache would replace the very root being returned.
    case RootSource::PendingTransition: break;
    case RootSource::SyncCache:
      if (auto r = account::reseed_unclaimed_vault_root(account, local_vault_id, (*held)->row);
          !r) {
        log::warn(
            kLogTarget, "could not re-seed the account store's root row from the sync cache",
            {{"local_vault_id", std::string(local_vault_id)}, {"error", r.error().message()}});
      }
      break;
  }
  // The result is the decision made before any re-seed, so `source` still says SyncCache even when
  // the account store has just taken the root.
  return held;
}

}  // namespace nolvi::features::sync::keys::held
