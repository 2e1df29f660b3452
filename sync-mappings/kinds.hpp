#pragma once
// The kind string of a block: the text form of its kind and attribute, held
// by the engine's type register, and the conversions between a markdown
// block and a baseline block.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "markdown/page.hpp"
#include "sync-mappings-wire/baseline.hpp"

namespace nolvi::sync_mappings {

using sync_engine::BlockId;
using sync_mappings_wire::Baseline;
using sync_mappings_wire::BaselineBlock;
using sync_mappings_wire::BaselineSpan;

// Info strings longer than this make a code block travel as raw text.
inline constexpr std::size_t CODE_INFO_LIMIT = 256;

namespace ingest {

struct BlockParts {
  std::string kind;
  std::string text;
  std::string prefix;
  std::string suffix;
  friend bool operator==(const BlockParts&, const BlockParts&) = default;
};

BlockParts block_parts(const markdown::Block& block);
// The same, taking the block's strings over.
BlockParts block_parts(markdown::Block&& block);
// The part of a kind string before its first ':'.
std::string_view kind_name(std::string_view kind);

}  // namespace ingest

namespace project {

// A block of the kind and attribute a kind string names (Raw without
// attributes for anything unreadable); content, affixes and depth empty.
markdown::Block parse_kind(std::string_view kind);
// An optional '+' then decimal digits, at most 255.
std::optional<std::uint8_t> parse_level(std::string_view text);
markdown::Block baseline_block_to_block(const BaselineBlock& block);
std::string render_baseline_block(const BaselineBlock& block);
std::string render_blocks_text(const std::vector<BaselineBlock>& blocks);
// The same text, of blocks viewed in their stored bytes.
std::string render_blocks_text(const std::vector<sync_mappings_wire::BaselineBlockView>& blocks);
// The last byte of the block's markdown (`Block::to_markdown`), '\0' when
// it is empty, without writing it.
char last_markdown_byte(const markdown::Block& block);

}  // namespace project

}  // namespace nolvi::sync_mappings
