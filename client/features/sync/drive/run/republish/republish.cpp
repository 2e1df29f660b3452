// The round's root gate and the vault label's publication.

#include "client/features/sync/drive/run/republish/republish.hpp"

#include <string>
#include <variant>

#include "client/base/log.hpp"
#include "client/features/sync/account/account.hpp"
#include "client/features/sync/keys/fenced.hpp"
#include "client/features/sync/relay_client/vault_blobs.hpp"

namespace nolvi::features::sync::drive::run::republish {
namespace {

using kernel::account::StoredVaultRoot;
using sync_protocol::Bytes;
using sync_protocol::Key;

constexpr std::string_view kLostAfterRefusal =
    "the relay refused this vault's genesis bind and then lost its root";

std::uint64_t held_epoch(const StoredVaultRoot& held) {
  return held.epoch < 0 ? 0 : static_cast<std::uint64_t>(held.epoch);
}

// The relay's copy agrees when it has seen at least the lineage this
// device committed and names this vault's generation.
Result<bool> check_identity(leg::RoundContext& ctx, const relay_client::RootRecord& record,
                            const StoredVaultRoot& held) {
  if (record.epoch >= held_epoch(held) && record.generation && *record.generation == ctx.vault) {
    return false;
  }
  log::debug(kLogTarget, "the relay's copy of this vault's identity disagrees with this device's",
             {{"local_id", ctx.inputs.local_id},
              {"relay_epoch", record.epoch},
              {"held_epoch", held_epoch(held)}});
  std::optional<VaultId> current;
  if (record.generation) current = VaultId{*record.generation};
  std::optional<RootId> successor;
  if (record.successor) successor = RootId{*record.successor};
  return std::unexpected(CommandError::root_mismatch(current, record.epoch, successor));
}

// The relay holds no record of the root: founded again from this device,
// with the recovery-kit wrap the device cached, while the root's lineage
// never moved. True once written.
Result<bool> refound(leg::RoundContext& ctx, relay_client::RelayClient& relay,
                     const Key& write_capability, const StoredVaultRoot& held) {
  const std::string& local = ctx.inputs.local_id;
  kernel::account::AccountStore& account = ctx.inputs.account;
  if (held.epoch != 0) {
    log::debug(kLogTarget, "the relay holds no root for this vault",
               {{"local_id", local}, {"epoch", held.epoch}});
    return std::unexpected(CommandError::relay_lost());
  }
  Bytes kit_wrap;
  if (held.kit_wrap && !held.kit_wrap->empty()) {
    kit_wrap = *held.kit_wrap;
  } else {
    // A root published without its kit wrap could not be recovered with
    // the account's kit; only an account without a kit may do so.
    auto kit = account::load_recovery_kit(account);
    if (!kit) return std::unexpected(kit.error());
    if (*kit) {
      log::warn(kLogTarget,
                "this vault's cached recovery-kit wrap is missing; its root was not republished");
      return std::unexpected(CommandError::kit_wrap_needs_unlock());
    }
  }
  if (!ctx.inputs.account_write) {
    return std::unexpected(CommandError::account_write_needs_unlock());
  }
  const Key& account_write = *ctx.inputs.account_write;
  if (auto put = keys::fenced::kit_errors_need_unlock(keys::fenced::put_root_for_round(
          account, relay, account_write, held.root, held.wrapped_root, kit_wrap));
      !put) {
    return std::unexpected(std::move(put.error()));
  }
  auto bound = keys::fenced::bind_root_for_round(account, relay, account_write,
                                                 {ctx.vault, held.root, write_capability});
  if (!bound) return std::unexpected(std::move(bound.error()));
  if (!std::holds_alternative<relay_client::Bound>(*bound)) {
    return std::unexpected(CommandError::sync(
        "the relay wouldn't bind this vault to the root founded again from this device (" +
        keys::fenced::bind_answer_text(*bound) + ")"));
  }
  log::info(kLogTarget, "the relay held no root for this vault; re-founded it from this device",
            {{"local_id", local}});
  if (auto stored = account.set_vault_root(local, held); !stored) {
    return std::unexpected(std::move(stored.error()));
  }
  return true;
}

// The relay holds the root as published and bound to nothing: this vault
// is bound to it. True once bound; a refused bind leaves the verdict to
// the identity check over the record read again.
Result<bool> genesis_bind(leg::RoundContext& ctx, relay_client::RelayClient& relay,
                          const Key& write_capability, const StoredVaultRoot& held) {
  if (!ctx.inputs.account_write) {
    return std::unexpected(CommandError::account_write_needs_unlock());
  }
  auto answer =
      keys::fenced::bind_root_for_round(ctx.inputs.account, relay, *ctx.inputs.account_write,
                                        {ctx.vault, held.root, write_capability});
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (std::holds_alternative<relay_client::Bound>(*answer)) {
    log::info(kLogTarget,
              "the relay held this vault's root unbound; genesis-bound it from this device",
              {{"local_id", ctx.inputs.local_id}});
    return true;
  }
  log::warn(
      kLogTarget, "the relay holds this vault's root unbound and refused its genesis bind",
      {{"local_id", ctx.inputs.local_id}, {"verdict", keys::fenced::bind_answer_text(*answer)}});
  auto again = relay_client::get_root(relay, held.root);
  if (!again) return std::unexpected(std::move(again.error()));
  if (!*again) return std::unexpected(CommandError::sync(std::string(kLostAfterRefusal)));
  return check_identity(ctx, **again, held);
}

// The root step: true when it wrote to the relay.
Result<bool> root_step(leg::RoundContext& ctx, relay_client::RelayClient& relay,
                       const Key& write_capability, const StoredVaultRoot& held) {
  auto record = relay_client::get_root(relay, held.root);
  if (!record) return std::unexpected(std::move(record.error()));
  if (!*record) return refound(ctx, relay, write_capability, held);
  const relay_client::RootRecord& r = **record;
  if (r.epoch == 0 && !r.generation && !r.stored_generation && held.epoch == 0) {
    return genesis_bind(ctx, relay, write_capability, held);
  }
  return check_identity(ctx, r, held);
}

// The label step: true when it published the label, false when the relay
// had one; an error is the caller's to warn about.
Result<bool> label_step(leg::RoundContext& ctx, relay_client::RelayClient& relay) {
  std::optional<db::RootId> root;
  if (ctx.held_root) root = ctx.held_root->root;
  auto held = relay_client::get_vault_meta(relay, ctx.vault, root);
  if (!held) return std::unexpected(std::move(held.error()));
  if (*held) return false;
  auto put = publish_folder_label(relay, ctx.inputs.unlocked, ctx.vault, root, ctx.inputs.folder);
  if (!put) return std::unexpected(std::move(put.error()));
  return true;
}

}  // namespace

Result<void> publish_folder_label(relay_client::RelayClient& relay,
                                  kernel::account::UnlockedKeys& unlocked, const db::VaultId& vault,
                                  const std::optional<db::RootId>& root,
                                  const std::filesystem::path& folder) {
  const std::string label = folder.filename().string();
  return relay_client::put_vault_meta(
      relay, unlocked, vault, root,
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(label.data()),
                                    label.size()));
}

Result<void> republish_vault_root(leg::RoundContext& ctx, relay_client::RelayClient& relay,
                                  const Key& write_capability) {
  bool republished = false;
  if (ctx.held_root) {
    auto wrote = root_step(ctx, relay, write_capability, *ctx.held_root);
    if (!wrote) return std::unexpected(std::move(wrote.error()));
    republished = *wrote;
  }
  auto label = label_step(ctx, relay);
  if (label) {
    republished = republished || *label;
    if (auto marked = ctx.inputs.state.mark_root_republished(relay.relay, ctx.vault); !marked) {
      return marked;
    }
  } else {
    log::warn(kLogTarget,
              "sealed vault-label republish failed; recovery lists will show the opaque vault id",
              {{"local_id", ctx.inputs.local_id}, {"error", label.error().message()}});
  }
  if (republished) ctx.budget.another_round = true;
  return {};
}

}  // namespace nolvi::features::sync::drive::run::republish
