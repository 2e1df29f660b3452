// Settling a hand-over and a rejoin: the local steps that follow the relay
// step, each of which can run again when a drive was cut short.

#include "client/base/log.hpp"
#include "client/features/sync/account/rows.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/keys/fenced.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/sync/rejoin/rejoin.hpp"
#include "client/features/sync/relay_client/lineage.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::transition {
namespace {

using account::session::with_session_refresh;

CommandError not_initialised() { return CommandError::sync("sync state is not initialised"); }

// T has to be named at the call, as the error alone doesn't tell which Result is being returned.
template <class T>
Result<T> failed(CommandError e) {
  return std::unexpected(std::move(e));
}

// The relay step of a hand-over: accepted, or the compare-and-set lost.
Result<relay_client::HandoverAnswer> post_hand_over(DriveContext& ctx, const Handover& h,
                                                    const sync_protocol::Key& account_key) {
  // A lost race is a successful Result that holds a HandoverConflict, so the caller has to look
  // inside the answer and not just test for an error.
  return with_session_refresh<relay_client::HandoverAnswer>(
      ctx.relay, ctx.account, [&](relay_client::RelayClient& c) {
        return relay_client::hand_over_root(c, account_key, h.root, h.parent, h.generation, h.epoch,
                                            h.record, h.write_verifier);
      });
}

// The certificate of the target the first walk found, or of a second walk
// from the vault's own root, or of its own generation's relay vault.
Result<std::optional<lineage::Certificate>> target_certificate(
    DriveContext& ctx, const recovery::RootWalk& first,
    const std::optional<kernel::account::StoredVaultRoot>& row) {
  // A certificate is of use only with the predecessor it speaks for, so both must be present. The
  // subject is a root here, because this walk went from root to root.
  std::optional<lineage::Certificate> own;
  if (first.certificate && first.predecessor) {
    own = lineage::Certificate{
        {sync_protocol::seal::LineageSubject::Kind::Root, *first.predecessor}, *first.certificate};
  }
  // Needs a walk that ended in Found; settle_rejoin returns earlier for the other kinds.
  const Id& target_root = first.record->root;
  // The first walk's result is final when there is no stored root to start another walk from, when
  // it carried a certificate, or when the target is the root this vault already holds.
  if (!row || first.certificate || target_root == row->root) return own;
  // The first walk began at the rejoin's root, which can differ from the root in the account row.
  // Walking from the row's root may reach the same target over a link that does carry a
  // certificate.
  auto second = recovery::follow_root_successors(ctx.relay, ctx.account, row->root);
  if (!second) return failed<std::optional<lineage::Certificate>>(std::move(second.error()));
  if (second->kind == recovery::RootWalk::Kind::Found && second->record->root == target_root) {
    if (second->certificate && second->predecessor) {
      return lineage::Certificate{
          {sync_protocol::seal::LineageSubject::Kind::Root, *second->predecessor},
          *second->certificate};
    }
    // The target was reached from the vault's own root, but without a full certificate. The search
    // ends here and does not go on to the vault listing.
    return std::nullopt;
  }
  // Last try, starting from the row's generation instead of its root. The predecessor is then a
  // vault, so the certificate's subject is of kind Vault.
  auto listing = recovery::follow_vault_successors(ctx.relay, ctx.account, row->generation);
  if (!listing) return failed<std::optional<lineage::Certificate>>(std::move(listing.error()));
  if (*listing && (*listing)->entry.root == target_root && (*listing)->certificate) {
    return lineage::Certificate{
        {sync_protocol::seal::LineageSubject::Kind::Vault, (*listing)->predecessor},
        *(*listing)->certificate};
  }
  // Finding no certificate is not an error here: the join is given the empty value.
  return std::nullopt;
}

}  // namespace

// Finds the vault's root in the account store first and in the sync store's cache second. The
// source in the result tells which one answered, and having neither is an error.
Result<keys::held::HeldRoot> held_root(db::SyncDb& sync, AccountStore& account,
                                       std::string_view local_vault_id) {
  auto row = account.load_vault_root(local_vault_id);
  if (!row) return failed<keys::held::HeldRoot>(std::move(row.error()));
  if (*row)
    return keys::held::HeldRoot{std::string(local_vault_id), **row,
                                keys::held::RootSource::AccountStore};
  auto cached = sync.identity_root(local_vault_id);
  if (!cached) return failed<keys::held::HeldRoot>(std::move(cached.error()));
  if (!*cached) {
    return failed<keys::held::HeldRoot>(
        CommandError::sync("this vault holds no root key to finish its restart"));
  }
  // The cached identity is copied into the shape of an account row. The generation comes from the
  // store's vault id; if that is absent or can't be read, the generation keeps its initial value
  // and no error is returned.
  keys::held::HeldRoot out{std::string(local_vault_id), {}, keys::held::RootSource::SyncCache};
  out.row.root = (*cached)->root;
  out.row.wrapped_root = (*cached)->wrapped_root;
  out.row.epoch = (*cached)->epoch;
  out.row.kit_wrap = (*cached)->kit_wrap;
  if (auto vault = sync.vault_id(local_vault_id); vault && *vault) out.row.generation = **vault;
  return out;
}

// The wrapped bytes come from held_root, but the root id they are opened under is the caller's,
// not the one in the held row.
Result<sync_protocol::Key> open_transition_root_key(db::SyncDb& sync, AccountStore& account,
                                                    std::string_view local_vault_id, const Id& root,
                                                    const sync_protocol::Key& account_key) {
  auto held = held_root(sync, account, local_vault_id);
  if (!held) return failed<sync_protocol::Key>(std::move(held.error()));
  return keys::open_wrapped_with_key(account_key, root, held->row.wrapped_root);
}

// Answers from the account store alone and remembers the answer in memo. The memo doesn't record
// the vault, so a caller needs a separate one for each vault, and a root stored later isn't seen
// through a filled memo. A read error gives the default answer, which is remembered too.
HeldRootAnswer device_holds_root(AccountStore& account, std::string_view local_vault_id,
                                 std::optional<HeldRootAnswer>& memo) {
  if (memo) return *memo;
  HeldRootAnswer answer;
  if (auto row = account.load_vault_root(local_vault_id); row && *row) {
    answer = {true, (*row)->root};
  }
  memo = answer;
  return answer;
}

// Despite the name, the result is whether at least one transition is stored, for any vault: 0 rows
// give false, 3 rows give true.
Result<bool> pending_transition_count(AccountStore& account) {
  auto count = account::rows::read_one<std::int64_t>(
      account, "SELECT COUNT(*) FROM pending_transition", nullptr,
      [](const sqlstore::Statement& st) -> Result<std::int64_t> { return st.column_int64(0); });
  if (!count) return failed<bool>(std::move(count.error()));
  return count->value_or(0) > 0;
}

// Decides whether a rejoin that didn't join still has work left. It stays open only when the
// store's identity and the account row's generation are both known and differ, say a store on A
// with a row on B. If they agree or one is missing, the stored transition is cleared.
Result<Drive> settle_if_rejoined(AccountStore& account, db::SyncDb& sync,
                                 std::string_view local_vault_id) {
  auto identity = sync.open_vault_store(local_vault_id, false, db::NullVaultId::ReadsAsNone);
  if (!identity) return failed<Drive>(std::move(identity.error()));
  auto row = account.load_vault_root(local_vault_id);
  if (!row) return failed<Drive>(std::move(row.error()));
  if (*identity && *row && **identity != (*row)->generation) return Drive::Open;
  if (auto r = clear_pending_transition(account, local_vault_id); !r)
    return failed<Drive>(std::move(r.error()));
  return Drive::Settled;
}

// Carries a hand-over through in an order that lets a later drive repeat it: the relay, the commit
// mark, the store, the account row, the unlocked keys, the sync state, and last the stored
// transition. An error on the way leaves the transition stored.
Result<Drive> settle_hand_over(DriveContext& ctx, std::string_view local_vault_id,
                               const Handover& h, bool relay_committed,
                               const sync_protocol::Key& account_key,
                               const std::optional<Id>& expected) {
  if (!ctx.sync_state) return failed<Drive>(not_initialised());
  if (!relay_committed) {
    auto answer = post_hand_over(ctx, h, account_key);
    if (!answer) return failed<Drive>(std::move(answer.error()));
    if (const auto* lost = std::get_if<relay_client::HandoverConflict>(&*answer)) {
      log::info(kLogTarget, "a hand-over lost its compare-and-set; rejoining the winner",
                {{"local_id", local_vault_id}, {"epoch", lost->epoch}});
      // The rejoin aims at the generation the relay names as current, or at the parent if it names
      // none. It is stored together with the refusal, because drive_transition takes its work from
      // the store and not from an argument.
      const Rejoin follow_up{h.root, lost->current.value_or(h.parent)};
      if (auto r = refuse_lineage(ctx.account, local_vault_id, h.root,
                                  RefusedArtifact::lost_handover(h.epoch, h.generation), follow_up);
          !r) {
        return failed<Drive>(std::move(r.error()));
      }
      return drive_transition(ctx, local_vault_id, account_key, expected);
    }
    // Recorded before the local steps, so a repeated drive skips the post. Posting again would
    // compare against a root this same hand-over had already moved.
    if (auto r = mark_relay_committed(ctx.account, local_vault_id); !r)
      return failed<Drive>(std::move(r.error()));
  }

  // The key and the held row are both fetched before the store is set aside, since held_root may
  // have to read them from that store's cache.
  auto root_key =
      open_transition_root_key(ctx.sync_db, ctx.account, local_vault_id, h.root, account_key);
  if (!root_key) return failed<Drive>(std::move(root_key.error()));
  sync_protocol::Key generation_key =
      sync_protocol::derive::generation_key(*root_key, h.generation);
  auto held = held_root(ctx.sync_db, ctx.account, local_vault_id);
  if (!held) return failed<Drive>(std::move(held.error()));

  // The row the vault moves to: the held root at the hand-over's epoch,
  // on the fresh generation.
  kernel::account::StoredVaultRoot row = held->row;
  row.generation = h.generation;
  row.epoch = static_cast<std::int64_t>(h.epoch);

  auto identity = ctx.sync_db.open_vault_store(local_vault_id, false, db::NullVaultId::ReadsAsNone);
  if (!identity) return failed<Drive>(std::move(identity.error()));
  // An empty identity differs as well, so a vault without a store gets one installed. On a repeat
  // after the install the identity matches and the block is skipped, which keeps the fresh store
  // from being set aside.
  if (*identity != h.generation) {
    // The old generation's store may hold frames not yet sent: it is set
    // aside, never deleted.
    if (auto r = ctx.sync_db.set_aside_store(local_vault_id); !r)
      return failed<Drive>(std::move(r.error()));
    // The store gets the generation key sealed under the account key; the plain key is still
    // needed for the unlocked set below, where it is moved away.
    auto wrapped = keys::fenced::seal_with_fresh_nonce(account_key, h.generation, generation_key);
    if (!wrapped) return failed<Drive>(std::move(wrapped.error()));
    if (auto r = ctx.sync_db.install_identity(local_vault_id, row, *wrapped); !r)
      return failed<Drive>(std::move(r.error()));
  }
  // Outside the block above on purpose: if a drive was cut after the install but before this
  // write, the next one skips the install and still brings the row to the new generation.
  if (auto r = ctx.account.set_vault_root(local_vault_id, row); !r)
    return failed<Drive>(std::move(r.error()));

  if (auto r = ctx.unlocked.insert_key(h.generation, std::move(generation_key)); !r)
    return failed<Drive>(std::move(r.error()));
  if (auto r =
          ctx.unlocked.insert_history_key(h.root, sync_protocol::derive::history_key(*root_key));
      !r) {
    return failed<Drive>(std::move(r.error()));
  }
  // If parent and generation are the same, removing the parent's key would drop the one inserted
  // just above.
  if (h.parent != h.generation) {
    if (auto r = ctx.unlocked.remove_key(h.parent); !r) return failed<Drive>(std::move(r.error()));
  }
  if (auto r = seat::clear_vault_sync_state(*ctx.sync_state, local_vault_id); !r)
    return failed<Drive>(std::move(r.error()));
  // Last of the stored changes: once the transition is gone, no later drive would repeat a step
  // that failed before it.
  if (auto r = clear_pending_transition(ctx.account, local_vault_id); !r)
    return failed<Drive>(std::move(r.error()));
  log::info(kLogTarget, "the vault handed its root to a fresh generation",
            {{"local_id", local_vault_id}, {"epoch", h.epoch}});
  return Drive::Settled;
}

// Follows the successors of the rejoin's root, looks for a certificate for the root it finds,
// joins it and clears the transition. The stored target isn't read here: what the walk finds now
// decides where the vault goes.
Result<Drive> settle_rejoin(DriveContext& ctx, std::string_view local_vault_id,
                            const Rejoin& rejoin, const sync_protocol::Key& account_key,
                            const std::optional<Id>& expected) {
  if (!ctx.sync_state || !ctx.app) return failed<Drive>(not_initialised());
  // Only the error matters here: a store that can't be opened ends the drive before the relay is
  // asked.
  if (auto identity =
          ctx.sync_db.open_vault_store(local_vault_id, false, db::NullVaultId::ReadsAsNone);
      !identity) {
    return failed<Drive>(std::move(identity.error()));
  }
  auto walk = recovery::follow_root_successors(ctx.relay, ctx.account, rejoin.root);
  if (!walk) return failed<Drive>(std::move(walk.error()));
  if (walk->kind != recovery::RootWalk::Kind::Found) {
    // A successor that is not ready yet is waited for; a root the relay no
    // longer knows needs the user.
    const auto outcome = walk->kind == recovery::RootWalk::Kind::DeadEnd
                             ? drive::state::RejoinOutcome::Waiting
                             : drive::state::RejoinOutcome::NeedsAction;
    if (auto r = ctx.sync_state->set_rejoin_outcome(local_vault_id, outcome); !r)
      return failed<Drive>(std::move(r.error()));
    // The transition stays stored if the vault's store and row still disagree, so a later drive
    // can walk again; otherwise it is cleared.
    return settle_if_rejoined(ctx.account, ctx.sync_db, local_vault_id);
  }
  // The record may be read only past the Found check above.
  const relay_client::RootRecord& target = *walk->record;

  auto row = ctx.account.load_vault_root(local_vault_id);
  if (!row) return failed<Drive>(std::move(row.error()));
  auto certificate = target_certificate(ctx, *walk, *row);
  if (!certificate) return failed<Drive>(std::move(certificate.error()));

  // Compares the generation the user-facing caller expected with the one found, before the join
  // changes anything. Without an expected id, or when the record names no generation, there is
  // nothing to compare and the join goes ahead.
  if (expected && target.generation && *target.generation != *expected)
    return failed<Drive>(recovery::moved_error());

  const rejoin::JoinContext join{ctx.relay,    ctx.sync_db,     ctx.account,
                                 ctx.unlocked, *ctx.sync_state, *ctx.app};
  auto joined =
      rejoin::join_successor_root(join, local_vault_id, account_key, target, *certificate);
  if (!joined) return failed<Drive>(std::move(joined.error()));
  // A join that didn't take place is not an error in itself; the state of the store and row
  // decides between Open and Settled.
  if (!joined->joined) return settle_if_rejoined(ctx.account, ctx.sync_db, local_vault_id);
  if (auto r = clear_pending_transition(ctx.account, local_vault_id); !r)
    return failed<Drive>(std::move(r.error()));
  log::info(kLogTarget, "a lineage transition resolved by rejoining",
            {{"local_id", local_vault_id}});
  return Drive::Settled;
}

}  // namespace nolvi::features::sync::transition
