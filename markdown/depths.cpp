/*
 * Finds, for a run of blocks, the indentation at which their written Markdown parses back to the
 * list depth that each nested block carries. The blocks' text is joined and parsed, and each
 * parsed block is matched to its source block by start offset, giving one Segment per block to
 * compare with the wanted depth and prefix. Tentative prefixes are tried on copies, mostly within
 * a window bounded by blocks that start afresh, so the whole page need not be parsed for each
 * trial. The fitter repeats such passes over an edited range, changing the page and then reading
 * it again, until a pass changes nothing or a pass limit is reached.
 */
#include "markdown/depths.hpp"

#include "markdown/parse.hpp"
#include "text/text.hpp"

#include <algorithm>

namespace nolvi::markdown::depths {

namespace {

bool nested_kind(ResolvedKind k) {
  return k == ResolvedKind::Bullet || k == ResolvedKind::Ordered || k == ResolvedKind::Task ||
         k == ResolvedKind::Code || k == ResolvedKind::Table;
}

std::size_t indent_width(std::string_view prefix) {
  return text::indent_columns(text::leading_indent(prefix));
}

std::string_view marker_of(std::string_view prefix) {
  return prefix.substr(text::leading_indent(prefix).size());
}

// A code block's suffix at a new indentation: the closing fence (every line
// with text) moves with the opening fence; blank lines stay blank, so a
// suffix that begins with a line break keeps its fence in step too.
std::string reindent_fence(std::string_view suffix, std::string_view indent) {
  std::string out;
  std::size_t start = 0;
  while (start < suffix.size()) {
    const std::size_t nl = suffix.find('\n', start);
    const std::size_t end = nl == std::string_view::npos ? suffix.size() : nl + 1;
    const std::string_view line = suffix.substr(start, end - start);
    const std::string_view body = text::trim_line_ending(line);
    // A line of spaces alone is copied untouched, so with an indent of two spaces the suffix
    // "\n```" becomes "\n  ```" and gains no trailing spaces on its first line.
    if (text::leading_indent(body).size() == body.size()) {
      out += line;
    } else {
      out += indent;
      out += line.substr(text::leading_indent(line).size());
    }
    start = end;
  }
  return out;
}

// A copy of the block with a new prefix; a code block's closing fence
// moves with the opening one.
void set_prefix(Block& b, std::string prefix) {
  // The suffix must be done before the move below, because the indentation passed here is a view
  // into prefix.
  if (b.kind == BlockKind::Code) b.suffix = reindent_fence(b.suffix, text::leading_indent(prefix));
  b.prefix = std::move(prefix);
}

}  // namespace

// Needs both the depth and the column to agree: a block read at the right depth but from another
// column than its prefix gives does not match.
bool Segment::matches(std::uint32_t wanted_depth, std::string_view prefix) const {
  return cls == 1 && depth == wanted_depth && column == indent_width(prefix);
}

// The column where an item's content starts, counted from its marker. A task box belongs to the
// content, so "- [ ] " is six characters long but counts as two columns, the same as "- ".
std::size_t marker_columns(BlockKind kind, std::string_view marker) {
  std::size_t n = marker.size();
  if (kind == BlockKind::Task && marker.size() >= 2 && parse::task_box(marker.substr(2))) n -= 4;
  return n;
}

// Judges the block as one that does not open the page, unlike analyse_run, which lets the block at
// offset 0 of the page resolve as the first.
bool is_nested(const Block& b) { return nested_kind(b.resolved_kind(false)); }

// Returns one Segment per block, in the same order. A block at whose start the parser begins no
// block keeps a default Segment, for instance when its text is taken in by the block before it.
// The replacement index counts from the start of the span, not of the page.
std::vector<Segment> analyse_run(std::span<const Block> blocks, bool first_of_page,
                                 std::optional<Replacement> replacement) {
  std::string text;
  std::vector<std::size_t> starts;
  starts.reserve(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) {
    starts.push_back(text.size());
    const Block& b = (replacement && replacement->at == i) ? *replacement->block : blocks[i];
    b.append_markdown(text);
  }
  MarkdownPage page = parse::parse_page(text);
  std::vector<Segment> segs(blocks.size());
  std::size_t idx = 0;
  for (const Block& pb : page.blocks) {
    // Parsed blocks always carry their origin.
    std::size_t start = pb.origin ? pb.origin->start : 0;
    while (idx < starts.size() && starts[idx] < start) ++idx;
    // A parsed block that starts inside a source block's text has no entry of its own and is
    // passed over. The index only moves forward, which relies on parsed blocks coming in text
    // order.
    if (idx >= starts.size() || starts[idx] != start) continue;
    // Blocks that write no text share their start with the next one, and the reading belongs to
    // the last of them. With starts 0, 5, 5, 9 a parsed block at 5 goes to the third entry, since
    // the second wrote nothing.
    std::size_t match = idx;
    while (match + 1 < starts.size() && starts[match + 1] == start) ++match;
    Segment& s = segs[match];
    s.depth = pb.depth;
    s.column = indent_width(pb.prefix);
    s.content_column = s.column + marker_columns(pb.kind, marker_of(pb.prefix));
    s.kind = pb.kind;
    s.cls = nested_kind(pb.resolved_kind(first_of_page && start == 0)) ? 1 : 0;
  }
  return segs;
}

bool block_fits(const std::vector<Block>& blocks, const std::vector<Segment>& segs, std::size_t k) {
  return segs[k].cls != 2 && segs[k].matches(blocks[k].depth, blocks[k].prefix);
}

// How block k would read with another prefix, with the page left as it is. Needs start <= k < end,
// and the answer holds for the page only if the window's ends are places where reading starts
// afresh.
Segment probe(const std::vector<Block>& blocks, std::size_t start, std::size_t end, std::size_t k,
              std::string_view prefix) {
  Block copy = blocks[k];
  set_prefix(copy, std::string(prefix));
  copy.origin.reset();
  std::span<const Block> window(blocks.data() + start, end - start);
  return analyse_run(window, start == 0, Replacement{k - start, &copy})[k - start];
}

namespace {

// Whether a block read as `s` is a top-level list item with text or an ATX
// heading.
bool anchor_at(const Segment& s, const Block& block) {
  // Numbered items and empty bullets do not count even in column 0: in CommonMark an empty item,
  // or a number other than 1, cannot interrupt a paragraph, so the text before could still change
  // how such a line reads.
  if (s.cls == 2 || s.depth != 0 || s.column != 0) return false;
  if ((s.kind == BlockKind::Bullet || s.kind == BlockKind::Task) && !text::is_blank(block.content))
    return true;
  return s.kind == BlockKind::Heading && block.prefix.starts_with('#');
}

}  // namespace

bool is_anchor(const std::vector<Block>& blocks, const std::vector<Segment>& segs, std::size_t k) {
  return anchor_at(segs[k], blocks[k]);
}

// Widens [s, e) back to the nearest anchor before s and forward to the first anchor at or after e,
// falling back to the ends of the page. The end is exclusive: with anchors at 0, 4 and 9, the
// range 6 to 7 gives {4, 9}.
std::pair<std::size_t, std::size_t> probe_window(const std::vector<Block>& blocks,
                                                 const std::vector<Segment>& segs, std::size_t s,
                                                 std::size_t e) {
  std::size_t start = 0;
  for (std::size_t p = s; p-- > 0;) {
    if (is_anchor(blocks, segs, p)) {
      start = p;
      break;
    }
  }
  std::size_t end = blocks.size();
  for (std::size_t p = e; p < blocks.size(); ++p) {
    if (is_anchor(blocks, segs, p)) {
      end = p;
      break;
    }
  }
  return {start, end};
}

// Columns to try for a child, best first and without repeats. The first is one level in from the
// parent, or the parent's content column if that is further right. For a parent at 0 with content
// at 2 and a level of 4 columns the order is 4, 2, 3, 5, 6, 7, 1. Without a parent only column 0
// is possible.
std::vector<std::size_t> candidate_columns(std::optional<Columns> parent, IndentStyle style) {
  if (!parent) return {0};
  auto [pc, cc] = *parent;
  std::size_t u = text::level_columns(style);
  std::size_t c = pc + u;
  std::size_t e = std::max(c, cc);
  std::vector<std::size_t> out;
  auto add = [&](std::size_t v) {
    if (std::find(out.begin(), out.end(), v) == out.end()) out.push_back(v);
  };
  add(e);
  // Up to three columns past the preferred one are tried, since in CommonMark a fourth extra space
  // would make indented code instead of a marker.
  for (std::size_t v = cc; v <= e + 3; ++v) add(v);
  add(c);
  for (std::size_t v = pc + 1; v < cc; ++v) add(v);
  return out;
}

std::string reindent_line(std::string_view prefix, std::size_t columns, IndentStyle style) {
  return text::indent_for_columns(style, columns) + std::string(marker_of(prefix));
}

void reindent_block(Block& b, std::size_t columns, IndentStyle style) {
  b.prefix = reindent_line(b.prefix, columns, style);
  if (b.kind == BlockKind::Code)
    b.suffix = reindent_fence(b.suffix, text::indent_for_columns(style, columns));
}

// The end is exclusive. Only a shallower nested block or one that resets lists ends the range, so
// later siblings of equal depth are inside it and try_shift moves them along with j.
std::size_t subtree_end(const std::vector<Block>& blocks, std::size_t j) {
  for (std::size_t i = j + 1; i < blocks.size(); ++i) {
    const Block& b = blocks[i];
    bool nested = is_nested(b);
    if (!nested && parse::resets_lists(b)) return i;
    if (nested && b.depth < blocks[j].depth) return i;
  }
  return blocks.size();
}

namespace {

// The walk shared by indent_new_blocks and indent_marked_blocks: shallow new
// blocks move to the content column of their parent item.
template <class Accept>
void indent_walk(std::vector<Block>& blocks, const std::vector<bool>& is_new, IndentStyle style,
                 Accept accept) {
  std::vector<Columns> stack;
  for (std::size_t k = 0; k < blocks.size(); ++k) {
    Block& b = blocks[k];
    if (!is_nested(b)) continue;
    std::uint32_t d = b.depth;
    // The floor for this block is its parent's content column. With no known parent it is 0 and
    // the block stays where it is.
    std::size_t g = (d > 0 && stack.size() >= d) ? stack[d - 1].second : 0;
    std::size_t h = indent_width(b.prefix);
    // Under a parent "- " in column 0 the floor is 2, so a new depth 1 item in column 0 moves to
    // column 2 and its own children then get a floor of 4. Blocks that are not new are left alone
    // but still set the floor for those after them.
    if (h < g && is_new[k]) {
      std::string prefix = text::indent_for_columns(style, g) + std::string(marker_of(b.prefix));
      if (accept(k, prefix)) {
        set_prefix(b, std::move(prefix));
        h = g;
      }
    }
    if (b.is_list_item()) {
      // Drops entries at this depth and deeper. If the depth jumps past levels that were not seen,
      // the gap is filled with this item's own column, so a later block there still finds a floor.
      stack.resize(d, Columns{h, h});
      stack.push_back(Columns{h, h + marker_columns(b.kind, marker_of(b.prefix))});
    }
  }
}

}  // namespace

// Works on a copy of the first n blocks and accepts each move without parsing. A block beyond the
// end of from_page counts as new.
std::vector<Block> indent_marked_blocks(const std::vector<Block>& blocks,
                                        const std::vector<bool>& from_page, std::size_t n,
                                        IndentStyle style) {
  n = std::min(n, blocks.size());
  std::vector<Block> out(blocks.begin(), blocks.begin() + static_cast<std::ptrdiff_t>(n));
  std::vector<bool> is_new(n);
  for (std::size_t i = 0; i < n; ++i) is_new[i] = !(i < from_page.size() && from_page[i]);
  indent_walk(out, is_new, style, [](std::size_t, const std::string&) { return true; });
  return out;
}

void indent_new_blocks(MarkdownPage& page) {
  std::vector<Block>& blocks = page.blocks;
  std::vector<bool> is_new(blocks.size());
  for (std::size_t i = 0; i < blocks.size(); ++i) is_new[i] = !blocks[i].origin.has_value();
  indent_walk(blocks, is_new, page.indent, [&](std::size_t k, const std::string& prefix) {
    // The walk edits blocks in place, so this reading already includes the moves accepted for
    // earlier blocks. A refused move leaves the block at its old prefix.
    Segment s = probe(blocks, 0, blocks.size(), k, prefix);
    return s.cls != 2 && s.matches(blocks[k].depth, prefix);
  });
}

namespace {

class DepthFitter {
 public:
  DepthFitter(MarkdownPage& page, std::size_t a, std::size_t b)
      : page_(page),
        blocks_(page.blocks),
        a_(a),
        b_(std::min(b, page.blocks.size())),
        settled_(page.blocks.size(), false) {
    for (const Block& blk : blocks_) {
      saved_prefix_.push_back(blk.prefix);
      saved_suffix_.push_back(blk.suffix);
    }
  }

  void run() {
    // Each pass makes at most one fix, so the number of passes grows with the page; 10 blocks
    // allow 28. The limit guarantees an end even if fixes keep undoing each other.
    std::size_t limit = 2 * blocks_.size() + 8;
    for (std::size_t pass = 0; pass < limit; ++pass) {
      if (!pass_changes()) return;
    }
  }

 private:
  IndentStyle style() const { return page_.indent; }

  bool fits_candidate(const Segment& s, std::uint32_t d, const std::string& prefix) const {
    return s.cls != 2 && s.matches(d, prefix);
  }

  // Stores the item under the depth it was read at, not the depth it should have, because later
  // blocks nest by what the parser sees.
  void record(std::size_t k, const Segment& s, std::vector<Columns>& stack) const {
    if (s.cls != 2 && list_kind(s.kind)) set_entry(stack, s.depth, item_columns(blocks_[k]));
  }

  static bool list_kind(BlockKind k) {
    return k == BlockKind::Bullet || k == BlockKind::Ordered || k == BlockKind::Task;
  }
  static Columns item_columns(const Block& b) {
    std::size_t w = text::indent_columns(text::leading_indent(b.prefix));
    return {w, w + marker_columns(b.kind, std::string_view(b.prefix).substr(
                                              text::leading_indent(b.prefix).size()))};
  }
  // Entries deeper than the new one are dropped, as a new item closes the lists below it. A depth
  // past the end is put at the end, leaving no gap.
  static void set_entry(std::vector<Columns>& stack, std::size_t at, Columns cols) {
    stack.resize(std::min(at, stack.size()));
    stack.push_back(cols);
  }
  static std::size_t width(const Block& b) {
    return text::indent_columns(text::leading_indent(b.prefix));
  }

  // Returns true as soon as one block or ancestor has moved, because segs_ and the stack then no
  // longer describe the text and the caller must start a fresh pass. False means that nothing was
  // left to change.
  bool pass_changes() {
    segs_ = analyse_run(blocks_, true);
    std::vector<Columns> stack;
    for (std::size_t k = 0; k < blocks_.size(); ++k) {
      Block& blk = blocks_[k];
      const Segment s = segs_[k];
      if (!is_nested(blk)) {
        if (s.cls != 2 && list_kind(s.kind))
          set_entry(stack, s.depth, Columns{s.column, s.content_column});
        continue;
      }
      std::uint32_t d = blk.depth;
      std::optional<Columns> parent;
      // At this point the stack holds the latest item read at each depth, so the entry one level
      // up is the parent and the one at the same level is a sibling.
      if (d > 0 && d - 1 < stack.size()) parent = stack[d - 1];
      std::optional<std::size_t> sibling;
      if (d < stack.size()) sibling = stack[d].first;
      if (block_fits(blocks_, segs_, k) || settled_[k] || k < a_ || k >= b_) {
        record(k, s, stack);
        continue;
      }
      // With no item read at the level above, no column can give this depth. For example, depth 2
      // with only a depth 0 item before it is given up at once.
      if (d > stack.size()) {
        settled_[k] = true;
        continue;
      }
      std::vector<std::size_t> cands;
      // A sibling's column goes first, so that items of one list line up.
      if (sibling) cands.push_back(*sibling);
      for (std::size_t c : candidate_columns(parent, style())) {
        if (!sibling || c != *sibling) cands.push_back(c);
      }
      auto [ws, we] = probe_window(blocks_, segs_, k, k + 1);
      for (std::size_t col : cands) {
        std::string prefix = reindent_line(blk.prefix, col, style());
        if (fits_candidate(probe(blocks_, ws, we, k, prefix), d, prefix)) {
          reindent_block(blk, col, style());
          return true;
        }
      }
      // Reached when no column for the block itself works; moving an item above it may make room.
      if (k > a_ && shift_ancestor(k, stack)) return true;
      // Restore: nothing placed the block; go back to what it was.
      const std::string& saved = saved_prefix_[k];
      Segment at_saved = saved == blk.prefix ? s : probe(blocks_, ws, we, k, saved);
      // Marking the block here keeps later passes from trying it again, which would otherwise
      // restart the same failed search.
      settled_[k] = true;
      // The starting prefix is good enough unless it makes the block a list item at a wrong depth;
      // only then does the search below go on.
      if (at_saved.cls == 2 || !list_kind(at_saved.kind) || at_saved.depth == d) {
        bool changed = blk.prefix != saved;
        blk.prefix = saved;
        // The saved suffix is put back as it was, since reindenting could not recover a closing
        // fence that was indented differently from its opening one.
        if (blk.kind == BlockKind::Code) blk.suffix = saved_suffix_[k];
        if (changed) return true;
        continue;
      }
      std::vector<std::size_t> retry =
          sibling ? std::vector<std::size_t>{*sibling} : candidate_columns(parent, style());
      for (std::size_t col : retry) {
        std::string prefix = reindent_line(blk.prefix, col, style());
        Segment p = probe(blocks_, ws, we, k, prefix);
        // Takes the first column where the text is no list item at all, so that it does not show
        // up as an item at the wrong depth.
        if (p.cls != 2 && !list_kind(p.kind)) {
          bool changed = prefix != blk.prefix;
          reindent_block(blk, col, style());
          if (changed) return true;
          break;
        }
      }
    }
    return false;
  }

  // Shifts an ancestor of block k (with the part of its subtree inside the
  // edited range) when that lets k read at its depth and keeps every other
  // block of the window reading as before.
  bool shift_ancestor(std::size_t k, const std::vector<Columns>& stack) {
    // Tracks the depth that the next ancestor must be shallower than. For a block at depth 2,
    // earlier depth 2 items are passed by, then a depth 1 item is tried, and after it only a depth
    // 0 one.
    std::uint32_t below = blocks_[k].depth;
    for (std::size_t j = k; j > a_;) {
      --j;
      const Block& bj = blocks_[j];
      if (!is_nested(bj) && parse::resets_lists(bj)) return false;
      if (bj.is_list_item() && bj.depth < below) {
        if (try_shift(j, k, stack)) return true;
        if (j == a_) return false;
        below = bj.depth;
        continue;
      }
      if (j == a_) return false;
    }
    return false;
  }

  bool try_shift(std::size_t j, std::size_t k, const std::vector<Columns>& stack) {
    std::uint32_t d = blocks_[k].depth;
    std::size_t sub_end = subtree_end(blocks_, j);
    // The subtree of j can end before k, and the window has to hold both.
    std::size_t t = std::max(sub_end, k + 1);
    auto [ws, we] = probe_window(blocks_, segs_, j, t);
    std::optional<Columns> parent;
    std::uint32_t dj = blocks_[j].depth;
    if (dj > 0 && dj - 1 < stack.size()) parent = stack[dj - 1];
    std::size_t present = width(blocks_[j]);
    for (std::size_t col : candidate_columns(parent, style())) {
      if (col == present) continue;
      long long shift = static_cast<long long>(col) - static_cast<long long>(present);
      std::vector<Block> copy(blocks_.begin() + static_cast<std::ptrdiff_t>(ws),
                              blocks_.begin() + static_cast<std::ptrdiff_t>(we));
      reindent_block(copy[j - ws], col, style());
      for (std::size_t i = j + 1; i < sub_end && i < we; ++i) {
        // Blocks outside the edited range keep their indentation. The others move by the same
        // distance: if j goes from column 0 to 2, a child at 4 goes to 6.
        if (i < a_ || i >= b_ || !is_nested(blocks_[i])) continue;
        long long w = static_cast<long long>(width(blocks_[i])) + shift;
        if (w < 0) continue;
        reindent_block(copy[i - ws], static_cast<std::size_t>(w), style());
      }
      std::vector<Segment> cs = analyse_run(copy, ws == 0);
      if (!block_fits(copy, cs, j - ws)) continue;
      std::size_t kk = k - ws;
      // When the shift alone does not place k, it gets a column of its own in the copy. That call
      // also renews cs, so the checks below see the final text.
      if (!block_fits(copy, cs, kk) && !place_in_copy(copy, cs, kk, d, ws == 0)) continue;
      bool same = true;
      for (std::size_t i = ws; i < we && same; ++i) {
        if (i == k) continue;
        if (is_nested(blocks_[i])) {
          // Only blocks that fitted before must still fit; one that was already misread does not
          // block the shift.
          if (block_fits(blocks_, segs_, i) && !block_fits(copy, cs, i - ws)) same = false;
        } else if (segs_[i].cls != 2) {
          same = cs[i - ws].kind == segs_[i].kind && cs[i - ws].cls == segs_[i].cls;
        }
      }
      if (!same || !block_fits(copy, cs, kk)) continue;
      // The page is written only here, after every check has passed, so a failed candidate leaves
      // no trace.
      std::copy(copy.begin(), copy.end(), blocks_.begin() + static_cast<std::ptrdiff_t>(ws));
      return true;
    }
    return false;
  }

  // Finds k's sibling or parent among the copy's list items and tries their
  // columns; on success the copy and its segments hold the placed block.
  bool place_in_copy(std::vector<Block>& copy, std::vector<Segment>& cs, std::size_t kk,
                     std::uint32_t d, bool first) {
    std::optional<std::size_t> sibling;
    std::optional<Columns> parent;
    for (std::size_t i = kk; i-- > 0;) {
      const Segment& s = cs[i];
      if (s.cls == 2 || !list_kind(s.kind)) continue;
      // Deeper items are skipped. The nearest item at depth d is the sibling, and the first
      // shallower one ends the search, serving as parent only if it is exactly one level up.
      if (s.depth > d) continue;
      if (s.depth == d) {
        if (!sibling) sibling = s.column;
        continue;
      }
      if (s.depth + 1 == d) parent = Columns{s.column, s.content_column};
      break;
    }
    std::vector<std::size_t> cands;
    if (sibling) cands.push_back(*sibling);
    for (std::size_t c : candidate_columns(parent, style())) cands.push_back(c);
    for (std::size_t col : cands) {
      Block trial = copy[kk];
      reindent_block(trial, col, style());
      std::vector<Segment> ts = analyse_run(copy, first, Replacement{kk, &trial});
      if (ts[kk].cls != 2 && ts[kk].matches(d, trial.prefix)) {
        copy[kk] = std::move(trial);
        cs = std::move(ts);
        return true;
      }
    }
    return false;
  }

  MarkdownPage& page_;
  std::vector<Block>& blocks_;
  std::size_t a_, b_;
  std::vector<bool> settled_;
  // Prefixes and suffixes from before the first pass, by block index. They stay valid because
  // fitting never adds, removes or reorders blocks.
  std::vector<std::string> saved_prefix_, saved_suffix_;
  std::vector<Segment> segs_;
};

}  // namespace

// Only blocks in [a, b) are moved, though the rest of the page is parsed too and sets their
// parents. An empty range does nothing.
void rebuild_depths(MarkdownPage& page, std::size_t a, std::size_t b) {
  if (b <= a) return;
  DepthFitter(page, a, b).run();
}

// Applies the anchor test to the block's own fields, without parsing. It is therefore only a guess
// about the page's text, and fits_in_window confirms it against a real reading.
bool starts_afresh(const Block& block) {
  Segment read;
  read.cls = 0;
  read.depth = block.depth;
  read.column = indent_width(block.prefix);
  read.kind = block.kind;
  return anchor_at(read, block);
}

// Checks the nested blocks of [a, b) by parsing only from `from` to the next block that starts
// afresh. False can also mean that the window cannot settle the question, not just that a block is
// misplaced.
bool fits_in_window(const std::vector<Block>& blocks, std::size_t from, std::size_t a,
                    std::size_t b) {
  b = std::min(b, blocks.size());
  if (b <= a) return true;
  // A start inside or after the range would leave blocks unchecked or their context out. Block 0
  // is allowed, as nothing comes before it.
  if (from >= a && from != 0) return false;
  std::size_t last = b;
  while (last < blocks.size() && !starts_afresh(blocks[last])) ++last;
  // The closing block is part of the window so that its own reading can be tested. With a = 5, b =
  // 7, from = 3 and the next fresh block at 9, blocks 3 to 9 are parsed.
  const std::size_t stop = std::min(last + 1, blocks.size());
  const std::vector<Segment> segs =
      analyse_run(std::span<const Block>(blocks.data() + from, stop - from), from == 0);
  // The window's ends must read in it as they read in the page: a block
  // begins there, a top-level item or heading.
  auto read_afresh = [&](std::size_t k) { return anchor_at(segs[k - from], blocks[k]); };
  if (from > 0 && !read_afresh(from)) return false;
  // If the closing block reads differently, something such as an unclosed fence runs past it, and
  // the blocks after the window could be affected as well.
  if (last < blocks.size() && !read_afresh(last)) return false;
  for (std::size_t k = a; k < b; ++k) {
    if (!is_nested(blocks[k])) continue;
    const Segment& s = segs[k - from];
    if (s.cls == 2 || !s.matches(blocks[k].depth, blocks[k].prefix)) return false;
  }
  return true;
}

}  // namespace nolvi::markdown::depths

namespace nolvi::markdown {

void MarkdownPage::indent_new_blocks() { depths::indent_new_blocks(*this); }
void MarkdownPage::rebuild_depths(std::size_t a, std::size_t b) {
  depths::rebuild_depths(*this, a, b);
}

}  // namespace nolvi::markdown
