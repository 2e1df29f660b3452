#pragma once
// Projection: a page's merged engine state written back as markdown. Blocks
// still exactly as first seeded keep the formatting the page had; blocks that
// another device created, moved or retyped are written fresh, their lines
// ending as the page's first line does; indentation is changed only where the
// page would otherwise read back as another outline.
// The result depends only on the engine state and the seed blocks, so every
// device writes the same text for the same state.

#include <optional>
#include <vector>

#include "markdown/page.hpp"
#include "sync-engine/engine.hpp"
#include "sync-mappings/kinds.hpp"

namespace nolvi::sync_mappings::project {

struct Projected {
  std::string text;
  Baseline next;
};

// Where a block sits in an outline: at the top, under the block at an index
// of the same list, or under something that is not in the list.
struct ShapeParent {
  enum class Kind : std::uint8_t { Root, Index, Outside };
  Kind kind = Kind::Root;
  std::size_t index = 0;
  friend bool operator==(const ShapeParent& a, const ShapeParent& b) {
    return a.kind == b.kind && (a.kind != Kind::Index || a.index == b.index);
  }
};

struct Shape {
  std::uint64_t depth = 0;
  markdown::BlockKind kind = markdown::BlockKind::Paragraph;
  ShapeParent parent;
  friend bool operator==(const Shape&, const Shape&) = default;
};

// Absent for a block that does not come back as a block of its own.
using Shapes = std::vector<std::optional<Shape>>;

// What reading the blocks' text again makes of each block.
Shapes reparse_shape(const std::vector<markdown::Block>& blocks);

// Every changed index reads as expected after, and no block that read as
// expected before reads otherwise after.
bool same_shape(const std::vector<Shape>& expected, const Shapes& before, const Shapes& after,
                const std::vector<std::size_t>& changed);

// Re-indents the blocks not marked fixed where the page would otherwise read
// as another outline than `expected`, keeping only changes that leave every
// block that already read right as it was. Fails only when this does not
// settle, which would be a fault of ours.
sync_engine::EngineResult<std::vector<markdown::Block>> normalise_indentation(
    std::vector<markdown::Block> blocks, const std::vector<bool>& fixed,
    const std::vector<Shape>& expected, markdown::IndentStyle style);

// Rebases the leading indentation of a prefix (and the suffix lines written at
// the same indentation, such as a closing fence) onto `indent`.
void rebase_indentation(std::string& prefix, std::string& suffix, std::string_view indent);

// How the seed lays a page out: the indentation and the line ending the
// projection writes fresh blocks with. A function of the seed blocks alone,
// which a page keeps for as long as it is synced, so a caller that read it
// once (seed::seed_stored and seed::seed_page hand it back from the parse
// they make) may give it to every later projection through the same seed.
struct Layout {
  markdown::IndentStyle indent;
  bool crlf = false;
  friend bool operator==(const Layout&, const Layout&) = default;
};

// The layout of the text the seed blocks render (one parse of it).
Layout seed_layout(const std::vector<BaselineBlock>& seed_blocks);

// The page text of the engine state and the baseline that goes with it. Fails
// only when re-indentation does not settle, which would be a fault of ours.
sync_engine::EngineResult<Projected> project_page(const sync_engine::Engine& engine,
                                                  const std::vector<BaselineBlock>& seed_blocks);
// The same, given `layout`, which must be seed_layout(seed_blocks); without
// one it is read from the seed blocks here.
sync_engine::EngineResult<Projected> project_page(const sync_engine::Engine& engine,
                                                  const std::vector<BaselineBlock>& seed_blocks,
                                                  const std::optional<Layout>& layout);
// The same, the seed blocks handed over: they become the next baseline's
// blocks instead of being copied into it.
sync_engine::EngineResult<Projected> project_page(const sync_engine::Engine& engine,
                                                  std::vector<BaselineBlock>&& seed_blocks,
                                                  const std::optional<Layout>& layout);

}  // namespace nolvi::sync_mappings::project
