#pragma once
// Placing blocks after an edit: under each parent the longest run of children
// whose relative order did not change stays; every other child is moved
// between its already placed neighbours.

#include <optional>
#include <vector>

#include "sync-engine/engine.hpp"
#include "sync-mappings/flat_index.hpp"
#include "sync-mappings/kinds.hpp"

namespace nolvi::sync_mappings::ingest {

struct BlockIdHash {
  std::uint64_t operator()(BlockId id) const { return id; }
};
// Block ids, each with a number.
using IdIndex = FlatIndex<BlockId, BlockIdHash>;

// A block among the new children of one parent (numbered in the order their
// first children come).
struct PlaceKey {
  std::uint32_t group = 0;
  BlockId id = 0;
  friend bool operator==(const PlaceKey&, const PlaceKey&) = default;
};
// By the id alone: a block is among the children of one parent, so the ids
// spread the keys well enough, and a lookup's slot is known before its group.
struct PlaceKeyHash {
  std::uint64_t operator()(const PlaceKey& k) const { return k.id; }
};

// The working memory of placement, kept by the caller from page to page.
struct PlaceScratch {
  std::vector<std::optional<BlockId>> parent_order;
  std::vector<std::vector<BlockId>> new_children;
  std::vector<std::vector<std::size_t>> kept;
  IdIndex group_by_parent;
  FlatIndex<PlaceKey, PlaceKeyHash> place_of;
  IdIndex old_parent;  // per old block, the index of its last span
  std::vector<char> stable;
  std::vector<BlockId> placed;
};

// The longest strictly increasing subsequence of `seq` whose numbers are
// smallest element by element.
std::vector<std::size_t> stable_run(const std::vector<std::size_t>& seq);

// Commits the MoveBlock operations that bring the tree to the new outline,
// appending them to `out`. `created` holds the blocks this edit created.
sync_engine::EngineResult<void> place_children(
    sync_engine::Engine& engine, const std::vector<BaselineSpan>& old_spans,
    const std::vector<BlockId>& ids, const std::vector<std::optional<std::size_t>>& new_parents,
    const IdIndex& created, bool front_matter_added, std::uint64_t now_ms,
    std::vector<sync_engine::OpRecord>& out, PlaceScratch& scratch);

}  // namespace nolvi::sync_mappings::ingest
