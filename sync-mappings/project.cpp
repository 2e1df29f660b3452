#include "sync-mappings/project.hpp"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "markdown/depths.hpp"
#include "markdown/parse.hpp"
#include "sync-mappings/seed.hpp"
#include "sync-mappings/text.hpp"
#include "text/text.hpp"

namespace nolvi::sync_mappings::project {

using namespace sync_engine;
using markdown::Block;
using markdown::BlockKind;
using markdown::IndentStyle;

namespace {

// How a block's indentation is chosen, handed from a block to its children.
enum class Mode : std::uint8_t {
  Kept,     // the parent kept its seed indentation exactly: children keep theirs
  Shifted,  // the parent's indentation or content column changed
  Fresh,    // the parent (or an ancestor) lost its seed formatting
};

struct ProjectedBlock {
  BaselineBlock block;
  std::optional<BlockId> current_parent;  // where the block sits in the tree now
  bool reindent = false;
};

std::string_view leading(std::string_view s) { return text::leading_indent(s); }

// The column where the text of a list item begins (a task's box not
// counted); for other blocks the width of their indentation.
std::size_t content_column(const BaselineBlock& b) {
  const std::string_view lead = leading(b.prefix);
  std::size_t column = text::indent_columns(lead);
  const Block kind = parse_kind(b.kind);
  if (kind.is_list_item()) {
    column +=
        markdown::depths::marker_columns(kind.kind, std::string_view(b.prefix).substr(lead.size()));
  }
  return column;
}

// The line ending of the lines a projection writes itself: the page's own,
// read from its first line, so a page written with "\r\n" does not gain
// lines ending otherwise.
std::string_view line_ending(bool crlf) { return crlf ? "\r\n" : "\n"; }

// A block written as the renderer would write a new block of its kind at
// `depth`; a multi-line text of a kind that cannot carry its lines under a
// marker is written bare at the top level.
BaselineBlock fresh_block(BlockId id, std::string_view kind, std::string text, std::uint64_t depth,
                          std::optional<BlockId> parent, IndentStyle style, bool crlf) {
  BaselineBlock out{id, std::string(kind), std::move(text), parent, depth, "", ""};
  Block b = parse_kind(kind);
  b.content = out.text;
  b.depth = static_cast<std::uint32_t>(depth);
  const auto resolved = b.resolved_kind(false);
  const bool one_line = out.text.find_first_of("\r\n") == std::string::npos;
  if (one_line || resolved == markdown::ResolvedKind::Code ||
      resolved == markdown::ResolvedKind::Table) {
    markdown::Affixes a = b.canonical_affixes(style, crlf);
    out.prefix = std::move(a.prefix);
    out.suffix = std::move(a.suffix);
    // The closing fence needs a line of its own; an empty block already
    // ends its opening line, and a blank line there would add content.
    if (b.kind == BlockKind::Code && !out.text.empty() && !out.text.ends_with('\n'))
      out.suffix.insert(0, line_ending(crlf));
  } else {
    out.depth = 0;
  }
  return out;
}

class Walker {
 public:
  Walker(const Engine& engine, const std::vector<BaselineBlock>& seed_blocks, IndentStyle style,
         bool crlf)
      : engine_(engine), style_(style), crlf_(crlf) {
    seed_.reserve(seed_blocks.size());
    depth_of_.reserve(seed_blocks.size());
    for (const BaselineBlock& b : seed_blocks) seed_.emplace(b.id, &b);
    // A block keeps its seed formatting only while nobody but the seed
    // placed, moved or deleted it (a delete held back does not count).
    for (const MoveLogEntry& e : engine.tree().log()) {
      if (!e.held && e.id.actor != BASELINE_ACTOR) lost_heritage_.insert(e.block);
    }
  }

  void run() {
    // A frame walks its parent's children in the tree's own order; the
    // engine does not change under the walk, so they stay where they are.
    struct Frame {
      Parent parent;
      Mode mode;
      std::size_t content_column;
      OrderedChildren::const_iterator next;
      OrderedChildren::const_iterator end;
    };
    const auto frame = [this](Parent parent, Mode mode, std::size_t column) {
      const OrderedChildren* kids = engine_.tree().ordered_children(parent);
      return kids ? Frame{parent, mode, column, kids->begin(), kids->end()}
                  : Frame{parent, mode, column, {}, {}};
    };
    // An explicit stack: outlines can nest deeper than the call stack allows.
    std::vector<Frame> stack;
    stack.push_back(frame(Parent::root(), Mode::Kept, 0));
    while (!stack.empty()) {
      Frame& top = stack.back();
      if (top.next == top.end) {
        stack.pop_back();
        continue;
      }
      const BlockId x = (top.next++)->block;
      const Parent parent = top.parent;
      const Mode mode = top.mode;
      const std::size_t parent_column = top.content_column;
      const TypeRegister* type = engine_.type_of(x);
      if (type == nullptr) {
        // Its creation has not arrived: it stays out of the page, and
        // so does everything under it.
        for (BlockId b : engine_.tree().subtree(x)) hidden_.push_back(b);
        continue;
      }
      std::string txt = engine_.visible_utf8(x);
      const std::uint64_t computed = parent.is_block() ? depth_of_.at(parent.block) + 1 : 0;
      const std::optional<BlockId> parent_id =
          parent.is_block() ? std::optional(parent.block) : std::nullopt;

      ProjectedBlock pb;
      Mode child_mode = Mode::Fresh;
      std::size_t child_column = 0;
      auto seed = seed_.find(x);
      if (seed == seed_.end() || lost_heritage_.contains(x)) {
        pb.block = fresh_block(x, type->kind, std::move(txt), computed, parent_id, style_, crlf_);
        pb.reindent = true;
      } else {
        const BaselineBlock& s = *seed->second;
        const bool retyped = type->writer.actor != BASELINE_ACTOR;
        if (retyped) {
          pb.block = fresh_block(x, type->kind, std::move(txt), computed, parent_id, style_, crlf_);
        } else {
          pb.block =
              BaselineBlock{s.id, s.kind, std::move(txt), s.parent, s.depth, s.prefix, s.suffix};
          if (mode == Mode::Fresh) pb.block.depth = computed;
        }
        std::string indent;
        switch (mode) {
          case Mode::Kept: indent = leading(s.prefix); break;
          case Mode::Shifted: {
            const std::size_t own = text::indent_columns(text::indent_text(style_, pb.block.depth));
            indent = text::indent_for_columns(style_, std::max(parent_column, own));
            break;
          }
          case Mode::Fresh: indent = text::indent_text(style_, computed); break;
        }
        rebase_indentation(pb.block.prefix, pb.block.suffix, indent);
        if (mode == Mode::Fresh) {
          pb.reindent = true;
        } else {
          pb.reindent = retyped;
          child_column = content_column(pb.block);
          // The column is a function of the kind and the prefix, so a block
          // that kept both has its seed's.
          const bool same_column =
              (!retyped && pb.block.prefix == s.prefix) || child_column == content_column(s);
          const bool kept = leading(pb.block.prefix) == leading(s.prefix) && same_column;
          child_mode = kept ? Mode::Kept : Mode::Shifted;
        }
      }
      depth_of_[x] = pb.block.depth;
      pb.current_parent = parent_id;
      out_.push_back(std::move(pb));
      stack.push_back(frame(Parent::of(x), child_mode, child_column));
    }
  }

  std::vector<ProjectedBlock>& blocks() { return out_; }
  const std::vector<BlockId>& hidden() const { return hidden_; }

 private:
  const Engine& engine_;
  IndentStyle style_;
  bool crlf_;
  std::unordered_map<BlockId, const BaselineBlock*> seed_;
  std::unordered_set<BlockId> lost_heritage_;
  std::unordered_map<BlockId, std::uint64_t> depth_of_;
  std::vector<ProjectedBlock> out_;
  std::vector<BlockId> hidden_;
};

// The actors whose writes the page text fully shows, with the clock up to
// which it shows them.
std::map<ActorId, Hlc> observed_of(const Engine& engine,
                                   const std::vector<BlockId>& hidden_subtrees) {
  std::map<ActorId, Hlc> observed = engine.heads();
  observed.erase(engine.actor());
  observed.erase(BASELINE_ACTOR);

  auto forget_writers = [&](BlockId b) {
    if (const auto* frontier = engine.frontier_of(b)) {
      for (const auto& [actor, clock] : *frontier) observed.erase(actor);
    }
  };
  for (const auto& [block, frontier] : engine.tree().frontiers()) {
    if (engine.type_of(block) == nullptr) forget_writers(block);
  }
  for (BlockId b : hidden_subtrees) forget_writers(b);

  // An actor with an operation still waiting is shown only up to its last
  // applied operation below the first waiting one.
  std::map<ActorId, OpId> first_waiting;
  for (const OpRecord& r : engine.buffered()) {
    auto [it, fresh] = first_waiting.emplace(r.id.actor, r.id);
    if (!fresh && r.id < it->second) it->second = r.id;
  }
  if (first_waiting.empty()) return observed;
  std::map<ActorId, OpId> last_applied;
  for (const OpId& op : engine.applied()) {
    auto w = first_waiting.find(op.actor);
    if (w == first_waiting.end() || !(op < w->second)) continue;
    auto [it, fresh] = last_applied.emplace(op.actor, op);
    if (!fresh && it->second < op) it->second = op;
  }
  for (const auto& [actor, waiting] : first_waiting) {
    auto it = observed.find(actor);
    if (it == observed.end()) continue;
    auto applied = last_applied.find(actor);
    if (applied == last_applied.end()) {
      observed.erase(it);
    } else {
      it->second = applied->second.clock;
    }
  }
  return observed;
}

bool matches(const std::optional<Shape>& a, const std::optional<Shape>& b) {
  if (!a || !b) return !a && !b;
  return *a == *b;
}

}  // namespace

void rebase_indentation(std::string& prefix, std::string& suffix, std::string_view indent) {
  const std::string old(leading(prefix));
  if (prefix.empty() || old == indent) return;
  prefix = std::string(indent) + prefix.substr(old.size());

  std::string out;
  out.reserve(suffix.size() + indent.size());
  bool at_line_start = prefix.ends_with('\n');
  std::size_t start = 0;
  while (start < suffix.size()) {
    const std::size_t nl = suffix.find('\n', start);
    const std::size_t end = nl == std::string::npos ? suffix.size() : nl + 1;
    const std::string_view line = std::string_view(suffix).substr(start, end - start);
    // A blank line stays blank: only lines with something after the
    // indentation move with it.
    const std::string_view body = text::trim_line_ending(line);
    if (at_line_start && body.starts_with(old) && body.size() > old.size()) {
      out += indent;
      out += line.substr(old.size());
    } else {
      out += line;
    }
    at_line_start = true;
    start = end;
  }
  suffix = std::move(out);
}

Shapes reparse_shape(const std::vector<Block>& blocks) {
  const markdown::parse::Reparsed r = markdown::parse::reparse_blocks(blocks, blocks.size());
  const std::vector<Block>& parsed = r.page.blocks;

  std::unordered_map<std::size_t, std::size_t> parsed_at;  // offset -> parsed block
  std::vector<std::uint64_t> depths;
  depths.reserve(parsed.size());
  for (std::size_t p = 0; p < parsed.size(); ++p) {
    if (parsed[p].origin) parsed_at.emplace(parsed[p].origin->start, p);
    depths.push_back(parsed[p].depth);
  }
  const auto parents = ingest::parents_from_depths(depths);
  std::unordered_map<std::size_t, std::size_t> listed_at;  // offset -> first listed block
  for (std::size_t i = 0; i < r.starts.size(); ++i) listed_at.emplace(r.starts[i], i);

  Shapes shapes(blocks.size());
  for (std::size_t i = 0; i < r.starts.size(); ++i) {
    auto p = parsed_at.find(r.starts[i]);
    if (p == parsed_at.end()) continue;
    const Block& pb = parsed[p->second];
    Shape s{pb.depth, pb.kind, {}};
    if (const auto q = parents[p->second]) {
      const Block& parent = parsed[*q];
      auto listed = parent.origin ? listed_at.find(parent.origin->start) : listed_at.end();
      s.parent = listed == listed_at.end() ? ShapeParent{ShapeParent::Kind::Outside, 0}
                                           : ShapeParent{ShapeParent::Kind::Index, listed->second};
    }
    shapes[i] = s;
  }
  return shapes;
}

bool same_shape(const std::vector<Shape>& expected, const Shapes& before, const Shapes& after,
                const std::vector<std::size_t>& changed) {
  for (std::size_t i : changed) {
    if (!matches(expected[i], after[i])) return false;
  }
  for (std::size_t i = 0; i < expected.size(); ++i) {
    if (matches(expected[i], before[i]) && !matches(expected[i], after[i])) return false;
  }
  return true;
}

EngineResult<std::vector<Block>> normalise_indentation(std::vector<Block> blocks,
                                                       const std::vector<bool>& fixed,
                                                       const std::vector<Shape>& expected,
                                                       IndentStyle style) {
  // Each round that goes on takes at least one re-indentation, and a
  // re-indentation only widens a block, so this settles; the bound turns
  // a fault in that reasoning into an error instead of a hang.
  const std::size_t n = blocks.size();
  // Only a block not marked fixed is ever re-indented: with none, the first
  // round would find nothing changed.
  if (fixed.size() >= n &&
      std::all_of(fixed.begin(), fixed.begin() + static_cast<std::ptrdiff_t>(n),
                  [](bool f) { return f; })) {
    return blocks;
  }
  const std::size_t round_limit = 2 * n + 8;
  std::optional<Shapes> before;
  for (std::size_t round = 0;; ++round) {
    if (round == round_limit) {
      return std::unexpected(EngineError{"page projection did not settle after " +
                                         std::to_string(round_limit) + " re-indentation rounds"});
    }
    std::vector<Block> candidate = markdown::depths::indent_marked_blocks(blocks, fixed, n, style);
    std::vector<std::size_t> changed;
    for (std::size_t i = 0; i < n; ++i) {
      if (candidate[i].prefix != blocks[i].prefix) changed.push_back(i);
    }
    if (changed.empty()) break;
    if (!before) before = reparse_shape(blocks);
    const Shapes after = reparse_shape(candidate);
    if (same_shape(expected, *before, after, changed)) {
      blocks = std::move(candidate);
      break;
    }
    bool took = false;
    for (std::size_t i : changed) {
      std::vector<bool> only(n, true);
      only[i] = false;
      std::vector<Block> single = markdown::depths::indent_marked_blocks(blocks, only, n, style);
      if (single[i].prefix == blocks[i].prefix) continue;
      std::swap(blocks[i], single[i]);
      Shapes trial = reparse_shape(blocks);
      if (same_shape(expected, *before, trial, {i})) {
        before = std::move(trial);
        took = true;
      } else {
        std::swap(blocks[i], single[i]);
      }
    }
    if (!took) break;
  }

  return blocks;
}

Layout seed_layout(const std::vector<BaselineBlock>& seed_blocks) {
  const markdown::MarkdownPage seeded =
      markdown::parse::parse_page(render_blocks_text(seed_blocks));
  return {seeded.indent, seeded.crlf};
}

EngineResult<Projected> project_page(const Engine& engine,
                                     const std::vector<BaselineBlock>& seed_blocks) {
  return project_page(engine, seed_blocks, std::nullopt);
}

namespace {

// The projection but for the next baseline's blocks, which are the seed
// blocks: the callers copy or move them in.
EngineResult<Projected> project_over(const Engine& engine,
                                     const std::vector<BaselineBlock>& seed_blocks,
                                     const std::optional<Layout>& layout) {
  // The indentation and the line ending are read from the seed, the shared
  // state every device holds the page from, not from what one device saved
  // last.
  const Layout read = layout ? *layout : seed_layout(seed_blocks);
  const IndentStyle style = read.indent;
  const bool crlf = read.crlf;
  Walker walker(engine, seed_blocks, style, crlf);
  walker.run();
  std::vector<ProjectedBlock>& projected = walker.blocks();
  const std::size_t n = projected.size();

  std::vector<Block> blocks;
  std::vector<bool> fixed;
  blocks.reserve(n);
  fixed.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // The walk's block gives its text and affixes over: only its id, kind
    // and depth are read again, and the text comes back from the block
    // below, which re-indentation leaves as it was.
    BaselineBlock& pb = projected[i].block;
    Block b = parse_kind(pb.kind);
    b.content = std::move(pb.text);
    b.prefix = std::move(pb.prefix);
    b.suffix = std::move(pb.suffix);
    b.depth = static_cast<std::uint32_t>(pb.depth);
    if (i + 1 < n) {
      // Only the last block may end without a line break. A line cut
      // after its "\r" is completed, not given a second ending.
      const char last = last_markdown_byte(b);
      if (last != '\n') b.suffix += last == '\r' ? std::string_view("\n") : line_ending(crlf);
    }
    blocks.push_back(std::move(b));
    fixed.push_back(!projected[i].reindent);
  }

  std::unordered_map<BlockId, std::size_t> index_of;
  for (std::size_t i = 0; i < n; ++i) index_of.emplace(projected[i].block.id, i);
  std::vector<Shape> expected;
  expected.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    Shape s{projected[i].block.depth, blocks[i].kind, {}};
    if (const auto parent = projected[i].current_parent) {
      auto it = index_of.find(*parent);
      s.parent = it == index_of.end() ? ShapeParent{ShapeParent::Kind::Outside, 0}
                                      : ShapeParent{ShapeParent::Kind::Index, it->second};
    }
    expected.push_back(s);
  }

  auto normalised = normalise_indentation(std::move(blocks), fixed, expected, style);
  if (!normalised) return std::unexpected(normalised.error());
  blocks = std::move(*normalised);

  Projected result;
  result.next.spans.reserve(n);
  // The walk's blocks are not read past this point, so their strings move
  // into the spans.
  for (std::size_t i = 0; i < n; ++i) {
    BaselineBlock& pb = projected[i].block;
    std::string md = blocks[i].to_markdown();
    result.text += md;
    result.next.spans.push_back({pb.id, std::move(md), std::move(blocks[i].content),
                                 std::move(pb.kind), projected[i].current_parent});
  }
  result.next.observed = observed_of(engine, walker.hidden());
  return result;
}

}  // namespace

EngineResult<Projected> project_page(const Engine& engine,
                                     const std::vector<BaselineBlock>& seed_blocks,
                                     const std::optional<Layout>& layout) {
  auto projected = project_over(engine, seed_blocks, layout);
  if (projected) projected->next.blocks = seed_blocks;
  return projected;
}

EngineResult<Projected> project_page(const Engine& engine, std::vector<BaselineBlock>&& seed_blocks,
                                     const std::optional<Layout>& layout) {
  auto projected = project_over(engine, seed_blocks, layout);
  if (projected) projected->next.blocks = std::move(seed_blocks);
  return projected;
}

}  // namespace nolvi::sync_mappings::project
