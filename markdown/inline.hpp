#pragma once

// Inline constructs of block text and the trailing block anchor " ^id".

#include "markdown/page.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nolvi::markdown::inlines {

enum class MarkKind : std::uint8_t {
  Strong = 0,
  Em = 1,
  Code = 2,
  Strike = 3,
  Highlight = 4,
  Link = 5,
  Wikilink = 6,
  Tag = 7,
  InlineMath = 8,
  FootnoteRef = 9,
  TaskMeta = 10,
};

struct Mark {
  MarkKind kind = MarkKind::Strong;
  // Link: the destination; Wikilink: the page; Tag: the tag name.
  std::string text;
  // Wikilink: the block anchor id of the target, when one is written.
  std::optional<std::string> anchor;
  // Wikilink: written as an embed ("![[").
  bool embed = false;
  friend bool operator==(const Mark&, const Mark&) = default;
};

inline Mark make_mark(MarkKind kind, std::string text = {}) {
  Mark m;
  m.kind = kind;
  m.text = std::move(text);
  return m;
}

struct InlineRun {
  std::string text;
  std::vector<Mark> marks;
  bool syntax = false;
  bool conceal = false;
  bool reference = false;
  friend bool operator==(const InlineRun&, const InlineRun&) = default;
};

struct BlockAnchor {
  std::size_t pos = 0;  // position of the " ^"
  std::string_view id;
};

struct AnchorSplit {
  std::string_view content;
  std::string_view anchor;  // " ^id", or empty
};

std::optional<BlockAnchor> find_block_anchor(std::string_view text);
AnchorSplit split_anchor(std::string_view text);

// Byte ranges of the inline math of a text (single-dollar math on one line).
std::vector<ByteRange> math_spans(std::string_view text);

std::vector<InlineRun> scan_inlines(std::string_view text);
std::vector<InlineRun> scan_block(BlockKind kind, std::string_view content);

// The first run of exactly `n` backticks in text[from, to), or npos.
std::size_t find_backtick_run(std::string_view text, std::size_t from, std::size_t to,
                              std::size_t n);

struct LinkDestination {
  std::string destination;
  std::size_t end = 0;  // just after the closing ')'
};
// Reads "(destination "title")" starting at the '(' at `open`.
std::optional<LinkDestination> link_destination(std::string_view text, std::size_t open);

}  // namespace nolvi::markdown::inlines
