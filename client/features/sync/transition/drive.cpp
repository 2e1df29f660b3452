// The transition driver: reads the vault's stored transition and carries
// it out, storing each follow-up before driving it in turn.

#include "client/base/log.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/keys/lineage.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/onboarding/onboarding.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "client/features/sync/relay_client/lineage.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "sync-protocol/derive.hpp"

namespace nolvi::features::sync::transition {
namespace {

using account::session::with_session_refresh;

CommandError not_built() { return CommandError::sync(std::string(kStepNotBuilt)); }

// Retire steps: the old root goes in favour of the new one, whose publish
// follows; a lost race follows what the root names now.
Result<Drive> retire(DriveContext& ctx, std::string_view local_vault_id, const NewRoot& t,
                     const sync_protocol::Key& wrapping_key) {
  auto answer = with_session_refresh<relay_client::HandoverAnswer>(
      ctx.relay, ctx.account, [&](relay_client::RelayClient& c) {
        return relay_client::retire_root(c, wrapping_key, t.root, t.parent, t.certificate);
      });
  if (!answer) return std::unexpected(std::move(answer.error()));
  if (std::holds_alternative<relay_client::HandoverOutcome>(*answer)) {
    if (auto r = store_pending_transition(ctx.account, local_vault_id,
                                          CertifiedEnable{t.publish, t.certificate});
        !r) {
      return std::unexpected(std::move(r.error()));
    }
    return drive_transition(ctx, local_vault_id, wrapping_key, std::nullopt);
  }
  const auto& conflict = std::get<relay_client::HandoverConflict>(*answer);
  log::info(kLogTarget, "a new vault identity lost its retire; rejoining what the root names now",
            {{"local_id", local_vault_id}, {"epoch", conflict.epoch}});
  if (auto r = refuse_lineage(ctx.account, local_vault_id, t.root,
                              RefusedArtifact::other_root(t.publish.root),
                              Rejoin{t.root, conflict.current.value_or(t.parent)});
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  return drive_transition(ctx, local_vault_id, wrapping_key, std::nullopt);
}

// Seats the keys of a publish that completed on a store already enabled
// for its generation.
Result<void> seat_published(DriveContext& ctx, std::string_view local_vault_id,
                            const RootPublish& publish, const sync_protocol::Key& wrapping_key) {
  // The root the account store holds for the vault, else the one its
  // sync store caches.
  auto row = ctx.account.load_vault_root(local_vault_id);
  if (!row) return std::unexpected(std::move(row.error()));
  Id root{};
  Bytes wrapped;
  if (*row) {
    root = (*row)->root;
    wrapped = (*row)->wrapped_root;
  } else {
    auto cached = ctx.sync_db.identity_root(local_vault_id);
    if (!cached) return std::unexpected(std::move(cached.error()));
    if (!*cached)
      return std::unexpected(
          CommandError::sync("this vault holds no root key to finish its restart"));
    root = (*cached)->root;
    wrapped = (*cached)->wrapped_root;
  }
  auto root_key = keys::open_wrapped_with_key(wrapping_key, root, wrapped);
  if (!root_key) return std::unexpected(std::move(root_key.error()));
  if (auto r = ctx.unlocked.insert_key(
          publish.generation, sync_protocol::derive::generation_key(*root_key, publish.generation));
      !r) {
    return r;
  }
  auto seated = ctx.handlers.seat_vault_key(local_vault_id, root,
                                            sync_protocol::derive::history_key(*root_key));
  if (!seated) {
    (void)ctx.unlocked.remove_key(publish.generation);
    ctx.handlers.forget_vault_keys(local_vault_id);
  }
  return seated;
}

// Publish steps: the root is published (or its publish resumed) under the
// relay-client lock; what the publish came to decides what follows.
Result<Drive> publish(DriveContext& ctx, std::string_view local_vault_id, const RootPublish& p,
                      const std::optional<Bytes>& certificate,
                      const sync_protocol::Key& wrapping_key) {
  auto enabled = ctx.sync_db.is_enabled(local_vault_id);
  if (!enabled) return std::unexpected(std::move(enabled.error()));
  auto identity = ctx.sync_db.vault_id(local_vault_id);
  if (!identity) return std::unexpected(std::move(identity.error()));
  // Whether this device held the vault's root before the publish; a read
  // error counts as none.
  auto row = ctx.account.load_vault_root(local_vault_id);
  const bool holds_root = row && *row;
  auto outcome = with_session_refresh<PublishOutcome>(
      ctx.relay, ctx.account, [&](relay_client::RelayClient& c) {
        return ctx.handlers.resume_root_publish(c, ctx.account, ctx.sync_db, local_vault_id, p,
                                                certificate, wrapping_key);
      });
  if (!outcome) return std::unexpected(std::move(outcome.error()));
  switch (outcome->cls) {
    case PublishOutcome::Class::KeyRefused: {
      const CommandError refusal = outcome->refusal.value_or(not_built());
      if (auto r = ctx.handlers.on_key_refusal(local_vault_id, refusal); !r)
        return std::unexpected(std::move(r.error()));
      return Drive::Settled;
    }
    case PublishOutcome::Class::NothingLeft: {
      auto follow_up = pending_transition(ctx.account, local_vault_id);
      if (!follow_up) return std::unexpected(std::move(follow_up.error()));
      // A follow-up a handler stored is left for its own drive.
      if (*follow_up) return Drive::Settled;
      // A publish that installed the generation's identity itself (its
      // store had none, or another's) leaves the store on it as well.
      bool on_generation = *enabled && *identity == p.generation;
      if (!on_generation) {
        auto now_enabled = ctx.sync_db.is_enabled(local_vault_id);
        auto now_identity = ctx.sync_db.vault_id(local_vault_id);
        on_generation =
            now_enabled && *now_enabled && now_identity && *now_identity == p.generation;
      }
      if (on_generation) {
        if (auto r = seat_published(ctx, local_vault_id, p, wrapping_key); !r)
          return std::unexpected(std::move(r.error()));
      }
      return Drive::Settled;
    }
    case PublishOutcome::Class::OtherLineage: break;
  }
  // The race was over the root this one succeeds; what lost is this
  // publish's own root.
  const Id raced = p.predecessor.value_or(p.root);
  const RefusedArtifact lost = RefusedArtifact::other_root(p.root);
  if (*enabled && holds_root && outcome->root) {
    const Rejoin rejoin{raced, *outcome->root};
    auto stored = outcome->lost_race
                      ? refuse_lineage(ctx.account, local_vault_id, raced, lost, rejoin)
                      : store_pending_transition(ctx.account, local_vault_id, rejoin);
    if (!stored) return std::unexpected(std::move(stored.error()));
    return drive_transition(ctx, local_vault_id, wrapping_key, std::nullopt);
  }
  auto ended = outcome->lost_race
                   ? refuse_lineage(ctx.account, local_vault_id, raced, lost, std::nullopt)
                   : clear_pending_transition(ctx.account, local_vault_id);
  if (!ended) return std::unexpected(std::move(ended.error()));
  return Drive::Settled;
}

// The three classes of a resumed publish: the relay's refusal of this
// device's key; another device's root holding the predecessor link (a
// race this device lost); everything else left nothing to publish.
Result<PublishOutcome> publish_outcome(Result<keys::lineage::RootPublishResume> resumed) {
  if (!resumed) {
    if (relay_client::untraced(resumed.error()).kind() != CommandError::Kind::AccountWriteRefused) {
      return std::unexpected(std::move(resumed.error()));
    }
    PublishOutcome refused{
        PublishOutcome::Class::KeyRefused, std::move(resumed.error()), {}, false};
    return refused;
  }
  PublishOutcome out;
  if (resumed->kind != keys::lineage::RootPublishResume::Kind::PredecessorTaken) return out;
  out.cls = PublishOutcome::Class::OtherLineage;
  out.lost_race = true;
  if (resumed->answer) {
    if (const auto* taken = std::get_if<relay_client::PredecessorConflict>(&*resumed->answer)) {
      out.root = taken->successor;
    }
  }
  return out;
}

}  // namespace

Handlers Handlers::built_in() {
  Handlers h;
  h.settle_handover = &transition::settle_hand_over;
  h.settle_rejoin = &transition::settle_rejoin;
  // A resumed reset has no label at hand: it publishes none.
  h.finish_lineage_restart = [](DriveContext& ctx, std::string_view local_vault_id,
                                const Supersede& reset, bool committed,
                                const sync_protocol::Key& wrapping_key) -> Result<void> {
    return onboarding::finish_lineage_restart(ctx, local_vault_id, reset, committed, wrapping_key,
                                              std::nullopt);
  };
  h.resume_root_publish = [](relay_client::RelayClient& relay, AccountStore& account,
                             db::SyncDb& sync, std::string_view local_vault_id, const RootPublish&,
                             const std::optional<Bytes>&,
                             const sync_protocol::Key& wrapping_key) -> Result<PublishOutcome> {
    return publish_outcome(
        keys::lineage::resume_root_publish(relay, sync, account, local_vault_id, wrapping_key));
  };
  h.seat_vault_key = [](std::string_view, const Id&, sync_protocol::Key) -> Result<void> {
    return std::unexpected(not_built());
  };
  h.forget_vault_keys = [](std::string_view) {};
  h.on_key_refusal = [](std::string_view, const CommandError&) -> Result<void> {
    return std::unexpected(not_built());
  };
  return h;
}

Result<Drive> drive_transition(DriveContext& ctx, std::string_view local_vault_id,
                               const sync_protocol::Key& wrapping_key,
                               const std::optional<Id>& expected) {
  auto stored = pending_transition(ctx.account, local_vault_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return Drive::None;
  const LineageTransition& t = (*stored)->transition;
  const bool committed = (*stored)->relay_committed;
  // A rejoin checks the confirmed target itself.
  if (expected && !std::holds_alternative<Rejoin>(t) && target_of(t) != *expected)
    return std::unexpected(recovery::moved_error());
  struct {
    DriveContext& ctx;
    std::string_view id;
    const sync_protocol::Key& key;
    const std::optional<Id>& expected;
    bool committed;
    Result<Drive> operator()(const Handover& h) {
      return ctx.handlers.settle_handover(ctx, id, h, committed, key, expected);
    }
    Result<Drive> operator()(const Rejoin& r) {
      return ctx.handlers.settle_rejoin(ctx, id, r, key, expected);
    }
    Result<Drive> operator()(const Supersede& s) {
      if (auto r = ctx.handlers.finish_lineage_restart(ctx, id, s, committed, key); !r)
        return std::unexpected(std::move(r.error()));
      return Drive::Settled;
    }
    Result<Drive> operator()(const NewRoot& n) { return retire(ctx, id, n, key); }
    Result<Drive> operator()(const Enable& e) {
      return publish(ctx, id, e.publish, std::nullopt, key);
    }
    Result<Drive> operator()(const CertifiedEnable& e) {
      return publish(ctx, id, e.publish, e.certificate, key);
    }
  } by_kind{ctx, local_vault_id, wrapping_key, expected, committed};
  return std::visit(by_kind, t);
}

}  // namespace nolvi::features::sync::transition
