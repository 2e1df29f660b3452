// The master-password change: the check of the current password, the plan,
// the kit's alignment with the relay, the lease and the durable records,
// then the publish and flip and the write-back.

#include <filesystem>
#include <system_error>

#include "client/base/log.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/config/config.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/fenced.hpp"
#include "client/features/sync/keys/kit/kit.hpp"
#include "client/features/sync/keys/kit_wrap.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/password_change/password_change.hpp"
#include "client/features/sync/password_change/steps.hpp"
#include "client/kernel/config/vaults.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::features::sync::password_change {
namespace {

namespace seal = sync_protocol::seal;
namespace derive = sync_protocol::derive;
using Kind = CommandError::Kind;
using sync_protocol::Bytes;
using sync_protocol::Key;
using sync_protocol::SecretText;

// Runs the master-password change as a sequence that can be resumed. change_master_password
// derives the keys of both passwords and hands them to run_pass, which loads or builds the new
// vault wraps, settles the recovery kit with the relay, takes a key epoch, stores its work under
// that epoch, sweeps, flips and writes back. The pending rows and the staged kit seed in the
// account store let a later run with the same new password carry on. A pass that loses its epoch
// after storing it is repeated once with a fresh plan.
constexpr std::string_view kKitWillNotOpen =
    "this device's recovery kit will not open under its password";

// Hands a success through and sends a failure to map_current_password_refusal, so the kit steps
// below need no error handling of their own for a refused password.
template <class T>
Result<T> mapped(Result<T> r, bool current_refused) {
  if (r) return r;
  return std::unexpected(map_current_password_refusal(std::move(r.error()), current_refused));
}

// Rows of a plan as account.db stores them.
std::vector<account::PendingRewrapRow> stored_rows(
    const std::vector<account::PendingRewrap>& plan) {
  std::vector<account::PendingRewrapRow> rows;
  rows.reserve(plan.size());
  for (const auto& p : plan) {
    account::PendingRewrapRow row;
    row.local_vault_id = p.local_vault_id;
    row.vault_id.assign(p.vault_id.begin(), p.vault_id.end());
    row.new_wrapped = p.new_wrapped;
    row.put_done = p.put_done ? 1 : 0;
    if (p.root) row.root = std::vector<std::uint8_t>(p.root->begin(), p.root->end());
    row.new_wrapped_root = p.new_wrapped_root;
    rows.push_back(std::move(row));
  }
  return rows;
}

// Whether every row's new data-key wrap opens under `key`. A wrap that
// does not decode is an error.
Result<bool> rows_open_under(const std::vector<account::PendingRewrap>& rows, const Key& key) {
  // An empty list gives true, so an account with no pending rows is not taken for one with a
  // change left open.
  for (const auto& row : rows) {
    auto sealed = keys::decode_saved_vault_key(row.new_wrapped);
    if (!sealed) return std::unexpected(sealed.error());
    if (!seal::open_dek(key, row.vault_id, *sealed)) return false;
  }
  return true;
}

// The vault's item under the current password: none to skip the vault;
// an error stops the change before anything is written.
Result<std::optional<RewrapItem>> plan_vault(const Context& ctx, const kernel::config::Vault& vault,
                                             const Key& current_key, bool current_refused) {
  using Item = std::optional<RewrapItem>;
  auto path = db::connection::sync_db_path(ctx.sync.data_root(), vault.id);
  if (!path) return Item();
  std::error_code ec;
  // A vault without a database file has no synced key to re-wrap and is skipped. A failed lookup
  // is an error instead, because skipping then could leave out a vault whose key stays under the
  // old password.
  const bool exists = std::filesystem::exists(*path, ec);
  if (ec) {
    return std::unexpected(CommandError::password_change_vault_unchecked(vault.name, ec.message()));
  }
  if (!exists) return Item();
  auto identity = ctx.sync.load_identity(vault.id);
  if (!identity) {
    return std::unexpected(
        CommandError::password_change_vault_unreadable(vault.name, identity.error().message()));
  }
  // The file existed just above, so a missing identity is reported rather than treated as a vault
  // to skip.
  if (!*identity) {
    return std::unexpected(CommandError::password_change_vault_unreadable(
        vault.name, "it was there a moment ago and is not now"));
  }
  if (!(*identity)->vault_id) return Item();
  const sync_protocol::VaultId vault_id = *(*identity)->vault_id;

  auto root = ctx.account.load_vault_root(vault.id);
  if (!root) return std::unexpected(root.error());
  // The key is a placeholder. The item is returned only if `opened` shows that a real data key has
  // replaced it.
  RewrapItem item{vault.id, vault_id, Key(), std::nullopt};
  bool opened = false;
  // A stored root takes precedence: the data key is derived from it for this vault id, and the
  // identity's own wrapped_dek is used only when there is no root. A root that stays shut does not
  // fall back to wrapped_dek.
  if (*root) {
    auto sealed = keys::decode_sealed_key_blob((*root)->wrapped_root);
    if (!sealed) return std::unexpected(sealed.error());
    if (auto root_key = seal::open_root_key(current_key, (*root)->root, *sealed)) {
      item.data_key = derive::generation_key(*root_key, vault_id);
      item.root = RewrapRoot{(*root)->root, std::move(*root_key)};
      opened = true;
    }
  } else {
    if (!(*identity)->wrapped_dek) return Item();
    auto sealed = keys::decode_saved_vault_key(*(*identity)->wrapped_dek);
    if (!sealed) return Item();
    if (auto dek = seal::open_dek(current_key, vault_id, *sealed)) {
      item.data_key = std::move(*dek);
      opened = true;
    }
  }
  if (opened) return Item(std::move(item));
  // An enabled vault whose key stays shut stops the change, since that key would be left behind
  // under the old password. If the current password is already known to be refused, the error
  // blames the password instead of the vault.
  if ((*identity)->enabled) {
    if (current_refused) return std::unexpected(CommandError::password_change_current_rejected());
    return std::unexpected(CommandError::password_change_vault_key_unopened(vault.name));
  }
  log::warn(kLogTarget,
            "disabled vault's key does not open under the current password; skipping it in the "
            "password change",
            {{"vault", vault.id}});
  return Item();
}

// Works in two steps: each configured vault is opened under the current wrapping key, then the
// collected keys are sealed under the next one. The first error drops the whole plan, and nothing
// is stored here. The plan is empty when every vault is skipped.
Result<std::vector<account::PendingRewrap>> fresh_plan(const Context& ctx, const PasswordKeys& now,
                                                       const PasswordKeys& next,
                                                       bool current_refused) {
  auto configured = kernel::config::vaults(ctx.config);
  if (!configured) return std::unexpected(configured.error());
  std::vector<RewrapItem> items;
  for (const auto& vault : *configured) {
    auto item = plan_vault(ctx, vault, now.wrapping_key, current_refused);
    if (!item) return std::unexpected(item.error());
    if (*item) items.push_back(std::move(**item));
  }
  return rewrap_items(items, next);
}

// The kit row with its seed's wrap under the new password for the next
// generation: the staged wrap when it already opens, else a fresh one.
Result<std::optional<account::KitStaging>> kit_staging(kernel::account::AccountStore& account,
                                                       const PasswordKeys& now,
                                                       const PasswordKeys& next,
                                                       bool current_refused) {
  auto row = mapped(account::load_recovery_kit(account), current_refused);
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::optional<account::KitStaging>();
  const account::StoredRecoveryKit& kit = **row;
  // The seed is opened before the staged wrap is looked at, so a current password that does not
  // fit the kit fails here even when a staged wrap could be reused.
  auto seed =
      mapped(keys::open_device_recovery_kit(now.wrapping_key, kit.kit_generation, kit.wrapped_seed),
             current_refused);
  if (!seed) return std::unexpected(seed.error());
  // A kit at generation 4 is staged for 5, so the staged wrap is tried with 5. Reusing one that
  // opens matters because compare_relay_kit matches blobs byte for byte: a wrap sealed anew with
  // another nonce would no longer equal one the relay already holds.
  if (kit.new_wrapped_seed &&
      keys::open_device_recovery_kit(next.wrapping_key, kit.kit_generation + 1,
                                     *kit.new_wrapped_seed)) {
    return std::optional<account::KitStaging>(account::KitStaging{kit, *kit.new_wrapped_seed});
  }
  auto wrap = mapped(keys::seal_with_random_nonce(next.wrapping_key, kit.kit_generation + 1, *seed),
                     current_refused);
  if (!wrap) return std::unexpected(wrap.error());
  return std::optional<account::KitStaging>(account::KitStaging{kit, std::move(*wrap)});
}

// One pass of the change from the current account-write key on. `leased`
// tells whether the failure came after the lease epoch was stored, where
// a take-over may restart the pass.
struct Pass {
  Result<void> result;
  // Also false for a pass that succeeded with the write-back alone, as no lease was taken there.
  bool leased = false;
};

// Looks for a change left open by another password before anything else, then settles the plan,
// and only afterwards talks to the relay. Failures up to store_key_epoch come back with `leased`
// false; whatever the lambda at the end returns comes back with it true, which is what
// change_master_password uses to decide on a second pass.
Pass run_pass(const Context& ctx, const ChangeRequest& request, std::string_view email,
              std::string_view origin, const PasswordKeys& now, const PasswordKeys& next) {
  auto fail = [](CommandError e) { return Pass{std::unexpected(std::move(e)), false}; };
  const Key account_write = steps::account_write_key(now.wrapping_key, origin);

  // A change left open by another new password must be finished first.
  auto kit_row = account::load_recovery_kit(ctx.account);
  if (!kit_row) return fail(kit_row.error());
  // A staged seed that opens under the new key shows that the same new password is being tried
  // again. One that stays shut was staged for a different password, and going on would overwrite
  // it.
  if (*kit_row && (*kit_row)->new_wrapped_seed &&
      !keys::open_device_recovery_kit(next.wrapping_key, (*kit_row)->kit_generation + 1,
                                      *(*kit_row)->new_wrapped_seed)) {
    return fail(CommandError::password_change_pending());
  }
  auto pending = account::pending_rewraps(ctx.account);
  if (!pending) return fail(pending.error());
  auto open = rows_open_under(*pending, next.wrapping_key);
  if (!open) return fail(open.error());
  if (!*open) return fail(CommandError::password_change_pending());

  // Stored rows are used as they are: the vaults are not opened again, and rows already put keep
  // their flag. A change that had no vaults to re-wrap leaves no rows and so counts as fresh.
  const bool resumed = !pending->empty();
  std::vector<account::PendingRewrap> plan;
  if (resumed) {
    plan = std::move(*pending);
  } else {
    auto fresh = fresh_plan(ctx, now, next, request.current_refused);
    if (!fresh) return fail(fresh.error());
    plan = std::move(*fresh);
  }

  // Must come before kit_staging, because an adoption can change the local kit row, and the new
  // wrap has to be built from the row as it stands afterwards.
  auto flipped = align_kit_with_relay(ctx.relay, ctx.account, now.wrapping_key);
  if (!flipped) {
    return fail(map_current_password_refusal(std::move(flipped.error()), request.current_refused));
  }
  if (*flipped) {
    // This device's flip already reached the relay: only the write-back is
    // left, and no lease is taken.
    auto rows = account::pending_rewraps(ctx.account);
    if (!rows) return fail(rows.error());
    return Pass{finish_change(ctx.sync, ctx.session, ctx.account, email, next.wrapping_key,
                              next.attest_key, *rows),
                false};
  }

  auto staging = kit_staging(ctx.account, now, next, request.current_refused);
  if (!staging) return fail(staging.error());
  // Recorded before the epoch is requested, so an interrupted change leaves both KDF versions in
  // the account store until finish_change settles them.
  if (auto r = account::set_kdf_change(ctx.account, {request.from_kdf, request.to_kdf}); !r) {
    return fail(r.error());
  }
  auto begun = reject_on_unauthorized(begin_key_epoch(ctx.relay, ctx.account, now));
  if (!begun) return fail(begun.error());
  using Begin = relay_client::KeyEpochBeginOutcome::Kind;
  // Both refusals end the pass before an epoch is stored. `leased` is therefore false, and a stale
  // answer here does not lead to a second pass.
  if (begun->kind == Begin::Changing) return fail(CommandError::key_epoch_changing());
  if (begun->kind != Begin::Begun) return fail(CommandError::key_epoch_stale());
  const std::uint64_t epoch = begun->key_epoch;
  if (auto r = account::store_key_epoch(ctx.account, static_cast<std::int64_t>(epoch)); !r) {
    return fail(r.error());
  }

  // From here a superseded lease may be taken over.
  auto leased = [&]() -> Result<void> {
    {
      // The inner block releases the guard before the sweep is handed the same shared client.
      auto guard = ctx.relay.lock();
      if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
      guard->key_epoch = epoch;
    }
    if (!resumed) {
      // A fresh plan is made durable before the sweep, so a run interrupted halfway can resume
      // with the very wraps that were sent.
      if (auto r = account::write_pending_rewraps(ctx.account, stored_rows(plan),
                                                  static_cast<std::int64_t>(epoch));
          !r) {
        return r;
      }
    } else {
      auto stamped = account::pending_rewrap_epoch(ctx.account);
      if (!stamped) return std::unexpected(stamped.error());
      // put_done counts only for the epoch the rows are stamped with. Rows stamped 7 in a pass
      // that now holds 8 are restamped, and the flags in the plan are cleared, so none is taken as
      // already put. With equal epochs the flags stand.
      if (*stamped != static_cast<std::int64_t>(epoch)) {
        log::warn(kLogTarget,
                  "the pending master-password change was begun at another epoch; re-sweeping",
                  {{"key_epoch", epoch}});
        if (auto r =
                account::restamp_pending_rewraps(ctx.account, static_cast<std::int64_t>(epoch));
            !r) {
          return r;
        }
        for (auto& row : plan) row.put_done = false;
      }
    }
    // The staged wrap has to be stored before the flip. If the relay takes the flip but this
    // device never learns of it, align_kit_with_relay can recognise the relay's record only by
    // comparing it with this stored wrap.
    auto staged = account::stage_kit_seed(ctx.account, *staging, static_cast<std::int64_t>(epoch));
    if (!staged) return std::unexpected(staged.error());
    Sweep sweep{plan, epoch,         ctx.relay,      ctx.account, now,
                next, account_write, request.retune, *staged,     origin};
    if (auto r = sweep_and_flip_refreshing(sweep); !r) return r;
    return finish_change(ctx.sync, ctx.session, ctx.account, email, next.wrapping_key,
                         next.attest_key, plan);
  }();
  return Pass{std::move(leased), true};
}

}  // namespace

// Reads two kit errors as a rejected current password, but only when the caller already knows that
// the password was refused. The untraced form serves the test alone; an error that does not match
// is returned as it came.
CommandError map_current_password_refusal(CommandError error, bool current_refused) {
  if (!current_refused) return error;
  const CommandError& inner = relay_client::untraced(error);
  // A Sync error is recognised here by its exact text, so kKitWillNotOpen has to stay identical to
  // the message it is compared with.
  const std::string* text = inner.kind() == Kind::Sync ? inner.text() : nullptr;
  if (inner.kind() == Kind::KitSeedRefused || (text && *text == kKitWillNotOpen)) {
    return CommandError::password_change_current_rejected();
  }
  return error;
}

// Tests the password by signing in with the keys derived from it, then logs that session out
// again. An unauthorized answer is a normal result holding false, while any other login failure is
// returned as an error, so an unreachable relay is not read as a wrong password.
Result<CurrentPasswordCheck> verify_current_password(relay_client::SharedRelayClient& relay,
                                                     std::string_view email,
                                                     const SecretText& password) {
  // The check signs in on a client of its own: the shared client's session
  // and tokens stay as they are.
  std::optional<relay_client::RelayClient> own;
  {
    auto guard = relay.lock();
    if (guard.poisoned()) return std::unexpected(relay_client::lock_poisoned_error());
    // Only the relay address, transport settings, clock and sleep function are taken over. The
    // lock ends with this block, so key derivation and the login do not hold up other users of the
    // shared client.
    own.emplace(guard->relay, relay_client::RelayTransport(guard->transport.settings()));
    own->clock = guard->clock;
    own->sleep = guard->sleep;
  }
  auto origin = relay_client::relay_origin(own->relay);
  if (!origin) return std::unexpected(origin.error());
  auto keys = steps::derive_keys(email, password, 1, *origin);
  if (!keys) return std::unexpected(keys.error());
  relay_client::AccountVerifier verifier{};
  {
    // Login receives the SHA-256 digest of the account-write key, not the key. The block keeps the
    // key's lifetime as short as the hashing.
    const Key account_write = steps::account_write_key(keys->wrapping_key, *origin);
    const auto digest = sync_protocol::sha256(account_write.span());
    std::copy(digest.begin(), digest.end(), verifier.begin());
  }
  const SecretText auth = SecretText::take(sync_protocol::hex_lower(keys->auth_hash.span()));
  auto tokens = relay_client::login(*own, email, auth, verifier);
  if (!tokens) {
    if (relay_client::is_unauthorized(tokens.error())) return CurrentPasswordCheck{false, 1};
    return std::unexpected(std::move(tokens.error()));
  }
  own->access_token = std::move(tokens->access_token);
  own->access_expiry = tokens->access_expires_at;
  // A failed logout does not change the verdict, since the login has already accepted the
  // password.
  if (auto out = relay_client::logout(*own); !out) {
    log::warn(kLogTarget,
              "could not end the session that checked the password; the relay expires it",
              {{"error", out.error().message()}});
  }
  return CurrentPasswordCheck{true, 1};
}

// Presents the current password's auth hash to the relay. The refresh and retry deal with an
// expired session first, so that an unauthorized error which still comes out can be put down to
// the password.
Result<relay_client::KeyEpochBeginOutcome> begin_key_epoch(relay_client::SharedRelayClient& relay,
                                                           kernel::account::AccountStore& account,
                                                           const PasswordKeys& current) {
  return account::session::retry_after_refresh<relay_client::KeyEpochBeginOutcome>(
      relay, account, [&] { return relay_client::begin_key_epoch(relay, current.auth_hash); });
}

// Expects a result that has already been through the refresh and retry of begin_key_epoch; applied
// earlier, it would report an expired session as a wrong password. Successes of each kind and
// other errors pass through unchanged.
Result<relay_client::KeyEpochBeginOutcome> reject_on_unauthorized(
    Result<relay_client::KeyEpochBeginOutcome> begun) {
  if (begun || !relay_client::is_unauthorized(begun.error())) return begun;
  return std::unexpected(CommandError::password_change_current_rejected());
}

// Blob and generation must both match. With a local kit at generation 4, the staged blob at 5
// gives Staged and the current blob at 4 gives Current, while the current blob at 5 gives Other,
// as does a missing record.
RelayKit compare_relay_kit(const account::StoredRecoveryKit& row,
                           const std::optional<relay_client::KitSeedRecord>& record) {
  if (!record) return RelayKit::Other;
  if (row.new_wrapped_seed && *row.new_wrapped_seed == record->blob &&
      record->kit_generation == static_cast<std::uint64_t>(row.kit_generation) + 1) {
    return RelayKit::Staged;
  }
  if (record->blob == row.wrapped_seed &&
      record->kit_generation == static_cast<std::uint64_t>(row.kit_generation)) {
    return RelayKit::Current;
  }
  return RelayKit::Other;
}

// Returns true only when the relay holds this device's staged seed, which means that the flip has
// happened and just the write-back remains. A false result means that the relay holds the current
// seed or that an adoption or publication has succeeded. The kit row is loaded inside the lambda,
// so a repeated call works on the row as it is then.
Result<bool> align_kit_with_relay(relay_client::SharedRelayClient& relay,
                                  kernel::account::AccountStore& account,
                                  const Key& current_account_key) {
  return account::session::with_session_refresh<bool>(
      relay, account, [&](relay_client::RelayClient& c) -> Result<bool> {
        auto row = account::load_recovery_kit(account);
        if (!row) return std::unexpected(row.error());
        if (!*row) {
          auto adopted = keys::kit::adopt_relay_kit(current_account_key, account, c);
          if (!adopted) return std::unexpected(adopted.error());
          return false;
        }
        // A seed not marked as published goes through publish-or-adopt, and its staged wrap is not
        // compared with the relay's record.
        if (!(*row)->seed_published) {
          auto published = keys::kit::publish_or_adopt_kit_seed(current_account_key, account, c);
          if (!published) return std::unexpected(published.error());
          return false;
        }
        auto record = relay_client::get_kit_seed(c);
        if (!record) return std::unexpected(record.error());
        switch (compare_relay_kit(**row, *record)) {
          case RelayKit::Staged: return true;
          case RelayKit::Current: return false;
          case RelayKit::Other: break;
        }
        // The adoption reads the relay's record again and applies the
        // kit's adoption rules to it.
        auto adopted = keys::kit::adopt_relay_kit(current_account_key, account, c);
        if (!adopted) return std::unexpected(adopted.error());
        return false;
      });
}

// Seals each item's data key under the next password's wrapping key, and its root key too if it
// has one. Rows keep the order of the items, and one failed seal discards them all, so no partial
// plan reaches the store.
Result<std::vector<account::PendingRewrap>> rewrap_items(const std::vector<RewrapItem>& items,
                                                         const PasswordKeys& next) {
  std::vector<account::PendingRewrap> rows;
  rows.reserve(items.size());
  for (const RewrapItem& item : items) {
    account::PendingRewrap row;
    row.local_vault_id = item.local_vault_id;
    row.vault_id = item.vault_id;
    auto wrapped =
        keys::fenced::seal_with_fresh_nonce(next.wrapping_key, item.vault_id, item.data_key);
    if (!wrapped) return std::unexpected(wrapped.error());
    row.new_wrapped = std::move(*wrapped);
    if (item.root) {
      auto sealed = keys::seal_root_for_account(next.wrapping_key, item.root->root, item.root->key);
      if (!sealed) return std::unexpected(sealed.error());
      // The root and its new wrap are set together; finish_change writes a root back only when
      // both are present.
      row.root = item.root->root;
      row.new_wrapped_root = std::move(*sealed);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

// Derives both key sets once, from the signed-in email and the same relay origin, and uses them
// for at most two passes. Each set has its own KDF version, so a change may move the account to
// another version along with the password.
Result<void> change_master_password(const Context& ctx, const ChangeRequest& request) {
  auto section = config::read_sync_section(ctx.config);
  if (!section) return std::unexpected(section.error());
  if (!section->email) return std::unexpected(CommandError::sync("no account is signed in"));
  const std::string email = *section->email;
  auto origin = steps::relay_origin_of(ctx.relay);
  if (!origin) return std::unexpected(origin.error());
  // Both key sets wipe themselves on every way out.
  auto now = steps::derive_keys(email, request.current_password, request.from_kdf, *origin);
  if (!now) return std::unexpected(now.error());
  auto next = steps::derive_keys(email, request.new_password, request.to_kdf, *origin);
  if (!next) return std::unexpected(next.error());

  Pass first = run_pass(ctx, request, email, *origin, *now, *next);
  // Only a stale epoch reported after the lease was stored earns another pass. Success and other
  // errors are returned as they are.
  if (first.result || !first.leased ||
      relay_client::untraced(first.result.error()).kind() != Kind::KeyEpochStale) {
    return first.result;
  }
  log::warn(kLogTarget, "the master-password change was taken over; re-declaring and re-sweeping");
  // The rows belong to the lost epoch. With them gone, the second pass opens the vaults again and
  // builds a new plan. Its result is final, so two devices taking over from each other cannot keep
  // this call looping.
  if (auto r = account::clear_pending_rewraps(ctx.account); !r) return r;
  return run_pass(ctx, request, email, *origin, *now, *next).result;
}

}  // namespace nolvi::features::sync::password_change
