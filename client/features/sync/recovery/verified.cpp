// Reading the relay's copy of a root, the verified material of a recovered vault, and the refusals
// the rejoin and recovery paths share.

#include <algorithm>

#include "client/base/log.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/drive/state/state.hpp"
#include "client/features/sync/keys/fenced.hpp"
#include "client/features/sync/keys/lineage.hpp"
#include "client/features/sync/keys/sealed.hpp"
#include "client/features/sync/recovery/recovery.hpp"
#include "sync-protocol/derive.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::recovery {
namespace {

// Reads a vault's root from the relay, opens its key and turns both into the material a recovered
// vault needs. fetch_verified_root runs the steps in order: relay_copy_verdict matches the record
// to the listed vault and opens the key, the certified chain is computed from that record and key,
// and build_material derives the rest; the first failure ends the run. The refusals log a warning,
// and those that go through needs_action also store the NeedsAction outcome. If storing it fails,
// that failure is returned in place of the refusal, so callers have to check which error they got.
CommandError needs_action(drive::state::SyncState& state, std::string_view local_vault_id,
                          CommandError refusal) {
  if (auto r = state.set_rejoin_outcome(local_vault_id, drive::state::RejoinOutcome::NeedsAction);
      !r)
    return std::move(r.error());
  return refusal;
}

}  // namespace

Result<RootCopy> relay_copy_verdict(relay_client::SharedRelayClient& relay, AccountStore& store,
                                    const sync_protocol::Key& wrapping_key, const Id& expected,
                                    const Id& root) {
  auto read = account::session::with_session_refresh<std::optional<relay_client::RootRecord>>(
      relay, store, [&](relay_client::RelayClient& c) { return relay_client::get_root(c, root); });
  if (!read) return std::unexpected(std::move(read.error()));
  // A failed request has already returned; an empty optional is a successful answer that the relay
  // has no such root.
  if (!*read) {
    return std::unexpected(CommandError::sync(
        "the relay pointed to a synced copy it doesn't have. Nothing was changed"));
  }
  relay_client::RootRecord& record = **read;
  // The epoch is not compared here: judging it is the caller's.
  if (record.generation != expected) {
    return std::unexpected(
        CommandError::sync("this vault's synced copy changed while it was being read. Try again"));
  }
  auto key = keys::open_wrapped_with_key(wrapping_key, record.root, record.blob);
  if (!key) return std::unexpected(std::move(key.error()));
  return RootCopy{std::move(record), std::move(*key)};
}

// Takes entry.vault as the generation without comparing it to the record, so the caller must have
// matched the two first, as relay_copy_verdict does.
Result<RecoveryMaterial> build_material(const relay_client::VaultIndexEntry& entry,
                                        const relay_client::RootRecord& record,
                                        const sync_protocol::Key& root_key,
                                        std::optional<std::vector<Id>> chain,
                                        const sync_protocol::Key& wrapping_key) {
  auto wrapped = keys::fenced::wrap_generation_key(wrapping_key, entry.vault, root_key);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  RecoveryMaterial m;
  m.vault = entry.vault;
  m.root = record.root;
  m.identity.root = record.root;
  m.identity.wrapped_root = record.blob;
  m.identity.generation = entry.vault;
  m.identity.epoch = static_cast<std::int64_t>(record.epoch);
  if (!record.kit_wrap.empty()) m.identity.kit_wrap = record.kit_wrap;
  m.wrapped_dek = std::move(wrapped->wrapped);
  m.chain = std::move(chain);
  m.data_key = std::move(wrapped->generation_key);
  // Depends on the root key alone, so two generations of one root share this key.
  m.history_key = sync_protocol::derive::history_key(root_key);
  return m;
}

Result<RecoveryMaterial> fetch_verified_root(relay_client::SharedRelayClient& relay,
                                             AccountStore& store,
                                             const sync_protocol::Key& wrapping_key,
                                             const relay_client::VaultIndexEntry& entry,
                                             std::span<const relay_client::VaultIndexEntry> index) {
  // A listing without a root is answered like a 404 from the relay, before any request is made.
  if (!entry.root) {
    // A status refusal names no relay address.
    return std::unexpected(relay_client::RelayFault::from_status(404, false).into_error(""));
  }
  auto copy = relay_copy_verdict(relay, store, wrapping_key, entry.vault, *entry.root);
  if (!copy) return std::unexpected(std::move(copy.error()));
  auto chain = keys::lineage::certified_chain(copy->record, copy->root_key, index, entry.vault);
  if (!chain) return std::unexpected(std::move(chain.error()));
  return build_material(entry, copy->record, copy->root_key, std::move(*chain), wrapping_key);
}

// judge_and_join recognises this refusal by its Sync kind and the words "already tried to set up"
// in the message. If a rewording drops them, it passes the refusal on as a failure instead of a
// JoinResult that did not join.
CommandError refuse_lost_race(drive::state::SyncState& state, std::string_view local_vault_id) {
  log::warn(kLogTarget,
            "the relay served back a lineage this device lost a race to; nothing was adopted",
            {{"local_id", local_vault_id}});
  return needs_action(state, local_vault_id,
                      CommandError::sync("the relay offered a copy this device already tried to "
                                         "set up and was turned down for, so Nolvi didn't join "
                                         "it. Your notes on this device haven't changed"));
}

// The join code tells the two possible errors apart by kind: LineageUncertified becomes a
// JoinResult with a refusal, and another kind counts as a failure to store the outcome.
CommandError refuse_uncertified_identity(drive::state::SyncState& state,
                                         std::string_view local_vault_id) {
  log::warn(kLogTarget,
            "the relay names a new identity for this vault with no certificate this device can "
            "check; nothing was adopted",
            {{"local_id", local_vault_id}});
  return needs_action(state, local_vault_id, CommandError::lineage_uncertified());
}

// Takes no sync state, unlike the two refusals above, so the vault's recorded outcome stays as it
// was.
CommandError moved_error() {
  log::warn(kLogTarget, "the rejoin's target moved after it was confirmed; nothing was rejoined");
  return CommandError::sync(
      "the synced copy changed while you were confirming, so nothing was joined — try again to "
      "see the latest");
}

}  // namespace nolvi::features::sync::recovery
