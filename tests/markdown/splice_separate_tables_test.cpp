/*
 * Runs MarkdownPage::separate_tables and a slow reference on copies of the same random page and
 * requires equal results. random_text joins Markdown fragments, and random_page parses them and
 * applies up to three edits, so blocks can end up beside tables in ways parsing alone may not
 * give. One random engine is passed by reference through both builders, so each page depends on
 * the draws made before it. The reference changes nothing but block suffixes, which is why the
 * test compares suffixes as well as text.
 */
#include "markdown/parse.hpp"
#include "markdown/splice.hpp"
#include "text/text.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace nolvi::markdown {
namespace {

// The straightforward form of table separation, kept as the reference the
// faster one must match byte for byte: every candidate re-reads the page
// from its start.
void separate_tables_reference(MarkdownPage& page) {
  std::vector<Block>& blocks = page.blocks;
  const std::string eol = page.crlf ? "\r\n" : "\n";
  auto table_at = [&](std::size_t k) { return splice::table_text(blocks[k]); };
  auto is_table = [&](const Block& b) { return b.resolved_kind(false) == ResolvedKind::Table; };
  // Ends the block's own line first if it is still open, then adds the blank line: both "text" and
  // "text\n" become "text\n\n".
  auto separate = [&](Block& b) {
    if (!splice::ends_with_line_break(b)) b.suffix += eol;
    b.suffix += eol;
  };
  // A suffix added in one pass can change how the text after it reads, so passes repeat until one
  // changes nothing.
  while (true) {
    if (blocks.size() < 2) return;
    bool any = false;
    for (std::size_t k = 0; k < blocks.size() && !any; ++k) any = table_at(k).has_value();
    if (!any) return;
    bool changed = false;
    for (std::size_t k = 0; k + 1 < blocks.size(); ++k) {
      auto t = table_at(k);
      // Downward pass: a table that already ends in a blank line cannot take in what follows it.
      if (!t || splice::ends_with_blank_line(*t)) continue;
      // Blocks that write out to nothing add no bytes between table and neighbour, so the search
      // steps over them.
      std::size_t j = k + 1;
      while (j < blocks.size() && blocks[j].to_markdown().empty()) ++j;
      if (j >= blocks.size() || is_table(blocks[j])) continue;
      // The neighbour is not a table as a block, so if the re-read text up to and including it
      // ends in a table, it was taken in as part of one.
      auto reread = parse::reparse_blocks(blocks, j + 1);
      if (!reread.page.blocks.empty() && is_table(reread.page.blocks.back())) {
        separate(blocks[k]);
        changed = true;
      }
    }
    // Upward pass: looks for text above that keeps the table from being read as a table.
    for (std::size_t k = 1; k < blocks.size(); ++k) {
      if (!table_at(k)) continue;
      std::size_t i = k;
      bool found = false;
      // The test runs before the decrement, so block 0 is still visited. If nothing is found, i
      // has wrapped around to a huge value, so found must be checked before blocks[i] is used.
      while (i-- > 0) {
        if (!blocks[i].to_markdown().empty()) {
          found = true;
          break;
        }
      }
      if (!found || is_table(blocks[i]) || splice::ends_with_blank_line(blocks[i].to_markdown()))
        continue;
      auto reread = parse::reparse_blocks(blocks, k + 1);
      // Blank blocks at the end of the re-read are ignored. If the last one with content is a
      // table, the table survives its neighbour and needs no blank line.
      const Block* last = nullptr;
      for (const Block& b : reread.page.blocks) {
        if (!text::is_blank(b.content)) last = &b;
      }
      if (last != nullptr && is_table(*last)) continue;
      separate(blocks[i]);
      changed = true;
    }
    if (!changed) return;
  }
}

// Pieces of pages that put tables next to every kind of neighbour,
// including ones that run into a table or swallow it.
const std::vector<std::string> kPieces = {
    "| a | b |\n", "|---|---|\n", "| 1 | 2 |\n",  "a | b\n",        "--- | ---\n", "| x |\n",
    "|---|\n",     "\n",          "  \n",         "\t\n",           "text\n",      "more text",
    "- item\n",    "  - child\n", "1. one\n",     "    indented\n", "  | t |\n",   "  |---|\n",
    "```\n",       "~~~js\n",     "> quote\n",    "# Head\n",       "***\n",       "===\n",
    "<div>\n",     "$$\n",        "[^1]: note\n", "---\n",          " ",
};

std::string random_text(std::mt19937& rng, bool crlf) {
  std::uniform_int_distribution<std::size_t> count(1, 12);
  std::uniform_int_distribution<std::size_t> pick(0, kPieces.size() - 1);
  std::uniform_int_distribution<int> table_start(0, 2);
  std::string text;
  std::size_t n = count(rng);
  for (std::size_t i = 0; i < n; ++i) {
    // Whole tables often, so most pages hold one or more.
    if (table_start(rng) == 0) {
      text += "| h | i |\n|---|---|\n";
      if (table_start(rng) == 0) text += "| 1 | 2 |\n";
    } else {
      text += kPieces[pick(rng)];
    }
  }
  // No fragment holds a carriage return, so putting one before every line feed gives pure CRLF
  // text.
  if (!crlf) return text;
  std::string out;
  for (char c : text) {
    if (c == '\n') out += '\r';
    out += c;
  }
  return out;
}

// A parsed page with a few random edits, the way callers reach separation.
MarkdownPage random_page(std::mt19937& rng) {
  std::uniform_int_distribution<int> coin(0, 1);
  bool crlf = coin(rng) == 1;
  MarkdownPage page = parse::parse_page(random_text(rng, crlf));
  // Text such as "more text" has no line break to show its ending, so the flag is set to the drawn
  // choice.
  page.crlf = crlf;
  std::uniform_int_distribution<int> edits(0, 3);
  const std::vector<std::string> contents = {"text", "", "| p |\n|---|\n", "- x", "  "};
  std::uniform_int_distribution<std::size_t> content(0, contents.size() - 1);
  const std::vector<BlockKind> kinds = {BlockKind::Paragraph, BlockKind::Raw, BlockKind::Bullet,
                                        BlockKind::Code};
  std::uniform_int_distribution<std::size_t> kind(0, kinds.size() - 1);
  for (int e = edits(rng); e > 0; --e) {
    // The upper bound includes the block count, which is a valid place to insert but not to set
    // content; the condition below turns that case into an insert. The range is rebuilt each time
    // because inserts grow the page.
    std::uniform_int_distribution<std::size_t> at(0, page.blocks.size());
    Block b;
    b.kind = kinds[kind(rng)];
    b.content = contents[content(rng)];
    if (b.kind == BlockKind::Raw && coin(rng) == 1) b.content = "| n | m |\n|---|---|\n";
    std::size_t where = at(rng);
    if (coin(rng) == 1 || page.blocks.empty() || where >= page.blocks.size()) {
      (void)page.splice_lines({SpliceEntry{SpliceEntry::Insert{where, b}}});
    } else {
      (void)page.splice_lines({SpliceEntry{SpliceEntry::SetContent{where, b.content}}});
    }
  }
  return page;
}

TEST(SeparateTables, MatchesTheReferenceOnRandomPages) {
  // The seed is fixed so that the case number in a failure leads back to the same page on a later
  // run.
  std::mt19937 rng(20261214);
  int changed = 0;
  for (int c = 0; c < 3000; ++c) {
    MarkdownPage page = random_page(rng);
    MarkdownPage expected = page;
    separate_tables_reference(expected);
    const std::string before = page.to_markdown();
    page.separate_tables();
    ASSERT_EQ(page.to_markdown(), expected.to_markdown()) << "case " << c << " page:\n" << before;
    ASSERT_EQ(page.blocks.size(), expected.blocks.size());
    // Equal page text could still hide a line break stored on the wrong block, so suffixes are
    // compared one by one.
    for (std::size_t i = 0; i < page.blocks.size(); ++i) {
      ASSERT_EQ(page.blocks[i].suffix, expected.blocks[i].suffix) << "case " << c << " block " << i;
    }
    if (expected.to_markdown() != before) ++changed;
  }
  // The generator must reach pages that need separating, not only ones that don't.
  EXPECT_GT(changed, 100);
}

}  // namespace
}  // namespace nolvi::markdown
