#pragma once

// Pipe tables: recognition of a raw block's text as a table, and its rows,
// cells, alignments and markup ranges for the callers that render it.

#include "markdown/inline.hpp"
#include "markdown/page.hpp"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace nolvi::markdown::table {

enum class Alignment : std::uint8_t { Default = 0, Left = 1, Center = 2, Right = 3 };
enum class RowKind : std::uint8_t { Header = 0, Delimiter = 1, Body = 2 };

struct TableCell {
  std::vector<inlines::InlineRun> spans;
  ByteRange raw;
  ByteRange content;
};

struct TableRow {
  std::vector<TableCell> cells;
  RowKind kind = RowKind::Body;
};

struct PipeTable {
  std::vector<TableRow> rows;
  std::vector<Alignment> alignments;
  std::vector<ByteRange> segments;
};

// Positions of the unescaped pipes of one line's content.
std::vector<std::size_t> pipe_positions(std::string_view line);

// True when the text is a pipe table (the same test as parse_table, without
// building the rows).
bool is_table(std::string_view text);
std::optional<PipeTable> parse_table(std::string_view text);

// Inline runs of a cell's content, with escaped pipes read as '|' and each
// removed backslash given back as its own run.
std::vector<inlines::InlineRun> scan_cell_inlines(std::string_view content);

}  // namespace nolvi::markdown::table
