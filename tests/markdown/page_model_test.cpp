/*
 * Checks the page model on blocks built by hand, without a parse: state tokens, the text written
 * around a block's content, journal dates taken from paths, and the line ending that closes code
 * content.
 */
#include "markdown/page.hpp"

#include <gtest/gtest.h>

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
  // Levels above six are cut to six, and a heading without a level is written with one "#".
  h.heading_level = 9;
  EXPECT_EQ(h.canonical_affixes({}, false).prefix, "###### ");
  h.heading_level.reset();
  EXPECT_EQ(h.canonical_affixes({}, true), (Affixes{"# ", "\r\n"}));
  Block code;
  code.kind = BlockKind::Code;
  code.depth = 1;
  code.lang = "js";
  // With tabs, one depth level is one tab and the width of 2 plays no part; with spaces, depth 2
  // at width 3 gives six.
  EXPECT_EQ(code.canonical_affixes({false, 2}, false), (Affixes{"\t```js\n", "\t```\n"}));
  Block item;
  item.kind = BlockKind::Ordered;
  item.depth = 2;
  EXPECT_EQ(item.canonical_affixes({true, 3}, false).prefix, "      1. ");
}

TEST(PageModel, AffixMemoIsUsedWhileTheBlockStillMatchesIt) {
  Block b;
  b.kind = BlockKind::Bullet;
  // The first pair is the source spelling, the second the canonical one it stands for.
  b.source_affixes = AffixMemo{"* ", "\r\n", "- ", "\n"};
  EXPECT_EQ(b.affixes({}, false), (Affixes{"* ", "\r\n"}));
  b.depth = 1;  // moved: the memo no longer describes it
  EXPECT_EQ(b.affixes({}, false), (Affixes{"  - ", "\n"}));
}

TEST(PageModel, JournalDayOfPath) {
  EXPECT_EQ(journal_day_of_path("journal/2025-03-01"), (TaskDate{2025, 3, 1}));
  EXPECT_EQ(journal_day_of_path("2025-03-01"), (TaskDate{2025, 3, 1}));
  // Well formed, but February has no 30th day.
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
  // This block is not code, so its content stays untouched.
  EXPECT_EQ(p.content, "x");
}

}  // namespace
}  // namespace nolvi::markdown
