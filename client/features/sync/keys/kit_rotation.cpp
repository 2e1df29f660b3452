// Replacing the account's recovery kit, and covering every root of the
// account under the kit in force once this device took on a new one.

#include <set>
#include <string>

#include "client/base/log.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/db/store.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/kernel/config/vaults.hpp"

namespace nolvi::features::sync::keys::kit_rotation {
namespace {

using Kind = CommandError::Kind;
using account::session::with_relay;
using Adoption = keys::kit::KitAdoption::Kind;
using RootSet = std::set<Id16>;

// Shared by the two adoption attempts of rotate_recovery_kit and by resume_kit_rotation.
Result<keys::kit::KitAdoption> adopt_in_session(const Key& wrapping_key, const Context& ctx) {
  return account::session::with_session_refresh<keys::kit::KitAdoption>(
      ctx.relay, ctx.account, [&](relay_client::RelayClient& c) {
        return keys::kit::adopt_relay_kit(wrapping_key, ctx.account, c);
      });
}

// One root published again under the kit in force, under one hold of the
// relay-client lock: the kit wrap that was published.
Result<Bytes> publish_cover(const Key& wrapping_key, const Context& ctx, const Id16& root,
                            const Key& root_key, ByteView wrapped_root) {
  return with_relay<Bytes>(ctx.relay, [&](relay_client::RelayClient& c) -> Result<Bytes> {
    auto account_write = relay_client::account_write_capability(c.relay, wrapping_key);
    if (!account_write) return std::unexpected(account_write.error());
    return keys::fenced::publish_with_kit_wrap(ctx.account, c, wrapping_key, *account_write, root,
                                               root_key, wrapped_root);
  });
}

// What one pass has learned, filled by cover_held from the local rows and then by cover_listed
// from the relay's list. The sets ending in here come from the first, those ending in remote from
// the second.
struct Sweep {
  // The two phases count rewrapped and already_covered as they go; skipped is worked out only at
  // the end, in cover_roots.
  CoverCounts counts;
  RootSet covered_here;
  RootSet covered_remote;
  RootSet unopenable_here;
  RootSet unopenable_remote;
};

// Covers the roots this device has rows for. A root key that does not open is noted and passed
// over, while a failed read, publish or write ends the sweep.
Result<void> cover_held(const Key& wrapping_key, const Context& ctx, Sweep& sweep) {
  auto configured = kernel::config::vaults(ctx.config);
  if (!configured) return std::unexpected(configured.error());
  for (const auto& vault : *configured) {
    auto row = ctx.account.load_vault_root(vault.id);
    if (!row) return std::unexpected(row.error());
    if (!*row) continue;
    // Read again for each vault, because publishing an earlier root may have adopted another kit
    // and changed the number.
    auto rotation = account::kit_rotation(ctx.account);
    if (!rotation) return std::unexpected(rotation.error());
    StoredVaultRoot& held = **row;
    // A row is up to date only with a non-empty wrap made at the current rotation. With the
    // rotation at 3, a wrap recorded at 2 is made again.
    if (held.kit_wrap && !held.kit_wrap->empty() && held.kit_rotation == *rotation) {
      ++sweep.counts.already_covered;
      sweep.covered_here.insert(held.root);
      continue;
    }
    // Declared outside the block so that the result outlives the root key, which exists only
    // inside it.
    Result<Bytes> kit_wrap = Bytes{};
    {
      auto root_key = keys::open_wrapped_with_key(wrapping_key, held.root, held.wrapped_root);
      if (!root_key) {
        log::warn(kLogTarget,
                  "this vault's root key does not open under the account key; its recovery-kit "
                  "wrap was left as it is",
                  {{"local_vault_id", vault.id}});
        sweep.unopenable_here.insert(held.root);
        continue;
      }
      kit_wrap = publish_cover(wrapping_key, ctx, held.root, *root_key, held.wrapped_root);
    }  // the root key is wiped here
    // Rows saved before this point keep their new wrap and rotation, so a later sweep at the same
    // rotation finds them covered and goes on from there.
    if (!kit_wrap) return std::unexpected(kit_wrap.error());
    // The rotation after a possible adoption during the publish.
    auto now = account::kit_rotation(ctx.account);
    if (!now) return std::unexpected(now.error());
    held.kit_wrap = std::move(*kit_wrap);
    held.kit_rotation = *now;
    // Stored before the cache is reseeded and before the root is counted, so neither runs ahead of
    // the saved row.
    if (auto written = ctx.account.set_vault_root(vault.id, held); !written) {
      return std::unexpected(written.error());
    }
    keys::held::reseed_sync_cache(ctx.sync, vault.id, held);
    ++sweep.counts.rewrapped;
    sweep.covered_here.insert(held.root);
  }
  return {};
}

// Picks up the account's other roots, including those of vaults this device has not configured. It
// works from the relay's copies and writes no local row.
Result<void> cover_listed(const Key& wrapping_key, const Context& ctx, Sweep& sweep) {
  auto listed = with_relay<relay_client::VaultsResponse>(
      ctx.relay, [](relay_client::RelayClient& c) { return relay_client::list_vaults(c); });
  if (!listed) return std::unexpected(listed.error());
  for (const auto& entry : listed->vaults) {
    if (!entry.root) continue;
    const Id16& root = *entry.root;
    // The set unopenable_here is left out of this test on purpose of the second try: a root whose
    // local copy did not open may still open from the relay's blob.
    if (sweep.covered_here.contains(root) || sweep.covered_remote.contains(root) ||
        sweep.unopenable_remote.contains(root)) {
      continue;
    }
    auto record = with_relay<std::optional<relay_client::RootRecord>>(
        ctx.relay, [&](relay_client::RelayClient& c) { return relay_client::get_root(c, root); });
    if (!record) return std::unexpected(record.error());
    // A listed root without a record is neither counted nor remembered.
    if (!*record) continue;
    const relay_client::RootRecord& published = **record;
    auto root_key = keys::open_wrapped_with_key(wrapping_key, root, published.blob);
    if (!root_key) {
      sweep.unopenable_remote.insert(root);
      continue;
    }
    // An empty wrap cannot match, so it goes straight to publishing. A wrap that is present is
    // compared with the kit first, which spares a write when it already fits.
    if (!published.kit_wrap.empty()) {
      auto matches = keys::kit::kit_wrap_matches(wrapping_key, ctx.account, root,
                                                 published.kit_wrap, published.blob);
      if (!matches) return std::unexpected(matches.error());
      if (*matches) {
        ++sweep.counts.already_covered;
        sweep.covered_remote.insert(root);
        continue;
      }
    }
    // The relay's own blob is sent back unchanged as the wrapped root; only the kit wrap is new.
    if (auto kit_wrap = publish_cover(wrapping_key, ctx, root, *root_key, published.blob);
        !kit_wrap) {
      return std::unexpected(kit_wrap.error());
    }
    ++sweep.counts.rewrapped;
    sweep.covered_remote.insert(root);
  }
  return {};
}

// Answers whether the relay took the seed; the capability is wiped when it
// goes out of scope.
Result<bool> judge_put(Result<relay_client::FencedOutcome<std::monostate>> put) {
  // False is kept for a stale generation, which the caller settles by adopting the other kit.
  // Every other failure stays an error.
  if (!put) {
    if (relay_client::untraced(put.error()).kind() == Kind::KitGenerationStale) return false;
    return std::unexpected(std::move(put.error()));
  }
  if (std::holds_alternative<relay_client::Done<std::monostate>>(*put)) return true;
  // A put that came through without an error can still have been turned down over the key epoch.
  // Once Done and KeyEpochChanging are ruled out, what remains is reported as a stale epoch.
  if (std::holds_alternative<relay_client::KeyEpochChanging>(*put)) {
    return std::unexpected(CommandError::key_epoch_changing());
  }
  return std::unexpected(CommandError::key_epoch_stale());
}

// A kit that is now in force and waits for the user to save it.
Result<RotationAnswer> adopted_kit(const Key& wrapping_key, const Context& ctx) {
  // The pending flag is saved before the sweep, so the user is still asked to keep the kit when
  // the sweep does not finish.
  if (auto marked = mark_kit_pending(ctx.account); !marked) {
    return std::unexpected(marked.error());
  }
  sweep_after_kit_change(wrapping_key, ctx);
  return RotationAnswer{true};
}

}  // namespace

// The local phase runs first, so that the relay phase can pass over what it covered. Each call
// starts with an empty Sweep.
Result<CoverCounts> cover_roots(const Key& wrapping_key, const Context& ctx) {
  Sweep sweep;
  if (auto held = cover_held(wrapping_key, ctx, sweep); !held) {
    return std::unexpected(held.error());
  }
  if (auto listed = cover_listed(wrapping_key, ctx, sweep); !listed) {
    return std::unexpected(listed.error());
  }
  // A root is skipped once, whichever phase failed to open it, and not at
  // all when the other phase covered it.
  RootSet covered = sweep.covered_here;
  covered.insert(sweep.covered_remote.begin(), sweep.covered_remote.end());
  RootSet unopenable = sweep.unopenable_here;
  unopenable.insert(sweep.unopenable_remote.begin(), sweep.unopenable_remote.end());
  // If root A fails locally but is covered from the relay's copy, and root B fails in both phases,
  // the union holds A and B, A is dropped as covered, and skipped rises by 1.
  for (const Id16& root : unopenable) {
    if (!covered.contains(root)) ++sweep.counts.skipped;
  }
  return sweep.counts;
}

// Copies the whole row and changes one flag, so the sealed seed and its numbers stay as they are.
// A missing row is an error, since there is no kit to mark.
Result<void> mark_kit_pending(AccountStore& store) {
  auto row = account::load_recovery_kit(store);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(CommandError::sync("this account has no recovery kit"));
  account::StoredRecoveryKit pending = **row;
  pending.kit_pending = true;
  return account::store_recovery_kit(store, pending);
}

Result<bool> put_rotated_seed(relay_client::RelayClient& relay, AccountStore& store,
                              const Key& wrapping_key, ByteView wrapped_seed,
                              std::uint64_t generation) {
  // The epoch is loaded on each call, so an attempt repeated after a session refresh declares the
  // value stored by then. With none stored it is 0.
  auto epoch = account::load_key_epoch(store);
  if (!epoch) return std::unexpected(epoch.error());
  relay.key_epoch = static_cast<std::uint64_t>(epoch->value_or(0));
  auto account_write = relay_client::account_write_capability(relay.relay, wrapping_key);
  if (!account_write) return std::unexpected(account_write.error());
  // The caller passes the generation it replaces, not the new one: 4 here asks the relay to record
  // 5.
  return judge_put(relay_client::put_kit_seed(relay, wrapped_seed, generation + 1, *account_write));
}

// Adopts first, mints only if no replacement turned up, and stores the new kit only after the
// relay took it. The answer is true when the kit now in force came from another device and false
// when it was minted here.
Result<RotationAnswer> rotate_recovery_kit(const Key& wrapping_key, const Context& ctx) {
  auto row = account::load_recovery_kit(ctx.account);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(CommandError::sync("this account has no recovery kit"));
  // Checked before any relay call: another replacement now would overtake a kit the user has not
  // yet confirmed keeping.
  if ((*row)->kit_pending) {
    return std::unexpected(
        CommandError::sync("save the recovery kit you were just shown before replacing it"));
  }
  auto email = account::load_email(ctx.account);
  if (!email) return std::unexpected(email.error());
  if (!*email) return std::unexpected(CommandError::sync("no account is signed in"));

  auto first = adopt_in_session(wrapping_key, ctx);
  if (!first) return std::unexpected(first.error());
  // Both conditions are needed. An adoption that did not replace the seed leaves the user's kit
  // the same, so the requested replacement still goes ahead.
  if (first->kind == Adoption::Adopted && first->seed_replaced) {
    log::info(kLogTarget,
              "this account's recovery kit was already replaced elsewhere; adopting it rather "
              "than minting a third",
              {{"generation", first->generation}});
    return adopted_kit(wrapping_key, ctx);
  }

  // Only proves the stored kit opens; the opened seed is wiped at once.
  if (auto opens = keys::kit::check_device_kit_opens(wrapping_key, ctx.account); !opens) {
    return std::unexpected(opens.error());
  }
  // Read after the adoption above, which may have changed the stored row.
  auto generation = account::kit_generation(ctx.account);
  if (!generation) return std::unexpected(generation.error());
  const auto current = static_cast<std::uint64_t>(*generation);

  Bytes wrapped_seed;
  {
    Key seed;
    if (!base::secure_random(seed.data(), seed.size())) {
      return std::unexpected(CommandError::sync("the secure random source failed"));
    }
    // The same number is used three times: in this seal, in the put and in the stored row. From
    // generation 4, all three use 5.
    auto sealed = keys::seal_with_random_nonce(wrapping_key, *generation + 1, seed);
    if (!sealed) return std::unexpected(sealed.error());
    wrapped_seed = std::move(*sealed);
  }  // the plain seed is wiped here, never stored

  // The sealed seed is captured by reference and moved only after acceptance, so a repeated
  // attempt sends the same bytes.
  auto accepted = account::session::with_session_refresh<bool>(
      ctx.relay, ctx.account, [&](relay_client::RelayClient& c) {
        return put_rotated_seed(c, ctx.account, wrapping_key, wrapped_seed, current);
      });
  if (!accepted) return std::unexpected(accepted.error());

  // Nothing has touched the stored kit for this replacement so far, so a refused or failed put
  // leaves the earlier row in place.
  if (*accepted) {
    auto rotation = account::kit_rotation(ctx.account);
    if (!rotation) return std::unexpected(rotation.error());
    account::StoredRecoveryKit minted;
    minted.email = **email;
    minted.wrapped_seed = std::move(wrapped_seed);
    minted.kit_generation = *generation + 1;
    // Raising the rotation is what makes cover_held treat existing wraps as out of date: rows
    // recorded at 2 no longer match once this is 3.
    minted.kit_rotation = *rotation + 1;
    minted.kit_pending = true;
    minted.seed_published = true;
    if (auto stored = account::store_recovery_kit(ctx.account, minted); !stored) {
      return std::unexpected(stored.error());
    }
    sweep_after_kit_change(wrapping_key, ctx);
    return RotationAnswer{false};
  }

  // The relay holds a newer kit generation: another device minted first.
  auto second = adopt_in_session(wrapping_key, ctx);
  if (!second) return std::unexpected(second.error());
  // The relay refused the generation, yet there was no kit to take on, so the replacement ends
  // with an error.
  if (second->kind != Adoption::Adopted) {
    return std::unexpected(CommandError::kit_seed_refused());
  }
  if (auto marked = mark_kit_pending(ctx.account); !marked) {
    return std::unexpected(marked.error());
  }
  log::info(kLogTarget,
            "another device replaced this account's recovery kit first; showing the kit that won");
  sweep_after_kit_change(wrapping_key, ctx);
  return RotationAnswer{true};
}

// Brings the local kit up to date with the relay, then covers the roots. A device without a kit
// gets zero counts and no error.
Result<CoverCounts> resume_kit_rotation(const Key& wrapping_key, const Context& ctx) {
  auto row = account::load_recovery_kit(ctx.account);
  if (!row) return std::unexpected(row.error());
  if (!*row) return CoverCounts{};
  // A refused seed is the one adoption error let through; the sweep then goes on with the kit
  // already stored.
  if (auto adopted = adopt_in_session(wrapping_key, ctx);
      !adopted && relay_client::untraced(adopted.error()).kind() != Kind::KitSeedRefused) {
    return std::unexpected(adopted.error());
  }
  // A retry runs cover_roots from the start with fresh counts, so roots finished in the first
  // attempt can show up as already covered.
  auto counts = account::session::retry_after_refresh<CoverCounts>(
      ctx.relay, ctx.account, [&] { return cover_roots(wrapping_key, ctx); });
  if (!counts) return std::unexpected(counts.error());
  log::info(kLogTarget, "covered this account's roots under the recovery kit in force",
            {{"rewrapped", counts->rewrapped},
             {"skipped", counts->skipped},
             {"already_covered", counts->already_covered}});
  return counts;
}

// Callers get no sign of a failed sweep: by the time they call this the kit change is already
// stored, and it stands whatever happens here.
void sweep_after_kit_change(const Key& wrapping_key, const Context& ctx) {
  if (auto swept = resume_kit_rotation(wrapping_key, ctx); !swept) {
    log::warn(kLogTarget,
              "the recovery kit is in force but its cover sweep did not finish; the status "
              "reports the roots still behind it and the next unlock sweeps again",
              {{"error", swept.error().message()}});
  }
}

}  // namespace nolvi::features::sync::keys::kit_rotation
