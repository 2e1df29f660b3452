/*
 * Pins the exact results of the text helpers and of the page model, where an input of a few
 * characters is enough to show each rule. The first group covers indentation, line endings and
 * Unicode classes. The second builds blocks by hand and checks the prefix and suffix they are
 * written with. The tests share no state.
 */
#include "markdown/page.hpp"
#include "markdown/text.hpp"

#include <gtest/gtest.h>

namespace nolvi::text {
namespace {

TEST(Text, IndentColumnsAndUnits) {
  // A tab runs to the next multiple of four columns: two spaces and a tab give 4, while a space, a
  // tab and a space give 4 + 1 = 5.
  EXPECT_EQ(indent_columns("  \t"), 4u);
  EXPECT_EQ(indent_columns(" \t "), 5u);
  EXPECT_EQ(indent_for_columns({true, 2}, 4), "    ");
  EXPECT_EQ(indent_for_columns({true, 2}, 3), "   ");
  EXPECT_EQ(indent_for_columns({false, 2}, 4), "\t");
  // Two columns do not fill a tab, so they stay spaces even when the unit is tabs.
  EXPECT_EQ(indent_for_columns({false, 2}, 2), "  ");
  EXPECT_EQ(level_columns({false, 2}), 4u);
}

TEST(Text, IndentAndDedentLines) {
  EXPECT_EQ(dedent_lines("  ", "  a\n\n  b\n"), "a\n\nb\n");
  // One line short of the prefix refuses the whole text; nothing is dedented in part.
  EXPECT_EQ(dedent_lines("  ", "  a\n b\n"), std::nullopt);
  // A line of only the prefix is refused too. It would become an empty line, and indent_lines
  // gives those no prefix, so the original could not be restored.
  EXPECT_EQ(dedent_lines("  ", "  a\n  \n"), std::nullopt);
  EXPECT_EQ(dedent_lines("  ", "  a\r\n\r\n  b"), "a\r\n\r\nb");
  EXPECT_EQ(indent_lines("  ", "a\n\r\nb"), "  a\n\r\n  b");
  EXPECT_EQ(indent_lines("", "a\n"), "a\n");
}

TEST(Text, LineEndings) {
  EXPECT_EQ(line_ending_of("a\r\n"), LineEnding::Crlf);
  EXPECT_EQ(line_ending_of("a\n"), LineEnding::Lf);
  EXPECT_EQ(line_ending_of("a"), LineEnding::None);
  EXPECT_EQ(trim_line_ending("a\r\n"), "a");
  EXPECT_EQ(trim_leading_spaces("  \ta"), "\ta");
}

TEST(Text, UnicodeWhiteSpace) {
  EXPECT_EQ(trim_white_space("\xE3\x80\x80 x\xC2\xA0"), "x");  // U+3000, U+00A0
  EXPECT_TRUE(is_blank("\xE2\x80\xA8\t"));                      // U+2028
  EXPECT_FALSE(is_white_space(0x200B));                          // zero width space is not
  EXPECT_TRUE(is_alphanumeric(U'é'));
  EXPECT_EQ(to_lower(0x130), U'i');
}

}  // namespace
}  // namespace nolvi::text

namespace nolvi::markdown {
namespace {

TEST(PageModel, TaskStateTokens) {
  EXPECT_EQ(task_state_from_token("cancelled"), TaskState::Cancelled);
  EXPECT_EQ(task_state_from_token("Done"), std::nullopt);
  EXPECT_EQ(token(TaskState::Now), "now");
  EXPECT_EQ(token(BlockKind::Paragraph), "paragraph");
}

TEST(PageModel, CanonicalAffixes) {
  Block h;
  h.kind = BlockKind::Heading;
  // Levels above six are held at six, and a missing level counts as one.
  h.heading_level = 9;
  EXPECT_EQ(h.canonical_affixes({}, false).prefix, "###### ");
  h.heading_level.reset();
  EXPECT_EQ(h.canonical_affixes({}, true), (Affixes{"# ", "\r\n"}));
  Block code;
  code.kind = BlockKind::Code;
  code.depth = 1;
  code.lang = "js";
  EXPECT_EQ(code.canonical_affixes({false, 2}, false), (Affixes{"\t```js\n", "\t```\n"}));
  Block item;
  item.kind = BlockKind::Ordered;
  item.depth = 2;
  EXPECT_EQ(item.canonical_affixes({true, 3}, false).prefix, "      1. ");
}

TEST(PageModel, AffixMemoIsUsedWhileTheBlockStillMatchesIt) {
  Block b;
  b.kind = BlockKind::Bullet;
  // The first pair is the source's own spelling, the second the canonical pair it stood for. At
  // depth 1 the canonical prefix is no longer "- ", so the first pair is dropped.
  b.source_affixes = AffixMemo{"* ", "\r\n", "- ", "\n"};
  EXPECT_EQ(b.affixes({}, false), (Affixes{"* ", "\r\n"}));
  b.depth = 1;  // moved: the memo no longer describes it
  EXPECT_EQ(b.affixes({}, false), (Affixes{"  - ", "\n"}));
}

TEST(PageModel, JournalDayOfPath) {
  EXPECT_EQ(journal_day_of_path("journal/2025-03-01"), (TaskDate{2025, 3, 1}));
  EXPECT_EQ(journal_day_of_path("2025-03-01"), (TaskDate{2025, 3, 1}));
  EXPECT_EQ(journal_day_of_path("journal/2025-02-30"), std::nullopt);
  EXPECT_EQ(journal_day_of_path("journal/"), std::nullopt);
}

TEST(PageModel, EndCodeWithNewline) {
  Block b;
  b.kind = BlockKind::Code;
  b.content = "x";
  b.end_code_with_newline(true);
  EXPECT_EQ(b.content, "x\r\n");
  Block p;
  p.content = "x";
  p.end_code_with_newline(false);
  EXPECT_EQ(p.content, "x");
}

}  // namespace
}  // namespace nolvi::markdown
