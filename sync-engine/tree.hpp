#pragma once
// The block tree of a page with its move log. Every create, move and delete
// is a move; moves apply in OpId order, a late one being slotted in by undoing
// the later moves and redoing them. A move that would make a cycle is
// skipped; a delete whose subtree holds writes it had not seen is held back.

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "sync-engine/ids.hpp"

namespace nolvi::sync_engine {

struct Location {
  Parent parent;
  Pos pos;
  friend bool operator==(const Location&, const Location&) = default;
};

struct MoveLogEntry {
  OpId id;
  BlockId block = 0;
  Parent parent;
  Pos pos;
  std::optional<DeleteFrontier> frontier;  // only for moves to the trash
  std::optional<Location> previous;        // the block's location before this entry applied
  std::vector<BlockId> subtree;            // for deletes: the subtree when last applied
  bool skipped = false;                    // would have made a cycle
  bool held = false;                       // a delete held back by unseen writes
};

// Per block, per actor: the highest clock of that actor's writes into it.
using BlockFrontiers = std::unordered_map<BlockId, std::map<ActorId, Hlc>>;

// A parent's children in tree order: by position, then by id. The position
// is the one the tree holds for the child; the key also carries its first
// element and its length, so that on a long page most comparisons are
// settled inside the set's own node without loading the position.
struct ChildKey {
  ChildKey(const Pos* at, BlockId id)
      : digit(at->elems.empty() ? 0 : at->elems.front().digit),
        size(static_cast<std::uint32_t>(std::min<std::size_t>(at->elems.size(), UINT32_MAX))),
        actor(at->elems.empty() ? 0 : at->elems.front().actor),
        pos(at),
        block(id) {}
  std::uint32_t digit;  // of the first element, 0 when there is none
  std::uint32_t size;   // the number of elements
  ActorId actor;        // of the first element, 0 when there is none
  const Pos* pos;
  BlockId block;
};
struct ChildOrder {
  bool operator()(const ChildKey& a, const ChildKey& b) const {
    if (a.digit != b.digit) return a.digit < b.digit;
    if (a.actor != b.actor) return a.actor < b.actor;
    // The first elements are equal (or missing on both sides), so a
    // position of at most one element is a prefix of the other.
    if (a.size > 1 && b.size > 1) {
      if (const auto c = *a.pos <=> *b.pos; c != 0) return c < 0;
    }
    if (a.size != b.size && (a.size <= 1 || b.size <= 1)) return a.size < b.size;
    return a.block < b.block;
  }
};
using OrderedChildren = std::set<ChildKey, ChildOrder>;

// Where a block is. It also keeps the block's entry in its parent's
// children, so that taking it out needs no search; that entry is the tree's
// own and stays hidden from readers of the locations.
class Placement : public Location {
  friend class Tree;
  OrderedChildren::iterator in_order;
};

class Tree {
 public:
  Tree() = default;
  // A copy orders its children by its own positions.
  Tree(const Tree& other);
  Tree& operator=(const Tree& other);
  Tree(Tree&&) noexcept = default;
  Tree& operator=(Tree&&) noexcept = default;

  void apply_move(const OpId& id, BlockId block, const Parent& parent, Pos pos,
                  std::optional<DeleteFrontier> frontier);
  // Room for `blocks` more moves and placed blocks, for a caller that knows
  // how many follow (a seed).
  void reserve(std::size_t blocks);
  void undo_to(std::size_t index);
  void redo_from(std::size_t index);
  void attach(BlockId block, const Parent& parent, const Pos& pos);
  void detach(BlockId block);
  // The blocks placed directly under a parent, in tree order; none when
  // empty.
  const OrderedChildren* ordered_children(const Parent& parent) const;
  // The block and its descendants, ascending.
  std::vector<BlockId> subtree(BlockId block) const;

  const std::vector<MoveLogEntry>& log() const { return log_; }
  const std::unordered_map<BlockId, Placement>& locations() const { return locations_; }
  BlockFrontiers& frontiers() { return frontiers_; }
  const BlockFrontiers& frontiers() const { return frontiers_; }
  // Ids of the log entries that carry a recorded delete frontier, ascending.
  const std::set<OpId>& seen_deletes() const { return seen_deletes_; }
  std::size_t index_of(const OpId& id) const;

 private:
  bool makes_cycle(BlockId block, BlockId parent) const;
  // Enters a placed block into its parent's children, or takes it out.
  void link(BlockId block, Placement& at);
  void unlink(const Placement& at);
  bool holds_unseen_write(const MoveLogEntry& e) const;

  std::vector<MoveLogEntry> log_;
  std::unordered_map<BlockId, Placement> locations_;
  // Per parent, its children in tree order, so reading them needs no sort;
  // the root's and the trash's apart.
  std::unordered_map<BlockId, OrderedChildren> ordered_;
  OrderedChildren top_ordered_[2];
  BlockFrontiers frontiers_;
  std::set<OpId> seen_deletes_;
};

}  // namespace nolvi::sync_engine
