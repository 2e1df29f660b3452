/*
 * Checks which texts count as pipe tables, how their lines become header, delimiter and body rows,
 * and which bytes each cell covers. Cells store offsets into the text given to parse_table, and
 * cell_text cuts them back out, so expectations compare source bytes rather than copies.
 * parse_table and is_table run over the same list of texts and must agree on each.
 */
#include "markdown/table.hpp"

#include <gtest/gtest.h>

namespace nolvi::markdown::table {
namespace {

// The table argument must be the text that was parsed, since offsets mean nothing in another
// string. The end offset is exclusive, so start 2 and end 3 give one byte.
std::string cell_text(std::string_view table, const TableCell& c) {
  return std::string(table.substr(c.content.start, c.content.end - c.content.start));
}

// The delimiter row needs as many cells as the header: "a | b" has two and "---" one, so that pair
// is refused. Each delimiter cell needs a dash, which rules out ":" and "::", and the dashes may
// not be broken up, which rules out "- -". A blank line between the two rows also breaks the
// table.
TEST(PipeTable, Recognition) {
  struct Case {
    std::string text;
    bool table;
  };
  const std::vector<Case> cases = {
      {"| a | b |\n|---|:-:|\n| 1 | 2 |\n", true},
      {"a | b\n--|--\n", true},
      {"a | b\n---\n", false},
      {"a\n|---\n", true},
      {"| a | b |\n|---|\n", false},
      {"| a |\n\n|---|", false},
      {"| a |", false},
      {"|:-|\n|:-|\n", true},
      {"| a |\n| : |\n", false},
      {"| a |\n| :: |\n", false},
      {"| a |\n| - - |\n", false},
      {"| a |\n| -x- |\n", false},
      {"| a |\n|  |\n", false},
      {"| a |\r\n|---|\r\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_table(c.text).has_value(), c.table);
    EXPECT_EQ(is_table(c.text), c.table);
  }
}

TEST(PipeTable, RowsCellsAndAlignments) {
  std::string t = "| a | b |\n|---|:-:|\n| 1 | 2 |\n";
  auto table = parse_table(t);
  ASSERT_TRUE(table);
  EXPECT_EQ(table->alignments, (std::vector<Alignment>{Alignment::Default, Alignment::Center}));
  ASSERT_EQ(table->rows.size(), 3u);
  EXPECT_EQ(table->rows[0].kind, RowKind::Header);
  EXPECT_EQ(table->rows[1].kind, RowKind::Delimiter);
  EXPECT_EQ(table->rows[2].kind, RowKind::Body);
  EXPECT_EQ(cell_text(t, table->rows[2].cells[1]), "2");
  // Delimiter cells have no inline text, so they carry no spans.
  EXPECT_TRUE(table->rows[1].cells[0].spans.empty());
  ASSERT_EQ(table->rows[0].cells[0].spans.size(), 1u);
  EXPECT_EQ(table->rows[0].cells[0].spans[0].text, "a");
  // Leading pipe, two separators, trailing pipe, line ending on the first line.
  EXPECT_EQ(table->segments[0], (ByteRange{0, 1}));
  // In "| a | b |\n" the pipes sit at offsets 0, 4 and 8 and the line ending at 9; each range
  // excludes its end.
  EXPECT_EQ(table->segments[1], (ByteRange{4, 5}));
  EXPECT_EQ(table->segments[2], (ByteRange{8, 9}));
  EXPECT_EQ(table->segments[3], (ByteRange{9, 10}));
}

// A colon on the left, on both sides or on the right gives left, center or right; no colon gives
// the default.
TEST(PipeTable, AlignmentsOfDelimiterCells) {
  auto t = parse_table("a|b|c|d\n---|:--|:-:|--:\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->alignments, (std::vector<Alignment>{Alignment::Default, Alignment::Left,
                                                   Alignment::Center, Alignment::Right}));
}

// The backslash stays in both the cell's bytes and its spans, so nothing is unescaped at this
// stage.
TEST(PipeTable, EscapedPipesAndCodeSpansDoNotSplit) {
  std::string t = "| x \\| y | z |\n|---|---|\n| `a|b` | c |\n";
  auto table = parse_table(t);
  ASSERT_TRUE(table);
  ASSERT_EQ(table->rows[0].cells.size(), 2u);
  EXPECT_EQ(cell_text(t, table->rows[0].cells[0]), "x \\| y");
  ASSERT_EQ(table->rows[2].cells.size(), 2u);
  // The cell may be split into several spans, so their texts are joined before comparing.
  std::string joined;
  for (const auto& r : table->rows[0].cells[0].spans) joined += r.text;
  EXPECT_EQ(joined, "x \\| y");
  // The text is two backslashes and a pipe. The first backslash escapes the second, which leaves
  // the pipe at offset 2 a real separator.
  EXPECT_EQ(pipe_positions("\\\\|"), (std::vector<std::size_t>{2}));
}

// Outer pipes and leading spaces add no cells, so "|a|" and "a" both give one. A lone "|" still
// gives one empty cell.
TEST(PipeTable, RowShapes) {
  struct Case {
    std::string row;
    std::vector<std::string> cells;
  };
  for (const Case& c : std::vector<Case>{{"|", {""}},
                                         {"| a", {"a"}},
                                         {"|a|", {"a"}},
                                         {"a", {"a"}},
                                         {"a | b |", {"a", "b"}},
                                         {" | a | b", {"a", "b"}}}) {
    SCOPED_TRACE(c.row);
    // Each row is placed under a one-column header and delimiter, which makes it rows[2]. "a | b"
    // then also shows that a row may be wider than its table.
    std::string t = "h\n|-|\n" + c.row + "\n";
    auto table = parse_table(t);
    ASSERT_TRUE(table);
    std::vector<std::string> got;
    for (const auto& cell : table->rows[2].cells) got.push_back(cell_text(t, cell));
    EXPECT_EQ(got, c.cells);
  }
  // Body rows are neither padded nor cut to the header's two columns: they keep their one and
  // three cells.
  auto wide = parse_table("| a | b |\n|---|---|\n| 1 |\n| 1 | 2 | 3 |\n");
  ASSERT_TRUE(wide);
  EXPECT_EQ(wide->rows[2].cells.size(), 1u);
  EXPECT_EQ(wide->rows[3].cells.size(), 3u);
}

}  // namespace
}  // namespace nolvi::markdown::table
