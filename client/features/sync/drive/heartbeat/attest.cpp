// Publishing this device's attestation: the vault's entry rebuilt after its
// round, every entry sealed into one heartbeat frame, and the frame stored
// in this device's slot on the relay when it changed or has aged.

#include <algorithm>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include "client/base/log.hpp"
#include "client/features/sync/account/session/session.hpp"
#include "client/features/sync/drive/heartbeat/heartbeat.hpp"
#include "client/features/sync/drive/heartbeat/record.hpp"
#include "sync-protocol/nonces.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::drive::heartbeat {
namespace {

constexpr std::string_view kTarget = "nolvi_client_lib::features::sync::drive::heartbeat";
namespace hb = sync_protocol::heartbeat;
namespace codec = sync_mappings_wire::codec;

// A vault with no entry is left as it is, so dropping twice succeeds. Only the entry goes: the
// kept registry digest, a waiting claim and the published summaries stay in the record.
Result<void> drop_entry(state::SyncState& state, std::string_view local_id) {
  return with_record(state, [&](state::HeartbeatRecord& r) {
    if (auto it = r.vaults.find(local_id); it != r.vaults.end()) r.vaults.erase(it);
  });
}

// The vault's registry digest record at the registry frontier: the one kept
// when the frontier has not moved, else folded afresh.
Result<state::RegistryDigestRecord> registry_record(db::SyncDb& db, state::SyncState& state,
                                                    std::string_view local_id,
                                                    const db::VaultId& vault,
                                                    const sync_protocol::Key& key,
                                                    const sync_protocol::VersionVector& frontier) {
  auto kept = with_record(state, [&](state::HeartbeatRecord& r) {
    std::optional<state::RegistryDigestRecord> out;
    auto it = r.registry_digests.find(local_id);
    // The clocks must be equal, since the digest covers the registry as folded at exactly that
    // frontier. A record kept at {A: 4} does not serve a frontier of {A: 5}, and the registry is
    // folded again.
    if (it != r.registry_digests.end() && it->second.registry_clock == frontier.counts)
      out = it->second;
    return out;
  });
  if (!kept) return std::unexpected(kept.error());
  if (*kept) return std::move(**kept);
  auto folded = fold_registry_at(db, local_id, vault, key, frontier);
  if (!folded) return std::unexpected(folded.error());
  state::RegistryDigestRecord record;
  // Digest, clock and live pages are all taken from the same fold, so they describe one state of
  // the registry. build_entry hands them on together and relies on that.
  record.registry_digest = codec::register_map_digest(*folded);
  record.registry_clock = frontier.counts;
  for (const auto& page : codec::unflagged_ids(*folded)) record.live_pages.push_back(page);
  return record;
}

// The claim's registry digest: the frontier check hands it over as the
// 32 bytes of its page map.
std::optional<state::RegistryDigestRecord> claim_record(const state::PageClaim& claim) {
  // The size is checked before the copy, which writes into a fixed-size digest and would run past
  // its end on a longer map. Returning no record sends build_entry down its database path.
  if (claim.page_map.size() != sync_protocol::Digest{}.size()) return std::nullopt;
  state::RegistryDigestRecord record;
  std::copy(claim.page_map.begin(), claim.page_map.end(), record.registry_digest.begin());
  record.registry_clock = claim.registry_coordinates.counts;
  record.live_pages = claim.live;
  return record;
}

// Step one: the vault's entry after a good round. A vault without a vault
// id or an unlocked key loses its entry.
Result<void> build_entry(db::SyncDb& db, kernel::account::UnlockedKeys& keys,
                         state::SyncState& state, std::string_view local_id, std::uint64_t actor) {
  auto vault = db.vault_id(local_id);
  if (!vault) return std::unexpected(vault.error());
  // Dropping the entry counts as success, so publish_attestation carries on and can still publish
  // the entries of the other vaults.
  if (!*vault) return drop_entry(state, local_id);
  auto key = keys.vault_key(**vault);
  if (!key) return std::unexpected(key.error());
  if (!*key) return drop_entry(state, local_id);

  // The claim is taken out of the record as it is read, so it backs one entry only. A later round
  // needs a claim of its own or works from the stored rows.
  auto claim = with_record(state, [&](state::HeartbeatRecord& r) {
    std::optional<state::PageClaim> out;
    if (auto it = r.claims.find(local_id); it != r.claims.end()) {
      out = std::move(it->second);
      r.claims.erase(it);
    }
    return out;
  });
  if (!claim) return std::unexpected(claim.error());
  std::optional<state::RegistryDigestRecord> claimed;
  if (*claim) claimed = claim_record(**claim);

  state::HeartbeatVault entry;
  state::RegistryDigestRecord record;
  // With a usable claim the frontiers and digest are already settled, so no registry frame is
  // opened and the database is not asked again. The key had to be present all the same, as checked
  // above.
  if (claimed) {
    record = std::move(*claimed);
    const auto& c = **claim;
    codec::build_attestation(entry, **vault, c.frontiers, record.registry_clock,
                             record.registry_digest, true, c.cursor);
  } else {
    // Without a usable claim the entry is worked out from the database: the registry digest at the
    // current frontier, this device's report rows, and the marks the relay has confirmed. An error
    // in any of these reads returns before the record is touched, so the earlier entry stays.
    auto frontier = db.page_report_coordinates(local_id, actor);
    if (!frontier) return std::unexpected(frontier.error());
    auto made = registry_record(db, state, local_id, **vault, **key, *frontier);
    if (!made) return std::unexpected(made.error());
    record = std::move(*made);
    auto rows = db.shared_report_rows(local_id, actor);
    if (!rows) return std::unexpected(rows.error());
    auto confirmed = db.confirmed_for_actor(local_id, actor);
    if (!confirmed) return std::unexpected(confirmed.error());
    std::map<db::PageId, std::uint64_t> covered;
    for (const auto& [page, n] : *confirmed) {
      if (n > 0) covered.emplace(page, static_cast<std::uint64_t>(n));
    }
    const std::set<db::PageId> live(record.live_pages.begin(), record.live_pages.end());
    codec::attest(entry, **vault, **rows, live, covered, actor, record.registry_clock,
                  record.registry_digest);
  }
  (*key)->wipe();

  return with_record(state, [&](state::HeartbeatRecord& r) {
    // Keeping the digest record lets registry_record skip the fold next time if the frontier has
    // not moved.
    r.registry_digests.insert_or_assign(std::string(local_id), std::move(record));
    if (entry.flagged) {
      auto& queue = r.published_summaries[std::string(local_id)];
      // The summary has to be made before the entry is moved into the map below. One already
      // queued is neither added again nor moved to the back; a new one that takes the queue past
      // kPublishedSummaries pushes out the oldest, at the front.
      const state::PageSummary summary = page_summary(entry);
      if (std::find(queue.begin(), queue.end(), summary) == queue.end()) {
        queue.push_back(summary);
        while (queue.size() > kPublishedSummaries) queue.erase(queue.begin());
      }
    }
    r.vaults.insert_or_assign(std::string(local_id), std::move(entry));
  });
}

// The attestation's time: now, or one past the last one while that is less
// than six seconds ahead, so two attestations never share a time.
std::uint64_t issue_time(std::uint64_t now, const std::optional<std::uint64_t>& last) {
  // With now at 100, a last time of 98 gives 100, 100 gives 101, 105 gives 106, and 106 gives 100,
  // being a full six ahead. This first test also keeps the unsigned subtraction below from
  // wrapping.
  if (!last || *last < now) return now;
  return *last - now < 6 ? *last + 1 : now;
}

}  // namespace

// The values are given by position, so this list must follow the order of PageSummary's fields.
// build_entry compares summaries for equality to keep duplicates out of its queue.
state::PageSummary page_summary(const state::HeartbeatVault& entry) {
  std::uint64_t total = 0;
  for (const auto& [actor, n] : entry.totals) total += n;  // wraps, as the siblings sum it
  return {total, entry.frontier_digest, entry.flag_value, entry.side_counts, entry.flagged};
}

Result<std::uint64_t> publish_with_refresh(relay_client::SharedRelayClient& relay,
                                           kernel::account::AccountStore& store,
                                           std::span<const std::uint8_t> attestation,
                                           const sync_protocol::Key& account_write) {
  // Each attempt sends the same sealed bytes, because the caller made the nonce and the seal
  // beforehand and the lambda only reads them through the span.
  return account::session::retry_after_refresh<std::uint64_t>(
      relay, store, [&]() -> Result<std::uint64_t> {
        return relay_client::put_device_attestation(relay, attestation, account_write);
      });
}

// Rebuilds or drops the entry of one vault, then publishes the entries of all vaults in a single
// frame. A failed round therefore does not stop publishing: its vault is left out, and the changed
// set makes the frame due at once if other entries remain.
Result<void> publish_attestation(relay_client::SharedRelayClient& relay, db::SyncDb& db,
                                 kernel::account::UnlockedKeys& keys,
                                 kernel::account::AccountStore& store, state::SyncState& state,
                                 const sync_protocol::Key& attestation_key,
                                 const sync_protocol::Key& account_write, std::string_view local_id,
                                 bool round_ok, std::uint64_t now) {
  auto actor = store.device_actor_id();
  if (!actor) return std::unexpected(actor.error());
  if (round_ok) {
    if (auto built = build_entry(db, keys, state, local_id, *actor); !built) return built;
  } else if (auto dropped = drop_entry(state, local_id); !dropped) {
    return dropped;
  }

  struct Draft {
    std::map<db::VaultId, state::HeartbeatVault> vaults;
    bool fresh = false;
    std::optional<std::uint64_t> last_issued;
    std::optional<state::HeardSiblings> heard;
  };
  auto draft = with_record(state, [&](state::HeartbeatRecord& r) {
    Draft d;
    // Entries are kept by local id but published by vault id, so the copy is keyed anew. The frame
    // then lists its vaults in ascending vault id order.
    for (const auto& [id, entry] : r.vaults) d.vaults.emplace(entry.vault, entry);
    if (const auto& last = r.published_attestation) {
      d.last_issued = last->issued_at;
      // A clock that has stepped back counts as age zero instead of wrapping to a huge age. With
      // nothing published yet, fresh stays false and the frame goes out.
      const std::uint64_t age = now > last->issued_at ? now - last->issued_at : 0;
      d.fresh = last->vaults == d.vaults && age < kRepublishAfter;
    }
    d.heard = r.heard_siblings;
    return d;
  });
  if (!draft) return std::unexpected(draft.error());
  if (draft->vaults.empty() || draft->fresh) return {};

  hb::HeartbeatFrame frame;
  frame.issued_s = issue_time(now, draft->last_issued);
  if (draft->heard) {
    frame.marker = draft->heard->read_seq;
    frame.pairs = draft->heard->heard;
  }
  for (const auto& [vault, entry] : draft->vaults) frame.vaults.push_back(entry);
  const sync_protocol::Bytes encoded = hb::encode_heartbeat(frame);
  const sync_protocol::Nonce nonce = sync_protocol::nonces::fresh();
  // The nonce goes in front of the sealed bytes, since whoever opens the attestation needs it
  // first.
  sync_protocol::Bytes attestation(nonce.begin(), nonce.end());
  const sync_protocol::Bytes sealed =
      sync_protocol::seal::seal_attestation(attestation_key, nonce, *actor, encoded);
  attestation.insert(attestation.end(), sealed.begin(), sealed.end());

  auto put = publish_with_refresh(relay, store, attestation, account_write);
  if (!put) {
    const CommandError& error = put.error();
    // Only an oversized attestation is handled here; other failures go back to the caller. It is
    // recorded as the vault's sync error, and the published record stays unchanged, so the next
    // call does not take this frame for one already stored.
    if (relay_client::untraced(error).kind() != CommandError::Kind::AttestOversize)
      return std::unexpected(error);
    log::warn(
        kTarget, "the device attestation is too large for the relay's slot and was not published",
        {{"local_id", local_id}, {"bytes", attestation.size()}, {"vaults", draft->vaults.size()}});
    const CommandError shown = relay_client::untraced(error);
    return state.record_error(local_id, shown.message(),
                              state::SyncErrorSpec::round_failed(shown.spec()), std::nullopt);
  }
  // Reached only after the relay has accepted the frame. The vaults and time kept here are what
  // the next call compares against to decide whether a new frame is due.
  return with_record(state, [&](state::HeartbeatRecord& r) {
    r.published_attestation =
        state::PublishedAttestation{std::move(draft->vaults), frame.issued_s, *put};
  });
}

}  // namespace nolvi::features::sync::drive::heartbeat
