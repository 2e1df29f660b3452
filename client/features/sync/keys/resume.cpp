// Taking up a root publish that an earlier run left unfinished. The
// "enable" marker in account.db is written before the first relay call and
// ends only once the root is recorded locally, so every attempt publishes
// and binds again from it; the relay answers a repeated write as it
// answered the first.

#include "client/base/log.hpp"
#include "client/features/sync/db/sync_db.hpp"
#include "client/features/sync/keys/keys.hpp"
#include "client/features/sync/transition/transition.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/hex.hpp"

namespace nolvi::features::sync::keys::lineage {
namespace {

namespace seal = sync_protocol::seal;
namespace derive = sync_protocol::derive;
using kernel::account::AccountStore;
using Resume = RootPublishResume;

Resume settled() { return Resume{}; }

// The publish the vault's marker holds, with its certificate; none for
// another kind of transition.
struct Pending {
  transition::RootPublish publish;
  // None for a plain Enable marker. A publish that names a predecessor can't go on without it,
  // while one with no predecessor never reads it.
  std::optional<sync_protocol::Bytes> certificate;
};
// Copies the publish out of the variant, so the result doesn't depend on how long the stored
// transition lives. Any other kind of transition gives none, which the caller treats as nothing to
// resume.
std::optional<Pending> enable_marker(const transition::LineageTransition& t) {
  if (const auto* e = std::get_if<transition::Enable>(&t)) return Pending{e->publish, std::nullopt};
  if (const auto* e = std::get_if<transition::CertifiedEnable>(&t)) {
    return Pending{e->publish, e->certificate};
  }
  return std::nullopt;
}

// The write capability of the vault bound to `predecessor`, which the relay
// checks before it links a successor to it: from the vault's held root
// when that is the predecessor, else from the root its sync store caches.
// None when this device holds neither.
Result<std::optional<sync_protocol::Key>> predecessor_capability(
    db::SyncDb& sync, AccountStore& account, std::string_view local_vault_id,
    const sync_protocol::Id16& predecessor, const sync_protocol::Key& account_key) {
  using Capability = std::optional<sync_protocol::Key>;
  // Two derivations lie between the wrap and the capability: the root key with the vault's
  // generation gives the generation key, and that gives the write capability. The generation must
  // therefore be the one that belongs to the same row or store as the wrap. A wrap that doesn't
  // open is an error, not none, so no other source is tried after it.
  auto capability_of = [&](sync_protocol::ByteView wrapped,
                           const sync_protocol::VaultId& generation) -> Result<Capability> {
    auto root_key = keys::open_wrapped_with_key(account_key, predecessor, wrapped);
    if (!root_key) return std::unexpected(std::move(root_key.error()));
    return Capability(derive::write_capability(derive::generation_key(*root_key, generation)));
  };
  // The held row is tried first. If it is absent, or already names a root other than the
  // predecessor, the search goes on to the sync store instead of failing.
  auto row = account.load_vault_root(local_vault_id);
  if (!row) return std::unexpected(std::move(row.error()));
  if (*row && (*row)->root == predecessor) {
    return capability_of((*row)->wrapped_root, (*row)->generation);
  }
  auto cached = sync.identity_root(local_vault_id);
  if (!cached) return std::unexpected(std::move(cached.error()));
  auto generation = sync.vault_id(local_vault_id);
  if (!generation) return std::unexpected(std::move(generation.error()));
  // Both halves are needed: a cached root that is the predecessor, and the store's own vault id to
  // derive with. If either is missing the answer is none.
  if (*cached && (*cached)->root == predecessor && *generation) {
    return capability_of((*cached)->wrapped_root, **generation);
  }
  return Capability();
}

// The predecessor answer as a binding: plain acceptance and a successor
// answer naming this very root are bound; a bound-root conflict is bound
// elsewhere; none for another device's successor.
std::optional<relay_client::BindAnswer> as_binding(const relay_client::RootWrite& answer,
                                                   const sync_protocol::Id16& root) {
  if (std::holds_alternative<relay_client::RootStored>(answer)) return relay_client::Bound{};
  // Carrying the bound root as AlreadyBound makes discard_unless_bound end the marker, the same
  // way as for an answer from a separate bind call.
  if (const auto* bound = std::get_if<relay_client::BoundRootConflict>(&answer)) {
    return relay_client::AlreadyBound{bound->bound_root};
  }
  // The two kinds above are ruled out, so only a predecessor conflict is expected here. std::get
  // throws on any other alternative, so a new kind of answer needs its own branch before this
  // line.
  const auto& conflict = std::get<relay_client::PredecessorConflict>(answer);
  // This is the repeat case: an earlier run linked root R to the predecessor but stopped before
  // recording it. The next run is told that the successor is R, its own root, and carries on as
  // bound. Any other successor gives none.
  if (conflict.successor == root) return relay_client::Bound{};
  return std::nullopt;
}

// Records the bound root: the sync store (its root columns when it carries
// the publish's generation; otherwise the old store set aside and a fresh
// identity installed), then account.db, then the marker ends.
Result<void> record_root(db::SyncDb& sync, AccountStore& account, std::string_view local_vault_id,
                         const transition::RootPublish& p, const sync_protocol::Key& generation_key,
                         const sync_protocol::Key& account_key, sync_protocol::ByteView kit_wrap,
                         base::RandomFill random) {
  // The rotation and the store's identity are looked up before the store is set aside or a row is
  // written, so a failure in either leaves the local records as they were.
  auto rotation = keys::stamped_kit_rotation(account);
  if (!rotation) return std::unexpected(std::move(rotation.error()));
  auto identity = sync.open_vault_store(local_vault_id, false, db::NullVaultId::ReadsAsNone);
  if (!identity) return std::unexpected(std::move(identity.error()));

  // One row serves both the identity installed in the sync store and the write to account.db, so
  // root, wrap, generation and kit stamp agree in the two places.
  kernel::account::StoredVaultRoot row;
  row.root = p.root;
  row.wrapped_root = p.wrapped_root;
  row.generation = p.generation;
  row.key_source = kernel::account::KeySource::Derived;
  row.epoch = 0;
  if (!kit_wrap.empty()) row.kit_wrap.emplace(kit_wrap.begin(), kit_wrap.end());
  row.kit_rotation = *rotation;

  // A store with no identity fails this test too and takes the other branch, just like one whose
  // identity differs from the publish's generation.
  if (*identity && **identity == p.generation) {
    if (auto r = store_identity_root(sync, local_vault_id, p.root, p.wrapped_root, kit_wrap, 0);
        !r) {
      return r;
    }
  } else {
    // The store belongs to another identity; its unsent frames may still
    // matter to the user, so it goes aside with its journal.
    if (auto aside = sync.set_aside_store(local_vault_id); !aside) {
      return std::unexpected(std::move(aside.error()));
    }
    // The fresh identity needs its generation key sealed under the account key, tied to the
    // publish's generation.
    auto wrapped_dek =
        keys::fenced::seal_with_fresh_nonce(account_key, p.generation, generation_key, random);
    if (!wrapped_dek) return std::unexpected(std::move(wrapped_dek.error()));
    if (auto r = sync.install_identity(local_vault_id, row, *wrapped_dek); !r) return r;
  }
  // The marker is cleared last. If this write or one before it fails, the marker is still there
  // and the next run publishes, binds and records again.
  if (auto r = account.set_vault_root(local_vault_id, row); !r) return r;
  return account.clear_pending_transition(local_vault_id);
}

}  // namespace

Result<RootPublishResume> discard_if_capability_refused(AccountStore& account,
                                                        std::string_view local_vault_id,
                                                        CommandError error) {
  // The kind is compared with trace wrappers removed, since a wrapped refusal would otherwise go
  // unrecognised. An error of another kind is handed back with its wrappers and the marker stays.
  if (relay_client::untraced(error).kind() != CommandError::Kind::WriteRefused) {
    return std::unexpected(std::move(error));
  }
  log::warn(kLogTarget,
            "the relay refused an unfinished root publish's founding for its capability; "
            "discarding the marker",
            {{"local_vault_id", std::string(local_vault_id)}});
  // If clearing fails, its error replaces the FoundingRefused answer.
  if (auto cleared = account.clear_pending_transition(local_vault_id); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  return Resume{Resume::Kind::FoundingRefused, std::nullopt};
}

Result<std::optional<RootPublishResume>> discard_unless_bound(
    AccountStore& account, std::string_view local_vault_id,
    const relay_client::BindAnswer& verdict) {
  // The outer result carries a failure and the inner optional the decision: empty means go on and
  // record the root, a value means stop and return it.
  if (std::holds_alternative<relay_client::Bound>(verdict)) return std::optional<Resume>();
  log::warn(kLogTarget,
            "the relay refused an unfinished root publish's founding; discarding the marker",
            {{"local_vault_id", std::string(local_vault_id)},
             {"verdict", keys::fenced::bind_answer_text(verdict)}});
  if (auto cleared = account.clear_pending_transition(local_vault_id); !cleared) {
    return std::unexpected(std::move(cleared.error()));
  }
  // Callers get the same Settled as after a finished publish; the difference shows in the log
  // only.
  return std::optional<Resume>(settled());
}

Result<void> store_identity_root(db::SyncDb& sync, std::string_view local_vault_id,
                                 const sync_protocol::Id16& root,
                                 sync_protocol::ByteView wrapped_root,
                                 sync_protocol::ByteView kit_wrap, std::int64_t epoch) {
  // The span only borrows the caller's bytes, which must stay alive until the store call returns.
  std::optional<std::span<const std::uint8_t>> kit;
  if (!kit_wrap.empty()) kit = kit_wrap;
  return sync.store_identity_root(local_vault_id, root, wrapped_root, kit, epoch);
}

// Works from the marker alone: open its root, derive the capabilities, publish, turn the relay's
// answer into a verdict, then record locally. Both publish paths meet at the verdict, and nothing
// is recorded before it is Bound.
Result<RootPublishResume> resume_root_publish(relay_client::RelayClient& relay, db::SyncDb& sync,
                                              AccountStore& account,
                                              std::string_view local_vault_id,
                                              const sync_protocol::Key& account_key,
                                              base::RandomFill random) {
  auto stored = transition::pending_transition(account, local_vault_id);
  if (!stored) return std::unexpected(std::move(stored.error()));
  if (!*stored) return settled();
  const std::optional<Pending> pending = enable_marker((*stored)->transition);
  // A pending transition of another kind is left in place for whatever handles it.
  if (!pending) return settled();
  const transition::RootPublish& p = pending->publish;

  // A wrap that can't be decoded is an error and keeps the marker. One that decodes but doesn't
  // open under the account key is discarded below.
  auto sealed = keys::decode_sealed_key_blob(p.wrapped_root);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  const std::optional<sync_protocol::Key> root_key =
      seal::open_root_key(account_key, p.root, *sealed);
  if (!root_key) {
    log::warn(kLogTarget,
              "an unfinished root publish no longer opens under this device's key; discarding it",
              {{"local_vault_id", std::string(local_vault_id)}});
    if (auto cleared = account.clear_pending_transition(local_vault_id); !cleared) {
      return std::unexpected(std::move(cleared.error()));
    }
    return settled();
  }
  const sync_protocol::Key generation_key = derive::generation_key(*root_key, p.generation);
  const sync_protocol::Key write_capability = derive::write_capability(generation_key);
  auto account_write = relay_client::account_write_capability(relay.relay, account_key);
  if (!account_write) return std::unexpected(std::move(account_write.error()));

  sync_protocol::Bytes kit_wrap;
  std::optional<relay_client::BindAnswer> verdict;
  if (p.predecessor) {
    // Checked before the root is sent. A plain Enable marker that names a predecessor ends here,
    // with its marker kept.
    if (!pending->certificate || pending->certificate->empty()) {
      return std::unexpected(CommandError::io(
          IoError(IoErrorKind::Other,
                  "a stored lineage transition names a predecessor but carries no certificate")));
    }
    auto capability =
        predecessor_capability(sync, account, local_vault_id, *p.predecessor, account_key);
    if (!capability) return std::unexpected(std::move(capability.error()));
    // When this device holds no root for the predecessor, the link carries the new root's own
    // write capability instead.
    relay_client::PredecessorLink link{*p.predecessor, *pending->certificate, p.generation,
                                       capability->value_or(write_capability)};
    auto published = keys::fenced::put_successor_root(account, relay, account_key, *account_write,
                                                      p.root, *root_key, p.wrapped_root, link);
    if (!published) {
      return discard_if_capability_refused(account, local_vault_id, std::move(published.error()));
    }
    // No separate bind call follows on this path: the link already names the generation, and the
    // answer to the publish serves as the verdict.
    verdict = as_binding(published->answer, p.root);
    if (!verdict) {
      log::info(kLogTarget, "another device's new vault identity won the predecessor link",
                {{"local_vault_id", std::string(local_vault_id)}});
      return Resume{Resume::Kind::PredecessorTaken, std::move(published->answer)};
    }
    kit_wrap = std::move(published->kit_wrap);
  } else {
    // A failure of this publish is returned as it is and keeps the marker, even for WriteRefused;
    // only a refusal of the bind below goes through the discard.
    auto published = keys::fenced::publish_with_kit_wrap(
        account, relay, account_key, *account_write, p.root, *root_key, p.wrapped_root);
    if (!published) return std::unexpected(std::move(published.error()));
    // The wrap that came back from the publish is kept for the local rows. Sealing another here
    // would use a fresh nonce and give different bytes.
    kit_wrap = std::move(*published);
    auto bound = keys::fenced::bind_vault_root(
        account, relay, *account_write,
        keys::fenced::Binding{p.generation, p.root, write_capability});
    if (!bound)
      return discard_if_capability_refused(account, local_vault_id, std::move(bound.error()));
    verdict = std::move(*bound);
  }
  // The verdict is set on both paths by now. AlreadyBound, for example, clears the marker and
  // returns Settled without reaching record_root, while Bound gives an empty optional and falls
  // through.
  auto discarded = discard_unless_bound(account, local_vault_id, *verdict);
  if (!discarded) return std::unexpected(std::move(discarded.error()));
  if (*discarded) return std::move(**discarded);

  // The relay already has the root bound at this point, so a failure here leaves only the local
  // side behind, and the kept marker lets a later run catch up.
  if (auto r = record_root(sync, account, local_vault_id, p, generation_key, account_key, kit_wrap,
                           random);
      !r) {
    return std::unexpected(std::move(r.error()));
  }
  log::info(kLogTarget, "an interrupted root publish was resumed",
            {{"local_vault_id", std::string(local_vault_id)}});
  return settled();
}

}  // namespace nolvi::features::sync::keys::lineage
