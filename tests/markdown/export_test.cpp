/*
 * Checks the pieces a page export is built from: heading ids, display math, the shape of each
 * line, table cells and front matter rows. Blocks come from the real parser where a line's shape
 * depends on its kind; the other helpers are given raw text. Heading ids are the one part that
 * carries state from call to call.
 */
#include "markdown/export.hpp"
#include "markdown/parse.hpp"

#include <gtest/gtest.h>

namespace nolvi::markdown::exports {
namespace {

MarkdownPage page_of(const std::string& text) { return parse::parse_page(text); }

// One HeadingIds serves all the headings, so their order decides the numbers. "Intro!" also slugs
// to "intro" and, as the third, becomes "intro-3". A heading with nothing left falls back to
// "section", and each space gives its own hyphen, so two spaces give "a--b".
TEST(ExportBlocks, HeadingSlugs) {
  HeadingIds ids;
  std::vector<std::string> got;
  for (std::string_view text :
       {"Intro", "Intro", "Intro!", "¿Qué?", "!!!", "a  b", "x", "Bold code"}) {
    got.push_back(ids.next(heading_slug(text)));
  }
  EXPECT_EQ(got, (std::vector<std::string>{"intro", "intro-2", "intro-3", "qué", "section", "a--b",
                                           "x", "bold-code"}));
  EXPECT_EQ(heading_slug("İstanbul"), "istanbul");
  EXPECT_EQ(heading_slug("-_ x\t-"), "x");
}

// Everything between the dollar signs is kept, line breaks included. Indentation and a block id
// outside them are dropped, but other text or a second formula on the line means it is not display
// math.
TEST(ExportBlocks, DisplayMath) {
  EXPECT_EQ(display_math_source("$$\nE = mc^2\n$$\n"), "\nE = mc^2\n");
  EXPECT_EQ(display_math_source("  $$x$$\r\n"), "x");
  EXPECT_EQ(display_math_source("$$x$$ ^m1\n"), "x");
  EXPECT_FALSE(display_math_source("$$a$$ text\n"));
  EXPECT_FALSE(display_math_source("$$a$$ $$b$$\n"));
  EXPECT_FALSE(display_math_source("plain\n"));
}

TEST(ExportBlocks, LineShapesInTheirTestOrder) {
  MarkdownPage page = page_of(
      "![a pic](my pic#1.png)\n![[gone.png]]\n![[big.mp3]]\n![[Other#^p1]]\n- ![[Other]]\n"
      "- ![[x.png]]\n>\n>>\ntext\n![[my pic#1.png]]\n");
  std::vector<LineShape> shapes;
  // Shapes are taken in block order, so the indexes below follow the lines of the page.
  for (const Block& b : page.blocks) shapes.push_back(line_shape(b));
  ASSERT_EQ(shapes.size(), 10u);
  EXPECT_EQ(std::get<embed::ImageEmbed>(shapes[0]).target, "my pic#1.png");
  EXPECT_EQ(std::get<embed::ImageEmbed>(shapes[0]).alt, "a pic");
  EXPECT_EQ(std::get<embed::ImageEmbed>(shapes[1]).target, "gone.png");
  EXPECT_EQ(std::get<AudioLine>(shapes[2]).target, "big.mp3");
  EXPECT_EQ(std::get<embed::EmbedLine>(shapes[3]).anchor, "p1");
  // A whole-line embed in a list item is no transclusion; an image is.
  EXPECT_EQ(shapes[4], LineShape(TextLine{}));
  EXPECT_EQ(std::get<embed::ImageEmbed>(shapes[5]).target, "x.png");
  // The number is the quote depth, one for each ">".
  EXPECT_EQ(shapes[6], LineShape(EmptyQuoteLine{1}));
  EXPECT_EQ(shapes[7], LineShape(EmptyQuoteLine{2}));
  EXPECT_EQ(shapes[8], LineShape(TextLine{}));
  // In the wikilink form a '#' starts a fragment, so this is no image row.
  EXPECT_EQ(std::get<embed::EmbedLine>(shapes[9]).fragment, "1.png");
  // Characters with a meaning of their own in an address are escaped, "%" among them, so a "#" in
  // a file name does not start a fragment.
  EXPECT_EQ(relative_address("a%b?c\\d#e"), "./a%25b%3Fc%5Cd%23e");
}

TEST(ExportBlocks, Tables) {
  auto t = table_cells("| a | *b* |\n|:-|--:|\n| 1 | 2 |\n| 3 |\n");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->alignments,
            (std::vector<table::Alignment>{table::Alignment::Left, table::Alignment::Right}));
  ASSERT_EQ(t->header.size(), 2u);
  ASSERT_FALSE(t->header[1].empty());
  // Cells hold parsed inline runs rather than raw text, so the emphasis of "*b*" shows up as a
  // mark on a run.
  bool em = false;
  for (const auto& run : t->header[1]) {
    for (const auto& m : run.marks) em = em || m.kind == inlines::MarkKind::Em;
  }
  EXPECT_TRUE(em);
  ASSERT_EQ(t->rows.size(), 2u);
  // A short row keeps the cells it has and is not padded to the header's two.
  EXPECT_EQ(t->rows[1].size(), 1u);
  EXPECT_FALSE(table_cells("not | a table"));
}

TEST(ExportBlocks, FrontMatterRows) {
  auto rows = front_matter_rows("---\ntitle: Trip\ntags:\n- a\n- b\n---\n");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0], (FrontMatterRow{"title", "Trip", 0, 0, true}));
  EXPECT_EQ(rows[1], (FrontMatterRow{"tags", "- a\n- b", 1, 3, false}));

  EXPECT_FALSE(front_matter_rows("---\nnote: see: this\n---\n")[0].plain);
  // An unclosed bracket makes its own row and the one after it not plain, while the row before it
  // stays plain.
  auto unbalanced = front_matter_rows("---\na: 1\nkey: [a, b\nc: 2\n---\n");
  EXPECT_TRUE(unbalanced[0].plain);
  EXPECT_FALSE(unbalanced[1].plain);
  EXPECT_FALSE(unbalanced[2].plain);
  // Brackets inside quotes do not count, and the doubled and the escaped quote do not end their
  // strings, so the row after them is still plain.
  auto quoted = front_matter_rows("---\nq: 'it''s [x'\nd: \"a \\\" ]\"\nz: ok\n---\n");
  EXPECT_TRUE(quoted[2].plain);
  auto mixed = front_matter_rows(
      "---\nk: v\nnot a row\n# comment\nm: -x\nn: - x\ndesc:\n  one\n\n  two\n---\n");
  EXPECT_FALSE(mixed[0].plain);  // followed by a keyless row
  EXPECT_FALSE(mixed[1].key);
  // "-x" is a plain value, but "- x" with a space would start a list.
  EXPECT_TRUE(mixed[3].plain);
  EXPECT_FALSE(mixed[4].plain);
  EXPECT_EQ(mixed[5].value, "  one\n\n  two");
  EXPECT_EQ(front_matter_rows("---\nmode: outliner\n---\n").size(), 1u);
}

}  // namespace
}  // namespace nolvi::markdown::exports
