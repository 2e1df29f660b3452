// The two decoders every reader of a page's stored state shares (restore,
// adoption, compaction and the doctor): a checkpoint's compaction and a
// stored op frame. Pure: no store, no side effects.

#include "sync-mappings-wire/snapshot.hpp"
#include "sync-protocol/seal.hpp"
#include "sync-protocol/validate.hpp"

#include "client/features/sync/db/collection.hpp"
#include "client/features/sync/db/frames.hpp"

namespace nolvi::features::sync::db {

namespace drive {

Result<sync_engine::Snapshot> decode_stored_compaction(std::span<const std::uint8_t> state) {
  auto decoded = sync_mappings_wire::codec::decode_compaction(state);
  if (!decoded) {
    return std::unexpected(CommandError::sync("corrupt gc checkpoint: " + decoded.error().text()));
  }
  // A snapshot the engine could not hold is refused here, before any
  // replica is built on it.
  if (auto valid = sync_protocol::validate::check_snapshot(decoded->snapshot); !valid) {
    return std::unexpected(CommandError::sync("corrupt gc checkpoint: " + valid.error().text()));
  }
  return std::move(decoded->snapshot);
}

}  // namespace drive

namespace keys {

std::expected<sync_mappings_wire::FrameOp, std::string> open_stored_frame(
    const sync_protocol::Key& key, const VaultId& vault, const PageId& page,
    const sync_protocol::Envelope& envelope) {
  // Only op frames are logged per page. The associated data is always an
  // op frame's, so a flipped kind byte can't make a frame open another
  // way, and a frame whose kind byte says otherwise is refused outright.
  if (envelope.kind != sync_protocol::FrameKind::Op) {
    return std::unexpected(std::string("not an op frame"));
  }
  auto plaintext =
      sync_protocol::seal::open_frame(key, envelope.nonce, sync_protocol::FrameKind::Op, vault,
                                      page, envelope.actor, envelope.seq, envelope.ciphertext);
  if (!plaintext) return std::unexpected(std::string("AEAD open rejected"));
  auto op = sync_mappings_wire::codec::decode_op_payload(*plaintext);
  if (!op) return std::unexpected("op blob undecodable: " + op.error().text());
  return std::move(*op);
}

}  // namespace keys

}  // namespace nolvi::features::sync::db
