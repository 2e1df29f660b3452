#include "markdown/parse.hpp"

#include "markdown/commonmark.hpp"
#include "markdown/front_matter.hpp"
#include "markdown/table.hpp"
#include "text/huge_pages.hpp"
#include "text/text.hpp"

#include <algorithm>
#include <cstring>

namespace nolvi::markdown::parse {

namespace {

// A page is read in phases, in this order: the regions cmark-gfm sees as
// one block (fences, tables, HTML) are found, each region and each line
// outside them becomes a block, the blocks' list depths are assigned, and
// the line ending the page starts with is noted. An edit re-reads only the
// stretch of blocks around it and keeps the rest.

enum class RegionKind : std::uint8_t { Other = 0, FencedCode = 1, TableRegion = 2 };

struct Region {
  ByteRange span;
  RegionKind kind = RegionKind::Other;
};

// The blocks of `t` without their depths, appended to `blocks`: which of
// them are fenced code that could not be read as such is added to
// `fallback`. True when the text ends inside one of its regions (a fence or
// HTML block that more text could carry on).
bool read_blocks(std::string_view t, std::vector<Block>& blocks,
                 std::vector<std::size_t>& fallback);
// The regions of `t` in order, each with what it was read as; where the
// lines after its front matter start goes to `line_starts`.
std::vector<Region> regions_of(std::string_view t, std::vector<std::size_t>& line_starts);
// The one block a region is; `fell_back` when fenced code could not be
// read as such.
Block region_block(std::string_view t, const Region& r, bool& fell_back);
// Sets every block's depth; the page's indent style.
IndentStyle assign_depths(std::vector<Block>& blocks, const std::vector<std::size_t>& fallback);
bool starts_crlf(std::string_view t);
// Past the first line break at or after `pos`; the text's size without one.
std::size_t next_line_break(std::string_view t, std::size_t pos);
template <class LineEnd>
void classify_between(std::string_view t, std::size_t start, std::size_t end,
                      std::vector<Block>& out, LineEnd&& end_of_line);
// Copies the page's text into `source`.
void take_text(std::string& source, std::string_view t);

// What the re-read after an edit compares and moves.

// A block as it stands in one of the two lists, with its depth there.
struct Standing {
  const Block* block;
  std::uint32_t depth;
};
std::size_t common_run(std::string_view a, std::string_view b, std::size_t most, bool from_end);
std::size_t front_matter_end(std::string_view t);
bool tiles(const std::vector<Block>& blocks, std::size_t size);
void shift(Block& b, std::size_t from, std::size_t to);
template <class Old, class New>
KeptBlocks kept_blocks(std::size_t old_n, std::size_t new_n, Old old_at, New new_at);

}  // namespace

// ---- Entry points ----

MarkdownPage parse_page(std::string_view t) {
  MarkdownPage page;
  parse_page(t, page);
  return page;
}

void parse_page(std::string_view t, MarkdownPage& page) {
  take_text(page.source, t);
  page.blocks.clear();
  std::vector<std::size_t> fallback;
  read_blocks(t, page.blocks, fallback);
  page.indent = assign_depths(page.blocks, fallback);
  page.crlf = starts_crlf(t);
}

EditableParse parse_editable(std::string_view text) {
  EditableParse out;
  take_text(out.page.source, text);
  read_blocks(text, out.page.blocks, out.fallback);
  out.page.indent = assign_depths(out.page.blocks, out.fallback);
  out.page.crlf = starts_crlf(text);
  return out;
}

KeptBlocks reparse_after_edit(EditableParse& parse, std::string_view t) {
  MarkdownPage& page = parse.page;
  const std::string_view old = page.source;
  std::vector<Block>& blocks = page.blocks;
  const std::size_t old_n = blocks.size();
  const std::size_t both = std::min(old.size(), t.size());
  const std::size_t pre = common_run(old, t, both, false);
  if (pre == old.size() && pre == t.size()) return KeptBlocks{old_n, 0};
  const std::size_t suf = common_run(old, t, both - pre, true);

  // Reads the whole page again, and compares the blocks.
  auto whole = [&] {
    EditableParse fresh = parse_editable(t);
    const std::vector<Block>& was = parse.page.blocks;
    const std::vector<Block>& now = fresh.page.blocks;
    const KeptBlocks kept = kept_blocks(
        was.size(), now.size(),
        [&](std::size_t k) {
          return Standing{&was[k], was[k].depth};
        },
        [&](std::size_t k) {
          return Standing{&now[k], now[k].depth};
        });
    parse = std::move(fresh);
    return kept;
  };
  if (!tiles(blocks, old.size())) return whole();
  // Front matter reaches from the top to its closing fence, wherever that
  // is: an edit that moves, makes or breaks the fence (anywhere down the
  // page, when the page opens with a fence and no closing one yet) or
  // touches what the fences enclose changes it.
  const std::size_t matter = front_matter_end(old);
  if (matter != front_matter_end(t) || pre < matter) return whole();
  const std::size_t old_end = old.size() - suf;  // the change is old[pre, old_end)
  const std::ptrdiff_t delta =
      static_cast<std::ptrdiff_t>(t.size()) - static_cast<std::ptrdiff_t>(old.size());

  // A block boundary that reads the same on its own in the old text and the
  // new: no block spans it, and a piece may start there in both.
  auto cut_before = [&](std::size_t at_old, std::size_t at_new) {
    return commonmark::piece_may_start(old, at_old) && commonmark::piece_may_start(t, at_new) &&
           !t.substr(at_new).starts_with("---");
  };
  auto starts = [](const Block& b) { return b.origin->start; };
  // The last block that starts at or before the change, walked back to
  // one that may start a piece.
  std::size_t i1 = static_cast<std::size_t>(
      std::upper_bound(blocks.begin(), blocks.end(), pre,
                       [&](std::size_t v, const Block& b) { return v < starts(b); }) -
      blocks.begin());
  if (i1 > 0) --i1;
  while (i1 > 0 && !cut_before(starts(blocks[i1]), starts(blocks[i1]))) --i1;
  // The top of the page is where a whole read starts too, so the stretch
  // may start there.
  if (old_n == 0) return whole();
  // The first block that starts after the change, walked on to one that
  // may start a piece; the end of the text will do.
  std::size_t i2 = static_cast<std::size_t>(
      std::lower_bound(blocks.begin(), blocks.end(), std::max(old_end, starts(blocks[i1]) + 1),
                       [&](const Block& b, std::size_t v) { return starts(b) < v; }) -
      blocks.begin());
  while (i2 < old_n && !cut_before(starts(blocks[i2]),
                                   static_cast<std::size_t>(
                                       static_cast<std::ptrdiff_t>(starts(blocks[i2])) + delta))) {
    ++i2;
  }
  const std::size_t cut1 = starts(blocks[i1]);
  const std::size_t cut2_old = i2 < old_n ? starts(blocks[i2]) : old.size();
  const std::size_t cut2 = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(cut2_old) + delta);

  std::vector<Block> middle;
  std::vector<std::size_t> middle_fallback;
  const std::string_view between = t.substr(cut1, cut2 - cut1);
  // A middle that ends in an open fence or HTML block may run on into what
  // follows: only the whole page can say.
  if (read_blocks(between, middle, middle_fallback) && cut2 < t.size()) return whole();

  std::vector<std::uint32_t> old_depth(old_n);
  for (std::size_t i = 0; i < old_n; ++i) old_depth[i] = blocks[i].depth;
  std::vector<Block> removed(std::make_move_iterator(blocks.begin() + i1),
                             std::make_move_iterator(blocks.begin() + i2));
  for (Block& b : middle) shift(b, 0, cut1);
  for (std::size_t i = i2; i < old_n; ++i) shift(blocks[i], cut2_old, cut2);
  const std::size_t mid_n = middle.size();
  if (mid_n == removed.size()) {
    std::move(middle.begin(), middle.end(), blocks.begin() + i1);
  } else {
    blocks.erase(blocks.begin() + i1, blocks.begin() + i2);
    blocks.insert(blocks.begin() + i1, std::make_move_iterator(middle.begin()),
                  std::make_move_iterator(middle.end()));
  }
  const std::size_t new_n = blocks.size();

  std::vector<std::size_t> fallback;
  fallback.reserve(parse.fallback.size() + middle_fallback.size());
  for (std::size_t f : parse.fallback) {
    if (f < i1) fallback.push_back(f);
  }
  for (std::size_t f : middle_fallback) fallback.push_back(i1 + f);
  for (std::size_t f : parse.fallback) {
    if (f >= i2) fallback.push_back(f - i2 + i1 + mid_n);
  }
  parse.fallback = std::move(fallback);
  page.indent = assign_depths(blocks, parse.fallback);
  page.crlf = starts_crlf(t);
  page.source.assign(t);

  // Old block k is now in the same place before the middle, among the
  // removed ones within it, and moved by the middle's change in length
  // after it.
  auto old_at = [&](std::size_t k) {
    if (k < i1) return Standing{&blocks[k], old_depth[k]};
    if (k < i2) return Standing{&removed[k - i1], removed[k - i1].depth};
    return Standing{&blocks[k - i2 + i1 + mid_n], old_depth[k]};
  };
  auto new_at = [&](std::size_t k) { return Standing{&blocks[k], blocks[k].depth}; };
  return kept_blocks(old_n, new_n, old_at, new_at);
}

Reparsed reparse_blocks(const std::vector<Block>& blocks, std::size_t n,
                        std::optional<std::size_t> at, const Block* replacement) {
  std::string text;
  std::vector<std::size_t> starts;
  starts.reserve(n);
  for (std::size_t i = 0; i < n && i < blocks.size(); ++i) {
    starts.push_back(text.size());
    if (at && *at == i && replacement) {
      replacement->append_markdown(text);
    } else {
      blocks[i].append_markdown(text);
    }
  }
  return Reparsed{parse_page(text), std::move(starts)};
}

// ---- Blocks: the regions, then a block for each region and each line ----

namespace {

// How many line feeds `s` holds, found a stretch at a time (memchr): a
// count byte by byte cost a large page as much as a tenth of its parse.
std::size_t line_feeds(std::string_view s) {
  std::size_t n = 0;
  for (const char *p = s.data(), *end = p + s.size(); p < end; ++n) {
    const void* nl = std::memchr(p, '\n', static_cast<std::size_t>(end - p));
    if (nl == nullptr) break;
    p = static_cast<const char*>(nl) + 1;
  }
  return n;
}

std::size_t next_line_break(std::string_view t, std::size_t pos) {
  const void* nl = std::memchr(t.data() + pos, '\n', t.size() - pos);
  return nl == nullptr ? t.size()
                       : static_cast<std::size_t>(static_cast<const char*>(nl) - t.data()) + 1;
}

// The lines of `s`, a last one without a line break counted.
std::size_t line_count(std::string_view s) {
  return line_feeds(s) + (!s.empty() && s.back() != '\n' ? 1 : 0);
}

bool read_blocks(std::string_view t, std::vector<Block>& blocks,
                 std::vector<std::size_t>& fallback) {
  // The lines after the front matter were divided once already, by the
  // reading of the regions: they are counted and classified from there,
  // not found again (a page of short lines spent a tenth of its parse on
  // each search for its line breaks).
  std::vector<std::size_t> starts;
  std::vector<Region> regions = regions_of(t, starts);
  const std::size_t body = starts.empty() ? t.size() : starts.front();
  // Every line outside the regions is one block and every region one more:
  // reserving that many spares the copies of a growing list.
  std::size_t lines = line_count(t.substr(0, body)) + starts.size();
  std::size_t count = lines;
  for (const Region& r : regions) {
    std::string_view region = t.substr(r.span.start, r.span.end - r.span.start);
    count = count - line_count(region) + 1;
  }
  // A block is some 200 bytes, so a large page's list is tens of
  // megabytes fresh from the system, and filling it a page fault every
  // twenty lines: most of what a page of short lines costs.
  const Block* had = blocks.data();
  blocks.reserve(blocks.size() + count);
  if (blocks.data() != had) {
    text::advise_huge_pages(blocks.data() + blocks.size(),
                            (blocks.capacity() - blocks.size()) * sizeof(Block));
  }
  // The end of the line at `pos`: the first line start past it. The
  // starts are walked once, in step with the lines classified.
  std::size_t next = 0;
  auto line_end = [&](std::size_t pos) {
    if (pos < body) return next_line_break(t, pos);
    while (next < starts.size() && starts[next] <= pos) ++next;
    return next < starts.size() ? starts[next] : t.size();
  };
  std::size_t pos = 0;
  for (const Region& r : regions) {
    classify_between(t, pos, r.span.start, blocks, line_end);
    bool fell_back = false;
    blocks.push_back(region_block(t, r, fell_back));
    if (fell_back) fallback.push_back(blocks.size() - 1);
    pos = r.span.end;
  }
  classify_between(t, pos, t.size(), blocks, line_end);
  return !regions.empty() && regions.back().span.end == t.size();
}

bool range_less(ByteRange a, ByteRange b) {
  return a.start != b.start ? a.start < b.start : a.end < b.end;
}

// How often r occurs in a list sorted by range_less.
std::size_t count_equal(const std::vector<ByteRange>& sorted, ByteRange r) {
  auto [lo, hi] = std::equal_range(sorted.begin(), sorted.end(), r, range_less);
  return static_cast<std::size_t>(hi - lo);
}

// A table line without the indentation and block quote markers before it.
std::string_view table_line(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '>')) ++i;
  return line.substr(i);
}

// A table region whose first two lines are no header and delimiter row is a
// table that cmark-gfm grew out of the paragraph line above it. A table
// cannot interrupt a paragraph here, so those lines stay lines.
bool table_starts_under_paragraph(std::string_view region) {
  std::size_t nl = region.find('\n');
  if (nl == std::string_view::npos) return true;
  std::size_t nl2 = region.find('\n', nl + 1);
  std::string_view first = region.substr(0, nl + 1);
  std::string_view second =
      region.substr(nl + 1, nl2 == std::string_view::npos ? std::string_view::npos : nl2 - nl);
  std::string head;
  head += table_line(first);
  head += table_line(second);
  return !table::is_table(head);
}

std::vector<Region> regions_of(std::string_view t, std::vector<std::size_t>& line_starts) {
  commonmark::BlockEvents ev = commonmark::block_events(t);
  line_starts = std::move(ev.line_starts);
  std::sort(ev.raw.begin(), ev.raw.end(), range_less);
  std::sort(ev.fenced.begin(), ev.fenced.end(), range_less);
  std::sort(ev.tables.begin(), ev.tables.end(), range_less);
  std::vector<Region> regions;
  for (ByteRange r : ev.raw) {
    if (!regions.empty() && r.start < regions.back().span.end) {
      regions.back().span.end = std::max(regions.back().span.end, r.end);
    } else {
      regions.push_back(Region{r});
    }
  }
  std::vector<Region> out;
  out.reserve(regions.size());
  for (Region& r : regions) {
    if (count_equal(ev.fenced, r.span) == 1) {
      r.kind = RegionKind::FencedCode;
    } else if (count_equal(ev.tables, r.span) == 1) {
      r.kind = RegionKind::TableRegion;
      if (table_starts_under_paragraph(t.substr(r.span.start, r.span.end - r.span.start))) continue;
    }
    out.push_back(r);
  }
  return out;
}

}  // namespace

std::optional<Fence> opening_fence(std::string_view line) {
  const std::string_view body =
      text::trim_line_ending(line).substr(text::leading_indent(line).size());
  if (body.empty() || (body[0] != '`' && body[0] != '~')) return std::nullopt;
  Fence f;
  f.ch = body[0];
  while (f.run < body.size() && body[f.run] == f.ch) ++f.run;
  if (f.run < 3) return std::nullopt;
  f.info = text::trim_white_space(body.substr(f.run));
  if (f.ch == '`' && f.info.find('`') != std::string_view::npos) return std::nullopt;
  return f;
}

namespace {

std::string_view first_word(std::string_view info) {
  std::size_t i = 0;
  while (i < info.size()) {
    char32_t cp;
    std::size_t n = text::decode_utf8(info, i, cp);
    if (text::is_white_space(cp)) break;
    i += n;
  }
  return info.substr(0, i);
}

std::optional<Block> fenced_code(std::string_view region) {
  std::size_t nl = region.find('\n');
  if (nl == std::string_view::npos || nl + 1 >= region.size()) return std::nullopt;
  std::string_view opening = region.substr(0, nl + 1);
  std::string_view indent = text::leading_indent(opening);
  const auto fence = opening_fence(opening);
  if (!fence) return std::nullopt;
  const char fc = fence->ch;
  const std::size_t run = fence->run;
  const std::string_view info = fence->info;

  // The closing line: the region's last line.
  std::size_t last_nl =
      region.size() >= 2 ? region.rfind('\n', region.size() - 2) : std::string_view::npos;
  std::size_t close_start =
      (last_nl == std::string_view::npos || last_nl < nl) ? nl + 1 : last_nl + 1;
  if (close_start < nl + 1) close_start = nl + 1;
  std::string_view closing = region.substr(close_start);
  if (!closing.starts_with(indent)) return std::nullopt;
  std::string_view c = text::trim_line_ending(closing).substr(indent.size());
  std::size_t sp = 0;
  while (sp < c.size() && c[sp] == ' ') ++sp;
  if (sp > 3) return std::nullopt;
  std::size_t crun = 0;
  while (sp + crun < c.size() && c[sp + crun] == fc) ++crun;
  if (crun < run) return std::nullopt;
  for (char ch : c.substr(sp + crun)) {
    if (ch != ' ' && ch != '\t') return std::nullopt;
  }
  auto body = text::dedent_lines(indent, region.substr(nl + 1, close_start - nl - 1));
  if (!body) return std::nullopt;
  Block b;
  b.kind = BlockKind::Code;
  b.prefix = std::string(opening);
  b.content = std::move(*body);
  b.suffix = std::string(closing);
  if (!info.empty()) b.lang = std::string(first_word(info));
  return b;
}

std::optional<Block> indented_table(std::string_view region) {
  if (region.find('\n') == std::string_view::npos) return std::nullopt;
  std::string_view run = text::leading_indent(region);
  if (run.empty()) return std::nullopt;
  auto dedented = text::dedent_lines(run, region);
  if (!dedented || !table::is_table(*dedented)) return std::nullopt;
  Block b;
  b.kind = BlockKind::Raw;
  b.prefix = std::string(run);
  b.content = std::move(*dedented);
  return b;
}

std::optional<Block> rule(std::string_view region) {
  std::string_view line = text::trim_line_ending(region);
  if (line.find('\n') != std::string_view::npos) return std::nullopt;
  std::size_t sp = 0;
  while (sp < line.size() && line[sp] == ' ') ++sp;
  if (sp > 3) return std::nullopt;
  char mark = 0;
  std::size_t count = 0;
  for (char ch : line.substr(sp)) {
    if (ch == ' ' || ch == '\t') continue;
    if (mark == 0) {
      if (ch != '*' && ch != '-' && ch != '_') return std::nullopt;
      mark = ch;
    }
    if (ch != mark) return std::nullopt;
    ++count;
  }
  if (count < 3) return std::nullopt;
  Block b;
  b.kind = BlockKind::Rule;
  b.prefix = std::string(line);
  b.suffix = std::string(region.substr(line.size()));
  return b;
}

Block region_block(std::string_view t, const Region& r, bool& fell_back) {
  std::string_view region = t.substr(r.span.start, r.span.end - r.span.start);
  std::optional<Block> b;
  bool try_fence = r.kind == RegionKind::FencedCode || !(region[0] == ' ' || region[0] == '\t');
  if (try_fence) b = fenced_code(region);
  if (!b && r.kind == RegionKind::TableRegion) b = indented_table(region);
  if (!b) b = rule(region);
  if (!b) {
    b.emplace();
    b->kind = BlockKind::Raw;
    b->content = std::string(region);
  }
  fell_back = r.kind == RegionKind::FencedCode && b->kind == BlockKind::Raw;
  b->origin = r.span;
  return std::move(*b);
}

// The list item's content also carries heading and quote markers. `b` is
// fresh, without either: content that opens with neither mark keeps it so.
void read_item_markers(Block& b) {
  if (b.content.empty() || (b.content[0] != '#' && b.content[0] != '>')) return;
  b.heading_level = heading_marker(b.content);
  auto q = quote_marker(b.content);
  b.quote_depth = q ? std::optional<std::uint8_t>(q->level) : std::nullopt;
}

// One block per line of t[start, end), appended to `out`; `end_of_line(pos)`
// is where the line at `pos` ends, past its line break. One pass over each
// line's opening bytes: its line break and its indent are found here
// rather than by a helper each, and the marker after the indent is judged
// from there. A page of short lines spent as much on those separate passes
// and calls as on the marker itself.
template <class LineEnd>
void classify_between(std::string_view t, std::size_t start, std::size_t end,
                      std::vector<Block>& out, LineEnd&& end_of_line) {
  const char* const text = t.data();
  std::size_t pos = start;
  while (pos < end) {
    const std::size_t line_end = std::min(end_of_line(pos), end);
    std::size_t body_end = line_end;
    if (body_end > pos && text[body_end - 1] == '\n') --body_end;
    if (body_end > pos && text[body_end - 1] == '\r') --body_end;
    std::size_t at = pos;  // where the text after the indent starts
    while (at < body_end && (text[at] == ' ' || text[at] == '\t')) ++at;
    const std::size_t indent = at - pos;
    const std::string_view body(text + pos, body_end - pos);
    const std::string_view rest(text + at, body_end - at);
    // Made where it stays, its strings written in place: a block made
    // aside and moved into the list cost half as much again.
    Block& b = out.emplace_back();
    b.origin = ByteRange{pos, line_end};
    if (rest.empty()) {
      b.kind = BlockKind::Raw;
      b.content.assign(text + pos, line_end - pos);
      pos = line_end;
      continue;
    }
    // The marker settles the kind and how much of the line is prefix; the
    // strings are written once, below, whatever the kind.
    BlockKind kind = BlockKind::Paragraph;
    std::size_t prefix_len = 0;
    bool item = false;
    if (const char c = rest[0]; c == '#') {
      if (auto h = heading_marker(rest)) {
        kind = BlockKind::Heading;
        prefix_len = indent + *h + 1;
        b.heading_level = h;
      }
    } else if (c == '>') {
      if (auto q = quote_marker(rest)) {
        kind = BlockKind::Quote;
        prefix_len = indent + q->len;
        b.quote_depth = q->level;
      }
    } else if ((c == '-' || c == '*' || c == '+') && rest.size() >= 2 &&
               (rest[1] == ' ' || rest[1] == '\t')) {
      item = true;
      if (auto box = task_box(rest.substr(2))) {
        kind = BlockKind::Task;
        prefix_len = indent + 2 + box->len;
        b.task = box->state;
      } else {
        kind = BlockKind::Bullet;
        prefix_len = indent + 2;
      }
    } else if (c >= '0' && c <= '9') {
      std::size_t d = 1;
      while (d < rest.size() && rest[d] >= '0' && rest[d] <= '9') ++d;
      if (d <= 9 && d + 1 < rest.size() && (rest[d] == '.' || rest[d] == ')') &&
          (rest[d + 1] == ' ' || rest[d + 1] == '\t')) {
        std::uint64_t n = 0;
        for (std::size_t k = 0; k < d; ++k) n = n * 10 + static_cast<std::uint64_t>(rest[k] - '0');
        item = true;
        kind = BlockKind::Ordered;
        prefix_len = indent + d + 2;
        b.number = n;
      }
    }
    b.kind = kind;
    b.prefix.assign(body.data(), prefix_len);
    b.content.assign(body.data() + prefix_len, body.size() - prefix_len);
    b.suffix.assign(text + body_end, line_end - body_end);
    if (item) read_item_markers(b);
    pos = line_end;
  }
}

}  // namespace

void classify_lines(std::string_view t, std::size_t start, std::size_t end,
                    std::vector<Block>& out) {
  classify_between(t, start, end, out, [t](std::size_t pos) { return next_line_break(t, pos); });
}

ByteRange line_span(std::string_view t, ByteRange r) {
  std::size_t start = r.start;
  if (start > t.size()) start = t.size();
  std::size_t prev = start == 0 ? std::string_view::npos : t.rfind('\n', start - 1);
  start = prev == std::string_view::npos ? 0 : prev + 1;
  std::size_t end = r.end;
  if (end >= t.size()) {
    end = t.size();
  } else if (!(end > 0 && t[end - 1] == '\n')) {
    std::size_t nl = t.find('\n', end);
    end = nl == std::string_view::npos ? t.size() : nl + 1;
  }
  return ByteRange{start, end};
}

std::optional<std::uint8_t> heading_marker(std::string_view s) {
  std::size_t n = 0;
  while (n < s.size() && s[n] == '#') ++n;
  if (n == 0 || n > 6 || n >= s.size()) return std::nullopt;
  if (s[n] != ' ' && s[n] != '\t') return std::nullopt;
  return static_cast<std::uint8_t>(n);
}

std::optional<QuoteMarker> quote_marker(std::string_view s) {
  if (s.empty() || s[0] != '>') return std::nullopt;
  std::size_t level = 0;
  std::size_t i = 0;
  while (true) {
    // s[i] is '>'
    ++level;
    ++i;
    if (i >= s.size()) return std::nullopt;
    char c = s[i];
    if (c == '>') continue;
    if (c == ' ' || c == '\t') {
      if (i + 1 < s.size() && s[i + 1] == '>') {
        ++i;
        continue;
      }
      return QuoteMarker{static_cast<std::uint8_t>(std::min<std::size_t>(level, 255)), i + 1};
    }
    return std::nullopt;
  }
}

std::optional<TaskBox> task_box(std::string_view s) {
  if (s.size() <= 3 || s[0] != '[' || s[2] != ']' || (s[3] != ' ' && s[3] != '\t'))
    return std::nullopt;
  switch (s[1]) {
    case ' ': return TaskBox{TaskState::Todo, 4};
    case '/': return TaskBox{TaskState::Now, 4};
    case 'x':
    case 'X': return TaskBox{TaskState::Done, 4};
    case '-': return TaskBox{TaskState::Cancelled, 4};
    default: return std::nullopt;
  }
}

// ---- Depths ----

std::optional<IndentStyle> indent_unit(std::string_view indent, std::size_t delta) {
  if (indent.find('\t') != std::string_view::npos) return IndentStyle{false, 2};
  if (delta < 6)
    return IndentStyle{true, static_cast<std::uint8_t>(std::max<std::size_t>(delta, 1))};
  return std::nullopt;
}

std::optional<std::uint8_t> bare_quote_level(const Block& b) {
  if (b.kind != BlockKind::Paragraph) return std::nullopt;
  std::string s(b.content.substr(text::leading_indent(b.content).size()));
  s += ' ';
  auto q = quote_marker(s);
  if (!q || q->len != s.size()) return std::nullopt;
  return q->level;
}

bool resets_lists(const Block& b) {
  // Most blocks open (their prefix, or their content when they have none)
  // with an ASCII byte, which answers at once without decoding: one that is
  // no white space (a line of text or a heading in column 0) resets, a
  // space or a tab (a nested item's next line, an indented code line)
  // never does, blank or not, and an empty line is blank.
  {
    const std::string& t = b.prefix.empty() ? b.content : b.prefix;
    if (t.empty()) return false;
    const auto c = static_cast<unsigned char>(t[0]);
    if (c < 0x80 && c != ' ' && (c < '\t' || c > '\r')) return true;
    if (c == ' ' || c == '\t') return false;
    if (b.prefix.empty() && (t == "\n" || t == "\r\n")) return false;
  }
  if (text::is_blank(b.prefix) && text::is_blank(b.content)) return false;
  const std::string& t = b.prefix.empty() ? b.content : b.prefix;
  return t.empty() || (t[0] != ' ' && t[0] != '\t');
}

namespace {

std::optional<IndentStyle> lookup_unit(const std::vector<std::size_t>& stack,
                                       std::string_view indent, std::uint32_t* depth) {
  std::size_t w = text::indent_columns(indent);
  for (std::size_t k = stack.size(); k-- > 0;) {
    if (stack[k] > w) continue;
    if (stack[k] == w) {
      if (depth) *depth = static_cast<std::uint32_t>(k);
      if (k > 0) return indent_unit(indent, w - stack[k - 1]);
      return std::nullopt;
    }
    if (depth) *depth = static_cast<std::uint32_t>(k + 1);
    return indent_unit(indent, w - stack[k]);
  }
  if (depth) *depth = 0;
  return std::nullopt;
}

IndentStyle assign_depths(std::vector<Block>& blocks, const std::vector<std::size_t>& fallback) {
  std::vector<std::size_t> stack;
  std::optional<IndentStyle> list_unit, cont_unit;
  std::size_t fb = 0;
  // The next block that fell back, kept at hand: most pages have none.
  std::size_t next_fallback = fallback.empty() ? blocks.size() : fallback[0];
  for (std::size_t i = 0, n_blocks = blocks.size(); i < n_blocks; ++i) {
    Block& b = blocks[i];
    const bool on_fallback = i == next_fallback;
    if (on_fallback) next_fallback = ++fb < fallback.size() ? fallback[fb] : n_blocks;
    if (b.is_list_item()) {
      // The item's indent measured in the same pass that finds its end.
      std::size_t n = 0, w = 0;
      for (; n < b.prefix.size(); ++n) {
        const char c = b.prefix[n];
        if (c == ' ') {
          ++w;
        } else if (c == '\t') {
          w = (w & ~static_cast<std::size_t>(3)) + 4;
        } else {
          break;
        }
      }
      while (!stack.empty() && stack.back() > w) stack.pop_back();
      if (stack.empty() || stack.back() != w) stack.push_back(w);
      b.depth = static_cast<std::uint32_t>(stack.size() - 1);
      if (stack.size() >= 2 && !list_unit)
        list_unit =
            indent_unit(std::string_view(b.prefix).substr(0, n), w - stack[stack.size() - 2]);
      continue;
    }
    if (b.kind == BlockKind::Code || (b.kind == BlockKind::Raw && !b.prefix.empty())) {
      auto unit = lookup_unit(stack, text::leading_indent(b.prefix), &b.depth);
      if (!cont_unit) cont_unit = unit;
    } else if (on_fallback && !b.content.empty()) {
      auto unit = lookup_unit(stack, text::leading_indent(b.content), nullptr);
      if (!cont_unit) cont_unit = unit;
    }
    if (resets_lists(b)) stack.clear();
  }
  if (list_unit) return *list_unit;
  if (cont_unit) return *cont_unit;
  return IndentStyle{};
}

// ---- The page's line ending ----

bool starts_crlf(std::string_view t) {
  std::size_t nl = t.find('\n');
  return nl != std::string_view::npos && nl > 0 && t[nl - 1] == '\r';
}

// ---- The page's text ----

// A large page's copy is fresh memory too, filled at once.
void take_text(std::string& source, std::string_view t) {
  if (source.capacity() < t.size()) {
    std::string room;
    room.reserve(t.size());
    text::advise_huge_pages(room.data(), room.capacity());
    source = std::move(room);
  }
  source.assign(t);
}

// ---- What an edit keeps ----

// Equal in every field a parse gives but where the block stood and its
// depth.
bool same_block(const Block& a, const Block& b) {
  return a.kind == b.kind && a.heading_level == b.heading_level && a.quote_depth == b.quote_depth &&
         a.task == b.task && a.number == b.number && a.lang == b.lang && a.content == b.content &&
         a.prefix == b.prefix && a.suffix == b.suffix;
}

// How many bytes `a` and `b` share at their start (or, `from_end`, at their
// end), up to `most`. Compared a run of bytes at a time, which the library
// does with wide loads, then byte by byte within the run that differs: an
// edit of a large page otherwise spends a loop step on each byte it left.
std::size_t common_run(std::string_view a, std::string_view b, std::size_t most, bool from_end) {
  constexpr std::size_t kRun = 256;
  auto at_a = [&](std::size_t n) { return from_end ? a.data() + a.size() - n - 1 : a.data() + n; };
  auto at_b = [&](std::size_t n) { return from_end ? b.data() + b.size() - n - 1 : b.data() + n; };
  std::size_t n = 0;
  while (n + kRun <= most) {
    const char* pa = from_end ? at_a(n + kRun - 1) : at_a(n);
    const char* pb = from_end ? at_b(n + kRun - 1) : at_b(n);
    if (std::memcmp(pa, pb, kRun) != 0) break;
    n += kRun;
  }
  while (n < most && *at_a(n) == *at_b(n)) ++n;
  return n;
}

// Where the front matter at the top of a text ends; 0 without any.
std::size_t front_matter_end(std::string_view t) { return front_matter::end_of(t); }

// Blocks that tile the text from its start, each knowing where it stood:
// what a parse gives, and what an edit's splice relies on.
bool tiles(const std::vector<Block>& blocks, std::size_t size) {
  std::size_t at = 0;
  for (const Block& b : blocks) {
    if (!b.origin || b.origin->start != at || b.origin->end < at) return false;
    at = b.origin->end;
  }
  return at == size;
}

void shift(Block& b, std::size_t from, std::size_t to) {
  b.origin = ByteRange{b.origin->start - from + to, b.origin->end - from + to};
}

// How many blocks at the start, and then at the end, stand the same in the
// old list and the new, position by position. `old_at(k)` and `new_at(k)`
// give block k of each; the same block object in both differs at most in
// depth.
template <class Old, class New>
KeptBlocks kept_blocks(std::size_t old_n, std::size_t new_n, Old old_at, New new_at) {
  auto same = [&](std::size_t o, std::size_t n) {
    const Standing a = old_at(o);
    const Standing b = new_at(n);
    return a.depth == b.depth && (a.block == b.block || same_block(*a.block, *b.block));
  };
  const std::size_t most = std::min(old_n, new_n);
  KeptBlocks kept;
  while (kept.head < most && same(kept.head, kept.head)) ++kept.head;
  while (kept.head + kept.tail < most && same(old_n - 1 - kept.tail, new_n - 1 - kept.tail)) {
    ++kept.tail;
  }
  return kept;
}

}  // namespace

}  // namespace nolvi::markdown::parse
