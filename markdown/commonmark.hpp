#pragma once

// The CommonMark layer under the block parser: which byte ranges of a page
// are multi-line regions (code, tables, HTML, footnote definitions, front
// matter, thematic breaks, display math standing on its own lines).
//
// cmark-gfm finds code blocks, HTML blocks and thematic breaks, and tables
// through a table reader of ours that follows its rules in linear time.
// Front matter, footnote definitions (cmark-gfm drops unreferenced ones and
// moves the rest) and "$" math (which it does not know) are found by our
// own scanners on top.

#include "markdown/page.hpp"

#include <string_view>
#include <vector>

namespace nolvi::markdown::commonmark {

struct BlockEvents {
  std::vector<ByteRange> fenced;  // fenced code spans
  std::vector<ByteRange> tables;  // table spans
  std::vector<ByteRange> raw;     // every span that must stay a region
  // Where each line after the front matter starts ("\n" the only line
  // break): found once here, for the block parse to divide its lines by.
  std::vector<std::size_t> line_starts;
};

// Spans are whole lines (line endings included).
BlockEvents block_events(std::string_view text);
// The same, reading the text in pieces of about `piece_bytes` (the default
// is large; tests pass small ones to cross many piece ends).
BlockEvents block_events(std::string_view text, std::size_t piece_bytes);

// Whether the line that starts at `at` (after the first line) begins a
// stretch of the text that reads the same on its own as within the whole:
// a heading line or a bullet item with text in column 0, or a line that
// starts in column 0 after a blank line. Only an open fence or HTML block
// carries on past such a line; the caller rules those out.
bool piece_may_start(std::string_view text, std::size_t at);

namespace detail {
// The same, the whole text at once, with cmark-gfm's own table extension
// finding the tables (for checking that ours finds the same; its time grows
// with the square of a row's width).
BlockEvents block_events_with_cmark_tables(std::string_view text);
}  // namespace detail

// Inline math of a text as the inline content of its paragraphs and headings
// reads it; offsets into `text`.
std::vector<ByteRange> inline_math(std::string_view text);

// Display math ("$$...$$") of a text's paragraphs and headings.
std::vector<ByteRange> display_math(std::string_view text);

}  // namespace nolvi::markdown::commonmark
