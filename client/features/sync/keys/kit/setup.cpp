// Giving an account its first recovery kit, or taking on the kit another
// device set up first; acknowledging a kit the user has kept.

#include "client/base/log.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/keys/fenced.hpp"
#include "client/features/sync/keys/kit/kit.hpp"

namespace nolvi::features::sync::keys::kit {
namespace {

using Kind = CommandError::Kind;
using Adoption = KitAdoption::Kind;

// Runs adopt_relay_kit through the session helper, so that set_up and adopt_after_stale share one
// way of adopting.
Result<KitAdoption> adopt_in_session(const Key& account_key, const Context& ctx) {
  return account::session::with_session_refresh<KitAdoption>(
      ctx.relay, ctx.account,
      [&](relay_client::RelayClient& c) { return adopt_relay_kit(account_key, ctx.account, c); });
}

// Checks only that a row exists. It says nothing about whether the kit is pending, published or
// can be opened.
Result<void> require_kit(AccountStore& store) {
  auto row = account::load_recovery_kit(store);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(CommandError::sync("this account has no recovery kit"));
  return {};
}

// Mints and stores the device's first kit, then publishes it; a lost race
// takes on the winner's kit.
Result<void> mint_and_publish(const Key& account_key, const Context& ctx, std::string_view email) {
  // The row has to be stored first, since publishing is given the store and not the seed.
  if (auto minted = mint_first_kit(ctx.account, email, account_key); !minted) {
    return minted;
  }
  auto published = publish_seed_refreshing(ctx.relay, ctx.account, account_key);
  if (published) return {};
  // Any other failure leaves the minted row for a later publication.
  if (relay_client::untraced(published.error()).kind() != Kind::KitGenerationStale)
    return published;
  return adopt_after_stale(account_key, ctx);
}

}  // namespace

// Stores a kit that exists only on this device so far. It replaces no row knowingly, so set_up
// calls it only after finding none and after the relay had nothing to adopt.
Result<void> mint_first_kit(kernel::account::AccountStore& store, std::string_view email,
                            const sync_protocol::Key& wrapping_key) {
  auto wrapped = keys::kit::mint_seed_wrap(wrapping_key);
  if (!wrapped) return std::unexpected(wrapped.error());
  account::StoredRecoveryKit kit;
  kit.email = std::string(email);
  kit.wrapped_seed = std::move(*wrapped);
  // Matches the 0 that mint_seed_wrap passes when it seals the seed.
  kit.kit_generation = 0;
  kit.kit_rotation = 0;
  // Stays set until acknowledge clears it; rotate_recovery_kit refuses to replace the kit while it
  // is set.
  kit.kit_pending = true;
  kit.seed_published = false;
  return account::store_recovery_kit(store, kit);
}

// The local checks come first, so an existing kit or a missing account email ends the call before
// the relay is asked.
Result<void> set_up(const Key& account_key, const Context& ctx) {
  auto row = account::load_recovery_kit(ctx.account);
  if (!row) return std::unexpected(row.error());
  if (*row) {
    return std::unexpected(
        CommandError::sync("this account already has a recovery kit. Replace it instead"));
  }
  auto email = account::load_email(ctx.account);
  if (!email) return std::unexpected(email.error());
  if (!*email) return std::unexpected(CommandError::sync("no account is signed in"));

  // The relay is asked before anything is minted, so a kit already set up on another device is
  // taken on instead of competing with a new one.
  auto adoption = adopt_in_session(account_key, ctx);
  if (!adoption) return std::unexpected(adoption.error());
  if (adoption->kind == Adoption::NothingToAdopt) {
    if (auto done = mint_and_publish(account_key, ctx, **email); !done) return done;
  } else if (auto held = require_kit(ctx.account); !held) {
    return held;
  }
  // The sweep logs its own failure and returns nothing, so setup succeeds once the kit is stored,
  // even if some roots are not covered yet.
  keys::kit_rotation::sweep_after_kit_change(account_key, ctx);
  return {};
}

// Stricter than set_up: the relay has just refused a seed as stale, so any outcome other than an
// adopted kit becomes a refusal.
Result<void> adopt_after_stale(const Key& account_key, const Context& ctx) {
  auto adoption = adopt_in_session(account_key, ctx);
  if (!adoption) return std::unexpected(adoption.error());
  if (adoption->kind != Adoption::Adopted) return std::unexpected(CommandError::kit_seed_refused());
  return require_kit(ctx.account);
}

Result<void> acknowledge(AccountStore& store) {
  auto row = account::load_recovery_kit(store);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::unexpected(CommandError::sync("this account has no recovery kit"));
  // Acknowledging twice is harmless: the second call finds the flag clear and writes nothing.
  if (!(*row)->kit_pending) return {};
  account::StoredRecoveryKit kept = **row;
  kept.kit_pending = false;
  return account::store_recovery_kit(store, kept);
}

// The random source is a parameter that fills the seed and is also handed to the sealing call. The
// plain seed stays local; only the sealed form is returned.
Result<Bytes> mint_seed_wrap(const Key& account_key, base::RandomFill random) {
  Key seed;
  if (!random(seed.data(), seed.size())) {
    return std::unexpected(CommandError::sync("the secure random source failed"));
  }
  return keys::seal_with_random_nonce(account_key, 0, seed, random);
}

Result<void> publish_seed(relay_client::SharedRelayClient& relay, AccountStore& store,
                          const Key& account_key) {
  // One hold of the lock spans both the capability and the publish, so no other user of the shared
  // client comes in between.
  auto guard = relay.lock();
  if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
  auto account_write = relay_client::account_write_capability(guard->relay, account_key);
  if (!account_write) return std::unexpected(account_write.error());
  return keys::fenced::publish_kit_seed(store, *guard, *account_write);
}

// The retry wraps publish_seed from outside, so each attempt takes the lock anew and has released
// it before the next one starts.
Result<void> publish_seed_refreshing(relay_client::SharedRelayClient& relay, AccountStore& store,
                                     const Key& account_key) {
  return account::session::retry_after_refresh<void>(
      relay, store, [&] { return publish_seed(relay, store, account_key); });
}

}  // namespace nolvi::features::sync::keys::kit
