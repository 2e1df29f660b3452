#pragma once
// Helpers shared by the engine tests.

#include <map>

#include "sync-engine/engine.hpp"

namespace nolvi::sync_engine::testing {

// The delete frontier a replica would record for `b`: per other actor, the
// highest clock of its writes into the block's subtree.
inline DeleteFrontier frontier_seen_by(const Engine& e, BlockId b) {
  std::map<ActorId, Hlc> seen;
  for (BlockId d : e.tree().subtree(b)) {
    if (const auto* f = e.frontier_of(d)) {
      for (const auto& [a, c] : *f) {
        if (a != e.actor()) seen[a] = std::max(seen[a], c);
      }
    }
  }
  return DeleteFrontier::of({seen.begin(), seen.end()});
}

}  // namespace nolvi::sync_engine::testing
