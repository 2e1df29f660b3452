#include "markdown/synth.hpp"

#include "markdown/depths.hpp"
#include "markdown/front_matter.hpp"
#include "markdown/parse.hpp"
#include "markdown/splice.hpp"

#include <algorithm>
#include <unordered_map>

namespace nolvi::markdown::synth {

namespace {

std::string unify_endings(std::string s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += s[i];
  }
  return out;
}

bool equivalent(const Block& old_block, const Block& work) {
  if (same_block(old_block, work)) return true;
  return old_block.kind == BlockKind::Raw && work.kind != BlockKind::Raw &&
         same_raw_text(old_block, work);
}

enum class Op : std::uint8_t { Keep, Delete, Insert };

// Myers' O(ND) difference in its linear-space form over equivalence.
class Differ {
 public:
  Differ(const std::vector<Block>& a, const std::vector<Block>& b) : a_(a), b_(b) {}

  std::vector<Op> run() {
    diff(0, a_.size(), 0, b_.size());
    return std::move(ops_);
  }

 private:
  bool eq(std::size_t i, std::size_t j) const { return equivalent(a_[i], b_[j]); }

  void diff(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) {
    std::size_t head = 0;
    while (a0 + head < a1 && b0 + head < b1 && eq(a0 + head, b0 + head)) ++head;
    ops_.insert(ops_.end(), head, Op::Keep);
    a0 += head;
    b0 += head;
    std::size_t tail = 0;
    while (a1 - tail > a0 && b1 - tail > b0 && eq(a1 - tail - 1, b1 - tail - 1)) ++tail;
    a1 -= tail;
    b1 -= tail;
    if (a0 == a1 || b0 == b1) {
      ops_.insert(ops_.end(), a1 - a0, Op::Delete);
      ops_.insert(ops_.end(), b1 - b0, Op::Insert);
    } else {
      Snake s = middle_snake(a0, a1, b0, b1);
      diff(a0, s.x, b0, s.y);
      ops_.insert(ops_.end(), s.u - s.x, Op::Keep);
      diff(s.u, a1, s.v, b1);
    }
    ops_.insert(ops_.end(), tail, Op::Keep);
  }

  struct Snake {
    std::size_t x, y, u, v;
  };

  Snake middle_snake(std::size_t a0, std::size_t a1, std::size_t b0, std::size_t b1) const {
    const long n = static_cast<long>(a1 - a0);
    const long m = static_cast<long>(b1 - b0);
    const long delta = n - m;
    const bool odd = (delta & 1) != 0;
    const long max = (n + m + 1) / 2 + 1;
    std::vector<long> vf(static_cast<std::size_t>(2 * max + 3), 0), vb(vf.size(), 0);
    auto at = [&](std::vector<long>& v, long k) -> long& {
      return v[static_cast<std::size_t>(k + max + 1)];
    };
    for (long d = 0; d <= max; ++d) {
      for (long k = -d; k <= d; k += 2) {
        long x = (k == -d || (k != d && at(vf, k - 1) < at(vf, k + 1))) ? at(vf, k + 1)
                                                                        : at(vf, k - 1) + 1;
        long y = x - k;
        long x0 = x, y0 = y;
        while (x < n && y < m &&
               eq(a0 + static_cast<std::size_t>(x), b0 + static_cast<std::size_t>(y))) {
          ++x;
          ++y;
        }
        at(vf, k) = x;
        long kb = delta - k;
        if (odd && kb >= -(d - 1) && kb <= d - 1 && x + at(vb, kb) >= n) {
          return Snake{a0 + static_cast<std::size_t>(x0), b0 + static_cast<std::size_t>(y0),
                       a0 + static_cast<std::size_t>(x), b0 + static_cast<std::size_t>(y)};
        }
      }
      for (long k = -d; k <= d; k += 2) {
        long x = (k == -d || (k != d && at(vb, k - 1) < at(vb, k + 1))) ? at(vb, k + 1)
                                                                        : at(vb, k - 1) + 1;
        long y = x - k;
        long x0 = x, y0 = y;
        while (x < n && y < m &&
               eq(a1 - 1 - static_cast<std::size_t>(x), b1 - 1 - static_cast<std::size_t>(y))) {
          ++x;
          ++y;
        }
        at(vb, k) = x;
        long kf = delta - k;
        if (!odd && kf >= -d && kf <= d && x + at(vf, kf) >= n) {
          return Snake{a0 + static_cast<std::size_t>(n - x), b0 + static_cast<std::size_t>(m - y),
                       a0 + static_cast<std::size_t>(n - x0),
                       b0 + static_cast<std::size_t>(m - y0)};
        }
      }
    }
    // Unreachable for non-empty ranges; splitting nothing keeps progress.
    return Snake{a0, b0, a0, b0};
  }

  const std::vector<Block>& a_;
  const std::vector<Block>& b_;
  std::vector<Op> ops_;
};

AffixMemo memo_of(const Block& b) {
  Affixes canon = b.canonical_affixes(IndentStyle{}, false);
  return AffixMemo{b.prefix, b.suffix, std::move(canon.prefix), std::move(canon.suffix)};
}

bool pairs_as_content_change(const Block& o, const Block& w) {
  return !w.source_affixes && w.kind == o.kind && w.heading_level == o.heading_level &&
         w.quote_depth == o.quote_depth && w.number == o.number && w.task == o.task;
}

std::size_t common_prefix(const std::vector<Block>& a, const std::vector<Block>& b) {
  std::size_t n = 0;
  while (n < a.size() && n < b.size() && equivalent(a[n], b[n])) ++n;
  return n;
}

std::size_t common_suffix(const std::vector<Block>& a, const std::vector<Block>& b,
                          std::size_t prefix) {
  std::size_t n = 0;
  while (n + prefix < a.size() && n + prefix < b.size() &&
         equivalent(a[a.size() - 1 - n], b[b.size() - 1 - n])) {
    ++n;
  }
  return n;
}

// One past the last block before `head` that the opened page read as a
// top-level item or heading; 0 when there is none.
std::size_t afresh_before(const std::vector<Block>& old_blocks, const std::vector<Block>& blocks,
                          std::size_t head) {
  std::size_t from = std::min({head, old_blocks.size(), blocks.size()});
  while (from > 0 && !depths::starts_afresh(old_blocks[from - 1])) --from;
  if (from == 0 || !old_blocks[from - 1].origin) return 0;
  return from;
}

// Where a parse of the synthesized page may start and read its first
// blocks as a parse of the whole page would: the last block before `head`
// that the opened page read as a top-level item or heading, when the page
// writes every byte up to its end as the opened text has them; else 0.
std::size_t parse_from(const EditorDocument& doc, const std::vector<Block>& blocks,
                       std::size_t head) {
  if (!doc.opened || doc.opened->source != doc.text) return 0;
  const std::vector<Block>& old_blocks = doc.opened->blocks;
  const std::size_t from = afresh_before(old_blocks, blocks, head);
  if (from == 0) return 0;
  const ByteRange line = *old_blocks[from - 1].origin;
  std::string written;
  written.reserve(line.end);
  for (std::size_t p = 0; p < from && written.size() <= line.end; ++p) {
    if (p + 1 == from && written.size() != line.start) return 0;
    blocks[p].append_markdown(written);
  }
  if (written.size() != line.end || std::string_view(doc.text).substr(0, line.end) != written) {
    return 0;
  }
  return from - 1;
}

// Whether the blocks, each written back where it stood, give `text`: they
// tile it from its start to its end, and each one's bytes are its own.
bool writes_back(const std::vector<Block>& blocks, std::string_view text) {
  std::size_t at = 0;
  std::string written;
  for (const Block& b : blocks) {
    if (!b.origin || b.origin->start != at || b.origin->end < at || b.origin->end > text.size()) {
      return false;
    }
    const std::string_view own = text.substr(at, b.origin->end - at);
    if (b.kind == BlockKind::Code || (b.kind == BlockKind::Raw && !b.prefix.empty())) {
      // Written with its content indented again: compared as written.
      written.clear();
      b.append_markdown(written);
      if (written != own) return false;
    } else if (own.size() != b.prefix.size() + b.content.size() + b.suffix.size() ||
               !own.starts_with(b.prefix) || !own.ends_with(b.suffix) ||
               own.substr(b.prefix.size(), b.content.size()) != b.content) {
      return false;
    }
    at = b.origin->end;
  }
  return at == text.size();
}

}  // namespace

bool same_block(const Block& a, const Block& b) {
  return a.kind == b.kind && a.depth == b.depth && a.heading_level == b.heading_level &&
         a.quote_depth == b.quote_depth && a.number == b.number && a.task == b.task &&
         a.lang == b.lang && a.content == b.content && a.source_affixes == b.source_affixes;
}

bool same_raw_text(const Block& raw, const Block& other) {
  Block written = other;
  Affixes a = other.affixes(IndentStyle{}, false);
  written.prefix = std::move(a.prefix);
  written.suffix = std::move(a.suffix);
  return unify_endings(written.to_markdown()) == unify_endings(raw.content);
}

std::string prefix_text(const Block& block, IndentStyle style, bool crlf) {
  return block.affixes(style, crlf).prefix;
}

EditorDocument EditorDocument::open(std::string_view text) {
  return of_page(parse::parse_page(text));
}

EditorDocument EditorDocument::of_page(MarkdownPage page) {
  EditorDocument doc;
  doc.text = page.source;
  doc.style = page.indent;
  doc.crlf = page.crlf;
  doc.outliner = front_matter::page_mode(page.blocks.empty() ? nullptr : &page.blocks.front()) ==
                 PageMode::Outliner;
  auto opened = std::make_shared<MarkdownPage>(std::move(page));
  doc.old_blocks = opened->blocks;
  doc.working = doc.old_blocks;
  doc.opened = std::move(opened);
  return doc;
}

std::expected<std::string, SpliceError> synthesize(const EditorDocument& doc) {
  const std::vector<Block>& old_blocks = doc.old_blocks;
  std::vector<Op> ops = Differ(old_blocks, doc.working).run();

  struct Entry {
    SpliceEntry splice;
    std::size_t working = 0;  // for new blocks: the working position
    bool is_new = false;
  };
  std::vector<Entry> entries;
  std::vector<std::size_t> deleted;  // old positions, in document order
  std::size_t i = 0, j = 0, pos = 0;
  auto new_block = [&](std::size_t w) {
    entries.push_back(Entry{SpliceEntry{SpliceEntry::Insert{pos, doc.working[w]}}, w, true});
    ++pos;
  };
  for (std::size_t k = 0; k < ops.size();) {
    if (ops[k] == Op::Keep) {
      ++i, ++j, ++pos, ++k;
      continue;
    }
    if (ops[k] == Op::Insert) {
      new_block(j);
      ++j, ++k;
      continue;
    }
    std::size_t dels = 0, ins = 0;
    while (k + dels < ops.size() && ops[k + dels] == Op::Delete) ++dels;
    while (k + dels + ins < ops.size() && ops[k + dels + ins] == Op::Insert) ++ins;
    for (std::size_t p = 0; p < std::max(dels, ins); ++p) {
      if (p < dels && p < ins) {
        const Block& o = old_blocks[i + p];
        const Block& w = doc.working[j + p];
        if (pairs_as_content_change(o, w)) {
          entries.push_back(Entry{SpliceEntry{SpliceEntry::SetContent{pos, w.content}}, 0, false});
          ++pos;
        } else {
          entries.push_back(Entry{SpliceEntry{SpliceEntry::Remove{pos}}, 0, false});
          deleted.push_back(i + p);
          new_block(j + p);
        }
      } else if (p < dels) {
        entries.push_back(Entry{SpliceEntry{SpliceEntry::Remove{pos}}, 0, false});
        deleted.push_back(i + p);
      } else {
        new_block(j + p);
      }
    }
    i += dels;
    j += ins;
    k += dels + ins;
  }

  // Affix carry-over: a re-created block takes the marker text of an old
  // block equal to it, a deleted one first (each lends once), then any.
  // The old positions of each content a new block carries, in order.
  std::unordered_map<std::string, std::vector<std::size_t>> by_content;
  for (const Entry& e : entries) {
    if (e.is_new)
      by_content.try_emplace(std::get<SpliceEntry::Insert>(e.splice.edit).block.content);
  }
  if (!by_content.empty()) {
    for (std::size_t p = 0; p < old_blocks.size(); ++p) {
      auto found = by_content.find(old_blocks[p].content);
      if (found != by_content.end()) found->second.push_back(p);
    }
  }
  std::sort(deleted.begin(), deleted.end());
  std::vector<bool> lent(old_blocks.size(), false);
  std::vector<SpliceEntry> splices;
  splices.reserve(entries.size());
  for (Entry& e : entries) {
    if (e.is_new) {
      Block& w = std::get<SpliceEntry::Insert>(e.splice.edit).block;
      auto found = by_content.find(w.content);
      if (found != by_content.end()) {
        std::optional<std::size_t> lender;
        for (std::size_t p : found->second) {
          if (!lent[p] && std::binary_search(deleted.begin(), deleted.end(), p) &&
              same_block(old_blocks[p], w)) {
            lender = p;
            lent[p] = true;
            break;
          }
        }
        if (!lender) {
          for (std::size_t p : found->second) {
            if (same_block(old_blocks[p], w)) {
              lender = p;
              break;
            }
          }
        }
        if (lender) w.source_affixes = memo_of(old_blocks[*lender]);
      }
    }
    splices.push_back(std::move(e.splice));
  }

  MarkdownPage page =
      doc.opened && doc.opened->source == doc.text ? *doc.opened : parse::parse_page(doc.text);
  if (auto r = page.splice_lines(splices); !r) return std::unexpected(r.error());
  for (std::size_t p = 0; p < page.blocks.size() && p < doc.working.size(); ++p) {
    page.blocks[p].depth = doc.working[p].depth;
  }
  std::size_t head = common_prefix(old_blocks, page.blocks);
  std::size_t tail = common_suffix(old_blocks, page.blocks, head);
  page.indent_new_blocks();
  // Most edits leave every block where it reads; that is confirmed from
  // the blocks around the changed ones, and the whole page is fitted only
  // when it is not.
  const std::size_t end = page.blocks.size() - tail;
  if (!depths::fits_in_window(page.blocks, parse_from(doc, page.blocks, head), head, end)) {
    page.rebuild_depths(head, end);
  }
  page.separate_tables();
  return page.to_markdown();
}

std::optional<std::string> replace_in_place(MarkdownPage& page, std::size_t at, Block block) {
  std::vector<Block>& blocks = page.blocks;
  if (at >= blocks.size()) return std::nullopt;
  const Block& old = blocks[at];
  // A list item that stays the same kind at the same depth, and differs
  // from what it was: the difference of the block lists is that one block.
  if (!old.is_list_item() || block.kind != old.kind || block.depth != old.depth ||
      block.lang != old.lang || block.source_affixes || same_block(old, block)) {
    return std::nullopt;
  }
  // Tables may need blank lines put around them, anywhere on the page.
  for (std::size_t p = 0; p < blocks.size(); ++p) {
    if (p != at && blocks[p].kind == BlockKind::Raw && splice::table_text(blocks[p])) {
      return std::nullopt;
    }
  }
  // Every other block is then written back as the page has it, and where
  // a parse of the page may restart is known without writing them.
  if (!writes_back(blocks, page.source)) return std::nullopt;

  // The edits synthesis makes for one changed block.
  std::vector<SpliceEntry> entries;
  if (pairs_as_content_change(old, block)) {
    entries.push_back(SpliceEntry{SpliceEntry::SetContent{at, block.content}});
  } else {
    // Written anew; the block before it must already end its line.
    if (at > 0 && !splice::ends_with_line_break(blocks[at - 1])) return std::nullopt;
    // Its marker text from the first block on the page equal to it; the
    // block it replaces never is.
    for (const Block& lender : blocks) {
      if (lender.content == block.content && same_block(lender, block)) {
        block.source_affixes = memo_of(lender);
        break;
      }
    }
    entries.push_back(SpliceEntry{SpliceEntry::Remove{at}});
    entries.push_back(SpliceEntry{SpliceEntry::Insert{at, std::move(block)}});
  }

  Block kept = blocks[at];
  const ByteRange line = *kept.origin;
  auto put_back = [&] { blocks[at] = std::move(kept); };
  if (!page.splice_lines(entries)) {
    put_back();
    return std::nullopt;
  }
  // A block written anew at the top level never moves under another.
  if (!blocks[at].origin && blocks[at].depth > 0) page.indent_new_blocks();
  // A parse may restart at the last top-level item or heading before it:
  // the blocks before that one write the page's bytes back.
  const std::size_t restart = afresh_before(blocks, blocks, at);
  if (!depths::fits_in_window(blocks, restart == 0 ? 0 : restart - 1, at, at + 1)) {
    put_back();
    return std::nullopt;
  }
  std::string out;
  out.reserve(page.source.size() + blocks[at].prefix.size() + blocks[at].content.size() +
              blocks[at].suffix.size());
  out.append(page.source, 0, line.start);
  blocks[at].append_markdown(out);
  out.append(page.source, line.end);
  put_back();
  return out;
}

std::expected<std::string, SynthError> replace_block(std::string_view text, std::size_t index,
                                                     Block block) {
  EditorDocument doc = EditorDocument::open(text);
  if (index >= doc.working.size())
    return std::unexpected(IndexOutOfRange{index, doc.working.size()});
  doc.working[index] = std::move(block);
  auto r = synthesize(doc);
  if (!r) return std::unexpected(r.error());
  return *r;
}

std::expected<std::string, SynthError> insert_blocks(std::string_view text, std::size_t index,
                                                     std::vector<Block> blocks) {
  EditorDocument doc = EditorDocument::open(text);
  if (index >= doc.working.size())
    return std::unexpected(IndexOutOfRange{index, doc.working.size()});
  doc.working.insert(doc.working.begin() + static_cast<std::ptrdiff_t>(index + 1),
                     std::make_move_iterator(blocks.begin()),
                     std::make_move_iterator(blocks.end()));
  auto r = synthesize(doc);
  if (!r) return std::unexpected(r.error());
  return *r;
}

std::string append_title(std::string_view text, std::string_view title) {
  MarkdownPage heading = parse::parse_page("# " + std::string(title) + "\n");
  if (heading.blocks.size() != 1 || heading.blocks[0].kind != BlockKind::Heading ||
      heading.blocks[0].content != title) {
    return std::string(text);
  }
  EditorDocument doc = EditorDocument::open(text);
  doc.working.push_back(heading.blocks[0]);
  Block empty;
  empty.kind = doc.outliner ? BlockKind::Bullet : BlockKind::Paragraph;
  doc.working.push_back(std::move(empty));
  auto r = synthesize(doc);
  return r ? *r : std::string(text);
}

}  // namespace nolvi::markdown::synth
