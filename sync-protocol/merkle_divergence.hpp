#pragma once
// Where two page summaries disagree. A summary is a forest's root records
// (Forest::roots: per actor its base, end and root, in ascending actor
// order); the descent of a settled page asks the relay for block digests
// of exactly these actors.
//
//   auto actors = merkle::divergent_actors(forest.roots(), relay_records);

#include <span>
#include <vector>

#include "sync-protocol/merkle.hpp"

namespace nolvi::sync_protocol::merkle {

// The actors only one summary has, and those whose base, end or root
// differ between the two. Ascending.
std::vector<ActorId> divergent_actors(std::span<const RootRecord> ours,
                                      std::span<const RootRecord> theirs);

}  // namespace nolvi::sync_protocol::merkle
