// Joining the generation a successor names, and the commit that moves the
// vault's identity onto it.

#include "client/features/sync/account/account.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/lineage/lineage.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/sync/rejoin/rejoin.hpp"
#include "client/features/sync/seat/seat.hpp"

namespace nolvi::features::sync::rejoin {
namespace {

// The sync worker's state as the identity adoption asks for it.
class WorkerHooks final : public lineage::VaultSyncHooks {
 public:
  WorkerHooks(kernel::account::UnlockedKeys& unlocked, drive::state::SyncState& state)
      : unlocked_(unlocked), state_(state) {}
  // The joined root's history key is seated under it directly: the vault
  // moves onto that root, so there is no other root to re-seat from.
  Result<void> seat_vault_key(std::string_view, const std::optional<lineage::RootId>&,
                              const lineage::RootId& root,
                              sync_protocol::Key history_key) override {
    return unlocked_.insert_history_key(root, std::move(history_key));
  }
  Result<void> clear_vault_sync_state(std::string_view vault_id) override {
    return seat::clear_vault_sync_state(state_, vault_id);
  }
  Result<void> mark_vault_replaced(std::string_view vault_id) override {
    return seat::mark_vault_replaced(state_, vault_id);
  }

 private:
  kernel::account::UnlockedKeys& unlocked_;
  drive::state::SyncState& state_;
};

using Kind = lineage::LineageVerdict::Kind;

}  // namespace

Result<void> commit_rejoin(const JoinContext& ctx, std::string_view local_vault_id,
                           PreparedKeys prepared, const std::optional<Id>& retired) {
  WorkerHooks hooks(ctx.unlocked, ctx.sync_state);
  lineage::AdoptedIdentity adopted;
  // The key of the identity the vault leaves goes, unless it is the one
  // being joined.
  if (retired && *retired != prepared.row.generation) adopted.retired_key = retired;
  adopted.vault = prepared.row.generation;
  adopted.dek = std::move(prepared.data_key);
  adopted.root_key = std::move(prepared.history_key);
  adopted.wrapped_dek = std::move(prepared.wrapped_dek);
  adopted.root = std::move(prepared.row);
  return lineage::adopt_vault_identity(ctx.db, ctx.unlocked, ctx.account, hooks, local_vault_id,
                                       std::move(adopted));
}

namespace {

// The uncertified refusal, or the sync state's own failure to record it.
Result<JoinResult> refuse_uncertified(const JoinContext& ctx, std::string_view local_vault_id) {
  CommandError refusal = recovery::refuse_uncertified_identity(ctx.sync_state, local_vault_id);
  if (refusal.kind() != CommandError::Kind::LineageUncertified) {
    return std::unexpected(std::move(refusal));
  }
  return JoinResult{false, std::move(refusal)};
}

// Judges the generation `record` names (its key opened as `root_key`),
// then checks, prepares and commits the join.
Result<JoinResult> judge_and_join(const JoinContext& ctx, std::string_view local_vault_id,
                                  const Key& account_key, const relay_client::RootRecord& record,
                                  const Key& root_key,
                                  const std::optional<lineage::Certificate>& certificate) {
  auto row = ctx.account.load_vault_root(local_vault_id);
  if (!row) return std::unexpected(std::move(row.error()));
  const lineage::Candidate candidate{record.root, record.epoch, *record.generation, certificate};
  auto verdict = lineage::judge_candidate(ctx.account, *row, candidate, root_key);
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (verdict->kind == Kind::Refused) {
    CommandError refusal = recovery::refuse_lost_race(ctx.sync_state, local_vault_id);
    // The refusal itself, or the sync state's own failure to record it.
    if (refusal.kind() != CommandError::Kind::Sync ||
        refusal.message().find("already tried to set up") == std::string::npos) {
      return std::unexpected(std::move(refusal));
    }
    return JoinResult{false, std::move(refusal)};
  }
  if (verdict->kind == Kind::Uncertified) return refuse_uncertified(ctx, local_vault_id);

  if (auto r = check_successor_not_held(ctx.db, ctx.account, ctx.app, local_vault_id,
                                        *record.generation);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  auto prepared = prepare_generation_keys(ctx.account, account_key, root_key, record);
  if (!prepared) return std::unexpected(std::move(prepared.error()));
  if (verdict->kind == Kind::CertifiedSuccessor) {
    if (auto r = account::set_root_lineage(ctx.account, record.root, verdict->chain); !r) {
      return std::unexpected(std::move(r.error()));
    }
  }
  // The identity the vault leaves, whose key goes once the new one is
  // seated; a store that cannot say leaves it held.
  auto old = ctx.db.open_vault_store(local_vault_id, false, db::NullVaultId::ReadsAsNone);
  const std::optional<Id> retired = old ? *old : std::nullopt;
  if (auto r = commit_rejoin(ctx, local_vault_id, std::move(*prepared), retired); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return JoinResult{true, std::nullopt};
}

}  // namespace

Result<JoinResult> join_successor_root(const JoinContext& ctx, std::string_view local_vault_id,
                                       const Key& account_key,
                                       const relay_client::RootRecord& record,
                                       const std::optional<lineage::Certificate>& certificate) {
  if (!record.generation) {
    return std::unexpected(CommandError::sync(std::string(kNoCurrentGeneration)));
  }
  auto root_key = keys::open_wrapped_with_key(account_key, record.root, record.blob);
  if (!root_key) return std::unexpected(std::move(root_key.error()));
  return judge_and_join(ctx, local_vault_id, account_key, record, *root_key, certificate);
}

Result<JoinResult> join_successor_vault(const JoinContext& ctx, std::string_view local_vault_id,
                                        const Key& account_key,
                                        const recovery::VaultFound& successor) {
  if (!successor.entry.root) {
    return refuse_uncertified(ctx, local_vault_id);
  }
  auto copy = recovery::relay_copy_verdict(ctx.relay, ctx.account, account_key,
                                           successor.entry.vault, *successor.entry.root);
  if (!copy) return std::unexpected(std::move(copy.error()));
  std::optional<lineage::Certificate> certificate;
  if (successor.certificate) {
    certificate = lineage::Certificate{
        {sync_protocol::seal::LineageSubject::Kind::Vault, successor.predecessor},
        *successor.certificate};
  }
  return judge_and_join(ctx, local_vault_id, account_key, copy->record, copy->root_key,
                        certificate);
}

}  // namespace nolvi::features::sync::rejoin
