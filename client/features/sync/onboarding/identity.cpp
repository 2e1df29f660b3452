// A vault's permanent identity renewed on the relay: a new root that
// succeeds the held one, the held root bound again after the relay lost it,
// and the sealed label published again after a restart.

#include "client/base/log.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/drive/run/session/session.hpp"
#include "client/features/sync/drive/state/faults.hpp"
#include "client/features/sync/handover/handover.hpp"
#include "client/features/sync/keys/held.hpp"
#include "client/features/sync/keys/lineage.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/lineage/lineage.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::onboarding {
namespace {

// Renews or repairs a vault's root on the relay. Both verbs first load the relay vault id and the
// held root row through one helper, and fail there before any relay call. A new identity then
// checks whether the relay already moved the vault on, mints and certifies a root, records the
// intent and hands over to the transition driver. Re-establishing keeps the same root: it proves
// the wrapping key locally, publishes again, and only then updates the account row and the
// relay-lost mark.
constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::drive::onboarding";
constexpr std::string_view kNotEnabled = "vault is not enabled for sync";
constexpr std::string_view kNoKeyToReplace = "this vault has no key to replace. Rebuild sync state";
constexpr std::string_view kNoIdentity = "this vault has no permanent identity to re-establish";
constexpr std::string_view kAlreadyMoved =
    "another device has already moved this vault to a new synced copy. Rejoin it instead";

using account::session::with_session_refresh;
using sync_protocol::Key;

CommandError sync_error(std::string_view text) { return CommandError::sync(std::string(text)); }

// The vault's relay id and the root it holds for it; the verb's own
// refusal when either is missing.
struct Held {
  sync_protocol::VaultId vault{};
  keys::held::HeldRoot root;
};
// The caller passes its own wording in `no_root`, because a vault without a held root means
// something different to each verb. The relay id is checked first, since the root is looked up for
// that id.
Result<Held> held_identity(const IdentityContext& ctx, std::string_view no_root) {
  auto vault = ctx.sync_db.vault_id(ctx.local_id);
  if (!vault) return std::unexpected(std::move(vault.error()));
  if (!*vault) return std::unexpected(sync_error(kNotEnabled));
  auto held = handover::held_root_check(ctx.sync_db, ctx.account, ctx.local_id, **vault);
  if (!held) return std::unexpected(sync_error(no_root));
  return Held{**vault, std::move(*held)};
}

Result<std::optional<relay_client::RootRecord>> read_root(const IdentityContext& ctx,
                                                          const sync_protocol::Id16& root) {
  return with_session_refresh<std::optional<relay_client::RootRecord>>(
      ctx.relay, ctx.account,
      [&](relay_client::RelayClient& c) { return relay_client::get_root(c, root); });
}

// Whether the relay's successor of the held root is this account's own
// move: its key opens under the wrapping key and its certificate, verified
// under that key, names the held root as its predecessor. A key that does
// not open, or no successor on the relay, is not.
Result<bool> successor_is_own_move(const IdentityContext& ctx,
                                   const kernel::account::StoredVaultRoot& row,
                                   const relay_client::RootRecord& retired) {
  // Dereferenced without a check, so the caller must have seen that `retired.successor` is set.
  auto successor = read_root(ctx, *retired.successor);
  if (!successor) return std::unexpected(std::move(successor.error()));
  if (!*successor) return false;
  const relay_client::RootRecord& next = **successor;
  auto sealed = keys::decode_sealed_key_blob(next.blob);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // The successor's root id is part of opening its key, so a blob sealed for another root does not
  // open. That counts as someone else's move, not as an error.
  std::optional<Key> key = sync_protocol::seal::open_root_key(ctx.wrapping_key, next.root, *sealed);
  if (!key) return false;
  // The root id stands in when the record names no generation, because a candidate always carries
  // one.
  lineage::Candidate candidate{next.root, next.epoch, next.generation.value_or(next.root), {}};
  // The successor's own certificate wins; the one kept on the retired root's record is the
  // fallback. With neither, the candidate goes to judgement uncertified and the answer is false.
  const auto& certificate =
      next.predecessor_certificate ? next.predecessor_certificate : retired.successor_certificate;
  if (certificate) {
    candidate.certificate = lineage::Certificate{
        {sync_protocol::seal::LineageSubject::Kind::Root, row.root}, *certificate};
  }
  auto verdict = lineage::judge_candidate(ctx.account, row, candidate, *key);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  // Only a certified successor counts. A lineage recorded as lost also gives false, so the caller
  // goes on to mint a root of its own.
  return verdict->kind == lineage::LineageVerdict::Kind::CertifiedSuccessor;
}

}  // namespace

Result<void> new_vault_identity(const IdentityContext& ctx) {
  auto held = held_identity(ctx, kNoKeyToReplace);
  if (!held) return std::unexpected(std::move(held.error()));
  const kernel::account::StoredVaultRoot& row = held->root.row;

  auto record = read_root(ctx, row.root);
  if (!record) return std::unexpected(std::move(record.error()));
  // A root the relay does not know, one not retired, and one retired without a successor all skip
  // the check and go straight to minting.
  if (*record && (*record)->retired && (*record)->successor) {
    auto own = successor_is_own_move(ctx, row, **record);
    if (!own) return std::unexpected(std::move(own.error()));
    if (*own) return std::unexpected(sync_error(kAlreadyMoved));
  }

  auto minted = mint_vault_root(ctx.wrapping_key, row.root);
  if (!minted) return std::unexpected(std::move(minted.error()));
  // Certifies the minted root as following the held one. An empty result, as opposed to an error,
  // is reported as a wrong password, and at this point nothing has been recorded as pending.
  auto certificate = keys::lineage::ensure_root_lineage(
      ctx.wrapping_key, ctx.account, minted->wrapped_root, minted->root,
      {sync_protocol::seal::LineageSubject::Kind::Root, row.root}, row.root);
  if (!certificate) return std::unexpected(std::move(certificate.error()));
  if (!*certificate) return std::unexpected(sync_error("wrong password"));

  // The held root is named as predecessor here and again in the intent, and both must stay the
  // same root that the certificate was made for.
  const transition::RootPublish publish{minted->root, minted->wrapped_root, minted->vault,
                                        kernel::account::KeySource::Derived, row.root};
  const transition::NewRoot intent{row.root, minted->root, publish, std::move(**certificate)};
  // The intent is durable before the relay hears of the new root.
  if (auto r = transition::store_pending_transition(ctx.account, ctx.local_id, intent); !r)
    return r;
  transition::DriveContext drive{ctx.relay,    ctx.account, ctx.sync_db, ctx.unlocked,
                                 ctx.handlers, &ctx.state,  ctx.app};
  // An error here leaves the stored intent in place, so the move can be driven again later.
  auto driven = transition::drive_transition(drive, ctx.local_id, ctx.wrapping_key, std::nullopt);
  if (!driven) return std::unexpected(std::move(driven.error()));

  // Read again because the drive may have changed the relay id; `held->vault` is still the one
  // from before it. If the store went from vault A to vault B, the label is published under B; if
  // it still names A, nothing is sent. A failed read only skips the label, as the identity is
  // already settled.
  auto now = ctx.sync_db.vault_id(ctx.local_id);
  if (ctx.label && now && *now && **now != held->vault) {
    republish_vault_label(ctx.relay, ctx.sync_db, ctx.account, ctx.unlocked, ctx.local_id,
                          *ctx.label);
  }
  log::info(kTarget, "the vault was given a new permanent identity", {{"local_id", ctx.local_id}});
  return {};
}

Result<void> reestablish_vault(const IdentityContext& ctx) {
  auto held = held_identity(ctx, kNoIdentity);
  if (!held) return std::unexpected(std::move(held.error()));
  // A copy, because the kit wrap is replaced below before the row is stored.
  kernel::account::StoredVaultRoot row = held->root.row;
  auto sealed = keys::decode_sealed_key_blob(row.wrapped_root);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // Wiped as it leaves scope, on every path.
  std::optional<Key> root_key =
      sync_protocol::seal::open_root_key(ctx.wrapping_key, row.root, *sealed);
  // Opening the key locally first means a wrong password ends the verb before the relay is
  // contacted.
  if (!root_key) return std::unexpected(sync_error("wrong password"));

  auto kit_wrap =
      restore_root_on_relay(ctx.relay, ctx.account, ctx.wrapping_key, row, *root_key, held->vault);
  if (!kit_wrap) {
    // The refusal is recorded before the error is returned. If that recording fails, its error is
    // returned in place of the relay's.
    auto recorded = drive::state::on_key_refusal(ctx.state, ctx.local_id, kit_wrap.error());
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    return std::unexpected(std::move(kit_wrap.error()));
  }
  // Empty bytes mean no kit wrap, and the row stores that as absent.
  row.kit_wrap = kit_wrap->empty() ? std::nullopt : std::optional(std::move(*kit_wrap));
  // The row is stored before the mark is cleared, so a failed store leaves the vault marked as
  // lost and the verb can be run again.
  if (auto r = ctx.account.set_vault_root(ctx.local_id, row); !r) return r;
  if (auto r = ctx.state.clear_relay_lost(ctx.local_id); !r) return r;
  log::info(kTarget, "the vault's identity was re-established on the relay",
            {{"local_id", ctx.local_id}});
  return {};
}

Result<sync_protocol::Bytes> restore_root_on_relay(relay_client::SharedRelayClient& relay,
                                                   kernel::account::AccountStore& account,
                                                   const Key& wrapping_key,
                                                   const kernel::account::StoredVaultRoot& row,
                                                   const Key& root_key,
                                                   const sync_protocol::VaultId& vault) {
  // The closure can run twice, so it only borrows its inputs and must not move from them.
  return account::session::retry_after_refresh<sync_protocol::Bytes>(
      relay, account, [&]() -> Result<sync_protocol::Bytes> {
        return keys::fenced::restore_vault_root(relay, wrapping_key, account, row.root, root_key,
                                                row.wrapped_root, vault);
      });
}

void republish_vault_label(relay_client::SharedRelayClient& relay, db::SyncDb& sync_db,
                           kernel::account::AccountStore& account,
                           kernel::account::UnlockedKeys& unlocked, std::string_view local_id,
                           sync_protocol::ByteView label) {
  auto vault = sync_db.vault_id(local_id);
  if (!vault || !*vault) return;
  // Resolved before the relay lock is taken, so the lock covers just the publish.
  const auto root = bound_root(sync_db, account, local_id, **vault);
  auto guard = drive::run::session::lock_relay_client(relay);
  if (!guard) return;
  if (auto r = relay_client::put_vault_meta(**guard, unlocked, **vault, root, label); !r) {
    log::warn(kTarget,
              "sealed vault-label publish failed after the restart; recovery lists will show the "
              "opaque vault id",
              {{"local_id", local_id}, {"error", r.error().message()}});
  }
}

}  // namespace nolvi::features::sync::onboarding
