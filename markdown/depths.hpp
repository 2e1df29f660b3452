#pragma once

// Depth fitting after edits: choosing the indentation of changed list
// items, code blocks and indented tables so that reading the written page
// again gives each block the depth the editor asked for. Every choice is
// confirmed by re-parsing a window of blocks around the block.

#include "markdown/page.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace nolvi::markdown::depths {

struct Segment {
  std::uint32_t depth = 0;
  std::size_t column = 0;
  std::size_t content_column = 0;
  BlockKind kind = BlockKind::Raw;
  std::uint8_t cls = 2;  // 1 nested, 0 flat, 2 no parsed block began here

  bool matches(std::uint32_t wanted_depth, std::string_view prefix) const;
};

// (column, content column) of a list item.
using Columns = std::pair<std::size_t, std::size_t>;

std::size_t marker_columns(BlockKind kind, std::string_view marker);
bool is_nested(const Block& block);

struct Replacement {
  std::size_t at;
  const Block* block;
};

std::vector<Segment> analyse_run(std::span<const Block> blocks, bool first_of_page,
                                 std::optional<Replacement> replacement = std::nullopt);
bool block_fits(const std::vector<Block>& blocks, const std::vector<Segment>& segments,
                std::size_t k);
Segment probe(const std::vector<Block>& blocks, std::size_t start, std::size_t end, std::size_t k,
              std::string_view prefix);
bool is_anchor(const std::vector<Block>& blocks, const std::vector<Segment>& segments,
               std::size_t k);
std::pair<std::size_t, std::size_t> probe_window(const std::vector<Block>& blocks,
                                                 const std::vector<Segment>& segments,
                                                 std::size_t s, std::size_t e);
std::vector<std::size_t> candidate_columns(std::optional<Columns> parent, IndentStyle style);
std::string reindent_line(std::string_view prefix, std::size_t columns, IndentStyle style);
void reindent_block(Block& block, std::size_t columns, IndentStyle style);
std::size_t subtree_end(const std::vector<Block>& blocks, std::size_t j);
void indent_new_blocks(MarkdownPage& page);
void rebuild_depths(MarkdownPage& page, std::size_t a, std::size_t b);

// A block a parse always reads the same way whatever came before it, when
// it is read as one: a top-level list item with text or an ATX heading, by
// the fields a parse gave it.
bool starts_afresh(const Block& block);
// Whether every nested block of [a, b) already reads at its depth; when it
// is, `rebuild_depths(page, a, b)` changes nothing. Only the blocks from
// `from` to the first block at or after b that `starts_afresh` are parsed
// for it, that one included. `from` is 0, or a block that `starts_afresh`
// and that a parse of the page read as such, with every byte before it as
// `blocks` write them: a parse restarts there and at the window's last
// block. False also when the window's own parse does not read its ends so.
bool fits_in_window(const std::vector<Block>& blocks, std::size_t from, std::size_t a,
                    std::size_t b);
std::vector<Block> indent_marked_blocks(const std::vector<Block>& blocks,
                                        const std::vector<bool>& from_page, std::size_t n,
                                        IndentStyle style);

}  // namespace nolvi::markdown::depths
