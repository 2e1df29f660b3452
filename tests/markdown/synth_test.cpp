// Writing blocks into a page's text: replacements, inserts and titles.
#include "markdown/synth.hpp"
#include "markdown/parse.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/markdown/block_fixture.hpp"

namespace nolvi::markdown {
namespace {

using fixture::make;

// A failed insert is recorded but does not stop the test; "<error>" then stands in for the page,
// so the caller's comparison fails too and value_or never throws.
std::string inserted_after(const std::string& text, std::size_t index, std::vector<Block> blocks) {
  auto r = synth::insert_blocks(text, index, std::move(blocks));
  EXPECT_TRUE(r.has_value());
  return r.value_or("<error>");
}

// The pages mix line endings, "*" and "1)" markers, tab indentation, front matter and a missing
// final line break. Replacing each block by its own parsed copy would show up any of these being
// rewritten to a standard form.
TEST(Synthesis, ReplacingABlockWithAnEqualOneChangesNoByte) {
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
  // The first two entries are appended to the item's text, the first leaving it as it was. "same"
  // is a signal that replaces the whole text, which makes items equal to their neighbours in the
  // "equal blocks" page.
  const std::vector<std::string> extra = {"", " \xe2\x9c\x85 2026-03-05", "same"};
  for (const Case& c : cases) {
    const MarkdownPage parsed = parse::parse_page(c.text);
    bool placed_any = false;
    for (std::size_t at = 0; at < parsed.blocks.size(); ++at) {
      const Block& found = parsed.blocks[at];
      if (!found.is_list_item()) continue;
      // State -1 leaves kind and task state alone. States 0 to 3 are cast to TaskState, and they
      // also turn a plain item into a task, since the state belongs to that kind.
      for (int state = -1; state < 4; ++state) {
        for (const std::string& more : extra) {
          Block edited = found;
          if (state >= 0) edited.task = static_cast<TaskState>(state);
          if (state >= 0 && found.kind != BlockKind::Task) edited.kind = BlockKind::Task;
          edited.content = more == "same" ? "same" : found.content + more;
          SCOPED_TRACE(c.name + " @" + std::to_string(at) + " state " + std::to_string(state) +
                       " +" + more);
          // The expected text comes from full synthesis of a document in which just this block
          // differs from the parsed page.
          synth::EditorDocument doc = synth::EditorDocument::of_page(parsed);
          doc.working[at] = edited;
          const auto whole = synth::synthesize(doc);
          ASSERT_TRUE(whole.has_value());
          // A fresh copy for each edit keeps one replacement from affecting the next, and lets the
          // checks below prove that replace_in_place leaves the page as it was.
          MarkdownPage page = parsed;
          const auto in_place = synth::replace_in_place(page, at, edited);
          EXPECT_EQ(page.to_markdown(), parsed.to_markdown());
          EXPECT_EQ(page.blocks.size(), parsed.blocks.size());
          // The page's text does not show each block's origin, so a changed origin would slip past
          // the text comparison above.
          for (std::size_t k = 0; k < page.blocks.size(); ++k) {
            EXPECT_TRUE(synth::same_block(page.blocks[k], parsed.blocks[k]) &&
                        page.blocks[k].origin == parsed.blocks[k].origin)
                << k;
          }
          // replace_in_place may decline an edit by returning nothing, which is no failure here.
          // The check after the loops catches a page where it declines every edit though some
          // should be placed, and the page beside a table, where it must decline them all.
          if (!in_place) continue;
          placed_any = true;
          EXPECT_EQ(*in_place, *whole);
        }
      }
    }
    EXPECT_EQ(placed_any, c.in_place) << c.name;
  }
}

// The block is a copy of the parsed one with new content, so the "*" marker and line ending
// survive.
TEST(Synthesis, ContentChangeKeepsTheMarkers) {
  MarkdownPage page = parse::parse_page("* a\n* b\n* c\n");
  Block b = page.blocks[1];
  b.content = "B";
  EXPECT_EQ(synth::replace_block(page.source, 1, b).value_or("<error>"), "* a\n* B\n* c\n");
}

// The new block is a task while the line was a bullet, so the "*" is not reused: "* b" becomes "-
// [ ] b".
TEST(Synthesis, KindChangeWritesCanonicalAffixes) {
  MarkdownPage page = parse::parse_page("* a\n* b\n");
  Block t = make(BlockKind::Task, "b");
  EXPECT_EQ(synth::replace_block(page.source, 1, t).value_or("<error>"), "* a\n- [ ] b\n");
}

// Only doc.text is replaced, while the working blocks still come from the "*" page. Untouched
// blocks follow the new text, and the later edit of block 1 changes its words but keeps the "-"
// marker found there.
TEST(Synthesis, ADocumentWhoseTextChangedAfterOpeningIsReadFromTheNewText) {
  synth::EditorDocument doc = synth::EditorDocument::open("* a\n* b\n");
  EXPECT_EQ(synth::synthesize(doc).value_or("<error>"), "* a\n* b\n");
  doc.text = "- a\n- b\n";
  EXPECT_EQ(synth::synthesize(doc).value_or("<error>"), "- a\n- b\n");
  doc.working[1].content = "B";
  EXPECT_EQ(synth::synthesize(doc).value_or("<error>"), "- a\n- B\n");
}

// Depth is a level, not a column, so the indentation has to be worked out. The first page has no
// nested item and gets two spaces; the second already nests with a tab, so the new child gets a
// tab as well.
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

// The index names the block to insert after, so on a two-block page 1 is the last valid value and
// 2 is refused. The error carries the index and the block count, both 2 here.
TEST(Synthesis, InsertsUseThePagesLineEnding) {
  EXPECT_EQ(inserted_after("a\r\nb\r\n", 1,
                           {make(BlockKind::Paragraph, "c"), make(BlockKind::Paragraph, "d")}),
            "a\r\nb\r\nc\r\nd\r\n");
  auto r = synth::insert_blocks("a\nb\n", 2, {make(BlockKind::Paragraph, "c")});
  ASSERT_FALSE(r);
  EXPECT_EQ(std::get<synth::IndexOutOfRange>(r.error()), (synth::IndexOutOfRange{2, 2}));
}

// Block 0 is "x", block 1 the blank line and block 2 the table. The replacement differs in kind
// and lacks the final line break, yet the page must stay the same to the byte.
TEST(Synthesis, RawTableReplacedByEquivalentBlockIsUnchanged) {
  std::string text = "x\n\n| a |\n|---|\n";
  MarkdownPage page = parse::parse_page(text);
  Block structured = make(BlockKind::Paragraph, "| a |\n|---|");
  // A paragraph that writes out to the table's text counts as the same block.
  EXPECT_TRUE(synth::same_raw_text(page.blocks[2], structured));
  EXPECT_EQ(synth::replace_block(text, 2, structured).value_or("<error>"), text);
}

// An ordinary page gets a heading and a blank line, while an outliner page gets a heading and an
// empty bullet. A title with a line break would spill out of its heading, so the text comes back
// unchanged. Heading marks inside a title are kept as typed.
TEST(AppendTitle, Cases) {
  EXPECT_EQ(synth::append_title("", "Groceries"), "# Groceries\n\n");
  EXPECT_EQ(synth::append_title("---\nmode: outliner\n---\n", "Plan"),
            "---\nmode: outliner\n---\n# Plan\n- \n");
  EXPECT_EQ(synth::append_title("body", "Two\nlines"), "body");
  EXPECT_EQ(synth::append_title("", "# nested"), "# # nested\n\n");
}

}  // namespace
}  // namespace nolvi::markdown
