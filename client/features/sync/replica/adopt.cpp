// A relay compaction adopted into a page's replica: the snapshot replaces
// the engine, the frames the replica had integrated are applied again on
// top of it (the engine drops the ones the snapshot already holds), and
// the checkpoint, the frame log and the frontier follow.
//
// The new engine, frontier and forest are built beside the replica and
// moved into it only at the end, so a compaction refused half-way leaves
// the replica exactly as the store describes it.

#include <algorithm>
#include <limits>

#include <fmt/format.h>

#include "client/features/sync/relay_client/vault_blobs.hpp"
#include "client/features/sync/replica/replica.hpp"
#include "sync-mappings-wire/snapshot.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::replica {
namespace {

// Trees start at multiples of the leaf span; a counter below one span
// gives no base.
constexpr std::uint64_t kLeafSpan = 64;

std::uint64_t plus_one(std::uint64_t v) {
  return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1;
}

// Where the compaction leaves the page: the tree bases its cut sets, and
// the frontier raised to them for every other actor.
struct Placement {
  VersionVector bases;
  VersionVector frontier;
};

Placement place_cut(const VersionVector& cut, const VersionVector& frontier, ActorId own) {
  Placement p{{}, frontier};
  for (const auto& [actor, counter] : cut.counts) {
    const std::uint64_t base = counter / kLeafSpan * kLeafSpan;
    if (counter >= kLeafSpan) p.bases.counts[actor] = base;
    if (actor != own && p.frontier.counter(actor) < base) p.frontier.counts[actor] = base;
  }
  return p;
}

struct Rebuilt {
  sync_engine::Engine engine;
  sync_protocol::Forest forest;
  std::uint64_t tick = 0;
};

// The engine of the snapshot with the stored frames the replica accepts
// applied again, and the forest of the frames above each new base.
Result<Rebuilt> rebuild(SyncDb& db, std::string_view vault_id, const PageReplica& replica,
                        const Key& key, const sync_engine::Snapshot& snapshot,
                        const Placement& placed) {
  auto engine = sync_engine::Engine::from_snapshot(replica.actor, snapshot);
  if (!engine) {
    return std::unexpected(
        CommandError::sync("relay served a malformed compaction: " + engine.error().message));
  }
  Rebuilt out{std::move(*engine), {}, replica.tick};
  for (const auto& [actor, base] : placed.bases.counts) {
    if (auto set = out.forest.set_base(actor, base); !set) {
      return std::unexpected(
          CommandError::sync("relay served a malformed compaction: " + set.error()));
    }
  }
  auto frames = db.page_frames(vault_id, replica.page);
  if (!frames) return std::unexpected(std::move(frames.error()));
  for (const FrameRow& row : *frames) {
    // Another device's frame beyond what the replica integrated, and
    // beyond what the compaction vouches for, waits for its turn in a
    // drain.
    if (row.actor != replica.actor && row.seq > replica.frontier.counter(row.actor) &&
        row.seq > placed.frontier.counter(row.actor)) {
      continue;
    }
    auto envelope = sync_protocol::decode_envelope(row.frame);
    if (!envelope) {
      return std::unexpected(
          CommandError::sync("corrupt stored frame: " + envelope.error().text()));
    }
    auto op = db::keys::open_stored_frame(key, replica.vault, replica.page, *envelope);
    if (!op) {
      return std::unexpected(
          CommandError::sync("stored frame unreadable at adoption: " + op.error()));
    }
    out.tick = plus_one(out.tick);
    if (auto applied = sync_mappings_wire::apply_frame_op(out.engine, *op, out.tick); !applied) {
      return std::unexpected(
          CommandError::sync("corrupt stored frame: " + applied.error().message));
    }
    if (row.seq > placed.bases.counter(row.actor) &&
        row.seq == plus_one(out.forest.extent(row.actor))) {
      if (auto leaf = out.forest.append_leaf(row.actor, row.seq, row.frame); !leaf) {
        return std::unexpected(CommandError::sync("corrupt stored frame: " + leaf.error()));
      }
    }
  }
  return out;
}

}  // namespace

Result<VersionVector> adopt_relay_compaction(const relay_client::RelayScope& relay, SyncDb& db,
                                             PageReplica& replica, const Key& key,
                                             std::string_view vault_id,
                                             const drain::CompactionRef& ref) {
  const std::string page = db::page_id_debug(replica.page);
  auto fetched = sync::relay_client::fetch_blobs(relay, replica.vault, replica.page,
                                                 relay_client::client_ref(ref.blob));
  if (!fetched) return std::unexpected(std::move(fetched.error()));
  if (!*fetched) {
    return std::unexpected(CommandError::sync(fmt::format(
        "relay auto-attached page {} a compaction ref whose slot no longer holds a record", page)));
  }
  const relay_client::FetchedBlob& blob = **fetched;
  auto cut = replica::require_compaction_cut(blob.ref, replica.page);
  if (!cut) return std::unexpected(std::move(cut.error()));
  auto beyond = replica::beyond_gc_cut(db, vault_id, replica.page, *cut);
  if (!beyond) return std::unexpected(std::move(beyond.error()));
  if (!*beyond) {
    return std::unexpected(CommandError::sync(fmt::format(
        "page {} was auto-attached a compaction whose cut does not cover this device's "
        "checkpoint: adopting it would replace the engine with a state below coordinates this "
        "device has already reclaimed",
        page)));
  }
  auto payload = sync_protocol::seal::open_compaction(key, blob.ref.nonce, replica.vault,
                                                      replica.page, cut->counts, blob.bytes);
  if (!payload) return std::unexpected(CommandError::sync("relay served an unreadable compaction"));
  auto snapshot = replica::decode_served_compaction(*payload);
  if (!snapshot) return std::unexpected(std::move(snapshot.error()));

  const Placement placed = place_cut(*cut, replica.frontier, replica.actor);
  auto rebuilt = rebuild(db, vault_id, replica, key, *snapshot, placed);
  if (!rebuilt) return std::unexpected(std::move(rebuilt.error()));

  if (auto r = db.store_gc(vault_id, replica.page, *cut, placed.bases, *payload); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = db.prune_frames(vault_id, replica.page, placed.bases); !r) {
    return std::unexpected(std::move(r.error()));
  }
  if (auto r = db.store_frontier(vault_id, replica.page, placed.frontier); !r) {
    return std::unexpected(std::move(r.error()));
  }

  replica.engine = std::move(rebuilt->engine);
  replica.forest = std::move(rebuilt->forest);
  replica.tick = rebuilt->tick;
  replica.frontier = placed.frontier;
  replica.held_back.clear();
  replica.applied_actors.clear();
  // The cut may cover own frames this device no longer holds: their seqs
  // are spent.
  replica.next_seq = std::max(replica.next_seq, plus_one(cut->counter(replica.actor)));
  replica.compacted = true;
  return std::move(*cut);
}

}  // namespace nolvi::features::sync::replica
