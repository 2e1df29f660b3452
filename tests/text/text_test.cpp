/*
 * Exercises the indentation, line-ending, white-space and shortening helpers with small literal
 * inputs whose results can be worked out by hand. Several inputs hold multi-byte UTF-8 characters,
 * since the helpers take bytes but decide by character.
 */
#include "text/text.hpp"

#include <gtest/gtest.h>

namespace nolvi::text {
namespace {

TEST(Text, IndentColumnsAndUnits) {
  EXPECT_EQ(indent_columns("  \t"), 4u);
  // One column for the space, on to 4 for the tab, then 5.
  EXPECT_EQ(indent_columns(" \t "), 5u);
  EXPECT_EQ(indent_for_columns({true, 2}, 4), "    ");
  EXPECT_EQ(indent_for_columns({true, 2}, 3), "   ");
  EXPECT_EQ(indent_for_columns({false, 2}, 4), "\t");
  EXPECT_EQ(indent_for_columns({false, 2}, 2), "  ");
  EXPECT_EQ(level_columns({false, 2}), 4u);
}

TEST(Text, IndentAndDedentLines) {
  EXPECT_EQ(dedent_lines("  ", "  a\n\n  b\n"), "a\n\nb\n");
  EXPECT_EQ(dedent_lines("  ", "  a\n b\n"), std::nullopt);
  // A line holding the indent and nothing else is refused, while a line that is already empty
  // passes.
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
  EXPECT_TRUE(is_blank("\xE2\x80\xA8\t"));                     // U+2028
  EXPECT_FALSE(is_white_space(0x200B));                        // zero width space is not
  EXPECT_TRUE(is_alphanumeric(U'é'));
  EXPECT_EQ(to_lower(0x130), U'i');
}

TEST(Text, EllipsizeMiddleCutsLongNamesAtCharacterBoundaries) {
  const std::string n24 = "abcdefghijklmnopqrstuvwx";
  EXPECT_EQ(ellipsize_middle(n24), n24);
  // 25 characters: 12 kept, one ellipsis, 11 kept, which drops m and n.
  EXPECT_EQ(ellipsize_middle(n24 + "y"), "abcdefghijkl\u2026opqrstuvwxy");
  EXPECT_EQ(ellipsize_middle(""), "");
  // 30 two- and three-byte characters: counted as characters, never cut inside one.
  std::string wide;
  for (int i = 0; i < 15; ++i) wide += "\u00e9\u6f22";
  const std::string cut = ellipsize_middle(wide);
  EXPECT_EQ(scalar_count(cut), 24u);
  std::string head, tail;
  for (int i = 0; i < 6; ++i) head += "\u00e9\u6f22";
  // The tail is 11 characters, an odd count, so it begins with the second character of a pair.
  tail = "\u6f22";
  for (int i = 0; i < 5; ++i) tail += "\u00e9\u6f22";
  EXPECT_EQ(cut, head + "\u2026" + tail);
}

}  // namespace
}  // namespace nolvi::text
