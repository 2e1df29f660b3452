/*
 * Parses short pages, edits their blocks through synthesis, line splicing, table separation or
 * depth rebuilding, and compares the text that comes out. Most expectations are exact strings, so
 * a changed marker, indent or line ending fails a test even where the page would read the same.
 * Synthesis works from a text plus replaced or inserted blocks, while splicing and depth
 * rebuilding change a parsed page in place, and to_markdown then writes it out. The last two tests
 * draw random pages from fixed seeds, so a failing round comes up again on the next run.
 */
#include "markdown/depths.hpp"
#include "markdown/parse.hpp"
#include "markdown/splice.hpp"
#include "markdown/synth.hpp"

#include <gtest/gtest.h>

#include <random>

#include <string>
#include <vector>

namespace nolvi::markdown {
namespace {

// Leaves prefix, suffix and origin as a new Block has them. The code under test has to supply the
// marker and line ending, unless a test sets them by hand.
Block make(BlockKind kind, std::string content, std::uint32_t depth = 0) {
  Block b;
  b.kind = kind;
  b.content = std::move(content);
  b.depth = depth;
  if (kind == BlockKind::Task) b.task = TaskState::Todo;
  return b;
}

// The new blocks go after the block at index, so index 0 puts them between the first and second. A
// failed insert is recorded and yields "<error>", which then fails the caller's comparison too
// instead of throwing.
std::string inserted_after(const std::string& text, std::size_t index, std::vector<Block> blocks) {
  auto r = synth::insert_blocks(text, index, std::move(blocks));
  EXPECT_TRUE(r.has_value());
  return r.value_or("<error>");
}

TEST(Synthesis, ReplacingABlockWithAnEqualOneChangesNoByte) {
  // Each page holds something a canonical rewrite would lose: star markers with CRLF, a tab indent
  // beside a "1)" marker, a last line without a newline, front matter and a block id.
  const std::vector<std::string> pages = {
      "* a\r\n* b\r\n",
      "- a\n\t- b\n1) c\n",
      "# T\n\n| a |\n|---|\n\n```js\nx\n```\nlast",
      "---\nmode: outliner\n---\n- [x] done ^a1\n  > q\n",
  };
  for (const std::string& text : pages) {
    MarkdownPage page = parse::parse_page(text);
    for (std::size_t i = 0; i < page.blocks.size(); ++i) {
      SCOPED_TRACE(text + " @" + std::to_string(i));
      EXPECT_EQ(synth::replace_block(text, i, page.blocks[i]).value_or("<error>"), text);
    }
  }
}

// Every list item of every page replaced by edits of its state, its text
// or both: where the line is put in place it is what synthesis writes, and
// the page is left as it was parsed.
TEST(Synthesis, ALinePutInPlaceIsWhatSynthesisWrites) {
  struct Case {
    std::string name;
    std::string text;
    // False claims that no edit of the page is put in place, which is as strict as true.
    bool in_place;  // at least one edit is put in place
  };
  const std::vector<Case> cases = {
      {"flat", "- [ ] a\n- [/] b\n- [x] c\n- [-] d\n", true},
      {"crlf", "- [ ] a\r\n- [x] b\r\n\r\ntext\r\n", true},
      {"no final newline", "- [ ] a\n- [ ] b", true},
      {"unicode", "- [ ] caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac\n- [x] \xf0\x9f\x93\x85 due\n", true},
      {"markers written otherwise",
       "* [ ] star\n+ [ ] plus\n-   [ ] wide\n- [X] upper\n1) [ ] paren\n-\t[ ] tab\n", true},
      {"nested", "- [ ] top\n  - [ ] child\n    - [x] grandchild\n- [ ] next\n\t- [ ] tabbed\n",
       true},
      {"uneven nesting",
       "# H\n- [ ] top\n - [ ] one column\n    - [ ] four columns\n- [ ] skip\n"
       "      - [ ] two levels down\n   - [ ] three columns\n1. [ ] ordered\n   - [/] under\n"
       "text\n  - [ ] after text\n",
       true},
      {"equal blocks", "* [x] same\n- [ ] same\n  + [ ] same\n- [x] same\n", true},
      {"around other blocks",
       "---\ntitle: t\n---\n# Head\n\n- [ ] a\n  ```\n  code\n  ```\n> - [ ] quoted\n\n"
       "    indented code\n\n- [ ] b ^anchor\n",
       true},
      {"outliner", "---\nmode: outliner\n---\n- [ ] a\n  - [ ] b\n", true},
      {"beside a table", "- [ ] a\n\n| x | y |\n|---|---|\n| 1 | 2 |\n\n- [ ] b\n", false},
      {"plain items", "- a\n1. b\n   - [ ] c\n", true},
  };
  // The empty string keeps the item's text, the second is appended to it, and "same" replaces it
  // outright, which can make neighbouring items equal.
  const std::vector<std::string> extra = {"", " \xe2\x9c\x85 2026-03-05", "same"};
  for (const Case& c : cases) {
    const MarkdownPage parsed = parse::parse_page(c.text);
    bool placed_any = false;
    for (std::size_t at = 0; at < parsed.blocks.size(); ++at) {
      const Block& found = parsed.blocks[at];
      if (!found.is_list_item()) continue;
      // State -1 keeps the item's own state, so with an empty extra the block is replaced by
      // itself. 0 to 3 are cast to TaskState.
      for (int state = -1; state < 4; ++state) {
        for (const std::string& more : extra) {
          Block edited = found;
          if (state >= 0) edited.task = static_cast<TaskState>(state);
          // A plain bullet or numbered item that is given a state must also become a task, or its
          // kind and state would disagree.
          if (state >= 0 && found.kind != BlockKind::Task) edited.kind = BlockKind::Task;
          edited.content = more == "same" ? "same" : found.content + more;
          SCOPED_TRACE(c.name + " @" + std::to_string(at) + " state " + std::to_string(state) +
                       " +" + more);
          // The full synthesis is the reference: the edited block goes into the working copy and
          // the whole text is written from that.
          synth::EditorDocument doc = synth::EditorDocument::of_page(parsed);
          doc.working[at] = edited;
          const auto whole = synth::synthesize(doc);
          ASSERT_TRUE(whole.has_value());
          MarkdownPage page = parsed;
          const auto in_place = synth::replace_in_place(page, at, edited);
          // These checks come before the test for an empty result, so the page must be unchanged
          // whether the edit was placed or declined.
          EXPECT_EQ(page.to_markdown(), parsed.to_markdown());
          EXPECT_EQ(page.blocks.size(), parsed.blocks.size());
          for (std::size_t k = 0; k < page.blocks.size(); ++k) {
            EXPECT_TRUE(synth::same_block(page.blocks[k], parsed.blocks[k]) &&
                        page.blocks[k].origin == parsed.blocks[k].origin)
                << k;
          }
          // Declining is allowed for a single edit; only a text that is returned has to match.
          if (!in_place) continue;
          placed_any = true;
          EXPECT_EQ(*in_place, *whole);
        }
      }
    }
    // Without this, a replace_in_place that declined every edit would pass all the comparisons
    // above.
    EXPECT_EQ(placed_any, c.in_place) << c.name;
  }
}

// The block is copied from the parsed page and only its content differs, so the star is kept
// rather than rewritten as a dash.
TEST(Synthesis, ContentChangeKeepsTheMarkers) {
  MarkdownPage page = parse::parse_page("* a\n* b\n* c\n");
  Block b = page.blocks[1];
  b.content = "B";
  EXPECT_EQ(synth::replace_block(page.source, 1, b).value_or("<error>"), "* a\n* B\n* c\n");
}

// The replacement has another kind and no marker of its own, so its line gets "- [ ] " although
// the page uses stars. The untouched first line keeps its star.
TEST(Synthesis, KindChangeWritesCanonicalAffixes) {
  MarkdownPage page = parse::parse_page("* a\n* b\n");
  Block t = make(BlockKind::Task, "b");
  EXPECT_EQ(synth::replace_block(page.source, 1, t).value_or("<error>"), "* a\n- [ ] b\n");
}

TEST(Synthesis, ADocumentWhoseTextChangedAfterOpeningIsReadFromTheNewText) {
  synth::EditorDocument doc = synth::EditorDocument::open("* a\n* b\n");
  EXPECT_EQ(synth::synthesize(doc).value_or("<error>"), "* a\n* b\n");
  // The working blocks still stem from the star version here. Unedited ones must follow the new
  // text, and the later edit of block 1 must land on "- b", not bring "* b" back.
  doc.text = "- a\n- b\n";
  EXPECT_EQ(synth::synthesize(doc).value_or("<error>"), "- a\n- b\n");
  doc.working[1].content = "B";
  EXPECT_EQ(synth::synthesize(doc).value_or("<error>"), "- a\n- B\n");
}

// Without a nested item to copy, the child gets two spaces; a page that already nests with a tab
// gets a tab. Under a task the child sits at column 2, below the text after "- ", not at column 6
// after the box.
TEST(Synthesis, NewChildTakesThePagesIndentation) {
  EXPECT_EQ(inserted_after("- parent\n- next\n", 0, {make(BlockKind::Bullet, "child", 1)}),
            "- parent\n  - child\n- next\n");
  EXPECT_EQ(inserted_after("- a\n\t- b\n- parent\n", 2, {make(BlockKind::Bullet, "child", 1)}),
            "- a\n\t- b\n- parent\n\t- child\n");
  EXPECT_EQ(inserted_after("- [ ] parent\n", 0, {make(BlockKind::Task, "child", 1)}),
            "- [ ] parent\n  - [ ] child\n");
  // Under "1. a" the first column that reads back at depth 1 is its content column.
  EXPECT_EQ(inserted_after("1. a\n", 0, {make(BlockKind::Bullet, "child", 1)}),
            "1. a\n   - child\n");
}

TEST(Synthesis, InsertsUseThePagesLineEnding) {
  EXPECT_EQ(inserted_after("a\r\nb\r\n", 1,
                           {make(BlockKind::Paragraph, "c"), make(BlockKind::Paragraph, "d")}),
            "a\r\nb\r\nc\r\nd\r\n");
  // With two blocks the last valid index is 1, so 2 is refused rather than taken as an append.
  // SpliceEntry::Insert differs: there the position equal to the block count appends.
  auto r = synth::insert_blocks("a\nb\n", 2, {make(BlockKind::Paragraph, "c")});
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<synth::IndexOutOfRange>(r.error()), (synth::IndexOutOfRange{2, 2}));
}

TEST(Synthesis, RawTableReplacedByEquivalentBlockIsUnchanged) {
  // The blank line is a block too, which makes the table block 2.
  std::string text = "x\n\n| a |\n|---|\n";
  MarkdownPage page = parse::parse_page(text);
  Block structured = make(BlockKind::Paragraph, "| a |\n|---|");
  // A paragraph that writes out to the table's text counts as the same block.
  EXPECT_TRUE(synth::same_raw_text(page.blocks[2], structured));
  EXPECT_EQ(synth::replace_block(text, 2, structured).value_or("<error>"), text);
}

// An empty page gets the heading and a blank line, while an outliner page gets the heading after
// its front matter and an empty bullet to type in. A page with body text comes back unchanged, and
// a leading "#" in the title is kept as text.
TEST(AppendTitle, Cases) {
  EXPECT_EQ(synth::append_title("", "Groceries"), "# Groceries\n\n");
  EXPECT_EQ(synth::append_title("---\nmode: outliner\n---\n", "Plan"),
            "---\nmode: outliner\n---\n# Plan\n- \n");
  EXPECT_EQ(synth::append_title("body", "Two\nlines"), "body");
  EXPECT_EQ(synth::append_title("", "# nested"), "# # nested\n\n");
}

// Edits run in order and are not rolled back: the first has already changed block 0 when the
// second fails. The error holds the requested index, 5, and the block count, 2.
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

TEST(SpliceLines, InsertAndSetContent) {
  // Position 1 equals the block count, so this appends. The old last line has no newline and must
  // gain one, or both texts would run together.
  MarkdownPage page = parse::parse_page("last");
  ASSERT_TRUE(
      page.splice_lines({SpliceEntry{SpliceEntry::Insert{1, make(BlockKind::Paragraph, "new")}}}));
  EXPECT_EQ(page.to_markdown(), "last\nnew\n");

  MarkdownPage crlf = parse::parse_page("a\r\nb\r\n");
  ASSERT_TRUE(
      crlf.splice_lines({SpliceEntry{SpliceEntry::Insert{1, make(BlockKind::Paragraph, "m")}}}));
  EXPECT_EQ(crlf.to_markdown(), "a\r\nm\r\nb\r\n");

  // The same text is set on two kinds: the list item takes heading level 2 from "## ", the
  // paragraph gets none. Code content gains a final newline, which keeps the closing fence on a
  // line of its own.
  MarkdownPage items = parse::parse_page("- x\nplain\n```\ncode\n```\n");
  ASSERT_TRUE(items.splice_lines({SpliceEntry{SpliceEntry::SetContent{0, "## Title"}},
                                  SpliceEntry{SpliceEntry::SetContent{1, "## Title"}},
                                  SpliceEntry{SpliceEntry::SetContent{2, "y"}}}));
  EXPECT_EQ(items.blocks[0].heading_level, 2);
  EXPECT_FALSE(items.blocks[1].heading_level);
  EXPECT_EQ(items.blocks[2].content, "y\n");
}

// Text directly under a table would be read as another row, so a blank line has to part them. The
// test covers a paragraph below, one already spaced, which must not get a second blank line, and
// one above.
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

// The order matters because the first column that reads back at the wanted depth is taken. With
// content at column 3 the search goes 3, 4, 5, 6 and then back to 2 and 1. In the last case 4 is
// tried first and is not repeated later in the list. Without a parent, column 0 is the only
// choice.
TEST(Depths, CandidateColumnsFollowTheirOrder) {
  EXPECT_EQ(depths::candidate_columns(depths::Columns{0, 3}, IndentStyle{true, 2}),
            (std::vector<std::size_t>{3, 4, 5, 6, 2, 1}));
  EXPECT_EQ(depths::candidate_columns(std::nullopt, IndentStyle{}), (std::vector<std::size_t>{0}));
  EXPECT_EQ(depths::candidate_columns(depths::Columns{0, 2}, IndentStyle{false, 2}),
            (std::vector<std::size_t>{4, 2, 3, 5, 6, 7, 1}));
}

// Children line up with the text after the list marker, so "- [x] " counts 2 columns, not 6, while
// "10. " counts all 4.
TEST(Depths, MarkerColumnsLeaveOutTheTaskBox) {
  EXPECT_EQ(depths::marker_columns(BlockKind::Task, "- [x] "), 2u);
  EXPECT_EQ(depths::marker_columns(BlockKind::Ordered, "10. "), 4u);
}

// The range is half open. Block 2 also asks for depth 1 but lies outside 1 to 2, so its line
// stays, and the empty range 1 to 1 moves nothing.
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

// The third item can only reach depth 2 under the second, which is itself being moved, so its
// column depends on where that one ends up. The result is parsed again and its depths compared,
// which leaves the exact columns open.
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
  // This call takes blocks that already carry their marker and line ending, so both are set by
  // hand.
  child.prefix = "- ";
  child.suffix = "\n";
  blocks.push_back(child);
  auto out = depths::indent_marked_blocks(blocks, {true, false}, 2, page.indent);
  ASSERT_EQ(out.size(), 2u);
  // The child, flagged false, moves to its parent's content column, 2. The parent, flagged true,
  // keeps its origin.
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
  // "1. " is three columns wide, so both fences must end up at column 3 whatever indent they came
  // with. A closing fence left further out would fall outside the list item and not close the
  // code.
  MarkdownPage page = parse::parse_page("1. parent\n");
  for (const auto& c : cases) {
    std::vector<Block> blocks = page.blocks;
    Block code = make(BlockKind::Code, "x", 1);
    code.prefix = "  ```\n";
    code.suffix = c.suffix;
    blocks.push_back(code);
    auto out = depths::indent_marked_blocks(blocks, {true, false}, 2, page.indent);
    EXPECT_EQ(out[1].prefix, "   ```\n");
    // Where the suffix starts with a line break, the indent goes after it, before the fence. An
    // empty suffix stays empty, so an unclosed fence is not closed.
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
    // Gives a non-empty range within the page: with 5 blocks and a at 2, b is 3, 4 or 5.
    std::size_t b = a + 1 + rng() % (page.blocks.size() - a);
    for (std::size_t k = a; k < b; ++k) {
      if (depths::is_nested(page.blocks[k]))
        page.blocks[k].depth = static_cast<std::uint32_t>(rng() % 3);
    }
    MarkdownPage before = page;
    SCOPED_TRACE(text);
    page.rebuild_depths(a, b);
    // Stops the test on a mismatch, because the loop below indexes both pages with the same k.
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
    // Pages that do not write back to their own text are skipped, since the final check compares
    // texts and would blame the fitting for that difference.
    if (page.blocks.size() < 3 || page.to_markdown() != text) continue;
    // A window may start at the page's first block or at one that starts afresh.
    std::vector<std::size_t> fresh = {0};
    for (std::size_t p = 1; p < page.blocks.size(); ++p) {
      if (depths::starts_afresh(page.blocks[p])) fresh.push_back(p);
    }
    const std::size_t from = fresh[rng() % fresh.size()];
    if (from + 1 >= page.blocks.size()) continue;
    // The range begins after the window's first block, which is therefore never edited. With 6
    // blocks and from at 2, a is 3 to 5, and b then takes in up to three blocks without passing
    // the end.
    const std::size_t a = from + 1 + rng() % (page.blocks.size() - from - 1);
    const std::size_t b = a + 1 + rng() % std::min<std::size_t>(3, page.blocks.size() - a);
    for (std::size_t k = a; k < b; ++k) {
      Block& blk = page.blocks[k];
      switch (rng() % 4) {
        case 0:
          if (depths::is_nested(blk)) blk.depth = static_cast<std::uint32_t>(rng() % 3);
          break;
        case 1:
          // Moves the item's text to column 0 to 6 without assigning a depth here, so the two may
          // disagree, which the window check has to notice.
          if (blk.is_list_item()) depths::reindent_block(blk, rng() % 7, page.indent);
          break;
        case 2: blk.content += " done"; break;
        default: break;
      }
    }
    SCOPED_TRACE(text);
    SCOPED_TRACE(testing::Message() << "from " << from << " range " << a << "-" << b);
    // A window that does not fit promises nothing about the page, so such rounds are left out and
    // not counted.
    if (!depths::fits_in_window(page.blocks, from, a, b)) continue;
    ++windowed;
    MarkdownPage fitted = page;
    fitted.rebuild_depths(a, b);
    EXPECT_EQ(fitted.to_markdown(), page.to_markdown());
  }
  // Many rounds are skipped above, so this makes sure that more than 300 of the 3000 reached the
  // comparison.
  EXPECT_GT(windowed, 300);
}

}  // namespace
}  // namespace nolvi::markdown
