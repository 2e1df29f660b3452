/*
 * Turns an edited markdown page into engine operations, measured against the baseline the edit
 * started from. Six passes first decide which old block each new block continues, from identical
 * lines down to a lone leftover in a gap, and a block claimed in one pass is closed to the later
 * ones. Then claimed blocks get their type and text changes and the others are created, the
 * children of each parent are put in order, and old blocks left unclaimed are deleted. The
 * operations are returned in commit order, together with the baseline for the next edit.
 */
#include "ingest_reference.hpp"

#include <algorithm>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>

#include "markdown/front_matter.hpp"
#include "markdown/parse.hpp"
#include "sync-mappings/align.hpp"
#include "sync-mappings/seed.hpp"
#include "sync-mappings/text.hpp"
#include "text/text.hpp"

namespace nolvi::sync_mappings::ingest::reference {

using namespace sync_engine;

namespace {
// Returns a longest rising subsequence of `seq`, whose numbers are distinct in its use here. For
// {2, 0, 1}, read from the end, 1 starts a pile, 0 starts a second and 2 goes onto the first, so
// the piles are {1, 2} and {0}. Picking from the last pile back gives 0, then 1.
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
  // The number of piles is the length of the run, and whatever lies on the last pile can begin
  // one.
  out.push_back(piles.back().front());
  for (std::size_t k = piles.size() - 1; k-- > 0;) {
    std::optional<std::size_t> best;
    for (std::size_t v : piles[k]) {
      // Numbers on a pile do not fall from bottom to top, and this pile's top was greater when the
      // last pick was laid down. The smallest greater number was therefore already there, which
      // means it stands later in the sequence, as the run requires.
      if (v > out.back() && (!best || v < *best)) best = v;
    }
    if (!best) break;  // cannot happen for a well-formed pile set
    out.push_back(*best);
  }
  return out;
}

// The children of one parent in tree order (position, then id).
class Siblings {
 public:
  Siblings(const Engine& engine, const Parent& parent) {
    // The order is taken over as the engine gives it, not sorted here. It has to be by position
    // and then id, since index_of() and moved_in() bisect it.
    for (BlockId b : engine.children_of(parent)) order_.emplace_back(*engine.position_of(b), b);
    for (const auto& [pos, b] : order_) pos_.emplace(b, pos);
  }

  bool contains(BlockId b) const { return pos_.contains(b); }
  std::size_t size() const { return order_.size(); }
  BlockId at(std::size_t i) const { return order_[i].second; }
  const Pos& position(BlockId b) const { return pos_.at(b); }
  // `b` must be present, as at() throws otherwise. The entry is found by its stored position, so
  // the id settles ties between equal positions.
  std::size_t index_of(BlockId b) const {
    return static_cast<std::size_t>(
        std::lower_bound(order_.begin(), order_.end(), Entry{pos_.at(b), b}) - order_.begin());
  }

  // `b` now sits at `pos` under this parent (none: it is no longer here).
  void moved_in(BlockId b, const std::optional<Pos>& pos) {
    if (contains(b)) {
      // The ordered list goes first, because index_of() still needs the position held in the map.
      order_.erase(order_.begin() + static_cast<std::ptrdiff_t>(index_of(b)));
      pos_.erase(b);
    }
    if (!pos) return;
    const Entry e{*pos, b};
    order_.insert(std::lower_bound(order_.begin(), order_.end(), e), e);
    pos_.emplace(b, *pos);
  }

 private:
  using Entry = std::pair<Pos, BlockId>;
  // The same children twice, in order and by id. Both must change together, or the bisection looks
  // in the wrong place.
  std::vector<Entry> order_;
  std::unordered_map<BlockId, Pos> pos_;
};

// Moves blocks so that the children of each parent stand in the order of the new page, with as few
// moves among old siblings as the stable run allows. `new_parents` holds indices into `ids`, and
// blocks in `created` must already be in the engine. Each move is committed at once, so the next
// placement sees its effect.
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
    // Parents are handled in order of first appearance, which the map, sorted by id, would not
    // give.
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
    // The new indices of the old children, in their old order; blocks that left this parent are
    // skipped. If A B C becomes C A B this is {1, 2, 0}: the run {1, 2} keeps A and B where they
    // are, and C alone is moved.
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
      // Staying put needs the same parent as before as well as a place in the run. A block created
      // by this edit has no old parent, so it goes on to be moved from the provisional place it
      // was created at.
      if (stable.contains(k) && op != old_parent.end() && op->second == key && !heads_page &&
          !old_spans.empty()) {
        placed.push_back(x);
        continue;
      }
      std::optional<BlockId> left;
      for (auto it = placed.rbegin(); it != placed.rend(); ++it) {
        // The engine can hold changes the page did not show, so an earlier child may no longer be
        // under this parent. The nearest one that is becomes the left neighbour.
        if (siblings.contains(*it)) {
          left = *it;
          break;
        }
      }
      // The first sibling after `from` (or from the start) that is not
      // x and that this edit did not create.
      auto next_kept = [&](std::optional<BlockId> from) -> std::optional<BlockId> {
        for (std::size_t i = from ? siblings.index_of(*from) + 1 : 0; i < siblings.size(); ++i) {
          const BlockId b = siblings.at(i);
          // Created blocks sit at provisional positions after the last child until their own turn,
          // so they are no guide to where `x` belongs.
          if (b != x && !created.contains(b)) return b;
        }
        return std::nullopt;
      };
      std::optional<BlockId> right = next_kept(left);
      if (!heads_page) {
        const PosElem head_elem{0, BASELINE_ACTOR};
        // Steps over siblings whose position starts with this element, so `x` lands behind them.
        // With A, H, B after A and H such a sibling, left becomes H and right becomes B.
        while (right) {
          const Pos& rp = siblings.position(*right);
          if (rp.elems.empty() || rp.elems.front() != head_elem) break;
          left = right;
          right = next_kept(right);
        }
      }
      std::optional<Pos> pos;
      if (heads_page) pos = engine.head_position(parent, x);
      // Also reached when the engine offers no head position; the block is then placed between its
      // neighbours like the rest.
      if (!pos) {
        std::optional<Pos> lp = left ? std::optional<Pos>(siblings.position(*left)) : std::nullopt;
        std::optional<Pos> rp =
            right ? std::optional<Pos>(siblings.position(*right)) : std::nullopt;
        // Two siblings can share a position and be ordered by id alone. Nothing lies strictly
        // between equal positions, so the right bound is dropped and the new one is simply after
        // the left.
        if (lp && rp && !(*lp < *rp)) rp.reset();
        auto minted = Pos::after(lp, rp, engine.actor());
        if (!minted) return std::unexpected(minted.error());
        pos = std::move(*minted);
      }
      auto rec = engine.commit_local(now_ms, MoveBlock{x, parent, *pos});
      if (!rec) return std::unexpected(rec.error());
      out.push_back(std::move(*rec));
      // The engine decides where the block ends up, so the result is read back instead of assumed.
      // A block that is not under this parent leaves the sibling list.
      const auto loc = engine.location_of(x);
      siblings.moved_in(x,
                        loc && loc->parent == parent ? std::optional<Pos>(loc->pos) : std::nullopt);
      placed.push_back(x);
    }
  }
  return out;
}

// Marks blocks paired in pass 1: they bound the gaps and belong to none.
constexpr std::size_t NO_GAP = static_cast<std::size_t>(-1);
constexpr std::uint64_t SIMILARITY_LIMIT = 2'000'000;

bool is_front_matter_block(std::string_view kind, std::string_view text) {
  return kind == "raw" && markdown::front_matter::is_front_matter(text);
}

// Common character prefix plus common suffix within what remains.
std::size_t affix_of(const std::u32string& a, const std::u32string& b) {
  const std::span<const char32_t> sa(a.data(), a.size()), sb(b.data(), b.size());
  // The suffix is measured after the prefix is taken off, so nothing counts twice: "aa" and "aaa"
  // give 2 + 0, not 2 + 2.
  const std::size_t p = align::common_prefix(sa, sb);
  return p + align::common_suffix(sa.subspan(p), sb.subspan(p));
}

// The delete frontier of `block`: the actors that wrote into what remains of
// its subtree, each at the clock the page text last reflected.
DeleteFrontier delete_frontier(const Engine& engine, BlockId block,
                               const std::map<ActorId, Hlc>& observed) {
  std::set<ActorId> actors;
  for (BlockId b : engine.tree().subtree(block)) {
    if (const auto* f = engine.frontier_of(b)) {
      for (const auto& [a, c] : *f) {
        if (a != engine.actor()) actors.insert(a);
      }
    }
  }
  std::vector<std::pair<ActorId, Hlc>> seen;
  for (ActorId a : actors) {
    // An actor missing from `observed` is left out, since the page text reflected nothing known of
    // it.
    if (auto it = observed.find(a); it != observed.end()) seen.emplace_back(a, it->second);
  }
  if (seen.size() > DELETE_FRONTIER_CAP) {
    // Over the cap, the newest clocks are kept. The stable sort leaves equal clocks in ascending
    // actor order, and the second sort brings the remaining entries back to actor order, which the
    // set gave the shorter lists already.
    std::stable_sort(seen.begin(), seen.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    seen.resize(DELETE_FRONTIER_CAP);
    std::sort(seen.begin(), seen.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
  }
  return DeleteFrontier::of(std::move(seen));
}

std::string spans_markdown(const std::vector<BaselineSpan>& spans) {
  std::string out;
  for (const BaselineSpan& s : spans) out += s.markdown;
  return out;
}

// Best candidate first: longer affix, same gap, same kind name, smaller distance. The two indices
// at the end leave no ties between different pairs, so the result of std::sort does not depend on
// the input order.
bool reference_order(const Candidate& a, const Candidate& b) {
  if (a.affix != b.affix) return a.affix > b.affix;
  if (a.same_gap != b.same_gap) return a.same_gap;
  if (a.same_kind != b.same_kind) return a.same_kind;
  if (a.distance != b.distance) return a.distance < b.distance;
  if (a.old_index != b.old_index) return a.old_index < b.old_index;
  return a.new_index < b.new_index;
}

}  // namespace

// `baseline` describes the page as the editor saw it, while `engine` may have moved on since; text
// offsets and neighbours are therefore checked against the live engine. Once operations begin, an
// error returns without the records committed so far.
EngineResult<Ingested> ingest_page(Engine& engine, const Baseline& baseline,
                                   std::string_view new_text, std::uint64_t now_ms,
                                   const std::function<EngineResult<BlockId>()>& new_block_id) {
  if (new_text == spans_markdown(baseline.spans)) return Ingested{{}, baseline};

  const std::vector<BaselineSpan>& old = baseline.spans;
  const markdown::MarkdownPage page = markdown::parse::parse_page(new_text);
  const std::size_t n = old.size(), m = page.blocks.size();
  std::vector<std::string> old_md, new_md;
  std::vector<BlockParts> parts;
  for (const BaselineSpan& s : old) old_md.push_back(s.markdown);
  for (const markdown::Block& b : page.blocks) {
    new_md.push_back(b.to_markdown());
    parts.push_back(block_parts(b));
  }

  std::vector<std::optional<std::size_t>> claim_of(m);  // the old span each new block continues
  std::vector<bool> claimed(n, false);
  auto claim = [&](std::size_t o, std::size_t j) {
    claim_of[j] = o;
    claimed[o] = true;
  };
  auto unassigned = [&](std::size_t j) { return !claim_of[j].has_value(); };
  std::vector<bool> old_blank(n), new_blank(m);
  // Blank blocks are matched by identical lines or as a lone leftover; passes 3 to 5 skip them,
  // since equal emptiness says nothing about identity.
  for (std::size_t o = 0; o < n; ++o) old_blank[o] = text::is_blank(old[o].text);
  for (std::size_t j = 0; j < m; ++j) new_blank[j] = text::is_blank(parts[j].text);

  // Pass 1: identical lines in order. The pairs cut both sides into gaps.
  const align::Pairs lines = align::anchor_pairs(std::span<const std::string>(old_md),
                                                 std::span<const std::string>(new_md));
  for (auto [o, j] : lines) claim(o, j);
  std::vector<std::size_t> old_gap(n, NO_GAP), new_gap(m, NO_GAP);
  std::size_t gaps = 0;
  {
    std::size_t o0 = 0, j0 = 0;
    align::Pairs bounds = lines;
    // The extra pair closes the last gap. With 3 old and 4 new blocks and the one pair (1, 2), gap
    // 0 holds old 0 and new 0 and 1, and gap 1 holds old 2 and new 3.
    bounds.emplace_back(n, m);
    for (auto [o1, j1] : bounds) {
      for (std::size_t o = o0; o < o1; ++o) old_gap[o] = gaps;
      for (std::size_t j = j0; j < j1; ++j) new_gap[j] = gaps;
      ++gaps;
      o0 = o1 + 1;
      j0 = j1 + 1;
    }
  }

  // Pass 2: identical lines that moved, oldest occurrence first.
  {
    // The keys are views into `old_md`, which must not change while the map lives.
    std::map<std::string_view, std::deque<std::size_t>> by_line;
    for (std::size_t o = 0; o < n; ++o) {
      if (!claimed[o]) by_line[old_md[o]].push_back(o);
    }
    for (std::size_t j = 0; j < m; ++j) {
      if (!unassigned(j)) continue;
      auto it = by_line.find(new_md[j]);
      if (it == by_line.end() || it->second.empty()) continue;
      claim(it->second.front(), j);
      it->second.pop_front();
    }
  }

  using Key = std::pair<std::string, std::string>;
  // Compares the kind's name, not the whole kind. A remaining difference in kind becomes a SetType
  // later.
  auto old_key = [&](std::size_t o) { return Key(kind_name(old[o].kind), old[o].text); };
  auto new_key = [&](std::size_t j) { return Key(kind_name(parts[j].kind), parts[j].text); };

  // Pass 3: equal kind name and text, in order, within each gap.
  for (std::size_t g = 0; g < gaps; ++g) {
    std::vector<std::size_t> os, js;
    std::vector<Key> ok, jk;
    for (std::size_t o = 0; o < n; ++o) {
      if (old_gap[o] == g && !claimed[o] && !old_blank[o])
        os.push_back(o), ok.push_back(old_key(o));
    }
    for (std::size_t j = 0; j < m; ++j) {
      if (new_gap[j] == g && unassigned(j) && !new_blank[j])
        js.push_back(j), jk.push_back(new_key(j));
    }
    // The pairs index the short lists of this gap, so they are translated back to page indices
    // before claiming.
    for (auto [a, b] : align::anchor_pairs(std::span<const Key>(ok), std::span<const Key>(jk)))
      claim(os[a], js[b]);
  }

  // Pass 4: equal kind name and text anywhere, nearest old index first.
  {
    std::map<Key, std::vector<std::size_t>> by_key;
    for (std::size_t o = 0; o < n; ++o) {
      if (!claimed[o] && !old_blank[o]) by_key[old_key(o)].push_back(o);
    }
    for (std::size_t j = 0; j < m; ++j) {
      if (!unassigned(j) || new_blank[j]) continue;
      auto it = by_key.find(new_key(j));
      if (it == by_key.end() || it->second.empty()) continue;
      auto& list = it->second;
      auto best = list.begin();
      auto dist = [j](std::size_t o) { return o > j ? o - j : j - o; };
      for (auto c = list.begin(); c != list.end(); ++c) {
        // The strict comparison keeps the earlier block on a tie: for new index 5, old 4 and old 6
        // are equally near and 4 wins.
        if (dist(*c) < dist(*best)) best = c;
      }
      claim(*best, j);
      list.erase(best);
    }
  }

  // Front matter newly at the top takes no old block over.
  const bool front_matter_added = m > 0 && is_front_matter_block(parts[0].kind, parts[0].text) &&
                                  !(n > 0 && is_front_matter_block(old[0].kind, old[0].text));
  // Undone after the exact passes but before the looser ones, so the freed old block can still be
  // claimed by another new block.
  if (front_matter_added && claim_of[0]) {
    claimed[*claim_of[0]] = false;
    claim_of[0].reset();
  }
  auto excluded = [&](std::size_t j) { return front_matter_added && j == 0; };

  // Pass 5: similar text.
  {
    std::vector<std::size_t> os, js;
    for (std::size_t o = 0; o < n; ++o) {
      if (!claimed[o] && !old_blank[o]) os.push_back(o);
    }
    for (std::size_t j = 0; j < m; ++j) {
      if (unassigned(j) && !new_blank[j] && !excluded(j)) js.push_back(j);
    }
    // Dividing keeps the product from overflowing: with 1000 new blocks, at most 2000 old ones are
    // allowed. Beyond that the whole pass is skipped.
    if (!os.empty() && !js.empty() && os.size() <= SIMILARITY_LIMIT / js.size()) {
      std::vector<std::u32string> ot(n), jt(m);
      for (std::size_t o : os) ot[o] = to_chars(old[o].text);
      for (std::size_t j : js) jt[j] = to_chars(parts[j].text);
      std::vector<Candidate> found;
      for (std::size_t j : js) {
        std::optional<Candidate> best;
        for (std::size_t o : os) {
          const std::size_t affix = affix_of(ot[o], jt[j]);
          const std::size_t shorter = std::min(ot[o].size(), jt[j].size());
          const std::size_t longer = std::max(ot[o].size(), jt[j].size());
          const bool same_gap = old_gap[o] != NO_GAP && old_gap[o] == new_gap[j];
          // Similar means that the affix covers the shorter text entirely or more than half of the
          // longer. "hello" and "help" share 3 characters, and 2 * 3 > 5, so they pass.
          if (!(affix == shorter || 2 * affix > longer)) continue;
          // Outside the gap the whole old text must survive, so "help" may continue as "help me"
          // elsewhere on the page, but "hello" not as "help".
          if (!(same_gap || affix == ot[o].size())) continue;
          Candidate c{o,        j,
                      affix,    o > j ? o - j : j - o,
                      same_gap, kind_name(old[o].kind) == kind_name(parts[j].kind)};
          if (!best || reference_order(c, *best)) best = c;
        }
        if (best) found.push_back(*best);
      }
      std::sort(found.begin(), found.end(), reference_order);
      for (const Candidate& c : found) {
        // Each new block brought its best candidate alone. If a better pair has taken that old
        // block, there is no second choice in this pass.
        if (!claimed[c.old_index] && unassigned(c.new_index)) claim(c.old_index, c.new_index);
      }
    }
  }

  // Pass 6: a lone leftover on each side of a gap.
  for (std::size_t g = 0; g < gaps; ++g) {
    std::vector<std::size_t> os, js;
    for (std::size_t o = 0; o < n; ++o) {
      if (old_gap[o] == g && !claimed[o]) os.push_back(o);
    }
    for (std::size_t j = 0; j < m; ++j) {
      if (new_gap[j] == g && unassigned(j) && !excluded(j)) js.push_back(j);
    }
    // No likeness is asked for: with one block on each side, the new one is read as a rewrite of
    // the old, blank or not.
    if (os.size() == 1 && js.size() == 1) claim(os[0], js[0]);
  }

  std::vector<std::uint64_t> depths;
  for (const markdown::Block& b : page.blocks) depths.push_back(b.depth);
  const auto parents = parents_from_depths(depths);

  Ingested result;
  auto keep = [&](EngineResult<OpRecord> r) -> EngineResult<void> {
    if (!r) return std::unexpected(r.error());
    result.ops.push_back(std::move(*r));
    return {};
  };
  auto keep_all = [&](EngineResult<std::vector<OpRecord>> r) -> EngineResult<void> {
    if (!r) return std::unexpected(r.error());
    result.ops.insert(result.ops.end(), std::make_move_iterator(r->begin()),
                      std::make_move_iterator(r->end()));
    return {};
  };

  // Every new block's id is drawn before the first operation, so a failing
  // random source leaves the engine as it was.
  std::vector<BlockId> fresh_ids;
  for (std::size_t j = 0; j < m; ++j) {
    if (claim_of[j]) continue;
    auto id = new_block_id();
    if (!id) return std::unexpected(id.error());
    fresh_ids.push_back(*id);
  }
  std::size_t next_fresh = 0;

  std::vector<BlockId> ids(m);
  std::set<BlockId> created;
  // Per parent, the position of its last child, kept as new blocks go in.
  std::map<std::optional<BlockId>, std::optional<Pos>> last_child;
  // A parent comes before its children on the page, so ids[*parents[j]] is already filled when a
  // child needs it.
  for (std::size_t j = 0; j < m; ++j) {
    const BlockParts& p = parts[j];
    if (claim_of[j]) {
      const BaselineSpan& span = old[*claim_of[j]];
      const BlockId b = span.id;
      ids[j] = b;
      if (span.kind != p.kind) {
        if (auto r = keep(engine.commit_local(now_ms, SetType{b, p.kind})); !r)
          return std::unexpected(r.error());
      }
      if (span.text != p.text) {
        std::int64_t shift = 0;
        for (const align::Splice& s : align::diff_text(span.text, p.text)) {
          const auto len = static_cast<std::int64_t>(engine.visible_text(b).size());
          // The live text can be shorter than the baseline's, so the splice is cut to fit. With 3
          // live characters and a splice at 5, start is 3 and count 0, which leaves a pure
          // insertion at the end.
          const std::int64_t start =
              std::clamp<std::int64_t>(static_cast<std::int64_t>(s.at) + shift, 0, len);
          const std::int64_t count =
              std::min<std::int64_t>(len - start, static_cast<std::int64_t>(s.del));
          auto r = keep_all(engine.splice(now_ms, b, static_cast<std::uint64_t>(start),
                                          static_cast<std::uint64_t>(count), to_utf8(s.insert)));
          if (!r) return std::unexpected(r.error());
          // Uses the count really deleted, not the one asked for, so that later offsets match the
          // live text.
          shift += static_cast<std::int64_t>(s.insert.size()) - count;
        }
      }
      continue;
    }
    const BlockId id = fresh_ids[next_fresh++];
    ids[j] = id;
    created.insert(id);
    const std::optional<BlockId> parent_id =
        parents[j] ? std::optional(ids[*parents[j]]) : std::nullopt;
    const Parent parent = parent_id ? Parent::of(*parent_id) : Parent::root();
    std::optional<Pos> pos;
    if (j == 0 && front_matter_added) pos = engine.head_position(parent, std::nullopt);
    if (!pos) {
      auto last = last_child.find(parent_id);
      // The engine is asked for the children once per parent; after that the map follows the
      // blocks created here.
      if (last == last_child.end()) {
        const auto kids = engine.children_of(parent);
        last =
            last_child
                .emplace(parent_id, kids.empty() ? std::nullopt : engine.position_of(kids.back()))
                .first;
      }
      // Placed last for now. place_children() gives the block its place among its siblings once
      // the others exist.
      auto minted = Pos::after(last->second, std::nullopt, engine.actor());
      if (!minted) return std::unexpected(minted.error());
      pos = std::move(*minted);
      // The new block is now its parent's last child.
      last->second = *pos;
    }
    if (auto r = keep(engine.commit_local(now_ms, CreateBlock{id, parent, *pos, p.kind})); !r) {
      return std::unexpected(r.error());
    }
    if (!p.text.empty()) {
      if (auto r = keep_all(engine.splice(now_ms, id, 0, 0, to_utf8(to_chars(p.text)))); !r) {
        return std::unexpected(r.error());
      }
    }
  }

  if (auto r =
          keep_all(place_children(engine, old, ids, parents, created, front_matter_added, now_ms));
      !r) {
    return std::unexpected(r.error());
  }

  // Deleting comes last, after surviving children have been moved out, so the frontier covers what
  // really remains below the block.
  for (std::size_t o = 0; o < n; ++o) {
    if (claimed[o]) continue;
    const DeleteFrontier f = delete_frontier(engine, old[o].id, baseline.observed);
    if (auto r = keep(engine.commit_local(now_ms, DeleteBlock{old[o].id, f})); !r)
      return std::unexpected(r.error());
  }

  result.next.blocks = baseline.blocks;
  result.next.observed = baseline.observed;
  for (std::size_t j = 0; j < m; ++j) {
    // The next baseline records the page's text, not the engine's, which may hold changes the page
    // has not shown.
    result.next.spans.push_back(
        {ids[j], new_md[j], parts[j].text, parts[j].kind,
         parents[j] ? std::optional<BlockId>(ids[*parents[j]]) : std::nullopt});
  }
  return result;
}

}  // namespace nolvi::sync_mappings::ingest::reference
