#pragma once

// Garbage collection of a page's frames: the checkpoint a prune leaves
// behind (the cut its state covers, the floor below which frames may be
// gone) and the staged compaction whose checkpoint the relay is owed.
// `SyncDb` runs these tables' calls (store_gc, the compaction republish
// bookkeeping); the checkpoint types and their decoding are here.
//
//   auto checkpoint = db.gc_checkpoint(vault_id, page);
//   if (*checkpoint) auto snapshot = drive::decode_stored_compaction((*checkpoint)->state);

#include <span>

#include "client/error/command_error.hpp"
#include "client/features/sync/db/store.hpp"
#include "sync-engine/engine.hpp"
#include "sync-protocol/version_vector.hpp"

namespace nolvi::features::sync::db {

// A page's garbage-collection checkpoint as stored: the cut its state
// covers, the floor at or below which frames may be gone, and the encoded
// snapshot, never decoded here.
struct GcCheckpoint {
  VersionVector cut;
  VersionVector floor;
  Bytes state;

  // Every floor counter a multiple of 64; else the sync error "corrupt gc
  // checkpoint: floor coordinate (<actor>,<counter>) is not leaf-aligned"
  // for the first in actor order.
  static Result<void> check_floor_aligned(const VersionVector& floor);
};

// A staged compaction upload's checkpoint.
struct CompactionCheckpoint {
  VersionVector cut;
  VersionVector floor;
  Bytes state;
};

// What restoring, replaying and checking a page's stored state decode with.
namespace drive {

// A checkpoint's stored state: the compaction codec, then snapshot
// validation; either failure is the sync error "corrupt gc checkpoint: "
// and its message.
Result<sync_engine::Snapshot> decode_stored_compaction(std::span<const std::uint8_t> state);

}  // namespace drive

}  // namespace nolvi::features::sync::db
