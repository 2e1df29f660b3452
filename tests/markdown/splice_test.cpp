// Line edits of a parsed page and the blank lines kept around its tables.
#include "markdown/splice.hpp"
#include "markdown/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/markdown/block_fixture.hpp"

namespace nolvi::markdown {
namespace {

using fixture::make;

// Edits run in order and are not rolled back: "A" stays although the second edit fails. The error
// holds the index asked for, 5, and the number of blocks, 2.
TEST(SpliceLines, OutOfRangeKeepsEarlierEdits) {
  MarkdownPage page = parse::parse_page("a\nb\n");
  std::vector<SpliceEntry> edits = {
      SpliceEntry{SpliceEntry::SetContent{0, "A"}},
      SpliceEntry{SpliceEntry::Remove{5}},
  };
  auto r = page.splice_lines(edits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), (SpliceError{5, 2}));
  EXPECT_EQ(page.to_markdown(), "A\nb\n");
}

// Index 1 on a one-block page appends. "last" had no line break, so one is added before "new".
TEST(SpliceLines, InsertAndSetContent) {
  MarkdownPage page = parse::parse_page("last");
  ASSERT_TRUE(
      page.splice_lines({SpliceEntry{SpliceEntry::Insert{1, make(BlockKind::Paragraph, "new")}}}));
  EXPECT_EQ(page.to_markdown(), "last\nnew\n");

  MarkdownPage crlf = parse::parse_page("a\r\nb\r\n");
  ASSERT_TRUE(
      crlf.splice_lines({SpliceEntry{SpliceEntry::Insert{1, make(BlockKind::Paragraph, "m")}}}));
  EXPECT_EQ(crlf.to_markdown(), "a\r\nm\r\nb\r\n");

  // The same text gives different results by block kind: the list item gets heading level 2, the
  // paragraph gets none, and the code block's content gains its final line break.
  MarkdownPage items = parse::parse_page("- x\nplain\n```\ncode\n```\n");
  ASSERT_TRUE(items.splice_lines({SpliceEntry{SpliceEntry::SetContent{0, "## Title"}},
                                  SpliceEntry{SpliceEntry::SetContent{1, "## Title"}},
                                  SpliceEntry{SpliceEntry::SetContent{2, "y"}}}));
  EXPECT_EQ(items.blocks[0].heading_level, 2);
  EXPECT_FALSE(items.blocks[1].heading_level);
  EXPECT_EQ(items.blocks[2].content, "y\n");
}

// Without the blank line, "text" straight under the table would read as another row. The second
// page already has its blank line and must not get another, and the third puts the paragraph above
// the table.
TEST(SeparateTables, ParagraphsAroundTablesGetOneBlankLine) {
  MarkdownPage page = parse::parse_page("| a |\n|---|\n");
  ASSERT_TRUE(
      page.splice_lines({SpliceEntry{SpliceEntry::Insert{1, make(BlockKind::Paragraph, "text")}}}));
  page.separate_tables();
  EXPECT_EQ(page.to_markdown(), "| a |\n|---|\n\ntext\n");

  MarkdownPage spaced = parse::parse_page("| a |\n|---|\n\nafter\n");
  spaced.separate_tables();
  EXPECT_EQ(spaced.to_markdown(), "| a |\n|---|\n\nafter\n");

  MarkdownPage above = parse::parse_page("| a |\n|---|\n");
  ASSERT_TRUE(above.splice_lines(
      {SpliceEntry{SpliceEntry::Insert{0, make(BlockKind::Paragraph, "intro")}}}));
  above.separate_tables();
  EXPECT_EQ(above.to_markdown(), "intro\n\n| a |\n|---|\n");
}

}  // namespace
}  // namespace nolvi::markdown
