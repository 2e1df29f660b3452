// The depths of a page's nested blocks, read and rebuilt over a range.
#include "markdown/depths.hpp"
#include "markdown/parse.hpp"

#include <gtest/gtest.h>

#include <random>

#include <string>
#include <vector>

#include "tests/markdown/block_fixture.hpp"

namespace nolvi::markdown {
namespace {

using fixture::make;

TEST(Depths, CandidateColumnsFollowTheirOrder) {
  EXPECT_EQ(depths::candidate_columns(depths::Columns{0, 3}, IndentStyle{true, 2}),
            (std::vector<std::size_t>{3, 4, 5, 6, 2, 1}));
  EXPECT_EQ(depths::candidate_columns(std::nullopt, IndentStyle{}), (std::vector<std::size_t>{0}));
  EXPECT_EQ(depths::candidate_columns(depths::Columns{0, 2}, IndentStyle{false, 2}),
            (std::vector<std::size_t>{4, 2, 3, 5, 6, 7, 1}));
}

TEST(Depths, MarkerColumnsLeaveOutTheTaskBox) {
  EXPECT_EQ(depths::marker_columns(BlockKind::Task, "- [x] "), 2u);
  EXPECT_EQ(depths::marker_columns(BlockKind::Ordered, "10. "), 4u);
}

TEST(Depths, RebuildMovesOnlyTheEditedRange) {
  MarkdownPage page = parse::parse_page("- a\n- b\n- c\n");
  page.blocks[1].depth = 1;
  page.blocks[2].depth = 1;
  page.rebuild_depths(1, 2);
  EXPECT_EQ(page.to_markdown(), "- a\n  - b\n- c\n");
  MarkdownPage same = parse::parse_page("- a\n- b\n");
  same.blocks[1].depth = 1;
  same.rebuild_depths(1, 1);
  EXPECT_EQ(same.to_markdown(), "- a\n- b\n");
}

TEST(Depths, FitsARunOfNestedItems) {
  MarkdownPage page = parse::parse_page("- a\n- a2\n- b\n");
  page.blocks[1].depth = 1;
  page.blocks[2].depth = 2;
  page.rebuild_depths(1, 3);
  MarkdownPage again = parse::parse_page(page.to_markdown());
  ASSERT_EQ(again.blocks.size(), 3u);
  EXPECT_EQ(again.blocks[1].depth, 1u);
  EXPECT_EQ(again.blocks[2].depth, 2u);
  EXPECT_EQ(again.blocks[0].to_markdown(), "- a\n");
}

TEST(Depths, IndentMarkedBlocksWithoutProbing) {
  MarkdownPage page = parse::parse_page("- parent\n");
  std::vector<Block> blocks = page.blocks;
  Block child = make(BlockKind::Bullet, "child", 1);
  child.prefix = "- ";
  child.suffix = "\n";
  blocks.push_back(child);
  auto out = depths::indent_marked_blocks(blocks, {true, false}, 2, page.indent);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[1].prefix, "  - ");
  EXPECT_EQ(out[0].origin, page.blocks[0].origin);
}

TEST(Depths, ACodeBlocksClosingFenceMovesWithItsOpeningFence) {
  // Suffixes as a code block can carry them: the fence alone, after a line
  // break that ends content without one, and none at all (an unclosed fence).
  const struct {
    std::string suffix, want;
  } cases[] = {
      {"```\n", "   ```\n"},
      {"  ```\n", "   ```\n"},
      {"\n  ```\n", "\n   ```\n"},
      {"", ""},
  };
  MarkdownPage page = parse::parse_page("1. parent\n");
  for (const auto& c : cases) {
    std::vector<Block> blocks = page.blocks;
    Block code = make(BlockKind::Code, "x", 1);
    code.prefix = "  ```\n";
    code.suffix = c.suffix;
    blocks.push_back(code);
    auto out = depths::indent_marked_blocks(blocks, {true, false}, 2, page.indent);
    EXPECT_EQ(out[1].prefix, "   ```\n");
    EXPECT_EQ(out[1].suffix, c.want) << c.suffix;
  }
}

}  // namespace
}  // namespace nolvi::markdown

namespace nolvi::markdown {
namespace {

// Random depth requests over small outlines: blocks outside the edited
// range keep their text, and a request that reads back is never undone.
TEST(Depths, RandomRequestsKeepBlocksOutsideTheRange) {
  const std::vector<std::string> lines = {"- a",     "  - b", "    - c", "1. n", "   - m",
                                          "- [ ] t", "text",  "  more",  "",     "```",
                                          "x",       "```",   "\t- tab"};
  std::mt19937 rng(314159);
  for (int round = 0; round < 60; ++round) {
    std::string text;
    int n = 3 + static_cast<int>(rng() % 8);
    for (int i = 0; i < n; ++i) text += lines[rng() % lines.size()] + "\n";
    MarkdownPage page = parse::parse_page(text);
    if (page.blocks.empty()) continue;
    std::size_t a = rng() % page.blocks.size();
    std::size_t b = a + 1 + rng() % (page.blocks.size() - a);
    for (std::size_t k = a; k < b; ++k) {
      if (depths::is_nested(page.blocks[k]))
        page.blocks[k].depth = static_cast<std::uint32_t>(rng() % 3);
    }
    MarkdownPage before = page;
    SCOPED_TRACE(text);
    page.rebuild_depths(a, b);
    ASSERT_EQ(page.blocks.size(), before.blocks.size());
    for (std::size_t k = 0; k < page.blocks.size(); ++k) {
      if (k >= a && k < b) continue;
      EXPECT_EQ(page.blocks[k].prefix, before.blocks[k].prefix) << k;
    }
  }
}

}  // namespace
}  // namespace nolvi::markdown

namespace nolvi::markdown {
namespace {

// Pages of lines that nest unevenly, open fences, tables, HTML, footnotes,
// setext underlines and quotes, with blocks of a range given new depths,
// indentation and text: whenever the window between the top-level items
// or headings around the range says every block fits, fitting the whole
// page changes nothing, so the window may stand in for it.
TEST(Depths, AWindowThatFitsMeansTheWholePageFits) {
  const std::vector<std::string> lines = {
      "- a",         "  - b",  "    - c",   "   - odd", " - one",  "1. n",  "   - m",  "- [ ] t",
      "- [x] x",     "text",   "  more",    "",         "```",     "x",     "# H",     "## h2",
      "---",         "===",    "| a | b |", "|---|",    "> q",     "<div>", "[^1]: n", "    code",
      "\t- tab",     "$$",     "* s",       "2) two",   "- | c |", "  ```", "- ",      "~~~",
      "  | a | b |", "  |---|"};
  std::mt19937 rng(271828);
  int windowed = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int n = 4 + static_cast<int>(rng() % 14);
    const bool crlf = rng() % 8 == 0;
    for (int i = 0; i < n; ++i) text += lines[rng() % lines.size()] + (crlf ? "\r\n" : "\n");
    MarkdownPage page = parse::parse_page(text);
    if (page.blocks.size() < 3 || page.to_markdown() != text) continue;
    std::vector<std::size_t> fresh = {0};
    for (std::size_t p = 1; p < page.blocks.size(); ++p) {
      if (depths::starts_afresh(page.blocks[p])) fresh.push_back(p);
    }
    const std::size_t from = fresh[rng() % fresh.size()];
    if (from + 1 >= page.blocks.size()) continue;
    const std::size_t a = from + 1 + rng() % (page.blocks.size() - from - 1);
    const std::size_t b = a + 1 + rng() % std::min<std::size_t>(3, page.blocks.size() - a);
    for (std::size_t k = a; k < b; ++k) {
      Block& blk = page.blocks[k];
      switch (rng() % 4) {
        case 0:
          if (depths::is_nested(blk)) blk.depth = static_cast<std::uint32_t>(rng() % 3);
          break;
        case 1:
          if (blk.is_list_item()) depths::reindent_block(blk, rng() % 7, page.indent);
          break;
        case 2: blk.content += " done"; break;
        default: break;
      }
    }
    SCOPED_TRACE(text);
    SCOPED_TRACE(testing::Message() << "from " << from << " range " << a << "-" << b);
    if (!depths::fits_in_window(page.blocks, from, a, b)) continue;
    ++windowed;
    MarkdownPage fitted = page;
    fitted.rebuild_depths(a, b);
    EXPECT_EQ(fitted.to_markdown(), page.to_markdown());
  }
  EXPECT_GT(windowed, 300);
}

}  // namespace
}  // namespace nolvi::markdown
