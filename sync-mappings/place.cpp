#include "sync-mappings/place.hpp"

#include <algorithm>
#include <optional>

namespace nolvi::sync_mappings::ingest {

using namespace sync_engine;

std::vector<std::size_t> stable_run(const std::vector<std::size_t>& seq) {
  // Patience sorting over the sequence from its end: a number goes onto the
  // first pile whose top is not greater, else onto a new pile. The tops
  // fall strictly from pile to pile, so that pile is found by bisection.
  // Each pile is a list linked through `below`, from its top down to its
  // bottom, so no pile needs a list of its own.
  constexpr std::size_t NONE = static_cast<std::size_t>(-1);
  std::vector<std::size_t> tops;  // per pile, the index in `seq` of its top
  std::vector<std::size_t> bottom;
  std::vector<std::size_t> below(seq.size(), NONE);
  for (std::size_t i = seq.size(); i-- > 0;) {
    auto pile = std::partition_point(tops.begin(), tops.end(),
                                     [&](std::size_t t) { return seq[t] > seq[i]; });
    if (pile == tops.end()) {
      tops.push_back(i);
      bottom.push_back(i);
    } else {
      below[i] = *pile;
      *pile = i;
    }
  }
  std::vector<std::size_t> out;
  if (tops.empty()) return out;
  out.reserve(tops.size());
  out.push_back(seq[bottom.back()]);
  for (std::size_t k = tops.size() - 1; k-- > 0;) {
    std::optional<std::size_t> best;
    for (std::size_t i = tops[k]; i != NONE; i = below[i]) {
      const std::size_t v = seq[i];
      if (v > out.back() && (!best || v < *best)) best = v;
    }
    if (!best) break;  // cannot happen for a well-formed pile set
    out.push_back(*best);
  }
  return out;
}

EngineResult<void> place_children(Engine& engine, const std::vector<BaselineSpan>& old_spans,
                                  const std::vector<BlockId>& ids,
                                  const std::vector<std::optional<std::size_t>>& new_parents,
                                  const IdIndex& created, bool front_matter_added,
                                  std::uint64_t now_ms, std::vector<OpRecord>& out,
                                  PlaceScratch& scratch) {
  using Key = std::optional<BlockId>;
  // The new page's parents, numbered in the order their first children come;
  // each new block knows its parent's number and its place among the
  // parent's children. The lists are the scratch's, kept from page to page:
  // only as many as this page has parents are in use.
  std::vector<Key>& parent_order = scratch.parent_order;
  std::vector<std::vector<BlockId>>& new_children = scratch.new_children;
  std::vector<std::vector<std::size_t>>& kept = scratch.kept;
  parent_order.clear();
  IdIndex& group_by_parent = scratch.group_by_parent;
  group_by_parent.reset(0);
  std::optional<std::size_t> root_group;
  auto group_of = [&](const Key& key) -> std::optional<std::size_t> {
    if (!key) return root_group;
    const std::uint32_t* g = group_by_parent.find(*key);
    return g ? std::optional<std::size_t>(*g) : std::nullopt;
  };
  // Per parent number and block id, the block's first place among the
  // parent's new children.
  auto& place_of = scratch.place_of;
  place_of.reset(ids.size());
  // Lookups a few places ahead start loading their slots early: on a long
  // page the tables outgrow the cache.
  constexpr std::size_t AHEAD = 8;
  for (std::size_t j = 0; j < ids.size(); ++j) {
    if (j + AHEAD < ids.size()) place_of.prefetch(PlaceKey{0, ids[j + AHEAD]});
    const Key key = new_parents[j] ? Key(ids[*new_parents[j]]) : std::nullopt;
    std::size_t g = parent_order.size();
    if (key) {
      g = group_by_parent.try_emplace(*key, static_cast<std::uint32_t>(g)).first;
    } else {
      g = root_group.value_or(g);
      root_group = g;
    }
    if (g == parent_order.size()) {
      parent_order.push_back(key);
      if (new_children.size() < parent_order.size()) new_children.emplace_back();
      new_children[g].clear();
    }
    place_of.try_emplace(PlaceKey{static_cast<std::uint32_t>(g), ids[j]},
                         static_cast<std::uint32_t>(new_children[g].size()));
    new_children[g].push_back(ids[j]);
  }
  // Per parent, its kept children's places among its new children, in old
  // order.
  IdIndex& old_parent = scratch.old_parent;
  old_parent.reset(old_spans.size());
  if (kept.size() < parent_order.size()) kept.resize(parent_order.size());
  for (std::size_t g = 0; g < parent_order.size(); ++g) kept[g].clear();
  for (std::size_t o = 0; o < old_spans.size(); ++o) {
    if (o + AHEAD < old_spans.size()) {
      old_parent.prefetch(old_spans[o + AHEAD].id);
      place_of.prefetch(PlaceKey{0, old_spans[o + AHEAD].id});
    }
    const BaselineSpan& s = old_spans[o];
    old_parent.insert_or_assign(s.id, static_cast<std::uint32_t>(o));
    const auto g = group_of(s.parent);
    if (!g) continue;
    if (const std::uint32_t* at = place_of.find(PlaceKey{static_cast<std::uint32_t>(*g), s.id})) {
      kept[*g].push_back(*at);
    }
  }

  std::vector<char>& stable = scratch.stable;
  std::vector<BlockId>& placed = scratch.placed;
  for (std::size_t g = 0; g < parent_order.size(); ++g) {
    const Key& key = parent_order[g];
    const Parent parent = key ? Parent::of(*key) : Parent::root();
    const std::vector<BlockId>& kids = new_children[g];
    stable.assign(kids.size(), 0);
    for (std::size_t k : stable_run(kept[g])) stable[k] = 1;

    placed.clear();
    for (std::size_t k = 0; k < kids.size(); ++k) {
      if (k + AHEAD < kids.size()) old_parent.prefetch(kids[k + AHEAD]);
      const BlockId x = kids[k];
      const bool heads_page = front_matter_added && x == ids.front();
      const std::uint32_t* op = old_parent.find(x);
      if (stable[k] && op && old_spans[*op].parent == key && !heads_page && !old_spans.empty()) {
        placed.push_back(x);
        continue;
      }
      // The parent's children as the engine holds them now, in tree order.
      const Tree& tree = engine.tree();
      const OrderedChildren* siblings = tree.ordered_children(parent);
      auto here = [&](BlockId b) -> const Pos* {
        auto it = tree.locations().find(b);
        return it != tree.locations().end() && it->second.parent == parent ? &it->second.pos
                                                                           : nullptr;
      };
      std::optional<BlockId> left;
      for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        if (here(*it)) {
          left = *it;
          break;
        }
      }
      // The first sibling after `from` (or from the start) that is not
      // x and that this edit did not create.
      auto next_kept = [&](std::optional<BlockId> from) -> std::optional<BlockId> {
        if (!siblings) return std::nullopt;
        for (auto it = from ? siblings->upper_bound(ChildKey(here(*from), *from))
                            : siblings->begin();
             it != siblings->end(); ++it) {
          const BlockId b = it->block;
          if (b != x && !created.contains(b)) return b;
        }
        return std::nullopt;
      };
      std::optional<BlockId> right = next_kept(left);
      if (!heads_page) {
        const PosElem head_elem{0, BASELINE_ACTOR};
        while (right) {
          const Pos& rp = *here(*right);
          if (rp.elems.empty() || rp.elems.front() != head_elem) break;
          left = right;
          right = next_kept(right);
        }
      }
      std::optional<Pos> pos;
      if (heads_page) pos = engine.head_position(parent, x);
      if (!pos) {
        std::optional<Pos> lp = left ? std::optional<Pos>(*here(*left)) : std::nullopt;
        std::optional<Pos> rp = right ? std::optional<Pos>(*here(*right)) : std::nullopt;
        if (lp && rp && !(*lp < *rp)) rp.reset();
        auto minted = Pos::after(lp, rp, engine.actor());
        if (!minted) return std::unexpected(minted.error());
        pos = std::move(*minted);
      }
      auto rec = engine.commit_local(now_ms, MoveBlock{x, parent, *pos});
      if (!rec) return std::unexpected(rec.error());
      out.push_back(std::move(*rec));
      placed.push_back(x);
    }
  }
  return {};
}

}  // namespace nolvi::sync_mappings::ingest
