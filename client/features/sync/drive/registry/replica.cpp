// The registry replica a round starts from, rebuilt from the stored
// stream (or the copy kept from the last rebuild, when the stream is as it
// was), and the check that the relay holds every own registry frame
// before a purge that retires them goes ahead.

#include <sodium.h>

#include <map>
#include <mutex>

#include "client/features/sync/drive/registry/registry.hpp"
#include "sync-protocol/bounds.hpp"

namespace nolvi::features::sync::drive::registry {
namespace {

// Stands for the key a replica was opened with, so that a kept replica is
// handed out only under the same key without the key itself outliving the
// round in this process: a keyed BLAKE2b of a fixed text.
using KeyTag = std::array<std::uint8_t, 32>;
KeyTag key_tag(const sync_protocol::Key& key) {
  static constexpr std::string_view kText = "registry replica key tag";
  KeyTag tag{};
  crypto_generichash(tag.data(), tag.size(), reinterpret_cast<const unsigned char*>(kText.data()),
                     kText.size(), key.data(), key.size());
  return tag;
}

// Everything a rebuilt replica is made from: where the same inputs come
// back, the rebuild would make the same replica again.
struct ReplicaInputs {
  db::VaultId vault{};
  std::filesystem::path vault_root;
  db::ActorId actor = 0;
  KeyTag key{};
  std::optional<db::VersionVector> frontier;
  std::vector<db::FrameRow> rows;

  bool operator==(const ReplicaInputs& other) const {
    const bool same_frontier = frontier.has_value() == other.frontier.has_value() &&
                               (!frontier || frontier->counts == other.frontier->counts);
    return same_frontier && vault == other.vault &&
           vault_root.native() == other.vault_root.native() && actor == other.actor &&
           sodium_memcmp(key.data(), other.key.data(), key.size()) == 0 && rows == other.rows;
  }
};

// The replica last rebuilt for each vault, with what it was built from. An
// idle round finds every stored registry frame as the last round left it,
// and is handed a copy of that replica instead of opening and merging every
// frame again. Whether the store changed is never guessed from a counter:
// the frames and the frontier are read as before and compared in full, so
// a write by any path, a rolled-back transaction, another device's frames
// or a store replaced after a crash all give a rebuild.
struct Kept {
  ReplicaInputs inputs;
  db::RegistryReplica replica;
};
std::mutex kept_mutex;
std::map<std::string, Kept, std::less<>> kept_replicas;

Result<db::RegistryReplica> build_replica(const ReplicaInputs& in, const sync_protocol::Key& key) {
  db::RegistryReplica replica;
  replica.actor = in.actor;
  replica.vault = in.vault;
  replica.vault_root = in.vault_root;
  if (in.frontier) replica.version_vector = *in.frontier;
  const db::VaultId& vault = in.vault;
  for (const db::FrameRow& row : in.rows) {
    const bool own = row.actor == in.actor;
    // Another device's frame past the stored frontier was never accepted
    // into the registry state; the intake takes it up again in order.
    if (!own && row.seq > replica.version_vector.counter(row.actor)) continue;
    auto envelope = sync_protocol::decode_envelope(row.frame);
    if (!envelope) {
      return std::unexpected(
          CommandError::sync("corrupt stored registry frame: " + envelope.error().text()));
    }
    auto reg = registry::open_registry_frame(key, vault, *envelope);
    if (!reg) {
      return std::unexpected(
          CommandError::sync("stored registry frame unreadable on restore: " +
                             reg.error().decode_error.value_or("AEAD open failed")));
    }
    if (auto leaf = replica.forest.append_leaf(row.actor, row.seq, row.frame); !leaf) {
      return std::unexpected(
          CommandError::sync("stored registry frame out of order on restore: " + leaf.error()));
    }
    if (own) {
      replica.next_seq = std::max(replica.next_seq, row.seq + 1);
      if (reg->stamp.physical >= sync_protocol::NUMERIC_BOUND ||
          reg->stamp.logical >= sync_protocol::NUMERIC_BOUND) {
        replica.out_of_range[reg->page] = *reg;
      }
    }
    sync_mappings_wire::registry::merge_register_change(replica.registers, std::move(*reg));
  }
  return replica;
}

Result<ReplicaInputs> read_inputs(db::SyncDb& db, std::string_view vault_id,
                                  const db::VaultId& vault, const std::filesystem::path& vault_root,
                                  db::ActorId actor, const sync_protocol::Key& key) {
  auto frontier = db.frontier(vault_id, db::kRegistryPage);
  if (!frontier) return std::unexpected(std::move(frontier.error()));
  auto rows = db.page_frames(vault_id, db::kRegistryPage);
  if (!rows) return std::unexpected(std::move(rows.error()));
  return ReplicaInputs{.vault = vault,
                       .vault_root = vault_root,
                       .actor = actor,
                       .key = key_tag(key),
                       .frontier = std::move(*frontier),
                       .rows = std::move(*rows)};
}

}  // namespace

Result<db::RegistryReplica> rebuild_registry_replica(db::SyncDb& db, std::string_view vault_id,
                                                     const db::VaultId& vault,
                                                     const std::filesystem::path& vault_root,
                                                     db::ActorId actor,
                                                     const sync_protocol::Key& key) {
  auto inputs = read_inputs(db, vault_id, vault, vault_root, actor, key);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  return build_replica(*inputs, key);
}

Result<db::RegistryReplica> restore_registry_replica(db::SyncDb& db, std::string_view vault_id,
                                                     const db::VaultId& vault,
                                                     const std::filesystem::path& vault_root,
                                                     db::ActorId actor,
                                                     const sync_protocol::Key& key) {
  auto inputs = read_inputs(db, vault_id, vault, vault_root, actor, key);
  if (!inputs) return std::unexpected(std::move(inputs.error()));
  {
    std::lock_guard lock(kept_mutex);
    auto it = kept_replicas.find(vault_id);
    if (it != kept_replicas.end() && it->second.inputs == *inputs) return it->second.replica;
  }
  auto replica = build_replica(*inputs, key);
  if (!replica) return replica;
  std::lock_guard lock(kept_mutex);
  kept_replicas.insert_or_assign(std::string(vault_id), Kept{std::move(*inputs), *replica});
  return replica;
}

Result<void> check_registry_acknowledged(registry::RegistryLane& lane, db::ActorId actor,
                                         db::RegistryReplica& replica, IntakeReport& report) {
  auto served = registry::probe_served_vv(lane.round, lane.vault);
  if (!served) return std::unexpected(std::move(served.error()));
  auto owed = registry::has_unacknowledged_frames(lane.db, lane.vault_id, actor, *served);
  if (!owed) return std::unexpected(std::move(owed.error()));
  if (!*owed) return {};
  if (auto pushed = registry::push_registry_frames(lane, actor, *served, replica, report);
      !pushed) {
    return pushed;
  }
  served = registry::probe_served_vv(lane.round, lane.vault);
  if (!served) return std::unexpected(std::move(served.error()));
  owed = registry::has_unacknowledged_frames(lane.db, lane.vault_id, actor, *served);
  if (!owed) return std::unexpected(std::move(owed.error()));
  if (*owed) {
    return std::unexpected(
        CommandError::sync("the relay has not acknowledged this device's registry frames; the "
                           "purge they retire waits for a later round"));
  }
  return {};
}

}  // namespace nolvi::features::sync::drive::registry
