#include "sync-mappings/seed.hpp"

#include "markdown/parse.hpp"
#include "sync-engine/utf8.hpp"
#include "sync-mappings-wire/baseline.hpp"
#include "sync-mappings/project.hpp"
#include "sync-mappings/render_each.hpp"
#include "sync-mappings/text.hpp"

namespace nolvi::sync_mappings {

using namespace sync_engine;

std::vector<std::optional<std::size_t>> ingest::parents_from_depths(
    const std::vector<std::uint64_t>& depths) {
  std::vector<std::optional<std::size_t>> out;
  parents_from_depths(depths, out);
  return out;
}

void ingest::parents_from_depths(const std::vector<std::uint64_t>& depths,
                                 std::vector<std::optional<std::size_t>>& out) {
  out.clear();
  out.reserve(depths.size());
  std::vector<std::pair<std::size_t, std::uint64_t>> open;
  for (std::size_t i = 0; i < depths.size(); ++i) {
    while (!open.empty() && open.back().second >= depths[i]) open.pop_back();
    out.push_back(open.empty() ? std::nullopt : std::optional<std::size_t>(open.back().first));
    open.emplace_back(i, depths[i]);
  }
}

namespace {

// Seeds `engine`, when there is one, from the page text; the page's first
// baseline goes to `out` and the text's layout to `layout` when there is
// one to fill. Without an engine no positions are drawn: a seed only asks
// for the position after a parent's last child, which has no bound on its
// right and so is always drawn, and nothing else reads them.
EngineResult<void> seed_blocks(Engine* engine, std::string_view text, Baseline* out,
                               project::Layout* layout = nullptr) {
  markdown::MarkdownPage page = markdown::parse::parse_page(text);
  if (layout) *layout = {page.indent, page.crlf};
  const std::size_t n = page.blocks.size();
  std::vector<std::uint64_t> depths;
  depths.reserve(n);
  for (const markdown::Block& b : page.blocks) depths.push_back(b.depth);
  const auto parents = ingest::parents_from_depths(depths);
  if (engine) engine->reserve_blocks(n);
  if (out) out->blocks.reserve(out->blocks.size() + n);

  // Each parent's last child's position, which the next child's follows.
  // A block takes children only while it is open: from its own line until
  // a block no deeper than it comes, which closes it for good. So the
  // positions are kept beside the blocks still open, in the order they
  // opened (the parents_from_depths stack), and the top level's apart. The
  // new position itself goes to the engine; the one kept here is written
  // over in place, so a parent's siblings reuse one buffer.
  std::optional<Pos> last_top;
  std::vector<std::pair<std::size_t, std::optional<Pos>>> open;
  for (std::size_t i = 0; i < n; ++i) {
    const std::optional<std::size_t> parent = parents[i];
    ingest::BlockParts parts = ingest::block_parts(std::move(page.blocks[i]));
    const BlockId id = i;
    const std::optional<BlockId> parent_id =
        parent ? std::optional<BlockId>(*parent) : std::nullopt;
    if (engine) {
      // The blocks opened after the parent are closed by this one.
      while (!open.empty() && (!parent || open.back().first != *parent)) open.pop_back();
      if (parent && open.empty()) return std::unexpected(EngineError{"a seed's parent is closed"});
      std::optional<Pos>& last = parent ? open.back().second : last_top;
      auto pos = Pos::between(last, std::nullopt, BASELINE_ACTOR);
      if (!pos) return std::unexpected(pos.error());
      if (!last) {
        last = *pos;
      } else {
        last->elems.assign(pos->elems.begin(), pos->elems.end());
      }
      open.emplace_back(i, std::nullopt);
      const OpId op{Hlc{0, i}, BASELINE_ACTOR};
      // The engine takes the kind over only when no baseline keeps it.
      auto placed = engine->seed(
          OpRecord{op, CreateBlock{id, parent_id ? Parent::of(*parent_id) : Parent::root(),
                                   std::move(*pos), out ? parts.kind : std::move(parts.kind)}});
      if (!placed) return std::unexpected(placed.error());
      // Text that is not valid UTF-8 is read as everywhere else in the
      // mappings, one replacement character a bad byte.
      auto seeded = engine->seed_text(id, std::string_view(parts.text));
      if (!seeded && !utf8::is_valid(parts.text))
        seeded = engine->seed_text(id, to_chars(parts.text));
      if (!seeded) return std::unexpected(seeded.error());
    }
    if (out) {
      out->blocks.push_back({id, std::move(parts.kind), std::move(parts.text), parent_id, depths[i],
                             std::move(parts.prefix), std::move(parts.suffix)});
    }
  }
  return {};
}

// Whether the spans' markdown, joined in order, is `text`; with
// `lines_apart`, also whether each span but the last ends with a line
// break.
bool spans_spell(const std::vector<BaselineSpan>& spans, std::string_view text, bool lines_apart) {
  std::string_view rest = text;
  for (std::size_t i = 0; i < spans.size(); ++i) {
    const std::string& md = spans[i].markdown;
    if (!rest.starts_with(md)) return false;
    if (lines_apart && i + 1 < spans.size() && (md.empty() || !md.ends_with('\n'))) return false;
    rest.remove_prefix(md.size());
  }
  return rest.empty();
}

}  // namespace

namespace {

// The first baseline's spans of the seed blocks: each block's markdown,
// text, kind and parent.
void seed_spans(Baseline& baseline) {
  std::vector<std::string> markdown = project::render_each_block(baseline.blocks);
  baseline.spans.reserve(baseline.blocks.size());
  for (std::size_t i = 0; i < baseline.blocks.size(); ++i) {
    const BaselineBlock& b = baseline.blocks[i];
    baseline.spans.push_back({b.id, std::move(markdown[i]), b.text, b.kind, b.parent});
  }
}

EngineResult<Baseline> seed_into(Engine* engine, std::string_view text,
                                 project::Layout* layout = nullptr) {
  Baseline baseline;
  if (auto seeded = seed_blocks(engine, text, &baseline, layout); !seeded)
    return std::unexpected(seeded.error());
  seed_spans(baseline);
  return baseline;
}

}  // namespace

EngineResult<project::Layout> seed::seed_stored(Engine& engine, sync_protocol::ByteView stored) {
  auto blocks = sync_mappings_wire::codec::decode_baseline_block_views(stored);
  if (!blocks) return std::unexpected(EngineError{blocks.error().text()});
  // The text parsed here is the one project::seed_layout parses for the
  // same blocks, so its layout is theirs.
  project::Layout layout;
  if (auto seeded = seed_blocks(&engine, project::render_blocks_text(*blocks), nullptr, &layout);
      !seeded) {
    return std::unexpected(seeded.error());
  }
  return layout;
}

EngineResult<Baseline> seed::seed_page(Engine& engine, std::string_view text) {
  return seed_into(&engine, text);
}

EngineResult<Baseline> seed::seed_page(Engine& engine, std::string_view text,
                                       std::optional<project::Layout>& layout) {
  project::Layout read;
  auto seeded = seed_into(&engine, text, &read);
  if (!seeded) return seeded;
  // The layout is the seed blocks' when they render the text back, which
  // is how a page that parses to its own bytes is seeded; otherwise it is
  // left for the projection to read from the blocks. The spans are the
  // blocks' markdown, one a block, so they spell the blocks' text.
  layout.reset();
  if (spans_spell(seeded->spans, text, false)) layout = read;
  return seeded;
}

EngineResult<Baseline> seed::seed_baseline(std::string_view text) {
  return seed_into(nullptr, text);
}

EngineResult<void> seed::seed_engine(Engine& engine, std::string_view text) {
  return seed_blocks(&engine, text, nullptr);
}

bool seed::seed_comes_back(const Baseline& seeded, std::string_view text) {
  // A seed applies one creation a block and fills each block's text from
  // the baseline's, and every block keeps the formatting it was parsed
  // with, so the projection writes each block as the baseline's span
  // renders it. It parts blocks with a line break where a block does not
  // end with one, so only the last may end without; the page comes back
  // when the spans, so joined, are the text.
  if (seeded.spans.size() != seeded.blocks.size() || !seeded.observed.empty()) return false;
  return spans_spell(seeded.spans, text, true);
}

std::optional<project::Projected> seed::seed_projection(std::vector<BaselineBlock>&& blocks) {
  // The seed's baseline is the blocks and their spans, as seed_page made
  // it; the text it came back as is their markdown joined, so the same
  // spans, parted as seed_comes_back asks, spell it.
  Baseline seeded;
  seeded.blocks.swap(blocks);
  seed_spans(seeded);
  std::size_t size = 0;
  for (const BaselineSpan& span : seeded.spans) size += span.markdown.size();
  std::string text;
  text.reserve(size);
  for (const BaselineSpan& span : seeded.spans) text += span.markdown;
  if (!seed_comes_back(seeded, text)) {
    blocks.swap(seeded.blocks);
    return std::nullopt;
  }
  return project::Projected{std::move(text), std::move(seeded)};
}

}  // namespace nolvi::sync_mappings
