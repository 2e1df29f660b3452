// A vault reset onto a fresh lineage: a new root without predecessor on a
// new relay vault that supersedes the old one, recorded before the relay
// hears of it and finished (now or by a later drive) in an order that
// leaves the old local state in place until the relay side is done.

#include "client/base/log.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/drive/batch/batch.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "client/features/sync/keys/lineage.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/features/sync/relay_client/lineage.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::onboarding {
namespace {

// Moves a vault onto a fresh root and relay vault in two stages. The reset mints a root, has it
// certified against the old vault, stores the whole plan as a pending transition and hands that
// same plan to the finishing routine. That routine publishes the root, supersedes the old relay
// vault unless this is already marked done, and then replaces the local store, the root record and
// the unlocked keys. It works only from the plan and the committed flag, so a stored plan can be
// finished by the same steps.
constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::drive::onboarding";
// Compared as a prefix of the error text, so its wording must match the relay client's; text after
// the closing bracket is ignored.
constexpr std::string_view kForeign = "the relay refused the request (403 foreign)";

using account::session::retry_after_refresh;
using account::session::with_session_refresh;
using sync_protocol::Key;

// Whether the innermost error is the relay's refusal of a vault that is
// not this account's.
bool is_foreign(const CommandError& error) {
  // Wrapping errors are followed through source() to the innermost one, so a refusal is still
  // recognised after callers have added context to it.
  const CommandError* at = &error;
  while (const CommandError* inner = at->source()) at = inner;
  // Another kind of error, or one without text, leaves the pointer null and counts as not foreign.
  const std::string* text = at->kind() == CommandError::Kind::Sync ? at->text() : nullptr;
  return text != nullptr && text->starts_with(kForeign);
}

// The old relay vault marked as superseded by the new one; a foreign or
// already replaced old vault is left orphaned instead.
Result<void> supersede_old_vault(transition::DriveContext& ctx, std::string_view local_id,
                                 const transition::Supersede& reset, const Key& wrapping_key) {
  auto superseded =
      with_session_refresh<void>(ctx.relay, ctx.account, [&](relay_client::RelayClient& c) {
        return relay_client::supersede_vault(c, wrapping_key, reset.vault, reset.publish.generation,
                                             reset.certificate);
      });
  if (superseded) return {};
  // Other failures go back to the caller, which then stops before the relay side is marked done or
  // local state is touched.
  if (!is_foreign(superseded.error()) && !drive::batch::is_vault_replaced(superseded.error()))
    return superseded;
  log::info(kTarget, "old relay vault is foreign or already dead — orphaned, not superseded",
            {{"local_id", local_id}});
  return {};
}

}  // namespace

Result<void> mark_relay_committed(kernel::account::AccountStore& account,
                                  std::string_view local_id) {
  return transition::mark_relay_committed(account, local_id);
}

Result<keys::fenced::VaultKeySet> bind_new_root_locked(relay_client::SharedRelayClient& relay,
                                                       kernel::account::AccountStore& account,
                                                       const Key& wrapping_key,
                                                       const MintedRoot& minted) {
  // The guard is held until the publish returns, so a caller must not hold the relay lock already.
  // It is released again before the retry helper decides on another attempt.
  auto guard = drive::run::session::lock_relay_client(relay);
  if (!guard) return std::unexpected(std::move(guard.error()));
  return keys::fenced::publish_new_vault_root(account, **guard, wrapping_key,
                                              {minted.wrapped_root, minted.root, minted.vault});
}

Result<void> finish_lineage_restart(transition::DriveContext& ctx, std::string_view local_id,
                                    const transition::Supersede& reset, bool relay_committed,
                                    const Key& wrapping_key,
                                    const std::optional<sync_protocol::Bytes>& label) {
  // The plan's `generation` is the new vault's id and becomes `minted.vault`, while `reset.vault`
  // stays the old one. Swapping them would supersede or unlock the wrong vault.
  const MintedRoot minted{reset.publish.wrapped_root, reset.publish.root, reset.publish.generation,
                          reset.publish.predecessor};
  // The bind runs on every attempt: the relay takes the same root again.
  auto keys = retry_after_refresh<keys::fenced::VaultKeySet>(ctx.relay, ctx.account, [&] {
    return bind_new_root_locked(ctx.relay, ctx.account, wrapping_key, minted);
  });
  if (!keys) return std::unexpected(std::move(keys.error()));
  // The mark is written after the supersede. If a run stops between the two, the next one
  // supersedes again and accepts the answer that the old vault is already replaced.
  if (!relay_committed) {
    if (auto r = supersede_old_vault(ctx, local_id, reset, wrapping_key); !r) return r;
    if (auto r = mark_relay_committed(ctx.account, local_id); !r) return r;
  }

  // The relay side is done: the old local state goes.
  if (auto r = ctx.sync_db.discard_store(local_id); !r)
    return std::unexpected(std::move(r.error()));
  kernel::account::StoredVaultRoot row;
  row.root = minted.root;
  row.wrapped_root = minted.wrapped_root;
  row.generation = minted.vault;
  row.key_source = kernel::account::KeySource::Derived;
  // An empty wrap leaves the field unset instead of storing an empty value.
  if (!keys->kit_wrap.empty()) row.kit_wrap = keys->kit_wrap;
  if (auto r = ctx.sync_db.install_identity(local_id, row, keys->wrapped_dek); !r) return r;
  if (auto r = ctx.account.set_vault_root(local_id, row); !r) return r;
  // Cleared once the store and the account both hold the new root; a failure in an earlier step
  // returns with the transition still pending.
  if (auto r = transition::clear_pending_transition(ctx.account, local_id); !r) return r;

  // The vault key is filed under the vault id and the history key under the root. Both are moved
  // out of `keys` here.
  if (auto r = ctx.unlocked.insert_key(minted.vault, std::move(keys->generation_key)); !r) return r;
  if (auto r = ctx.unlocked.insert_history_key(minted.root, std::move(keys->history_key)); !r)
    return r;
  // With equal ids the removal would take away the key inserted just above.
  if (reset.vault != minted.vault) {
    if (auto r = ctx.unlocked.remove_key(reset.vault); !r) return r;
  }
  ctx.handlers.forget_vault_keys(local_id);
  if (ctx.sync_state) {
    if (auto r = seat::clear_vault_sync_state(*ctx.sync_state, local_id); !r) return r;
  }

  if (!label) return {};
  // A fresh lock is needed because the bind gave its own up on return. Failing to lock is an
  // error, but a failed label publish is only logged, as the restart itself is complete by then.
  auto guard = drive::run::session::lock_relay_client(ctx.relay);
  if (!guard) return std::unexpected(std::move(guard.error()));
  if (auto r =
          relay_client::put_vault_meta(**guard, ctx.unlocked, minted.vault, minted.root, *label);
      !r) {
    log::warn(kTarget,
              "sealed vault-label publish failed after the lineage restart; recovery lists will "
              "show the opaque vault id",
              {{"local_id", local_id}, {"error", r.error().message()}});
  }
  return {};
}

Result<void> reset_vault_lineage(const IdentityContext& ctx) {
  auto old = ctx.sync_db.vault_id(ctx.local_id);
  if (!old) return std::unexpected(std::move(old.error()));
  if (!*old) return std::unexpected(CommandError::sync("vault is not enabled for sync"));
  // Passing no predecessor is what starts a new lineage.
  auto minted = mint_vault_root(ctx.wrapping_key, std::nullopt);
  if (!minted) return std::unexpected(std::move(minted.error()));
  const auto bound = bound_root(ctx.sync_db, ctx.account, ctx.local_id, **old);
  auto certificate = keys::lineage::ensure_root_lineage(
      ctx.wrapping_key, ctx.account, minted->wrapped_root, minted->root,
      {sync_protocol::seal::LineageSubject::Kind::Vault, **old}, bound);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  // An empty certificate without an error is reported as a wrong password, before anything is
  // stored as pending.
  if (!*certificate) return std::unexpected(CommandError::sync("wrong password"));

  // The same object is stored and then carried out, so a later drive continues with the root
  // minted here instead of minting another.
  const transition::Supersede reset{**old,
                                    {minted->root, minted->wrapped_root, minted->vault,
                                     kernel::account::KeySource::Derived, std::nullopt},
                                    std::move(**certificate)};
  // The intent is durable before the relay hears of the new root.
  if (auto r = transition::store_pending_transition(ctx.account, ctx.local_id, reset); !r) return r;
  transition::DriveContext drive{ctx.relay,    ctx.account, ctx.sync_db, ctx.unlocked,
                                 ctx.handlers, &ctx.state,  ctx.app};
  if (auto r =
          finish_lineage_restart(drive, ctx.local_id, reset, false, ctx.wrapping_key, ctx.label);
      !r) {
    return r;
  }
  log::info(kTarget, "vault reset onto a fresh lineage identity beside the old one",
            {{"local_id", ctx.local_id}});
  return {};
}

}  // namespace nolvi::features::sync::onboarding
