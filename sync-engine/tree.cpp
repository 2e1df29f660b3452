#include "sync-engine/tree.hpp"

#include <algorithm>

namespace nolvi::sync_engine {

std::size_t Tree::index_of(const OpId& id) const {
  auto it = std::lower_bound(log_.begin(), log_.end(), id,
                             [](const MoveLogEntry& e, const OpId& key) { return e.id < key; });
  return static_cast<std::size_t>(it - log_.begin());
}

void Tree::apply_move(const OpId& id, BlockId block, const Parent& parent, const Pos& pos,
                      std::optional<DeleteFrontier> frontier) {
  const std::size_t c = index_of(id);
  // One entry per op: a move seen twice changes nothing the second time.
  if (c < log_.size() && log_[c].id == id) return;
  undo_to(c);
  if (parent.kind != Parent::Kind::Trash) frontier.reset();
  if (frontier && frontier->kind == DeleteFrontier::Kind::Seen) seen_deletes_.insert(id);
  MoveLogEntry e;
  e.id = id;
  e.block = block;
  e.parent = parent;
  e.pos = pos;
  e.frontier = std::move(frontier);
  log_.insert(log_.begin() + static_cast<std::ptrdiff_t>(c), std::move(e));
  redo_from(c);
}

void Tree::undo_to(std::size_t index) {
  for (std::size_t i = log_.size(); i > index; --i) {
    const MoveLogEntry& e = log_[i - 1];
    if (e.skipped || e.held) continue;
    if (e.previous) {
      attach(e.block, e.previous->parent, e.previous->pos);
    } else {
      detach(e.block);
    }
  }
}

bool Tree::makes_cycle(BlockId block, BlockId parent) const {
  // A block with nothing under it is nobody's ancestor: only the walk up
  // from the new parent could find it, so skip that walk, which would
  // otherwise make building a deep outline quadratic.
  if (block != parent && !children_.contains(block)) return false;
  BlockId cur = parent;
  for (std::size_t steps = 0; steps <= locations_.size(); ++steps) {
    if (cur == block) return true;
    auto it = locations_.find(cur);
    if (it == locations_.end() || !it->second.parent.is_block()) return false;
    cur = it->second.parent.block;
  }
  return true;  // a walk longer than the placed blocks revisits one
}

bool Tree::holds_unseen_write(const MoveLogEntry& e) const {
  if (e.frontier->kind == DeleteFrontier::Kind::Unrecorded) return false;
  for (BlockId b : e.subtree) {
    auto f = frontiers_.find(b);
    if (f == frontiers_.end()) continue;
    for (const auto& [actor, clock] : f->second) {
      if (actor != e.id.actor && !e.frontier->covers(actor, clock)) return true;
    }
  }
  return false;
}

void Tree::redo_from(std::size_t index) {
  for (std::size_t i = index; i < log_.size(); ++i) {
    MoveLogEntry& e = log_[i];
    auto loc = locations_.find(e.block);
    e.previous = loc == locations_.end() ? std::nullopt : std::optional<Location>(loc->second);
    e.skipped = e.parent.is_block() && makes_cycle(e.block, e.parent.block);
    e.held = false;
    if (e.frontier) {
      e.subtree = subtree(e.block);
      e.held = holds_unseen_write(e);
    }
    if (!e.skipped && !e.held) attach(e.block, e.parent, e.pos);
  }
}

Tree::Tree(const Tree& other)
    : log_(other.log_),
      locations_(other.locations_),
      children_(other.children_),
      top_children_{other.top_children_[0], other.top_children_[1]},
      frontiers_(other.frontiers_),
      seen_deletes_(other.seen_deletes_) {
  for (const auto& [block, loc] : locations_) {
    if (loc.parent.is_block()) {
      ordered_[loc.parent.block].emplace(&loc.pos, block);
    } else {
      top_ordered_[static_cast<std::size_t>(loc.parent.kind)].emplace(&loc.pos, block);
    }
  }
}

Tree& Tree::operator=(const Tree& other) {
  if (this != &other) *this = Tree(other);
  return *this;
}

void Tree::attach(BlockId block, const Parent& parent, const Pos& pos) {
  detach(block);
  const Pos& at = locations_.insert_or_assign(block, Location{parent, pos}).first->second.pos;
  if (parent.is_block()) {
    children_[parent.block].insert(block);
    ordered_[parent.block].emplace(&at, block);
  } else {
    top_children_[static_cast<std::size_t>(parent.kind)].insert(block);
    top_ordered_[static_cast<std::size_t>(parent.kind)].emplace(&at, block);
  }
}

void Tree::detach(BlockId block) {
  auto it = locations_.find(block);
  if (it == locations_.end()) return;
  const ChildKey key(&it->second.pos, block);
  if (it->second.parent.is_block()) {
    auto c = children_.find(it->second.parent.block);
    if (c != children_.end()) {
      c->second.erase(block);
      if (c->second.empty()) children_.erase(c);
    }
    auto o = ordered_.find(it->second.parent.block);
    if (o != ordered_.end()) {
      o->second.erase(key);
      if (o->second.empty()) ordered_.erase(o);
    }
  } else {
    top_children_[static_cast<std::size_t>(it->second.parent.kind)].erase(block);
    top_ordered_[static_cast<std::size_t>(it->second.parent.kind)].erase(key);
  }
  locations_.erase(it);
}

const std::set<BlockId>* Tree::children(const Parent& parent) const {
  if (!parent.is_block()) return &top_children_[static_cast<std::size_t>(parent.kind)];
  auto c = children_.find(parent.block);
  return c == children_.end() ? nullptr : &c->second;
}

const OrderedChildren* Tree::ordered_children(const Parent& parent) const {
  if (!parent.is_block()) return &top_ordered_[static_cast<std::size_t>(parent.kind)];
  auto c = ordered_.find(parent.block);
  return c == ordered_.end() ? nullptr : &c->second;
}

std::vector<BlockId> Tree::subtree(BlockId block) const {
  std::vector<BlockId> out{block};
  // The children form a forest; the bound only guards the walk itself.
  for (std::size_t i = 0; i < out.size() && out.size() <= locations_.size() + 1; ++i) {
    auto c = children_.find(out[i]);
    if (c == children_.end()) continue;
    out.insert(out.end(), c->second.begin(), c->second.end());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace nolvi::sync_engine
