// The registry replica a round starts from, rebuilt from the stored
// stream, and the check that the relay holds every own registry frame
// before a purge that retires them goes ahead.

#include "client/features/sync/drive/registry/registry.hpp"
#include "sync-protocol/bounds.hpp"

namespace nolvi::features::sync::drive::registry {

Result<db::RegistryReplica> restore_registry_replica(db::SyncDb& db, std::string_view vault_id,
                                                     const db::VaultId& vault,
                                                     const std::filesystem::path& vault_root,
                                                     db::ActorId actor,
                                                     const sync_protocol::Key& key) {
  auto frontier = db.frontier(vault_id, db::kRegistryPage);
  if (!frontier) return std::unexpected(std::move(frontier.error()));
  auto rows = db.page_frames(vault_id, db::kRegistryPage);
  if (!rows) return std::unexpected(std::move(rows.error()));

  db::RegistryReplica replica;
  replica.actor = actor;
  replica.vault = vault;
  replica.vault_root = vault_root;
  if (*frontier) replica.version_vector = std::move(**frontier);
  for (const db::FrameRow& row : *rows) {
    const bool own = row.actor == actor;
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
