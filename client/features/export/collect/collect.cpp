/*
 * Folds a flat, depth-marked block list into an outline, then walks it recursively: collect_from
 * gives each node its construct, through classify_block or, for a callout head, by pulling in the
 * sibling quotes after it, and append_children collects what sits beneath. Transcluded rows are
 * rebuilt as blocks and sent through the same walk under another origin. One CollectContext has to
 * serve the whole export, since its request counter and heading ids run on across host and
 * transcluded blocks alike. gather_requests is a second pass over the finished tree that pairs the
 * request ids already stored there with work for the enabled capabilities.
 */
#include "client/features/export/collect/collect.hpp"

#include <algorithm>
#include <array>

#include "markdown/front_matter.hpp"
#include "markdown/normalize.hpp"
#include "markdown/parse.hpp"

namespace nolvi::features::page_export {

namespace md = markdown;
namespace ex = markdown::exports;

namespace {

const kernel::cache_db::LinkTargets& targets_of(const ExportSnapshot& s) {
  // Static because CollectContext keeps a reference to the targets: a local fallback would be gone
  // before the first link is looked up.
  static const kernel::cache_db::PageNames kNone({});
  return (s.pages ? *s.pages : kNone).targets();
}

}  // namespace

// Snapshot, options and labels are held by reference, and pages may point into the snapshot, so
// all three must outlive the context; don't pass temporaries.
CollectContext::CollectContext(const ExportSnapshot& s, const ExportOptions& o,
                               const std::set<std::string>& labels)
    : snapshot(s), options(o), footnote_labels(labels), pages(targets_of(s)) {}

Inlines CollectContext::inlines_of(const std::vector<md::inlines::InlineRun>& runs) {
  // Links are judged against the exported page, wherever the block came from.
  InlineContext ic{pages, snapshot.rel_path, footnote_labels, request_counter};
  return inlines::collect_inlines(runs, ic);
}

namespace collect {

namespace {

// Digits of n in decimal.
std::uint64_t digits_of(std::uint64_t n) {
  // Starts at one so that 0 counts as one digit: 9 gives 1, 10 gives 2, 100 gives 3.
  std::uint64_t d = 1;
  while (n >= 10) {
    n /= 10;
    ++d;
  }
  return d;
}

// The image's bytes, or why they are left out.
std::variant<EmbeddedFile, DegradationCause> image_file(const std::string& target,
                                                        CollectContext& ctx) {
  using K = DegradationCause::Kind;
  // Both limits are compared with the base64 length, not the file size. Base64 turns 3 bytes into
  // 4 characters, so 1,572,864 bytes encode to exactly 2,097,152 and still pass without being
  // asked for; one byte more needs options.includes.
  constexpr std::uint64_t kAlways = 2'097'152;    // 2 MiB encoded
  constexpr std::uint64_t kLargest = 52'428'800;  // 50 MiB encoded
  // Tested before the lookup, so with images switched off the cause is the capability even for a
  // file that is also missing.
  if (!ctx.options.has(Capability::Images)) {
    return DegradationCause::capability_disabled(Capability::Images);
  }
  auto it = ctx.snapshot.images.find(target);
  if (it == ctx.snapshot.images.end()) return DegradationCause::simple(K::AssetMissing);
  // This state carries a size but no bytes; converting it keeps the reported figure in the same
  // encoded unit as the check on embedded files below.
  if (const auto* o = std::get_if<AssetRead::OverBudget>(&it->second.value)) {
    return DegradationCause::over_budget(base64_length(o->size));
  }
  const auto* e = std::get_if<AssetRead::Embedded>(&it->second.value);
  if (e == nullptr) return DegradationCause::simple(K::AssetMissing);
  std::uint64_t encoded = base64_length(e->bytes.size());
  // Comes before the includes test, so asking for an image by name can lift the lower limit but
  // not this one.
  if (encoded > kLargest) return DegradationCause::over_budget(encoded);
  if (encoded > kAlways && !ctx.options.includes(target)) {
    return DegradationCause::simple(K::AssetSkipped);
  }
  return EmbeddedFile{e->mime, e->bytes};
}

ImageConstruct image(md::embed::ImageEmbed embed, CollectContext& ctx) {
  ImageConstruct out;
  // Reads embed.target, so it has to run before the next line moves that string away.
  out.file = image_file(embed.target, ctx);
  out.target = std::move(embed.target);
  out.alt = std::move(embed.alt);
  out.size = embed.size;
  return out;
}

AudioConstruct audio(std::string target, CollectContext& ctx) {
  AudioConstruct out;
  out.target = std::move(target);
  // Looks up by out.target because the parameter has just been moved from.
  auto it = ctx.snapshot.audio.find(out.target);
  if (it == ctx.snapshot.audio.end() ||
      std::holds_alternative<AssetRead::Missing>(it->second.value)) {
    out.source = DegradationCause::simple(DegradationCause::Kind::AssetMissing);
  } else if (const auto* o = std::get_if<AssetRead::OverBudget>(&it->second.value)) {
    // Audio is linked by a relative address instead of being embedded, so the size is passed on
    // without base64 growth.
    out.source = DegradationCause::over_budget(o->size);
  } else {
    out.source = ex::relative_address(out.target);
  }
  return out;
}

// Kinds not listed fall to UnresolvedPage. Disabled never comes from here: it is the state
// transclusion starts with.
TransclusionState state_of(const derived::embeds::EmbedResolution& r) {
  using K = derived::embeds::EmbedResolution::Kind;
  switch (r.kind) {
    case K::Rows: return TransclusionState::Inlined;
    case K::UnresolvedAnchor: return TransclusionState::UnresolvedAnchor;
    case K::Cycle: return TransclusionState::Cycle;
    case K::Depth: return TransclusionState::DepthExceeded;
    case K::Budget: return TransclusionState::BudgetExceeded;
    default: return TransclusionState::UnresolvedPage;
  }
}

// Only decides the state; the rows themselves are fetched later by inline_transclusion, and only
// when the state is Inlined. The initial Disabled is what remains when the capability is off, and
// a key absent from the snapshot counts as an unresolved page.
TransclusionConstruct transclusion(md::embed::EmbedLine embed, CollectContext& ctx) {
  TransclusionConstruct out{std::move(embed.target), std::move(embed.anchor),
                            TransclusionState::Disabled};
  if (!ctx.options.has(Capability::Transclusions)) return out;
  auto it = ctx.snapshot.transclusions.find({out.target, out.anchor});
  out.state = it == ctx.snapshot.transclusions.end() ? TransclusionState::UnresolvedPage
                                                     : state_of(it->second);
  return out;
}

std::vector<Inlines> cells_of(std::vector<std::vector<md::inlines::InlineRun>> cells,
                              CollectContext& ctx) {
  std::vector<Inlines> out;
  out.reserve(cells.size());
  for (const auto& c : cells) out.push_back(ctx.inlines_of(c));
  return out;
}

// The rows a transclusion includes as blocks of their own page.
std::vector<md::Block> blocks_of_rows(const std::vector<derived::embeds::EmbedNode>& rows) {
  std::vector<md::Block> out;
  out.reserve(rows.size());
  for (const derived::embeds::EmbedNode& node : rows) {
    md::Block b;
    // A nested embed is written back as the line that would produce it, so target "b" with anchor
    // "x" becomes "![[b#x]]", and then goes through classify_block like any other paragraph.
    if (const auto* nested = std::get_if<derived::embeds::NestedEmbed>(&node)) {
      b.kind = md::BlockKind::Paragraph;
      b.depth = static_cast<std::uint32_t>(nested->depth);
      b.content = "![[" + nested->target;
      if (nested->anchor) b.content += "#" + *nested->anchor;
      b.content += "]]";
      out.push_back(std::move(b));
      continue;
    }
    const auto& row = std::get<derived::embeds::EmbedRow>(node);
    static constexpr std::array<std::pair<std::string_view, md::BlockKind>, 7> kKinds = {{
        {"bullet", md::BlockKind::Bullet},
        {"ordered", md::BlockKind::Ordered},
        {"task", md::BlockKind::Task},
        {"quote", md::BlockKind::Quote},
        {"rule", md::BlockKind::Rule},
        {"heading", md::BlockKind::Heading},
        {"code", md::BlockKind::Code},
    }};
    // Sets the fallback first: "raw-" tags become Raw and the rest Paragraph. The loop then
    // overrides it for the tags in the table, so an unlisted tag stays a paragraph.
    b.kind = row.tag.starts_with("raw-") ? md::BlockKind::Raw : md::BlockKind::Paragraph;
    for (const auto& [tag, kind] : kKinds) {
      if (row.tag == tag) b.kind = kind;
    }
    b.depth = static_cast<std::uint32_t>(row.depth);
    b.heading_level = row.heading_level;
    b.quote_depth = row.quote_depth;
    b.number = row.ordinal;
    if (row.state) b.task = md::task_state_from_token(*row.state);
    b.lang = row.lang;
    b.content = row.content;
    out.push_back(std::move(b));
  }
  return out;
}

// Fills in the fields that don't depend on the construct. A block anchor is preferred to the path
// as locator, as it doesn't change when blocks are moved. Fold indices refer to the host's block
// list, while a transcluded block's index counts within its own rows, so collapsed is limited to
// host blocks to keep the two from being confused.
void header(ExportBlock& eb, const md::Block& block, std::vector<std::uint64_t> path,
            const BlockOrigin& origin, bool collapsed) {
  if (auto found = md::inlines::find_block_anchor(block.content)) {
    eb.anchor = std::string(found->id);
    eb.locator = AnchorLocator{std::string(found->id)};
  } else {
    eb.locator = PathLocator{std::move(path)};
  }
  eb.origin = origin;
  eb.collapsed = std::holds_alternative<HostOrigin>(origin) && collapsed;
}

// Declared ahead because it and append_children call each other.
std::vector<ExportBlock> collect_from(const std::vector<OutlineNode>& nodes,
                                      const std::vector<md::Block>& blocks,
                                      const std::vector<std::uint64_t>& parent_path,
                                      CollectContext& ctx, const FoldSet& fold,
                                      const BlockOrigin& origin, bool callout_body,
                                      std::uint64_t first_position);

// Collects `nodes` as children numbered on from `siblings`'s end.
void append_children(std::vector<ExportBlock>& siblings, const std::vector<OutlineNode>& nodes,
                     const std::vector<md::Block>& blocks, const std::vector<std::uint64_t>& path,
                     CollectContext& ctx, const FoldSet& fold, const BlockOrigin& origin,
                     bool callout_body) {
  // Passing the current size keeps paths unique when a parent is filled in two batches: with two
  // children already under path 3, the next batch starts at 3.2, not at 3.0 again.
  auto more = collect_from(nodes, blocks, path, ctx, fold, origin, callout_body, siblings.size());
  for (ExportBlock& b : more) siblings.push_back(std::move(b));
}

void inline_transclusion(ExportBlock& eb, const TransclusionConstruct& t,
                         const std::vector<std::uint64_t>& path, CollectContext& ctx,
                         const FoldSet& fold) {
  auto it = ctx.snapshot.transclusions.find({t.target, t.anchor});
  if (it == ctx.snapshot.transclusions.end()) return;
  std::vector<md::Block> blocks = blocks_of_rows(it->second.rows);
  const auto* page = ctx.pages.pick(name_key(t.target));
  // The origin prefers the path of the page the link resolves to; with no match it keeps the
  // target as written.
  BlockOrigin origin = TranscludedOrigin{page != nullptr ? page->rel_path : t.target};
  append_children(eb.children, build_outline(blocks), blocks, path, ctx, fold, origin, false);
  // Each batch had its digits set on its own, but the block's own children and the included rows
  // are now neighbours. An own item 9 followed by an included item 10 had widths 1 and 2; as one
  // run both need 2.
  fix_ordered_digits(eb.children);
}

std::vector<ExportBlock> collect_from(const std::vector<OutlineNode>& nodes,
                                      const std::vector<md::Block>& blocks,
                                      const std::vector<std::uint64_t>& parent_path,
                                      CollectContext& ctx, const FoldSet& fold,
                                      const BlockOrigin& origin, bool callout_body,
                                      std::uint64_t first_position) {
  std::vector<ExportBlock> out;
  // At most one block a node: a large page's list is never moved as it grows.
  out.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const OutlineNode& node = nodes[i];
    const md::Block& block = blocks[node.index];
    // The callout's own quoted blank lines yield no block.
    if (callout_body && md::parse::bare_quote_level(block)) continue;
    std::vector<std::uint64_t> path = parent_path;
    // Counts blocks produced, not nodes visited, so skipped lines and quotes absorbed into a
    // callout leave no gaps in the numbering.
    path.push_back(first_position + out.size());
    bool first = node.index == 0;
    ExportBlock eb;
    std::optional<md::callout::Callout> head;
    // Only a quote can open a callout. A quote that doesn't parse as a head leaves this empty and
    // is classified as a plain quote.
    if (block.resolved_kind(first) == md::ResolvedKind::Quote) {
      head = md::callout::parse(block.content);
    }
    if (head) {
      std::uint8_t h = block.quote_depth.value_or(1);
      std::vector<OutlineNode> joined;
      std::vector<std::size_t> pending;
      std::size_t last = i;
      // Gathers the following siblings quoted at least as deep as the head. For head, quote a,
      // blank, quote b, blank, paragraph at nodes 0 to 5, joined ends as 1, 2, 3 and last as 3;
      // the walk resumes at 4, so the trailing blank becomes a block of its own.
      for (std::size_t j = i + 1; j < nodes.size(); ++j) {
        const md::Block& b = blocks[nodes[j].index];
        if (b.resolved_kind(nodes[j].index == 0) == md::ResolvedKind::Quote &&
            b.quote_depth.value_or(1) >= h) {
          for (std::size_t p : pending) joined.push_back(nodes[p]);
          pending.clear();
          joined.push_back(nodes[j]);
          last = j;
          continue;
        }
        // A blank quoted line is held back until another quote proves that the callout goes on
        // past it.
        if (auto level = md::parse::bare_quote_level(b); level && *level >= h) {
          pending.push_back(j);
          continue;
        }
        break;
      }
      CalloutConstruct c;
      c.label = head->kind;
      // callout_kind compares exactly, so the label must be lower-cased first; only ASCII letters
      // are changed.
      for (char& ch : c.label) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
      }
      c.kind = callout_kind(c.label);
      c.fold = head->fold;
      if (head->title) c.title = ctx.inlines_of(md::inlines::scan_inlines(*head->title));
      eb.tag = ConstructTag::Callout;
      eb.construct = std::move(c);
      // Nodes nested under the head come first, then the absorbed siblings. Only the second call
      // sets callout_body, so blank quoted lines are dropped from the siblings but not from the
      // nested nodes.
      append_children(eb.children, node.children, blocks, path, ctx, fold, origin, false);
      append_children(eb.children, joined, blocks, path, ctx, fold, origin, true);
      // Without this jump the absorbed quotes would be collected a second time beside the callout.
      i = last;
    } else {
      auto [tag, construct] = classify_block(block, first, ctx);
      eb.tag = tag;
      eb.construct = std::move(construct);
      append_children(eb.children, node.children, blocks, path, ctx, fold, origin, false);
      if (const auto* t = std::get_if<TransclusionConstruct>(&eb.construct);
          t != nullptr && t->state == TransclusionState::Inlined) {
        TransclusionConstruct copy = *t;
        inline_transclusion(eb, copy, path, ctx, fold);
      }
    }
    // Moves path away, so it must follow the child collection above, which still reads it.
    header(eb, block, std::move(path), origin, fold.contains(node.index));
    out.push_back(std::move(eb));
  }
  fix_ordered_digits(out);
  return out;
}

// Appends inline math in reading order, descending only into the container kinds listed below;
// children of other kinds are not searched.
void requests_of(const Inlines& items, bool math, std::vector<ArtifactRequest>& out) {
  if (!math) return;
  for (const InlineItem& i : items) {
    if (i.kind == InlineItem::Kind::InlineMath) {
      out.push_back({i.request_id, {ArtifactWork::Kind::InlineMath, i.text, {}}});
    }
    switch (i.kind) {
      case InlineItem::Kind::Strong:
      case InlineItem::Kind::Emphasis:
      case InlineItem::Kind::Strike:
      case InlineItem::Kind::Highlight:
      case InlineItem::Kind::Link: requests_of(i.children, math, out); break;
      default: break;
    }
  }
}

}  // namespace

std::string name_key(std::string_view name) { return md::normalize_page(name); }

// Expects a lower-case label. Results 0 to 12 index kCalloutKinds, so "hint" gives 4, which is
// "tip" there; 13 lies past its end and must be checked for before indexing.
std::uint8_t callout_kind(std::string_view label) {
  static constexpr std::array<std::pair<std::string_view, std::uint8_t>, 27> kAliases = {{
      {"note", 0},    {"abstract", 1}, {"summary", 1},   {"tldr", 1},      {"info", 2},
      {"todo", 3},    {"tip", 4},      {"hint", 4},      {"important", 4}, {"success", 5},
      {"check", 5},   {"done", 5},     {"question", 6},  {"help", 6},      {"faq", 6},
      {"warning", 7}, {"caution", 7},  {"attention", 7}, {"failure", 8},   {"fail", 8},
      {"missing", 8}, {"danger", 9},   {"error", 9},     {"bug", 10},      {"example", 11},
      {"quote", 12},  {"cite", 12},
  }};
  for (const auto& [name, kind] : kAliases) {
    if (name == label) return kind;
  }
  return 13;
}

// Keeps a stack of open nodes whose depths strictly increase, so a node's parent is the nearest
// earlier one that is shallower. Skipped levels are tolerated: depths 0, 2, 1 make both later
// nodes children of the first. Each index is the position in the input.
std::vector<OutlineNode> build_outline(const std::vector<std::uint64_t>& depths) {
  std::vector<OutlineNode> roots;
  std::vector<std::pair<std::uint64_t, OutlineNode>> open;
  auto close_top = [&] {
    // Taken off the stack before the parent is looked up, since open.back() must by then be the
    // parent and not the node itself.
    OutlineNode node = std::move(open.back().second);
    open.pop_back();
    (open.empty() ? roots : open.back().second.children).push_back(std::move(node));
  };
  for (std::size_t i = 0; i < depths.size(); ++i) {
    while (!open.empty() && open.back().first >= depths[i]) close_top();
    open.push_back({depths[i], OutlineNode{i, {}}});
  }
  while (!open.empty()) close_top();
  return roots;
}

std::vector<OutlineNode> build_outline(const std::vector<md::Block>& blocks) {
  std::vector<std::uint64_t> depths;
  depths.reserve(blocks.size());
  for (const md::Block& b : blocks) depths.push_back(b.depth);
  return build_outline(depths);
}

// Numbers the top level from 0 under parent_path. The nodes must be an outline of these same
// blocks, as their indices are used as subscripts without a check.
std::vector<ExportBlock> collect_blocks(const std::vector<OutlineNode>& nodes,
                                        const std::vector<md::Block>& blocks,
                                        const std::vector<std::uint64_t>& parent_path,
                                        CollectContext& ctx, const FoldSet& fold,
                                        const BlockOrigin& origin, bool callout_body) {
  return collect_from(nodes, blocks, parent_path, ctx, fold, origin, callout_body, 0);
}

std::pair<ConstructTag, Construct> classify_block(const md::Block& block, bool first,
                                                  CollectContext& ctx) {
  // Kept as a lambda so that text is scanned, and ids for its inline math taken, only for kinds
  // that hold inline text.
  auto runs = [&] { return ctx.inlines_of(md::inlines::scan_block(block.kind, block.content)); };
  switch (block.resolved_kind(first)) {
    case md::ResolvedKind::Bullet:
    case md::ResolvedKind::Ordered:
    case md::ResolvedKind::Task:
    case md::ResolvedKind::Paragraph: {
      // The line's shape wins over its marker: a bullet that holds nothing but an image becomes an
      // Image, not a Bullet.
      ex::LineShape shape = ex::line_shape(block);
      if (auto* img = std::get_if<md::embed::ImageEmbed>(&shape)) {
        return {ConstructTag::Image, image(std::move(*img), ctx)};
      }
      if (auto* a = std::get_if<ex::AudioLine>(&shape)) {
        return {ConstructTag::Audio, audio(std::move(a->target), ctx)};
      }
      if (auto* e = std::get_if<md::embed::EmbedLine>(&shape)) {
        return {ConstructTag::Transclusion, transclusion(std::move(*e), ctx)};
      }
      if (auto* q = std::get_if<ex::EmptyQuoteLine>(&shape)) {
        // An empty quoted line, as the editor shows it.
        return {ConstructTag::Quote, QuoteConstruct{{}, q->depth}};
      }
      switch (block.kind) {
        case md::BlockKind::Bullet: return {ConstructTag::Bullet, TextConstruct{runs()}};
        case md::BlockKind::Ordered:
          // A missing number counts as 1. The digits stay 0 until fix_ordered_digits sees the
          // whole list of siblings.
          return {ConstructTag::Ordered, OrderedConstruct{runs(), block.number.value_or(1), 0}};
        case md::BlockKind::Task:
          return {ConstructTag::Task,
                  TaskConstruct{
                      runs(), static_cast<std::uint8_t>(block.task.value_or(md::TaskState::Todo))}};
        default: return {ConstructTag::Paragraph, TextConstruct{runs()}};
      }
    }
    case md::ResolvedKind::Quote:
      return {ConstructTag::Quote, QuoteConstruct{runs(), block.quote_depth.value_or(1)}};
    case md::ResolvedKind::Rule: return {ConstructTag::Rule, RuleConstruct{}};
    case md::ResolvedKind::Heading: {
      HeadingConstruct h;
      h.inlines = runs();
      // The slug is built from the plain text, so the inlines must be collected first. Ids come
      // from the context, which puts host and transcluded headings in one sequence in walk order.
      h.id = ctx.heading_ids.next(ex::heading_slug(inlines::plain_text(h.inlines)));
      h.level = block.heading_level.value_or(1);
      return {ConstructTag::Heading, std::move(h)};
    }
    case md::ResolvedKind::Code:
      // An exact match: "Mermaid" with a capital stays ordinary code. Either way an id is taken
      // whether or not the capability is on, so the ids gathered later can have gaps.
      if (block.lang && *block.lang == "mermaid") {
        return {ConstructTag::Mermaid,
                CodeConstruct{block.content, std::nullopt, ctx.request_counter++}};
      }
      return {ConstructTag::Code, CodeConstruct{block.content, block.lang, ctx.request_counter++}};
    case md::ResolvedKind::Table:
      // Text that can't be split into cells is kept whole as Raw.
      if (auto t = ex::table_cells(block.content)) {
        TableConstruct out;
        for (auto a : t->alignments) out.alignments.push_back(static_cast<std::uint8_t>(a));
        out.header = cells_of(std::move(t->header), ctx);
        for (auto& row : t->rows) out.rows.push_back(cells_of(std::move(row), ctx));
        return {ConstructTag::Table, std::move(out)};
      }
      return {ConstructTag::Raw, RawConstruct{block.content}};
    case md::ResolvedKind::FrontMatter: {
      FrontmatterConstruct fm{block.content, {}};
      for (auto& row : ex::front_matter_rows(block.content)) {
        fm.rows.emplace_back(std::move(row.key), std::move(row.value));
      }
      return {ConstructTag::Frontmatter, std::move(fm)};
    }
    case md::ResolvedKind::Raw:
      if (auto tex = ex::display_math_source(block.content)) {
        return {ConstructTag::Math, MathConstruct{std::move(*tex), ctx.request_counter++}};
      }
      return {ConstructTag::Raw, RawConstruct{block.content}};
  }
  return {ConstructTag::Raw, RawConstruct{block.content}};
}

// Works from the ordinals alone, so it can be run again after a list has grown. Items 8, 9, 10 all
// get 2; a block of another kind ends the run, and items after it are measured afresh.
void fix_ordered_digits(std::vector<ExportBlock>& siblings) {
  for (std::size_t i = 0; i < siblings.size();) {
    if (siblings[i].tag != ConstructTag::Ordered) {
      ++i;
      continue;
    }
    std::size_t end = i;
    std::uint64_t widest = 0;
    while (end < siblings.size() && siblings[end].tag == ConstructTag::Ordered) {
      // The tag vouches for the variant here: an Ordered block holding another construct would
      // make std::get throw.
      widest =
          std::max(widest, digits_of(std::get<OrderedConstruct>(siblings[end].construct).ordinal));
      ++end;
    }
    for (; i < end; ++i) std::get<OrderedConstruct>(siblings[i].construct).digits = widest;
  }
}

// Appends to out without clearing it, each block before its children, so requests follow the order
// of the tree.
void gather_requests(const std::vector<ExportBlock>& blocks, const ExportOptions& options,
                     std::vector<ArtifactRequest>& out) {
  bool math = options.has(Capability::Math);
  for (const ExportBlock& b : blocks) {
    std::visit(
        [&](const auto& c) {
          using C = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<C, CodeConstruct>) {
            // Code and diagrams share one construct type, so the tag decides. Code without a
            // language asks for no highlighting.
            if (b.tag == ConstructTag::Mermaid && options.has(Capability::Diagrams)) {
              out.push_back({c.request_id, {ArtifactWork::Kind::Mermaid, c.source, {}}});
            } else if (b.tag == ConstructTag::Code && c.language && options.has(Capability::Code)) {
              out.push_back(
                  {c.request_id, {ArtifactWork::Kind::CodeHighlight, c.source, *c.language}});
            }
          } else if constexpr (std::is_same_v<C, MathConstruct>) {
            if (math) out.push_back({c.request_id, {ArtifactWork::Kind::BlockMath, c.tex, {}}});
          } else if constexpr (std::is_same_v<C, CalloutConstruct>) {
            if (c.title) requests_of(*c.title, math, out);
          } else if constexpr (std::is_same_v<C, TableConstruct>) {
            for (const Inlines& cell : c.header) requests_of(cell, math, out);
            for (const auto& row : c.rows) {
              for (const Inlines& cell : row) requests_of(cell, math, out);
            }
          } else if constexpr (requires { c.inlines; }) {
            // Reached by whichever remaining constructs have an inlines member: text, ordered,
            // task, quote and heading. A new construct with that member is picked up here; one
            // that keeps its inlines under another name needs its own branch, as callouts and
            // tables have.
            requests_of(c.inlines, math, out);
          }
        },
        b.construct);
    gather_requests(b.children, options, out);
  }
}

}  // namespace collect

}  // namespace nolvi::features::page_export
