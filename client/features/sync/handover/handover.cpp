// The hand-over of a vault to a fresh generation of its root.

#include "client/features/sync/handover/handover.hpp"

#include <algorithm>

#include "client/base/random.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/rejoin/rejoin.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/sha256.hpp"

namespace nolvi::features::sync::handover {
namespace {

template <class T>
Result<T> failed(CommandError e) {
  return std::unexpected(std::move(e));
}

// The vault's root row, else the root its sync store still holds.
Result<kernel::account::StoredVaultRoot> vault_root(transition::DriveContext& ctx,
                                                    std::string_view local_vault_id) {
  using Row = kernel::account::StoredVaultRoot;
  auto row = ctx.account.load_vault_root(local_vault_id);
  if (!row) return failed<Row>(std::move(row.error()));
  if (*row) return **row;
  auto sync_id = ctx.sync_db.vault_id(local_vault_id);
  if (!sync_id) return failed<Row>(std::move(sync_id.error()));
  if (!*sync_id) return failed<Row>(CommandError::sync(std::string(kNotEnabled)));
  auto held = held_root_check(ctx.sync_db, ctx.account, local_vault_id, **sync_id);
  if (!held) return failed<Row>(CommandError::sync(std::string(kNothingToHandOver)));
  return held->row;
}

}  // namespace

std::optional<keys::held::HeldRoot> held_root_check(db::SyncDb& sync,
                                                    kernel::account::AccountStore& account,
                                                    std::string_view local_vault_id,
                                                    const sync_protocol::Id16& sync_id) {
  auto held = keys::held::reseed_vault_root(sync, account, local_vault_id, sync_id);
  if (!held || !*held) return std::nullopt;
  return std::move(**held);
}

Result<void> supersede_vault_handover(transition::DriveContext& ctx,
                                      std::string_view local_vault_id,
                                      const sync_protocol::Key& account_key) {
  auto row = vault_root(ctx, local_vault_id);
  if (!row) return failed<void>(std::move(row.error()));
  auto root_key = keys::open_wrapped_with_key(account_key, row->root, row->wrapped_root);
  if (!root_key) return failed<void>(std::move(root_key.error()));

  auto record = account::session::with_session_refresh<std::optional<relay_client::RootRecord>>(
      ctx.relay, ctx.account,
      [&](relay_client::RelayClient& c) { return relay_client::get_root(c, row->root); });
  if (!record) return failed<void>(std::move(record.error()));
  if (!*record) return failed<void>(CommandError::relay_lost());

  rejoin::HandoverRecord handover;
  handover.root = row->root;
  handover.from = (*record)->generation.value_or(row->generation);
  if (!base::secure_random(handover.to.data(), handover.to.size())) {
    return failed<void>(CommandError::sync("the secure random source failed"));
  }
  handover.epoch = (*record)->epoch + 1;
  auto nonce = keys::fresh_nonce();
  if (!nonce) return failed<void>(std::move(nonce.error()));
  sync_protocol::Bytes sealed = rejoin::seal_handover_record(*root_key, *nonce, handover);

  // Only the digest of the new generation's write capability is kept.
  const sync_protocol::Key generation_key =
      sync_protocol::derive::generation_key(*root_key, handover.to);
  const sync_protocol::Key capability = sync_protocol::derive::write_capability(generation_key);
  const auto digest = sync_protocol::sha256(capability.span());
  transition::Handover marker{handover.root,  handover.from,     handover.to,
                              handover.epoch, std::move(sealed), {}};
  std::copy(digest.begin(), digest.end(), marker.write_verifier.begin());
  if (auto r = transition::store_pending_transition(ctx.account, local_vault_id, marker); !r)
    return r;

  auto driven = transition::drive_transition(ctx, local_vault_id, account_key, std::nullopt);
  if (!driven) return failed<void>(std::move(driven.error()));
  return {};
}

}  // namespace nolvi::features::sync::handover
