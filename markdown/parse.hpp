#pragma once

// The block parser: page text to a MarkdownPage. It never fails.

#include "markdown/page.hpp"

#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

namespace nolvi::markdown::parse {

MarkdownPage parse_page(std::string_view text);
// The same, written over `page`: a caller parsing page after page keeps the
// memory of its block list instead of asking for it afresh each time.
void parse_page(std::string_view text, MarkdownPage& page);

// The opening line of a fenced code block: its fence character, the length
// of the fence run and the info string (the rest of the line, trimmed).
struct Fence {
  char ch = '`';
  std::size_t run = 0;
  std::string_view info;
};
std::optional<Fence> opening_fence(std::string_view line);

struct Reparsed {
  MarkdownPage page;
  std::vector<std::size_t> starts;  // where each written block's text starts
};

// Writes blocks[0, n) (with `replacement` in place of block `at`), parses
// the text and says where each block's text started.
Reparsed reparse_blocks(const std::vector<Block>& blocks, std::size_t n,
                        std::optional<std::size_t> at = std::nullopt,
                        const Block* replacement = nullptr);

// One block per line of text[start, end), appended to `out`.
void classify_lines(std::string_view text, std::size_t start, std::size_t end,
                    std::vector<Block>& out);

ByteRange line_span(std::string_view text, ByteRange range);

std::optional<std::uint8_t> heading_marker(std::string_view text);

struct QuoteMarker {
  std::uint8_t level = 0;
  std::size_t len = 0;
};
std::optional<QuoteMarker> quote_marker(std::string_view text);

struct TaskBox {
  TaskState state = TaskState::Todo;
  std::size_t len = 4;
};
std::optional<TaskBox> task_box(std::string_view text);

std::optional<IndentStyle> indent_unit(std::string_view indent, std::size_t delta);

std::optional<std::uint8_t> bare_quote_level(const Block& block);

bool resets_lists(const Block& block);

}  // namespace nolvi::markdown::parse
