#include "sync-mappings/place.hpp"

#include <algorithm>
#include <map>
#include <unordered_map>

namespace nolvi::sync_mappings::ingest {

using namespace sync_engine;

std::vector<std::size_t> stable_run(const std::vector<std::size_t>& seq) {
  // Patience sorting over the sequence from its end: a number goes onto the
  // first pile whose top is not greater, else onto a new pile. The tops
  // fall strictly from pile to pile, so that pile is found by bisection.
  std::vector<std::vector<std::size_t>> piles;
  for (auto it = seq.rbegin(); it != seq.rend(); ++it) {
    auto pile = std::partition_point(piles.begin(), piles.end(),
                                     [&](const auto& p) { return p.back() > *it; });
    if (pile == piles.end()) {
      piles.push_back({*it});
    } else {
      pile->push_back(*it);
    }
  }
  std::vector<std::size_t> out;
  if (piles.empty()) return out;
  out.push_back(piles.back().front());
  for (std::size_t k = piles.size() - 1; k-- > 0;) {
    std::optional<std::size_t> best;
    for (std::size_t v : piles[k]) {
      if (v > out.back() && (!best || v < *best)) best = v;
    }
    if (!best) break;  // cannot happen for a well-formed pile set
    out.push_back(*best);
  }
  return out;
}

namespace {

// The children of one parent in tree order (position, then id), kept in a
// balanced tree so moving one in or out does not shift all the others.
class Siblings {
 public:
  using Entry = std::pair<Pos, BlockId>;
  using Iter = std::set<Entry>::const_iterator;

  Siblings(const Engine& engine, const Parent& parent) {
    for (BlockId b : engine.children_of(parent)) {
      at_.emplace(b, order_.emplace(*engine.position_of(b), b).first);
    }
  }

  bool contains(BlockId b) const { return at_.contains(b); }
  Iter begin() const { return order_.begin(); }
  Iter end() const { return order_.end(); }
  Iter find(BlockId b) const { return at_.at(b); }
  const Pos& position(BlockId b) const { return at_.at(b)->first; }

  // `b` now sits at `pos` under this parent (none: it is no longer here).
  void moved_in(BlockId b, const std::optional<Pos>& pos) {
    if (auto it = at_.find(b); it != at_.end()) {
      order_.erase(it->second);
      at_.erase(it);
    }
    if (!pos) return;
    at_.emplace(b, order_.emplace(*pos, b).first);
  }

 private:
  std::set<Entry> order_;
  std::unordered_map<BlockId, Iter> at_;
};

}  // namespace

EngineResult<std::vector<OpRecord>> place_children(
    Engine& engine, const std::vector<BaselineSpan>& old_spans, const std::vector<BlockId>& ids,
    const std::vector<std::optional<std::size_t>>& new_parents, const std::set<BlockId>& created,
    bool front_matter_added, std::uint64_t now_ms) {
  using Key = std::optional<BlockId>;
  std::map<BlockId, Key> old_parent;
  std::map<Key, std::vector<BlockId>> old_children;
  for (const BaselineSpan& s : old_spans) {
    old_parent.insert_or_assign(s.id, s.parent);
    old_children[s.parent].push_back(s.id);
  }
  std::vector<Key> parent_order;
  std::map<Key, std::vector<BlockId>> new_children;
  for (std::size_t j = 0; j < ids.size(); ++j) {
    const Key p = new_parents[j] ? Key(ids[*new_parents[j]]) : std::nullopt;
    auto [it, inserted] = new_children.try_emplace(p);
    if (inserted) parent_order.push_back(p);
    it->second.push_back(ids[j]);
  }
  const std::optional<BlockId> first_block =
      ids.empty() ? std::nullopt : std::optional<BlockId>(ids.front());

  std::vector<OpRecord> out;
  for (const Key& key : parent_order) {
    const Parent parent = key ? Parent::of(*key) : Parent::root();
    const std::vector<BlockId>& kids = new_children[key];
    std::map<BlockId, std::size_t> new_index;
    for (std::size_t k = 0; k < kids.size(); ++k) new_index.emplace(kids[k], k);
    std::vector<std::size_t> seq;
    if (auto old = old_children.find(key); old != old_children.end()) {
      for (BlockId b : old->second) {
        if (auto n = new_index.find(b); n != new_index.end()) seq.push_back(n->second);
      }
    }
    const std::vector<std::size_t> run = stable_run(seq);
    const std::set<std::size_t> stable(run.begin(), run.end());

    // The parent's children by position, kept up to date as blocks are
    // moved in, so each placement does not re-read and re-sort them all.
    Siblings siblings(engine, parent);
    std::vector<BlockId> placed;
    for (std::size_t k = 0; k < kids.size(); ++k) {
      const BlockId x = kids[k];
      const bool heads_page = front_matter_added && first_block == x;
      auto op = old_parent.find(x);
      if (stable.contains(k) && op != old_parent.end() && op->second == key && !heads_page &&
          !old_spans.empty()) {
        placed.push_back(x);
        continue;
      }
      std::optional<BlockId> left;
      for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        if (siblings.contains(*it)) {
          left = *it;
          break;
        }
      }
      // The first sibling after `from` (or from the start) that is not
      // x and that this edit did not create.
      auto next_kept = [&](std::optional<BlockId> from) -> std::optional<BlockId> {
        for (auto it = from ? std::next(siblings.find(*from)) : siblings.begin();
             it != siblings.end(); ++it) {
          const BlockId b = it->second;
          if (b != x && !created.contains(b)) return b;
        }
        return std::nullopt;
      };
      std::optional<BlockId> right = next_kept(left);
      if (!heads_page) {
        const PosElem head_elem{0, BASELINE_ACTOR};
        while (right) {
          const Pos& rp = siblings.position(*right);
          if (rp.elems.empty() || rp.elems.front() != head_elem) break;
          left = right;
          right = next_kept(right);
        }
      }
      std::optional<Pos> pos;
      if (heads_page) pos = engine.head_position(parent, x);
      if (!pos) {
        std::optional<Pos> lp = left ? std::optional<Pos>(siblings.position(*left)) : std::nullopt;
        std::optional<Pos> rp =
            right ? std::optional<Pos>(siblings.position(*right)) : std::nullopt;
        if (lp && rp && !(*lp < *rp)) rp.reset();
        auto minted = Pos::after(lp, rp, engine.actor());
        if (!minted) return std::unexpected(minted.error());
        pos = std::move(*minted);
      }
      auto rec = engine.commit_local(now_ms, MoveBlock{x, parent, *pos});
      if (!rec) return std::unexpected(rec.error());
      out.push_back(std::move(*rec));
      const auto loc = engine.location_of(x);
      siblings.moved_in(x,
                        loc && loc->parent == parent ? std::optional<Pos>(loc->pos) : std::nullopt);
      placed.push_back(x);
    }
  }
  return out;
}

}  // namespace nolvi::sync_mappings::ingest
