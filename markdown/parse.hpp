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

// A parse kept to be brought up to date after an edit of the page: the
// page, and which of its blocks are fenced code that could not be read as
// such (they weigh in the page's indent style).
struct EditableParse {
  MarkdownPage page;
  std::vector<std::size_t> fallback;
};
EditableParse parse_editable(std::string_view text);

// How many blocks at the start of a page, and then at its end, are the
// same before an edit and after it, position by position (equal in every
// field but where they stand in the text).
struct KeptBlocks {
  std::size_t head = 0;
  std::size_t tail = 0;
};

// Brings `parse` to `text` (the page after an edit): the result is what
// parse_editable(text) gives, but only the stretch of the page around what
// changed is read again, from a line where a piece may start to another.
// An edit that changes the page's front matter or where it ends, or a
// stretch whose end stays inside a fence or HTML block, has the whole page
// read again.
KeptBlocks reparse_after_edit(EditableParse& parse, std::string_view text);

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
