#include "sync-engine/tree.hpp"

#include <algorithm>

namespace nolvi::sync_engine {

std::size_t Tree::index_of(const OpId& id) const {
  auto it = std::lower_bound(log_.begin(), log_.end(), id,
                             [](const MoveLogEntry& e, const OpId& key) { return e.id < key; });
  return static_cast<std::size_t>(it - log_.begin());
}

void Tree::reserve(std::size_t blocks) {
  log_.reserve(log_.size() + blocks);
  locations_.reserve(locations_.size() + blocks);
}

void Tree::apply_move(const OpId& id, BlockId block, const Parent& parent, Pos pos,
                      std::optional<DeleteFrontier> frontier) {
  // Moves mostly come in order (a seed, local edits): one later than the
  // last goes at the end without a search.
  const std::size_t c = log_.empty() || log_.back().id < id ? log_.size() : index_of(id);
  // One entry per op: a move seen twice changes nothing the second time.
  if (c < log_.size() && log_[c].id == id) return;
  undo_to(c);
  if (parent.kind != Parent::Kind::Trash) frontier.reset();
  if (frontier && frontier->kind == DeleteFrontier::Kind::Seen) seen_deletes_.insert(id);
  MoveLogEntry e;
  e.id = id;
  e.block = block;
  e.parent = parent;
  e.pos = std::move(pos);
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
  if (block != parent && !ordered_.contains(block)) return false;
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
    : log_(other.log_), frontiers_(other.frontiers_), seen_deletes_(other.seen_deletes_) {
  // The child sets point into the locations, so a copy builds its own. Taking
  // the blocks set by set in their stored order puts each one at its set's
  // end, where the insert looks first.
  locations_.reserve(other.locations_.size());
  ordered_.reserve(other.ordered_.size());
  const auto copy_set = [&](const OrderedChildren& kids) {
    for (const ChildKey& k : kids) {
      auto at = other.locations_.find(k.block);
      if (at == other.locations_.end()) continue;
      Placement& mine = locations_.try_emplace(k.block).first->second;
      static_cast<Location&>(mine) = at->second;
      link(k.block, mine);
    }
  };
  for (const OrderedChildren& kids : other.top_ordered_) copy_set(kids);
  for (const auto& [parent, kids] : other.ordered_) copy_set(kids);
}

Tree& Tree::operator=(const Tree& other) {
  if (this != &other) *this = Tree(other);
  return *this;
}

void Tree::link(BlockId block, Placement& at) {
  const bool under_block = at.parent.is_block();
  const auto top = static_cast<std::size_t>(at.parent.kind);
  OrderedChildren& in_order = under_block ? ordered_[at.parent.block] : top_ordered_[top];
  // New blocks mostly go after their last sibling: try the end first.
  at.in_order = in_order.emplace_hint(in_order.end(), &at.pos, block);
}

void Tree::unlink(const Placement& at) {
  if (at.parent.is_block()) {
    if (auto o = ordered_.find(at.parent.block); o != ordered_.end()) {
      o->second.erase(at.in_order);
      if (o->second.empty()) ordered_.erase(o);
    }
  } else {
    top_ordered_[static_cast<std::size_t>(at.parent.kind)].erase(at.in_order);
  }
}

void Tree::attach(BlockId block, const Parent& parent, const Pos& pos) {
  // A block that moves keeps its entry: only its place in the child sets
  // changes.
  auto [it, fresh] = locations_.try_emplace(block);
  Placement& at = it->second;
  if (!fresh) unlink(at);
  at.parent = parent;
  at.pos = pos;
  link(block, at);
}

void Tree::detach(BlockId block) {
  auto it = locations_.find(block);
  if (it == locations_.end()) return;
  unlink(it->second);
  locations_.erase(it);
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
    auto c = ordered_.find(out[i]);
    if (c == ordered_.end()) continue;
    for (const ChildKey& k : c->second) out.push_back(k.block);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace nolvi::sync_engine
