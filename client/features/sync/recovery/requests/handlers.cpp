// The sync worker's handlers of ResetVault, RejoinVault, RejoinTarget and
// SupersedeVault: the order of their checks and who does the work.

#include "client/features/sync/handover/handover.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/lineage/lineage.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/features/sync/recovery/requests/requests.hpp"
#include "client/features/sync/seat/seat.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::recovery::requests {
namespace {

using drive::state::RejoinOutcome;
using kernel::account::StoredVaultRoot;
using sync_protocol::Key;

// The vault's identity as its sync store holds it: none when it has none.
Result<std::optional<Id>> read_identity(RequestInputs& in, std::string_view local_vault_id) {
  // The result has two layers: an error means the store could not be read, an empty optional that
  // it names no vault. ReadsAsNone puts a null vault id in the second group, so callers that
  // compare two readings or test for an identity treat it as absent.
  return in.db.open_vault_store(local_vault_id, false, db::NullVaultId::ReadsAsNone);
}

// A read of the vault's sync store, its failure told as the user can act
// on it (a store of a newer build, a divergent one).
template <class T>
Result<T> presence(Result<T> read) {
  // Only the error is rewritten; a value, even an empty one, passes through. reset_vault wraps its
  // identity reads in this, while rejoin_vault hands the same failures on as they are.
  if (!read) return std::unexpected(seat::classify_presence(std::move(read.error())));
  return read;
}

rejoin::JoinContext join_context(RequestInputs& in) {
  return {in.relay, in.db, in.store, in.unlocked, in.sync_state, in.state};
}

// The certificate of the last hop a root walk made.
std::optional<lineage::Certificate> walk_certificate(const RootWalk& walk) {
  // Both halves are required: the predecessor is the subject the certificate speaks of, so a
  // certificate without one can't be presented to the judge.
  if (!walk.certificate || !walk.predecessor) return std::nullopt;
  return lineage::Certificate{{sync_protocol::seal::LineageSubject::Kind::Root, *walk.predecessor},
                              *walk.certificate};
}

// The certificate a successor listing carries.
std::optional<lineage::Certificate> listing_certificate(const VaultFound& found) {
  // The subject is a vault here, where a root walk's is a root. The two kinds must not be swapped,
  // as the kind is part of what the certificate is matched against.
  if (!found.certificate) return std::nullopt;
  return lineage::Certificate{{sync_protocol::seal::LineageSubject::Kind::Vault, found.predecessor},
                              *found.certificate};
}

// A join that ended: Rejoined, or its refusal (NeedsAction already
// recorded) as the error.
Result<RejoinOutcome> joined(Result<rejoin::JoinResult> result) {
  // Three cases: the join failed and its error passes on; it ran but did not join, and its refusal
  // becomes the error, or kNotReplaced when it gave none; or it joined. Waiting never comes from
  // here, rejoin_vault answers that itself.
  if (!result) return std::unexpected(std::move(result.error()));
  if (!result->joined) {
    return std::unexpected(result->refusal ? std::move(*result->refusal)
                                           : CommandError::sync(std::string(kNotReplaced)));
  }
  return RejoinOutcome::Rejoined;
}

// The ready answer for generation `generation` from the relay's vault
// list; only its id when the list does not name it.
Result<rejoin::TargetAnswer> ready_from_listing(RequestInputs& in, const Id& generation,
                                                const Key* account_key) {
  // The generation came from a root record, so the vault list is read only to fill in the details.
  // A list that can't be read is an error, whereas one that lacks the generation still gives a
  // Ready answer.
  auto listed = list_relay_vaults(in.relay, in.store);
  if (!listed) return std::unexpected(std::move(listed.error()));
  for (const auto& entry : listed->vaults) {
    if (entry.vault == generation)
      return rejoin::ready_target(in.relay, in.store, entry, account_key);
  }
  rejoin::TargetAnswer answer;
  answer.kind = rejoin::TargetAnswer::Kind::Ready;
  answer.target = RemoteVault{};
  answer.target->vault = generation;
  return answer;
}

// Judges a candidate generation for the target answer: ready, or the
// refusal answered (NeedsAction recorded where the verdict says so). A
// judge that fails is the request's error.
Result<std::optional<rejoin::TargetAnswer>> judge_target(RequestInputs& in,
                                                         std::string_view local_vault_id,
                                                         const std::optional<StoredVaultRoot>& row,
                                                         const lineage::Candidate& candidate,
                                                         const Key& root_key) {
  // The result has three forms: an error when the judging or the recording failed, an empty
  // optional when the candidate is ready, and a filled one holding the refusal to return as the
  // answer. Callers must look at all three, since an empty optional is the good case.
  auto judged = lineage::judge_candidate(in.store, row, candidate, root_key);
  if (!judged) return std::unexpected(std::move(judged.error()));
  auto verdict = rejoin::target_verdict(std::move(*judged));
  if (verdict.ready) return std::nullopt;
  // A verdict that is not ready but gives no reason is answered as an uncertified lineage, so a
  // refusal always carries an error.
  auto refused = rejoin::answer_refusal(
      in.sync_state, local_vault_id, verdict.reason.value_or(CommandError::lineage_uncertified()),
      verdict.needs_action);
  if (!refused) return std::unexpected(std::move(refused.error()));
  return std::move(*refused);
}

}  // namespace

Result<void> settle_open_transition(RequestInputs& in, std::string_view local_vault_id,
                                    const Key& account_key, const std::optional<Id>& expected) {
  transition::DriveContext ctx{in.relay,    in.store,       in.db,    in.unlocked,
                               in.handlers, &in.sync_state, &in.state};
  auto driven = transition::drive_transition(ctx, local_vault_id, account_key, expected);
  if (!driven) return std::unexpected(std::move(driven.error()));
  // Only a transition that stays open stops the caller. Success does not say whether the vault
  // moved, which is why reset_vault and rejoin_vault read the identity before and after this call
  // and compare.
  if (*driven == transition::Drive::Open)
    return std::unexpected(CommandError::transition_pending());
  return {};
}

// The vault id is copied into a string, so the context does not depend on the caller's view, and
// the label is moved in. The fields are given by position and must follow the order of
// IdentityContext.
onboarding::IdentityContext identity_context(RequestInputs& in, const Key& account_key,
                                             std::string_view local_vault_id,
                                             std::optional<sync_protocol::Bytes> label) {
  return {in.relay,      in.db,           in.store,  in.unlocked,
          in.sync_state, in.handlers,     &in.state, std::string(local_vault_id),
          account_key,   std::move(label)};
}

Result<void> reset_vault(RequestInputs& in, std::string_view local_vault_id,
                         const std::filesystem::path&, std::optional<sync_protocol::Bytes> label) {
  auto key = seat::require_signed_in(in.session_keys, in.state);
  if (!key) return std::unexpected(std::move(key.error()));
  // The reading before the transition is kept to compare with the one after it. If the store named
  // A before and names B now, the reset ends as a success with nothing done; if both agree, even
  // on no identity, the checks below go on.
  auto before = presence(read_identity(in, local_vault_id));
  if (!before) return std::unexpected(std::move(before.error()));
  if (auto r = settle_open_transition(in, local_vault_id, *key); !r) return r;
  auto after = presence(read_identity(in, local_vault_id));
  if (!after) return std::unexpected(std::move(after.error()));
  // The transition moved the vault: nothing is left to reset.
  if (*before != *after) return {};

  auto stored = presence(in.db.vault_id(local_vault_id));
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto sync_id = rejoin::require_sync_id(*stored);
  if (!sync_id) return std::unexpected(std::move(sync_id.error()));
  auto row = in.store.load_vault_root(local_vault_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // Only a root row of the vault's own generation counts.
  std::optional<StoredVaultRoot> counted;
  // With a row still at generation A while the store names B, counted stays empty. The stale row
  // then neither proves that the key works nor stands in for a missing saved key further down.
  if (*row && (*row)->generation == *sync_id) counted = **row;
  if (rejoin::root_opens_with(counted, *key)) {
    return std::unexpected(CommandError::sync(std::string(kKeyStillWorks)));
  }

  // The saved key is the second proof that the current key may still work, after the root. With no
  // saved key the reset goes on only if a counted root exists, and that root has just been shown
  // not to open.
  auto wrapped = in.db.wrapped_dek(local_vault_id);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  if (!*wrapped) {
    if (!counted) return std::unexpected(CommandError::sync(std::string(kNoSavedKey)));
  } else {
    // A saved key that can't be decoded ends the request with its own error, so damaged data is
    // not mistaken for a key that no longer opens.
    auto sealed = keys::decode_saved_vault_key(**wrapped);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    // Opening is only a test and the opened key is dropped at once. Success means the vault is
    // still usable, and a reset would abandon a working copy.
    if (sync_protocol::seal::open_dek(*key, *sync_id, *sealed)) {
      return std::unexpected(CommandError::sync(std::string(kKeyStillWorks)));
    }
  }
  // Every refusal lies above this line; apart from settling the transition, this is the first step
  // that changes the vault.
  return onboarding::reset_vault_lineage(
      identity_context(in, *key, local_vault_id, std::move(label)));
}

// Looks for the replacement in two places, in this order: a successor of the vault's own id in the
// relay's listing, then a walk from the root this device holds. The second is tried only when the
// first finds nothing.
Result<RejoinOutcome> rejoin_vault(RequestInputs& in, std::string_view local_vault_id,
                                   const std::optional<Id>& expected) {
  auto key = seat::require_signed_in(in.session_keys, in.state);
  if (!key) return std::unexpected(std::move(key.error()));
  auto pending = transition::pending_transition(in.store, local_vault_id);
  if (!pending) return std::unexpected(std::move(pending.error()));
  // The identity is read twice only when a transition is pending. If settling it moved the vault,
  // that was the rejoin, and the relay is not searched again.
  if (*pending) {
    auto before = read_identity(in, local_vault_id);
    if (!before) return std::unexpected(std::move(before.error()));
    if (auto r = settle_open_transition(in, local_vault_id, *key, expected); !r)
      return std::unexpected(std::move(r.error()));
    auto after = read_identity(in, local_vault_id);
    if (!after) return std::unexpected(std::move(after.error()));
    if (*before != *after) return RejoinOutcome::Rejoined;
  }

  auto stored = in.db.vault_id(local_vault_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  auto sync_id = rejoin::require_sync_id(*stored);
  if (!sync_id) return std::unexpected(std::move(sync_id.error()));
  const rejoin::JoinContext join = join_context(in);

  auto found = follow_vault_successors(in.relay, in.store, *sync_id);
  if (!found) return std::unexpected(std::move(found.error()));
  // An empty result is not a failure: the listing names no successor, and the search goes on with
  // the root.
  if (*found) {
    // The target is compared before the join begins. If the user confirmed B and the relay now
    // names C, the request fails here and the vault stays as it was.
    if (expected && *expected != (*found)->entry.vault) return std::unexpected(moved_error());
    return joined(rejoin::join_successor_vault(join, local_vault_id, *key, **found));
  }

  auto row = in.store.load_vault_root(local_vault_id);
  if (!row) return std::unexpected(std::move(row.error()));
  // Without a root row there is nothing to walk from. If a target was confirmed, it has evidently
  // gone, so the moved error is told; otherwise the missing record is put down as NeedsAction and
  // returned.
  if (!*row) {
    if (expected) return std::unexpected(moved_error());
    return std::unexpected(rejoin::fail_needs_action(
        in.sync_state, local_vault_id, CommandError::sync(std::string(kNoRecordOfCopy))));
  }
  auto walk = follow_root_successors(in.relay, in.store, (*row)->root);
  if (!walk) return std::unexpected(std::move(walk.error()));
  switch (walk->kind) {
    // Waiting is recorded before it is returned, and a failure to record it fails the request, so
    // the reply and the vault's status agree.
    case RootWalk::Kind::DeadEnd: {
      // The successor is not ready yet.
      if (auto r = in.sync_state.set_rejoin_outcome(local_vault_id, RejoinOutcome::Waiting); !r)
        return std::unexpected(std::move(r.error()));
      return RejoinOutcome::Waiting;
    }
    case RootWalk::Kind::NoRecord: break;
    case RootWalk::Kind::Found: {
      const relay_client::RootRecord& record = *walk->record;
      // A record that names no generation gives nothing to join, so it leaves the switch and ends
      // in no_root_verdict just as NoRecord does.
      if (!record.generation) break;
      // The walk can end at the generation the vault already has, so nothing replaced it. This is
      // tested before the expected target, so the user is told kNotReplaced even when another
      // generation was confirmed.
      if (*record.generation == *sync_id) {
        return std::unexpected(CommandError::sync(std::string(kNotReplaced)));
      }
      if (expected && *expected != *record.generation) return std::unexpected(moved_error());
      return joined(
          rejoin::join_successor_root(join, local_vault_id, *key, record, walk_certificate(*walk)));
    }
  }
  // Whether a target was confirmed is all the verdict learns of it; which one it was no longer
  // matters once no root leads anywhere.
  return std::unexpected(
      rejoin::no_root_verdict(expected.has_value(), in.sync_state, local_vault_id));
}

// Searches in the order rejoin_vault does, so that it names the target a rejoin would choose, but
// joins nothing. A default Answer goes back when the store holds no vault id or the walk ends at
// the vault's own generation, as neither case has a target.
Result<rejoin::TargetAnswer> rejoin_target(RequestInputs& in, std::string_view local_vault_id) {
  using Answer = rejoin::TargetAnswer;
  auto stored = in.db.vault_id(local_vault_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return Answer{};
  const Id sync_id = **stored;
  // Without a key the answer is built from the listing alone.
  std::optional<Key> key;
  // Being signed out is no error here: the failure is dropped and key stays empty. key_at_hand
  // points into key, so key must stay in place until the last use of the pointer.
  if (auto k = seat::require_signed_in(in.session_keys, in.state); k) key = std::move(*k);
  const Key* key_at_hand = key ? &*key : nullptr;

  auto row = in.store.load_vault_root(local_vault_id);
  if (!row) return std::unexpected(std::move(row.error()));
  auto found = follow_vault_successors(in.relay, in.store, sync_id);
  if (!found) return std::unexpected(std::move(found.error()));

  if (*found) {
    const relay_client::VaultIndexEntry& entry = (*found)->entry;
    // A successor without a root can't be judged against this device's lineage. It is refused
    // whether or not a key is at hand, and the refusal is recorded as NeedsAction.
    if (!entry.root) {
      return rejoin::answer_refusal(in.sync_state, local_vault_id,
                                    CommandError::lineage_uncertified(), true);
    }
    // Judging needs the opened root key. Signed out, the entry is therefore answered as ready
    // without a verdict.
    if (!key) return rejoin::ready_target(in.relay, in.store, entry, nullptr);
    auto copy = relay_copy_verdict(in.relay, in.store, *key, entry.vault, *entry.root);
    if (!copy) return std::unexpected(std::move(copy.error()));
    const lineage::Candidate candidate{copy->record.root, copy->record.epoch, entry.vault,
                                       listing_certificate(**found)};
    // The row may be empty here: a successor found by vault id is judged even when this device
    // holds no root, and the judge is told so.
    auto refused = judge_target(in, local_vault_id, *row, candidate, copy->root_key);
    // Wiped before the result is looked at, so the error, the refusal and the ready answer all
    // return after the root key is gone.
    copy->root_key.wipe();
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (*refused) return std::move(**refused);
    return rejoin::ready_target(in.relay, in.store, entry, key_at_hand);
  }

  if (!*row) {
    return rejoin::answer_refusal(in.sync_state, local_vault_id,
                                  CommandError::sync(std::string(kNoRecordOfCopy)), true);
  }
  auto walk = follow_root_successors(in.relay, in.store, (*row)->root);
  if (!walk) return std::unexpected(std::move(walk.error()));
  // Waiting is only answered, not recorded; rejoin_vault is the one that writes it to the vault's
  // status.
  if (walk->kind == RootWalk::Kind::DeadEnd) {
    Answer waiting;
    waiting.kind = Answer::Kind::Waiting;
    return waiting;
  }
  // The kind is tested first because a walk with NoRecord has no record to look into. Past this
  // point the walk has a record and that record a generation, which the two dereferences below
  // rely on.
  if (walk->kind == RootWalk::Kind::NoRecord || !walk->record->generation) {
    return rejoin::answer_refusal(in.sync_state, local_vault_id,
                                  CommandError::sync(std::string(rejoin::kNothingToRejoin)), true);
  }
  const relay_client::RootRecord& record = *walk->record;
  const Id generation = *record.generation;
  if (generation == sync_id) return Answer{};
  // The root is opened and judged only with a key at hand; a record that won't open under it is an
  // error of the request, not a refusal. Signed out, the generation goes to the listing unjudged.
  if (key) {
    auto root_key = keys::open_wrapped_with_key(*key, record.root, record.blob);
    if (!root_key) return std::unexpected(std::move(root_key.error()));
    const lineage::Candidate candidate{record.root, record.epoch, generation,
                                       walk_certificate(*walk)};
    auto refused = judge_target(in, local_vault_id, *row, candidate, *root_key);
    root_key->wipe();
    if (!refused) return std::unexpected(std::move(refused.error()));
    if (*refused) return std::move(**refused);
  }
  return ready_from_listing(in, generation, key_at_hand);
}

// The account key comes from the caller here, where reset_vault and rejoin_vault take theirs from
// the session.
Result<void> supersede_vault(RequestInputs& in, const Key& account_key,
                             std::string_view local_vault_id, const std::filesystem::path&,
                             std::optional<sync_protocol::Bytes> label) {
  if (auto r = settle_open_transition(in, local_vault_id, account_key); !r) return r;
  // The status is read after the transition has settled, since settling may move the vault and the
  // flags have to describe what is there now. Any one of the three flags is enough to go on.
  auto entry = in.sync_state.clone_vault_entry(local_vault_id);
  if (!entry) return std::unexpected(std::move(entry.error()));
  if (!entry->vault_key_mismatch && !entry->vault_lineage_replaced && !entry->vault_root_mismatch) {
    return std::unexpected(CommandError::sync(std::string(kNothingToReplace)));
  }
  // A held root that opens hands the vault over to a fresh generation of
  // it; anything short of that gives the vault a new identity.
  auto identity = read_identity(in, local_vault_id);
  // Four cases fall through to new_vault_identity at the end: the identity can't be read, there is
  // none, no held root passes the check, or the held root does not open under the account key.
  if (identity && *identity) {
    if (auto held = handover::held_root_check(in.db, in.store, local_vault_id, **identity)) {
      auto opened =
          keys::open_wrapped_with_key(account_key, held->row.root, held->row.wrapped_root);
      // Opening the root only proves that it can be used. It is wiped at once, and the hand-over
      // is given the account key instead.
      if (opened) {
        opened->wipe();
        transition::DriveContext ctx{in.relay,    in.store,       in.db,    in.unlocked,
                                     in.handlers, &in.sync_state, &in.state};
        // A hand-over that fails ends the request with its error; it does not fall back to a new
        // identity.
        if (auto r = handover::supersede_vault_handover(ctx, local_vault_id, account_key); !r)
          return r;
        // The fresh generation is a new relay vault: its label goes there.
        if (label) {
          onboarding::republish_vault_label(in.relay, in.db, in.store, in.unlocked, local_vault_id,
                                            *label);
        }
        return {};
      }
    }
  }
  // On this path the label travels inside the context, so no separate publishing follows.
  return onboarding::new_vault_identity(
      identity_context(in, account_key, local_vault_id, std::move(label)));
}

}  // namespace nolvi::features::sync::recovery::requests
