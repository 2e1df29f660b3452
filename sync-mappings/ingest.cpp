#include "sync-mappings/ingest.hpp"

#include <sys/random.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <map>
#include <set>
#include <unordered_map>

#include "markdown/front_matter.hpp"
#include "markdown/parse.hpp"
#include "sync-mappings/align.hpp"
#include "sync-mappings/numbering.hpp"
#include "sync-mappings/place.hpp"
#include "sync-mappings/scratch.hpp"
#include "sync-mappings/seed.hpp"
#include "sync-mappings/text.hpp"
#include "text/text.hpp"

namespace nolvi::sync_mappings::ingest {

using namespace sync_engine;

namespace {
constexpr std::size_t NO_GAP = static_cast<std::size_t>(-1);
constexpr std::uint64_t SIMILARITY_LIMIT = 2'000'000;

// Fills `ids` with ids from the operating system's secure random source,
// all of them in one read where the source allows: a page that gains
// thousands of blocks would otherwise make a system call for each.
EngineResult<void> random_block_ids(std::vector<BlockId>& ids) {
  auto* bytes = reinterpret_cast<unsigned char*>(ids.data());
  const std::size_t size = ids.size() * sizeof(BlockId);
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = getrandom(bytes + got, size - got, 0);
    if (n > 0) {
      got += static_cast<std::size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      return std::unexpected(
          EngineError{std::string("the secure random source failed: ") + std::strerror(errno)});
    }
  }
  return {};
}

bool is_front_matter_block(std::string_view kind, std::string_view text) {
  return kind == "raw" && markdown::front_matter::is_front_matter(text);
}

// Common character prefix plus common suffix within what remains.
std::size_t affix_of(const std::u32string& a, const std::u32string& b) {
  const std::span<const char32_t> sa(a.data(), a.size()), sb(b.data(), b.size());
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
    if (auto it = observed.find(a); it != observed.end()) seen.emplace_back(a, it->second);
  }
  if (seen.size() > DELETE_FRONTIER_CAP) {
    std::stable_sort(seen.begin(), seen.end(),
                     [](const auto& x, const auto& y) { return x.second > y.second; });
    seen.resize(DELETE_FRONTIER_CAP);
    std::sort(seen.begin(), seen.end(),
              [](const auto& x, const auto& y) { return x.first < y.first; });
  }
  return DeleteFrontier::of(std::move(seen));
}
}  // namespace

namespace {
// Whether the spans' markdown, one after the other, is exactly `text`.
bool spells(const std::vector<BaselineSpan>& spans, std::string_view text) {
  std::size_t at = 0;
  for (const BaselineSpan& s : spans) {
    if (s.markdown.size() > text.size() - at ||
        text.compare(at, s.markdown.size(), s.markdown) != 0)
      return false;
    at += s.markdown.size();
  }
  return at == text.size();
}
}  // namespace

std::string spans_markdown(const std::vector<BaselineSpan>& spans) {
  std::string out;
  for (const BaselineSpan& s : spans) out += s.markdown;
  return out;
}

bool candidate_order(const Candidate& a, const Candidate& b) {
  if (a.affix != b.affix) return a.affix > b.affix;
  if (a.same_gap != b.same_gap) return a.same_gap;
  if (a.same_kind != b.same_kind) return a.same_kind;
  if (a.distance != b.distance) return a.distance < b.distance;
  if (a.old_index != b.old_index) return a.old_index < b.old_index;
  return a.new_index < b.new_index;
}

namespace {
constexpr std::size_t NONE = static_cast<std::size_t>(-1);

// Each gap is a run of indices on either side: [first, end) old, then new.
struct GapRange {
  std::size_t old_first, old_end, new_first, new_end;
};

// Ingestion's working memory, kept by each thread from one page to the next
// (see ScratchLease). Every list is reset before use: only lengths carry no
// meaning from the call before.
struct Scratch {
  markdown::MarkdownPage page;
  // The spans of a baseline an earlier call was handed, kept to become the
  // next baseline's spans, strings and all.
  std::vector<BaselineSpan> spare_spans;
  std::vector<std::uint64_t> depths;
  std::vector<std::size_t> claim_of;  // per new block, the old span it continues, or NONE
  std::vector<char> claimed, old_blank, new_blank;
  std::vector<std::uint32_t> old_line, new_line, old_key, new_key;
  std::vector<std::uint64_t> hashes;
  Numbering lines_seen, keys_seen;
  align::Pairs lines, pairs;
  std::vector<std::size_t> old_gap, new_gap;
  std::vector<GapRange> gap_ranges;
  std::vector<std::size_t> head, next;
  std::vector<std::size_t> os, js;
  std::vector<std::uint32_t> ok, jk;
  std::vector<std::u32string> ot, jt;
  std::vector<Candidate> found;
  std::vector<std::optional<std::size_t>> parents;
  std::vector<BlockId> fresh_ids, ids;
  IdIndex created;
  PlaceScratch place;
  std::vector<OpRecord> ops;
};

// The operations and the next baseline's spans for a text that differs from
// the baseline's; its blocks and observed clocks are the caller's to carry
// over, by copy or by move. A caller that gives the baseline up passes
// `handed`: its spans are kept for a later call to fill.
EngineResult<Ingested> ingest_changed(Engine& engine, const Baseline& baseline,
                                      std::string_view new_text, std::uint64_t now_ms,
                                      const std::function<EngineResult<BlockId>()>& new_block_id,
                                      Baseline* handed) {
  const std::vector<BaselineSpan>& old = baseline.spans;
  ScratchLease<Scratch> lease(old.size());
  Scratch& s = *lease;
  Ingested result;
  // The new page's blocks are read straight into the next baseline's spans;
  // their ids and parents are filled in once matching has settled them.
  std::vector<BaselineSpan>& fresh = result.next.spans;
  markdown::MarkdownPage& page = s.page;
  markdown::parse::parse_page(new_text, page);
  lease.needs(old.size() + page.blocks.size());
  std::vector<std::uint64_t>& depths = s.depths;
  depths.clear();
  // Spans too few for this page are not worth moving to a larger list; a
  // list made afresh gets some room, so a page that grows a little from
  // save to save keeps filling the same memory.
  if (s.spare_spans.capacity() >= page.blocks.size()) {
    fresh = std::move(s.spare_spans);
  } else {
    fresh.reserve(page.blocks.size() + page.blocks.size() / 16);
  }
  s.spare_spans = {};
  fresh.resize(page.blocks.size());
  for (std::size_t j = 0; j < fresh.size(); ++j) {
    markdown::Block& b = page.blocks[j];
    BaselineSpan& span = fresh[j];
    span.markdown.clear();
    b.append_markdown(span.markdown);
    depths.push_back(b.depth);
    BlockParts p = block_parts(std::move(b));
    span.id = 0;
    span.text = std::move(p.text);
    span.kind = std::move(p.kind);
    span.parent.reset();
  }
  const std::size_t n = old.size(), m = fresh.size();

  std::vector<std::size_t>& claim_of = s.claim_of;  // the old span each new block continues
  std::vector<char>& claimed = s.claimed;
  claim_of.assign(m, NONE);
  claimed.assign(n, 0);
  auto claim = [&](std::size_t o, std::size_t j) {
    claim_of[j] = o;
    claimed[o] = 1;
  };
  auto unassigned = [&](std::size_t j) { return claim_of[j] == NONE; };
  std::vector<char>&old_blank = s.old_blank, &new_blank = s.new_blank;
  old_blank.resize(n);
  new_blank.resize(m);
  for (std::size_t o = 0; o < n; ++o) old_blank[o] = text::is_blank(old[o].text);
  for (std::size_t j = 0; j < m; ++j) new_blank[j] = text::is_blank(fresh[j].text);

  // Lines, and kind names with texts, stand for small numbers from here on:
  // equal numbers for equal values, so the passes compare and look them up
  // without touching the strings again.
  std::vector<std::uint32_t>&old_line = s.old_line, &new_line = s.new_line, &old_key = s.old_key,
  &new_key = s.new_key;
  old_line.resize(n), new_line.resize(m), old_key.resize(n), new_key.resize(m);
  std::uint32_t line_count = 0;
  {
    // Places count the old blocks first, then the new ones.
    const auto total = static_cast<std::uint32_t>(n + m);
    const std::hash<std::string_view> hash;
    auto line_at = [&](std::uint32_t at) -> std::string_view {
      return at < n ? old[at].markdown : fresh[at - n].markdown;
    };
    // The hashes come first, so the slot of a value some places ahead is
    // already on its way while the current one is numbered.
    constexpr std::uint32_t AHEAD = 8;
    std::vector<std::uint64_t>& hashes = s.hashes;
    hashes.resize(total);
    Numbering& lines_seen = s.lines_seen;
    lines_seen.reset(n + m);
    for (std::uint32_t at = 0; at < total; ++at) hashes[at] = hash(line_at(at));
    for (std::uint32_t at = 0; at < total; ++at) {
      if (at + AHEAD < total) lines_seen.prefetch(hashes[at + AHEAD]);
      const std::string_view v = line_at(at);
      const std::uint32_t k =
          lines_seen.number(hashes[at], at, [&](std::uint32_t f) { return line_at(f) == v; });
      (at < n ? old_line[at] : new_line[at - n]) = k;
    }
    line_count = lines_seen.count();
    auto key_at = [&](std::uint32_t at) {
      return at < n
                 ? std::pair(kind_name(old[at].kind), std::string_view(old[at].text))
                 : std::pair(kind_name(fresh[at - n].kind), std::string_view(fresh[at - n].text));
    };
    Numbering& keys_seen = s.keys_seen;
    keys_seen.reset(n + m);
    for (std::uint32_t at = 0; at < total; ++at) {
      const auto [kind, text] = key_at(at);
      const std::size_t a = hash(kind);
      hashes[at] = a ^ (hash(text) + 0x9e3779b97f4a7c15ULL + (a << 6) + (a >> 2));
    }
    for (std::uint32_t at = 0; at < total; ++at) {
      if (at + AHEAD < total) keys_seen.prefetch(hashes[at + AHEAD]);
      const auto [kind, text] = key_at(at);
      const std::uint32_t k = keys_seen.number(hashes[at], at, [&](std::uint32_t f) {
        const auto [fk, ft] = key_at(f);
        return fk == kind && ft == text;
      });
      (at < n ? old_key[at] : new_key[at - n]) = k;
    }
  }

  // Pass 1: identical lines in order. The pairs cut both sides into gaps.
  align::Pairs& lines = s.lines;
  align::anchor_pairs(std::span<const std::uint32_t>(old_line),
                      std::span<const std::uint32_t>(new_line), lines);
  for (auto [o, j] : lines) claim(o, j);
  std::vector<std::size_t>&old_gap = s.old_gap, &new_gap = s.new_gap;
  old_gap.assign(n, NO_GAP);
  new_gap.assign(m, NO_GAP);
  // The passes that work gap by gap visit only its own blocks. Gaps with no
  // block on either side (most of them, after a small edit) are not kept:
  // no pass has anything to do in them.
  std::vector<GapRange>& gap_ranges = s.gap_ranges;
  gap_ranges.clear();
  {
    std::size_t o0 = 0, j0 = 0;
    auto close_gap = [&](std::size_t o1, std::size_t j1) {
      if (o1 > o0 || j1 > j0) {
        for (std::size_t o = o0; o < o1; ++o) old_gap[o] = gap_ranges.size();
        for (std::size_t j = j0; j < j1; ++j) new_gap[j] = gap_ranges.size();
        gap_ranges.push_back({o0, o1, j0, j1});
      }
      o0 = o1 + 1;
      j0 = j1 + 1;
    };
    for (auto [o1, j1] : lines) close_gap(o1, j1);
    close_gap(n, m);
  }

  // Pass 2: identical lines that moved, oldest occurrence first.
  {
    // Per line, a queue of its unclaimed old indices, linked through `next`.
    constexpr std::size_t END = static_cast<std::size_t>(-1);
    std::vector<std::size_t>&head = s.head, &next = s.next;
    head.assign(line_count, END);
    next.assign(n, END);
    for (std::size_t o = n; o-- > 0;) {
      if (claimed[o]) continue;
      next[o] = head[old_line[o]];
      head[old_line[o]] = o;
    }
    for (std::size_t j = 0; j < m; ++j) {
      if (!unassigned(j)) continue;
      std::size_t& front = head[new_line[j]];
      if (front == END) continue;
      claim(front, j);
      front = next[front];
    }
  }

  // Pass 3: equal kind name and text, in order, within each gap.
  {
    std::vector<std::size_t>&os = s.os, &js = s.js;
    std::vector<std::uint32_t>&ok = s.ok, &jk = s.jk;
    for (const GapRange& g : gap_ranges) {
      os.clear(), js.clear(), ok.clear(), jk.clear();
      for (std::size_t o = g.old_first; o < g.old_end; ++o) {
        if (!claimed[o] && !old_blank[o]) os.push_back(o), ok.push_back(old_key[o]);
      }
      if (os.empty()) continue;
      for (std::size_t j = g.new_first; j < g.new_end; ++j) {
        if (unassigned(j) && !new_blank[j]) js.push_back(j), jk.push_back(new_key[j]);
      }
      align::anchor_pairs(std::span<const std::uint32_t>(ok), std::span<const std::uint32_t>(jk),
                          s.pairs);
      for (auto [a, b] : s.pairs) claim(os[a], js[b]);
    }
  }

  // Pass 4: equal kind name and text anywhere, nearest old index first.
  {
    // Old indices by key in order; the nearest sits on either side of `j`,
    // and on a tie the lower index wins.
    std::unordered_map<std::uint32_t, std::set<std::size_t>> by_key;
    for (std::size_t o = 0; o < n; ++o) {
      if (claimed[o] || old_blank[o]) continue;
      auto& list = by_key[old_key[o]];
      list.insert(list.end(), o);
    }
    for (std::size_t j = 0; j < m; ++j) {
      if (!unassigned(j) || new_blank[j]) continue;
      auto it = by_key.find(new_key[j]);
      if (it == by_key.end() || it->second.empty()) continue;
      auto& list = it->second;
      auto best = list.lower_bound(j);
      if (best == list.end() || (best != list.begin() && j - *std::prev(best) <= *best - j)) {
        best = std::prev(best);
      }
      claim(*best, j);
      list.erase(best);
    }
  }

  // Front matter newly at the top takes no old block over.
  const bool front_matter_added = m > 0 && is_front_matter_block(fresh[0].kind, fresh[0].text) &&
                                  !(n > 0 && is_front_matter_block(old[0].kind, old[0].text));
  if (front_matter_added && claim_of[0] != NONE) {
    claimed[claim_of[0]] = 0;
    claim_of[0] = NONE;
  }
  auto excluded = [&](std::size_t j) { return front_matter_added && j == 0; };

  // Pass 5: similar text.
  {
    std::vector<std::size_t>&os = s.os, &js = s.js;
    os.clear(), js.clear();
    for (std::size_t o = 0; o < n; ++o) {
      if (!claimed[o] && !old_blank[o]) os.push_back(o);
    }
    for (std::size_t j = 0; j < m; ++j) {
      if (unassigned(j) && !new_blank[j] && !excluded(j)) js.push_back(j);
    }
    if (!os.empty() && !js.empty() && os.size() <= SIMILARITY_LIMIT / js.size()) {
      // The characters of each candidate, in the order of `os` and `js`.
      std::vector<std::u32string>&ot = s.ot, &jt = s.jt;
      ot.resize(os.size());
      jt.resize(js.size());
      for (std::size_t a = 0; a < os.size(); ++a) ot[a] = to_chars(old[os[a]].text);
      for (std::size_t b = 0; b < js.size(); ++b) jt[b] = to_chars(fresh[js[b]].text);
      std::vector<Candidate>& found = s.found;
      found.clear();
      for (std::size_t b = 0; b < js.size(); ++b) {
        const std::size_t j = js[b];
        std::optional<Candidate> best;
        for (std::size_t a = 0; a < os.size(); ++a) {
          const std::size_t o = os[a];
          const std::size_t affix = affix_of(ot[a], jt[b]);
          const std::size_t shorter = std::min(ot[a].size(), jt[b].size());
          const std::size_t longer = std::max(ot[a].size(), jt[b].size());
          const bool same_gap = old_gap[o] != NO_GAP && old_gap[o] == new_gap[j];
          if (!(affix == shorter || 2 * affix > longer)) continue;
          if (!(same_gap || affix == ot[a].size())) continue;
          Candidate c{o,        j,
                      affix,    o > j ? o - j : j - o,
                      same_gap, kind_name(old[o].kind) == kind_name(fresh[j].kind)};
          if (!best || candidate_order(c, *best)) best = c;
        }
        if (best) found.push_back(*best);
      }
      std::sort(found.begin(), found.end(), candidate_order);
      for (const Candidate& c : found) {
        if (!claimed[c.old_index] && unassigned(c.new_index)) claim(c.old_index, c.new_index);
      }
    }
  }

  // Pass 6: a lone leftover on each side of a gap.
  for (const GapRange& g : gap_ranges) {
    std::optional<std::size_t> lone_old, lone_new;
    std::size_t olds = 0, news = 0;
    for (std::size_t o = g.old_first; o < g.old_end && olds < 2; ++o) {
      if (!claimed[o]) lone_old = o, ++olds;
    }
    if (olds != 1) continue;
    for (std::size_t j = g.new_first; j < g.new_end && news < 2; ++j) {
      if (unassigned(j) && !excluded(j)) lone_new = j, ++news;
    }
    if (news == 1) claim(*lone_old, *lone_new);
  }

  std::vector<std::optional<std::size_t>>& parents = s.parents;
  parents_from_depths(depths, parents);

  // The operations gather in the thread's list, which keeps its memory from
  // page to page, and go to the result at the end.
  std::vector<OpRecord>& ops = s.ops;
  ops.clear();
  auto keep = [&](EngineResult<OpRecord> r) -> EngineResult<void> {
    if (!r) return std::unexpected(r.error());
    ops.push_back(std::move(*r));
    return {};
  };
  auto keep_all = [&](EngineResult<std::vector<OpRecord>> r) -> EngineResult<void> {
    if (!r) return std::unexpected(r.error());
    ops.insert(ops.end(), std::make_move_iterator(r->begin()), std::make_move_iterator(r->end()));
    return {};
  };

  // Every new block's id is drawn before the first operation, so a failing
  // random source leaves the engine as it was.
  std::vector<BlockId>& fresh_ids = s.fresh_ids;
  fresh_ids.clear();
  if (new_block_id) {
    for (std::size_t j = 0; j < m; ++j) {
      if (claim_of[j] != NONE) continue;
      auto id = new_block_id();
      if (!id) return std::unexpected(id.error());
      fresh_ids.push_back(*id);
    }
  } else {
    fresh_ids.resize(static_cast<std::size_t>(std::count(claim_of.begin(), claim_of.end(), NONE)));
    if (auto drawn = random_block_ids(fresh_ids); !drawn) return std::unexpected(drawn.error());
  }
  std::size_t next_fresh = 0;

  std::vector<BlockId>& ids = s.ids;
  ids.assign(m, 0);
  IdIndex& created = s.created;
  created.reset(fresh_ids.size());
  // Per parent, the position of its last child, kept as new blocks go in.
  std::map<std::optional<BlockId>, std::optional<Pos>> last_child;
  for (std::size_t j = 0; j < m; ++j) {
    const BaselineSpan& p = fresh[j];
    if (claim_of[j] != NONE) {
      const BaselineSpan& span = old[claim_of[j]];
      const BlockId b = span.id;
      ids[j] = b;
      if (span.kind != p.kind) {
        if (auto r = keep(engine.commit_local(now_ms, SetType{b, p.kind})); !r)
          return std::unexpected(r.error());
      }
      if (span.text != p.text) {
        std::int64_t shift = 0;
        for (const align::Splice& s : align::diff_text(span.text, p.text)) {
          const auto len = static_cast<std::int64_t>(engine.visible_length(b));
          const std::int64_t start =
              std::clamp<std::int64_t>(static_cast<std::int64_t>(s.at) + shift, 0, len);
          const std::int64_t count =
              std::min<std::int64_t>(len - start, static_cast<std::int64_t>(s.del));
          auto r = keep_all(engine.splice(now_ms, b, static_cast<std::uint64_t>(start),
                                          static_cast<std::uint64_t>(count), to_utf8(s.insert)));
          if (!r) return std::unexpected(r.error());
          shift += static_cast<std::int64_t>(s.insert.size()) - count;
        }
      }
      continue;
    }
    const BlockId id = fresh_ids[next_fresh++];
    ids[j] = id;
    created.try_emplace(id, 0);
    const std::optional<BlockId> parent_id =
        parents[j] ? std::optional(ids[*parents[j]]) : std::nullopt;
    const Parent parent = parent_id ? Parent::of(*parent_id) : Parent::root();
    std::optional<Pos> pos;
    if (j == 0 && front_matter_added) pos = engine.head_position(parent, std::nullopt);
    if (!pos) {
      auto last = last_child.find(parent_id);
      if (last == last_child.end()) {
        const OrderedChildren* kids = engine.tree().ordered_children(parent);
        last = last_child
                   .emplace(parent_id, !kids || kids->empty()
                                           ? std::nullopt
                                           : std::optional<Pos>(*kids->rbegin()->pos))
                   .first;
      }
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

  if (auto r = place_children(engine, old, ids, parents, created, front_matter_added, now_ms, ops,
                              s.place);
      !r) {
    return std::unexpected(r.error());
  }

  for (std::size_t o = 0; o < n; ++o) {
    if (claimed[o]) continue;
    const DeleteFrontier f = delete_frontier(engine, old[o].id, baseline.observed);
    if (auto r = keep(engine.commit_local(now_ms, DeleteBlock{old[o].id, f})); !r)
      return std::unexpected(r.error());
  }

  for (std::size_t j = 0; j < m; ++j) {
    fresh[j].id = ids[j];
    if (parents[j]) fresh[j].parent = ids[*parents[j]];
  }
  if (ops.size() >= ops.capacity() / 2) {
    // The list is mostly filled: it goes to the result as it is, and the
    // thread gets as much room again, which the next call's operations
    // fill, instead of every operation being moved once more.
    const std::size_t room = ops.capacity();
    result.ops = std::move(ops);
    ops = {};
    ops.reserve(room);
  } else {
    result.ops.reserve(ops.size());
    std::move(ops.begin(), ops.end(), std::back_inserter(result.ops));
  }
  if (handed) s.spare_spans = std::move(handed->spans);
  return result;
}

// One body for a lent and a handed-over baseline: the next baseline copies
// or moves the old one's blocks and observed clocks accordingly.
template <class B>
EngineResult<Ingested> ingest_from(Engine& engine, B&& baseline, std::string_view new_text,
                                   std::uint64_t now_ms,
                                   const std::function<EngineResult<BlockId>()>& new_block_id) {
  if (spells(baseline.spans, new_text)) return Ingested{{}, std::forward<B>(baseline)};
  Baseline* handed = nullptr;
  if constexpr (!std::is_lvalue_reference_v<B>) handed = &baseline;
  auto done = ingest_changed(engine, baseline, new_text, now_ms, new_block_id, handed);
  if (done) {
    done->next.blocks = std::forward<B>(baseline).blocks;
    done->next.observed = std::forward<B>(baseline).observed;
  }
  return done;
}
}  // namespace

EngineResult<Ingested> ingest_page(Engine& engine, const Baseline& baseline,
                                   std::string_view new_text, std::uint64_t now_ms) {
  return ingest_page(engine, baseline, new_text, now_ms, nullptr);
}

EngineResult<Ingested> ingest_page(Engine& engine, Baseline&& baseline, std::string_view new_text,
                                   std::uint64_t now_ms) {
  return ingest_page(engine, std::move(baseline), new_text, now_ms, nullptr);
}

EngineResult<Ingested> ingest_page(Engine& engine, const Baseline& baseline,
                                   std::string_view new_text, std::uint64_t now_ms,
                                   const std::function<EngineResult<BlockId>()>& new_block_id) {
  return ingest_from(engine, baseline, new_text, now_ms, new_block_id);
}

EngineResult<Ingested> ingest_page(Engine& engine, Baseline&& baseline, std::string_view new_text,
                                   std::uint64_t now_ms,
                                   const std::function<EngineResult<BlockId>()>& new_block_id) {
  return ingest_from(engine, std::move(baseline), new_text, now_ms, new_block_id);
}

}  // namespace nolvi::sync_mappings::ingest
