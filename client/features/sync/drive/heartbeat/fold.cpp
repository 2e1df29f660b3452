/*
 * Rebuilds the registry's register map as it stood at a given frontier, from the frames stored for
 * the registry page. Each frame within the frontier is decoded, opened with the vault key and
 * merged into one map. A single unreadable frame fails the whole fold, so the caller never gets a
 * digest of a partial registry.
 */
#include "client/features/sync/drive/heartbeat/heartbeat.hpp"
#include "sync-protocol/envelope.hpp"
#include "sync-protocol/seal.hpp"

namespace nolvi::features::sync::drive::heartbeat {

Result<sync_mappings_wire::RegisterMap> fold_registry_at(db::SyncDb& db, std::string_view vault_id,
                                                         const db::VaultId& vault,
                                                         const sync_protocol::Key& key,
                                                         const sync_protocol::VersionVector& at) {
  constexpr std::string_view kUnreadable =
      "stored registry frame unreadable on a coordinate fold: ";
  auto rows = db.page_frames(vault_id, db::kRegistryPage);
  if (!rows) return std::unexpected(rows.error());
  sync_mappings_wire::RegisterMap folded;
  for (const auto& row : *rows) {
    // Frames past the frontier are skipped before they are decoded, so a damaged one there does
    // not fail the fold. With an actor's counter at 5, seq 5 is merged and seq 6 is left out.
    if (row.seq > at.counter(row.actor)) continue;
    auto envelope = sync_protocol::decode_envelope(row.frame);
    if (!envelope) {
      return std::unexpected(
          CommandError::sync("corrupt stored registry frame: " + envelope.error().text()));
    }
    // Opened at the row's own coordinates, so a frame logged under another
    // writer's place does not open.
    auto plain = sync_protocol::seal::open_frame(
        key, envelope->nonce, sync_protocol::FrameKind::Register, vault, db::kRegistryPage,
        row.actor, row.seq, envelope->ciphertext);
    if (!plain) {
      return std::unexpected(CommandError::sync(std::string(kUnreadable) + "AEAD open failed"));
    }
    auto reg = sync_mappings_wire::codec::decode_register(*plain);
    if (!reg)
      return std::unexpected(CommandError::sync(std::string(kUnreadable) + reg.error().text()));
    sync_mappings_wire::registry::merge_register_change(folded, std::move(*reg));
  }
  return folded;
}

}  // namespace nolvi::features::sync::drive::heartbeat
