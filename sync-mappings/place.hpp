#pragma once
// Placing blocks after an edit: under each parent the longest run of children
// whose relative order did not change stays; every other child is moved
// between its already placed neighbours.

#include <optional>
#include <set>
#include <vector>

#include "sync-engine/engine.hpp"
#include "sync-mappings/kinds.hpp"

namespace nolvi::sync_mappings::ingest {

// The longest strictly increasing subsequence of `seq` whose numbers are
// smallest element by element.
std::vector<std::size_t> stable_run(const std::vector<std::size_t>& seq);

// Commits the MoveBlock operations that bring the tree to the new outline.
sync_engine::EngineResult<std::vector<sync_engine::OpRecord>> place_children(
    sync_engine::Engine& engine, const std::vector<BaselineSpan>& old_spans,
    const std::vector<BlockId>& ids, const std::vector<std::optional<std::size_t>>& new_parents,
    const std::set<BlockId>& created, bool front_matter_added, std::uint64_t now_ms);

}  // namespace nolvi::sync_mappings::ingest
