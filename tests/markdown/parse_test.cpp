#include "markdown/parse.hpp"
#include "markdown/commonmark.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include <random>
#include <string>
#include <vector>

namespace nolvi::markdown {
namespace {

// "kind@depth:content" per block, the compact form the tables below use.
std::vector<std::string> describe(const MarkdownPage& page) {
  std::vector<std::string> out;
  for (const Block& b : page.blocks) {
    out.push_back(std::string(token(b.kind)) + "@" + std::to_string(b.depth) + ":" + b.content);
  }
  return out;
}

void expect_tiles(const MarkdownPage& page) {
  std::size_t pos = 0;
  for (const Block& b : page.blocks) {
    ASSERT_TRUE(b.origin.has_value());
    EXPECT_EQ(b.origin->start, pos);
    EXPECT_EQ(b.to_markdown(),
              page.source.substr(b.origin->start, b.origin->end - b.origin->start));
    pos = b.origin->end;
  }
  EXPECT_EQ(pos, page.source.size());
}

TEST(ParsePage, RoundTripsFixturesByteForByte) {
  const std::vector<std::string> pages = {
      "",
      "abc",
      "a\r\nb\nc",
      "- a\r\n  - b\r\n\r\n",
      "\t- tab\n\t\t- deeper\n",
      "   \n\t\n  \t \n",
      "trailing spaces   \nlast line without ending",
      "- a\n  ```js\n  x\n\n  y\n  ```\n- b\n",
      "```\nunclosed\n\nmore text\n",
      "---\nmode: outliner\n---\n- item\n",
      "- list\n\n  | a | b |\n  |---|---|\n  | 1 | 2 |\n",
      "<div>\nhtml\n</div>\n\npara\n",
      "Text[^1]\n\n[^1]: the note\n    more of it\n\nafter\n",
      "[^orphan]: never referenced\n",
      "$$\nE = mc^2\n$$ ^m1\n",
      "    indented code\n\n    more\n",
      "> quote\n>> deeper\n> [!note] Title\n",
      "***\n- - -\n___\n",
      "Title\n---\n",
      "# h1\n###### h6\n####### seven\n",
      "1. one\n2) two\n007. seven\n",
      "- [ ] todo\n- [x] done\n- [/] now\n- [-] gone\n",
      "```\nfence in crlf\r\n```\r\n",
      "a\rb\n```\nx\n```\n",
      "| a |\n|---|\n| 1 |\ntext after\n\nnext",
  };
  for (const std::string& text : pages) {
    SCOPED_TRACE(text);
    MarkdownPage page = parse::parse_page(text);
    EXPECT_EQ(page.to_markdown(), text);
    expect_tiles(page);
  }
}

// A page parsed over an earlier one keeps nothing of it: not its blocks,
// its line endings nor its indentation.
TEST(ParsePage, ParsingOverAnEarlierPageMatchesAFreshParse) {
  const std::vector<std::string> pages = {
      "- a\r\n  - b\r\n    - c\r\n- d\r\n",
      "\t- tab\n\t\t- deeper\n",
      "",
      "# h\n\n```\ncode\n```\n\n- x\n",
      "one line",
      "- a\r\n  - b\r\n    - c\r\n- d\r\n",
  };
  MarkdownPage reused;
  for (const std::string& text : pages) {
    SCOPED_TRACE(text);
    parse::parse_page(text, reused);
    const MarkdownPage fresh = parse::parse_page(text);
    EXPECT_EQ(describe(reused), describe(fresh));
    EXPECT_EQ(reused.source, fresh.source);
    EXPECT_EQ(reused.indent, fresh.indent);
    EXPECT_EQ(reused.crlf, fresh.crlf);
    EXPECT_EQ(reused.to_markdown(), text);
    expect_tiles(reused);
  }
}

TEST(ParsePage, RoundTripsGeneratedMixes) {
  const std::vector<std::string> lines = {
      "- item",          "  - child",  "\t- tab child", "* star",    "1. first",
      "- [ ] task",      "- [X] done", "> quote",       "# Heading", "text",
      "  indented text", "",           "   ",           "\t",        "```",
      "```js",           "~~~",        "    code",      "| a | b |", "|---|:-:|",
      "a | b",           "---",        "***",           "- - -",     "$$",
      "$$x$$ ^ab",       "[^n]: note", "<div>",         "</div>",    "---\nmode: outliner\n---",
      "é ü ✓",           "x ^a1",      "$a$ b",
  };
  const std::vector<std::string> endings = {"\n", "\r\n", "\n", ""};
  std::mt19937 rng(20261214);
  for (int round = 0; round < 300; ++round) {
    std::string text;
    int n = static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) {
      text += lines[rng() % lines.size()];
      const std::string& e = endings[rng() % endings.size()];
      text += e.empty() && i + 1 < n ? "\n" : e;
    }
    SCOPED_TRACE(text);
    MarkdownPage page = parse::parse_page(text);
    ASSERT_EQ(page.to_markdown(), text);
    expect_tiles(page);
  }
}

TEST(ParsePage, ListDepthsAndIndentationUnit) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> depths;
    IndentStyle style;
  };
  const std::vector<Case> cases = {
      {"- a\n  - b\n    - c\n- d\n", {0, 1, 2, 0}, {true, 2}},
      {"- a\n\t- b\n\t\t- c\n- d\n", {0, 1, 2, 0}, {false, 2}},
      {"- a\n   - b\n      - c\n", {0, 1, 2}, {true, 3}},
      {"- a\n        - b\n", {0, 1}, {true, 2}},
      {"- a\n  - b\nText\n  - c\n", {0, 1, 0, 0}, {true, 2}},
      {"- a\n  - b\n  more\n    - c\n", {0, 1, 0, 2}, {true, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MarkdownPage page = parse::parse_page(c.text);
    std::vector<std::uint32_t> depths;
    for (const Block& b : page.blocks) depths.push_back(b.depth);
    EXPECT_EQ(depths, c.depths);
    EXPECT_EQ(page.indent, c.style);
  }
}

TEST(ParsePage, BlockKindsOfRegionsAndLines) {
  struct Case {
    std::string text;
    std::vector<std::string> blocks;
  };
  const std::vector<Case> cases = {
      // Fences: closed by a longer run, not by a shorter one; unclosed.
      {"```\nx\n````\n", {"code@0:x\n"}},
      {"````\nx\n```\n", {"raw@0:````\nx\n```\n"}},
      {"```\nunclosed\n\nmore\n", {"raw@0:```\nunclosed\n\nmore\n"}},
      {"- a\n  ```js\n  x\n  ```\n", {"bullet@0:a", "code@1:x\n"}},
      // Rules against a setext underline.
      {"***\n- - -\n___\n", {"rule@0:", "rule@0:", "rule@0:"}},
      {"Title\n---\n", {"paragraph@0:Title", "paragraph@0:---"}},
      // Front matter is one raw block; a "..." close is no front matter.
      {"---\nmode: outliner\n---\n- a\n", {"raw@0:---\nmode: outliner\n---\n", "bullet@0:a"}},
      // Tables: a pipe table, one under a paragraph line, no delimiter pipe.
      {"| a | b |\n|---|:-:|\n| 1 | 2 |\n", {"raw@0:| a | b |\n|---|:-:|\n| 1 | 2 |\n"}},
      {"text\n| a |\n|---|\n", {"paragraph@0:text", "paragraph@0:| a |", "paragraph@0:|---|"}},
      {"a | b\n---\n", {"paragraph@0:a | b", "paragraph@0:---"}},
      {"- x\n\n  | a |\n  |---|\n", {"bullet@0:x", "raw@0:\n", "raw@1:| a |\n|---|\n"}},
      // HTML, footnote definitions, display math standing alone.
      {"<div>\nx\n</div>\n", {"raw@0:<div>\nx\n</div>\n"}},
      {"[^1]: note\n    more\n\npara\n",
       {"raw@0:[^1]: note\n    more\n", "raw@0:\n", "paragraph@0:para"}},
      {"$$\nx\n$$ ^m1\n", {"raw@0:$$\nx\n$$ ^m1\n"}},
      {"see $$x$$\n", {"paragraph@0:see $$x$$"}},
      {"$$x$$ tail\n", {"paragraph@0:$$x$$ tail"}},
      // Line classification.
      {"- [ ] \n- [ ]\n1) x\n1234567890. y\n",
       {"task@0:", "bullet@0:[ ]", "ordered@0:x", "paragraph@0:1234567890. y"}},
      {"#x\n# \n> a\n>a\n", {"paragraph@0:#x", "heading@0:", "quote@0:a", "paragraph@0:>a"}},
      // Regions cmark-gfm reports inside containers.
      {"> | a |\n> |---|\n", {"raw@0:> | a |\n> |---|\n"}},
      {"> p\n> | a |\n> |---|\n", {"quote@0:p", "quote@0:| a |", "quote@0:|---|"}},
      {"<!-- c -->\ntext\n", {"raw@0:<!-- c -->\n", "paragraph@0:text"}},
      {"- a\n\n      code\n", {"bullet@0:a", "raw@0:\n", "raw@0:      code\n"}},
      {"> ```\n> x\n> ```\n", {"raw@0:> ```\n> x\n> ```\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MarkdownPage page = parse::parse_page(c.text);
    EXPECT_EQ(describe(page), c.blocks);
    EXPECT_EQ(page.to_markdown(), c.text);
  }
}

// "kind lines" per block, with the 1-based lines its origin covers.
std::vector<std::string> spans(const MarkdownPage& page) {
  std::vector<std::string> out;
  std::size_t line = 1;
  for (const Block& b : page.blocks) {
    std::string_view text(page.source);
    text = text.substr(b.origin->start, b.origin->end - b.origin->start);
    std::size_t n = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    if (!text.empty() && text.back() != '\n') ++n;
    std::string s = std::string(token(b.kind)) + " " + std::to_string(line);
    if (n > 1) s += "-" + std::to_string(line + n - 1);
    out.push_back(s);
    line += n;
  }
  return out;
}

// Where each region ends, checked against its source lines: cmark-gfm
// reports some of these ends a line early or late.
TEST(ParsePage, RegionsEndOnTheLinesThatCloseThem) {
  struct Case {
    std::string text;
    std::vector<std::string> blocks;
  };
  std::vector<Case> cases;
  // HTML blocks that end on a closing marker, each followed by zero, one
  // and two blank lines before the next line.
  struct Html {
    std::string text;
    std::string lines;
  };
  const std::vector<Html> html = {
      {"<!--\nx\n-->\n", "raw 1-3"},
      {"<!--\n- a\n# b -->\n", "raw 1-3"},
      {"<!--\nx\n- [ ] y -->\n", "raw 1-3"},
      {"<pre>\na\n\nb\n</pre>\n", "raw 1-5"},
      {"<script>\nlet a;\n\n</SCRIPT>\n", "raw 1-4"},
      {"<?php\nx\n?>\n", "raw 1-3"},
      {"<!DOCTYPE\nhtml>\n", "raw 1-2"},
      {"<![CDATA[\nx\n]]>\n", "raw 1-3"},
  };
  for (const Html& h : html) {
    std::size_t n = static_cast<std::size_t>(std::count(h.text.begin(), h.text.end(), '\n'));
    cases.push_back({h.text + "Text\n", {h.lines, "paragraph " + std::to_string(n + 1)}});
    cases.push_back(
        {h.text + "\nText\n",
         {h.lines, "raw " + std::to_string(n + 1), "paragraph " + std::to_string(n + 2)}});
    cases.push_back({h.text + "\n\nText\n",
                     {h.lines, "raw " + std::to_string(n + 1), "raw " + std::to_string(n + 2),
                      "paragraph " + std::to_string(n + 3)}});
  }
  const std::vector<Case> more = {
      // HTML blocks in containers, closed on one line, unclosed.
      {"<!-- c -->\n- a\n", {"raw 1", "bullet 2"}},
      {"> <!--\n> x\n> -->\n> q\n", {"raw 1-3", "quote 4"}},
      {"> <!DOCTYPE\n> x\n> y>\n", {"raw 1-3"}},
      {"- <!--\n  x\n  -->\n- b\n", {"raw 1-3", "bullet 4"}},
      {"> <!--\n> x\n-->\n", {"raw 1-2", "paragraph 3"}},
      {"<!--\nx\n\n", {"raw 1-3"}},
      {"<div>\nx\n</div>\n\n\nText\n", {"raw 1-3", "raw 4", "raw 5", "paragraph 6"}},
      // A thematic break is one line, whatever blank lines follow it.
      {"----\n\n\nText\n", {"rule 1", "raw 2", "raw 3", "paragraph 4"}},
      {"***\n\n\n", {"rule 1", "raw 2", "raw 3"}},
      {"- a\n\n***\n\n\n- b\n", {"bullet 1", "raw 2", "rule 3", "raw 4", "raw 5", "bullet 6"}},
      // An indented code block ends on its last line that is not blank.
      {"    code\n\n\nText\n", {"raw 1", "raw 2", "raw 3", "paragraph 4"}},
      {"    a\n\n    b\n\n\nText\n", {"raw 1-3", "raw 4", "raw 5", "paragraph 6"}},
      {"> x\n>\n>     code\n>\n>\n",
       {"quote 1", "paragraph 2", "raw 3", "paragraph 4", "paragraph 5"}},
      // An unclosed fence ends with the list item that holds it.
      {"- item\n  ```\n  code\n- next\n", {"bullet 1", "raw 2-3", "bullet 4"}},
      {"- a\n  ```\n  x\n\n- b\n", {"bullet 1", "raw 2-4", "bullet 5"}},
      {"```\nx\n\n", {"raw 1-3"}},
      {"> ```\n> x\n\nText\n", {"raw 1-2", "raw 3", "paragraph 4"}},
      // A pipe table is one region wherever it starts.
      {"> | a | b |\n> |---|---|\n> | 1 | 2 |\n", {"raw 1-3"}},
      {"> | a | b |\n> |---|---|\n> | 1 | 2 |\n\n- x\n", {"raw 1-3", "raw 4", "bullet 5"}},
      {"- x\n  > | a |\n  > |---|\n", {"bullet 1", "raw 2-3"}},
  };
  cases.insert(cases.end(), more.begin(), more.end());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    MarkdownPage page = parse::parse_page(c.text);
    EXPECT_EQ(spans(page), c.blocks);
    EXPECT_EQ(page.to_markdown(), c.text);
  }
}

// However wide, a table divides a page as a narrow one does: it starts and
// ends on the same lines.
TEST(ParsePage, WideTablesDivideLikeNarrowOnes) {
  struct Case {
    std::string before, after;
    std::vector<std::string> blocks;
  };
  const std::vector<Case> cases = {
      {"", "\nText\n", {"raw 1-3", "raw 4", "paragraph 5"}},
      {"", "# h\n", {"raw 1-3", "heading 4"}},
      {"> ", "lazy\n", {"raw 1-3", "paragraph 4"}},
      {"- x\n\n  ", "- y\n", {"bullet 1", "raw 2", "raw 3-5", "bullet 6"}},
      // Lines that carry on a paragraph but end a table.
      {"", "2. x\n", {"raw 1-3", "ordered 4"}},
      {"", "|\nx\n", {"raw 1-3", "paragraph 4", "paragraph 5"}},
  };
  for (std::size_t width : {3u, 256u, 257u, 2000u}) {
    std::string head = "|", delim = "|:", row = "|";
    for (std::size_t i = 0; i < width; ++i) {
      head += " h |";
      delim += "---|";
      row += " 1 |";
    }
    for (const Case& c : cases) {
      std::string lead = c.before.substr(c.before.rfind('\n') + 1);
      std::string text = c.before + head + "\n" + lead + delim + "\n" + lead + row + "\n" + c.after;
      SCOPED_TRACE(std::to_string(width) + " columns: " + c.before + "..." + c.after);
      MarkdownPage page = parse::parse_page(text);
      EXPECT_EQ(spans(page), c.blocks);
      EXPECT_EQ(page.to_markdown(), text);
    }
    MarkdownPage plain = parse::parse_page(head + "\n" + delim + "\n" + row + "\n");
    ASSERT_EQ(plain.blocks.size(), 1u);
    EXPECT_EQ(plain.blocks[0].resolved_kind(false), ResolvedKind::Table);
    // A table cannot interrupt a paragraph, however wide.
    MarkdownPage under = parse::parse_page("text\n" + head + "\n" + delim + "\n");
    EXPECT_EQ(spans(under),
              (std::vector<std::string>{"paragraph 1", "paragraph 2", "paragraph 3"}));
  }
}

// Seeded pages of pieces whose division into blocks is known line by line:
// each block must have the kind its lines read as, and every region must
// start and end on the lines that open and close it.
TEST(ParsePage, GeneratedPagesDivideAsTheirLinesRead) {
  struct Piece {
    std::string text;
    std::vector<std::pair<std::string, std::size_t>> blocks;  // kind, lines
    bool para_end = false;      // ends in text a following line could continue
    bool list_end = false;      // ends inside a list item
    bool blank_after = false;   // only a blank line ends it
    bool blank_before = false;  // cannot follow text without a blank line
    bool indented = false;      // indented code: never after a list or indented code
  };
  const std::vector<Piece> pieces = {
      {"<!--\nnote\n-->\n", {{"raw", 3}}},
      {"<!--\n- a\n# b -->\n", {{"raw", 3}}},
      {"<!--\nx\n- [ ] y -->\n", {{"raw", 3}}},
      {"<!-- one line -->\n", {{"raw", 1}}},
      {"<pre>\na\n\nb\n</pre>\n", {{"raw", 5}}},
      {"<?x\n\n?>\n", {{"raw", 3}}},
      {"<div>\nx\n</div>\n", {{"raw", 3}}, false, false, true},
      {"----\n", {{"rule", 1}}, false, false, false, true},
      {"***\n", {{"rule", 1}}},
      {"    code\n\n    more\n", {{"raw", 3}}, false, false, false, true, true},
      {"```js\nx\n\ny\n```\n", {{"code", 5}}},
      {"- item\n  ```\n  code\n  ```\n- next\n",
       {{"bullet", 1}, {"code", 3}, {"bullet", 1}},
       true,
       true},
      {"- item\n  ```\n  code\n- next\n", {{"bullet", 1}, {"raw", 2}, {"bullet", 1}}, true, true},
      {"- [ ] task\n  - child\n", {{"task", 1}, {"bullet", 1}}, true, true},
      {"> | a | b |\n> |---|---|\n> | 1 | 2 |\n", {{"raw", 3}}, false, false, true, true},
      {"| a |\n|---|\n| 1 |\n", {{"raw", 3}}, false, false, true, true},
      {"> a\n> b\n", {{"quote", 1}, {"quote", 1}}, true},
      {"Text line\n", {{"paragraph", 1}}, true},
      {"# Title\n", {{"heading", 1}}},
  };
  std::mt19937 rng(3141);
  for (int round = 0; round < 400; ++round) {
    std::string text;
    std::vector<std::string> expected;
    std::size_t line = 1;
    auto add = [&](const std::string& kind, std::size_t n) {
      expected.push_back(kind + " " + std::to_string(line) +
                         (n > 1 ? "-" + std::to_string(line + n - 1) : ""));
      line += n;
    };
    const Piece* prev = nullptr;
    bool list_open = false;  // a list item that text without a blank line continues
    int count = 1 + static_cast<int>(rng() % 10);
    for (int i = 0; i < count; ++i) {
      const Piece* next = &pieces[rng() % pieces.size()];
      while (next->indented && prev != nullptr && (list_open || prev->indented)) {
        next = &pieces[rng() % pieces.size()];
      }
      std::size_t blanks = rng() % 3;
      if (prev != nullptr && (prev->blank_after || (prev->para_end && next->blank_before))) {
        blanks = std::max<std::size_t>(blanks, 1);
      }
      if (prev != nullptr && next->indented) blanks = std::max<std::size_t>(blanks, 1);
      if (prev == nullptr) blanks = 0;
      for (std::size_t b = 0; b < blanks; ++b) {
        text += rng() % 2 ? "\n" : " \n";
        add("raw", 1);
      }
      text += next->text;
      for (const auto& [kind, n] : next->blocks) add(kind, n);
      list_open = next->list_end || (list_open && blanks == 0);
      prev = next;
    }
    for (std::size_t b = rng() % 3; b > 0; --b) {
      text += "\n";
      add("raw", 1);
    }
    SCOPED_TRACE(text);
    MarkdownPage page = parse::parse_page(text);
    ASSERT_EQ(spans(page), expected);
    ASSERT_EQ(page.to_markdown(), text);
    expect_tiles(page);
  }
}

// The CommonMark layer reads long pages in pieces that end after a blank
// line; reading in the smallest pieces must find the regions reading the
// whole page at once finds.
TEST(CommonMark, PiecesFindTheRegionsOfTheWholePage) {
  const std::vector<std::string> lines = {
      "- item", "  - child",  "  ```",     "```",       "~~~",     "    code", "> quote", "> ```",
      "text",   "# h",        "| a | b |", "|---|---|", "> | a |", "> |---|",  "<!--",    "-->",
      "x -->",  "<pre>",      "</pre>",    "<?x",       "?>",      "<div>",    "***",     "----",
      "$$",     "[^n]: note", "",          "",          "",        "  ",       "\t",
  };
  std::mt19937 rng(2718);
  for (int round = 0; round < 150; ++round) {
    std::string text;
    int n = 20 + static_cast<int>(rng() % 80);
    for (int i = 0; i < n; ++i) text += lines[rng() % lines.size()] + (rng() % 8 ? "\n" : "\r\n");
    SCOPED_TRACE(text);
    commonmark::BlockEvents whole = commonmark::block_events(text, text.size() + 1);
    commonmark::BlockEvents pieces = commonmark::block_events(text, 1);
    ASSERT_EQ(pieces.raw, whole.raw);
    ASSERT_EQ(pieces.fenced, whole.fenced);
    ASSERT_EQ(pieces.tables, whole.tables);
  }
}

// Reads random pages made of `lines` whole and in pieces as small as can be:
// both readings must find the same regions.
void expect_pieces_find_the_whole_page(const std::vector<std::string>& lines, unsigned seed,
                                       int rounds) {
  std::mt19937 rng(seed);
  for (int round = 0; round < rounds; ++round) {
    std::string text;
    int n = 10 + static_cast<int>(rng() % 60);
    for (int i = 0; i < n; ++i) text += lines[rng() % lines.size()] + (rng() % 8 ? "\n" : "\r\n");
    if (rng() % 4 == 0) text.pop_back();  // a last line without its line break
    SCOPED_TRACE(text);
    commonmark::BlockEvents whole = commonmark::block_events(text, text.size() + 1);
    for (std::size_t piece : {std::size_t{1}, std::size_t{16}, std::size_t{64}}) {
      commonmark::BlockEvents pieces = commonmark::block_events(text, piece);
      ASSERT_EQ(pieces.raw, whole.raw) << "pieces of " << piece;
      ASSERT_EQ(pieces.fenced, whole.fenced) << "pieces of " << piece;
      ASSERT_EQ(pieces.tables, whole.tables) << "pieces of " << piece;
    }
    ASSERT_EQ(parse::parse_page(text).to_markdown(), text);
  }
}

// Pages written without blank lines are cut before their heading lines too:
// whatever a heading line follows (a list, a quote, a table, an open fence
// or HTML block, a paragraph it could underline), pieces as small as can be
// must find what the whole page finds.
TEST(CommonMark, PiecesCutAtHeadingsFindTheRegionsOfTheWholePage) {
  expect_pieces_find_the_whole_page(
      {
          "# h",        "## h",      "###### six", "#",         "#\tt",     "####### seven",
          "#x",         " # h",      "- item",     "  - child", "1. one",   "2) two",
          "text",       "===",       "---",        "> quote",   "> # h",    "| a | b |",
          "|---|---|",  "| 1 | 2 |", "```",        "~~~",       "    code", "<div>",
          "</div>",     "<!--",      "-->",        "<pre>",     "</pre>",   "$$",
          "[^n]: note", "[r]: /u",   "- ```",      "",
      },
      1618, 300);
}

// And before their bullet items with text: whatever such an item follows (a
// paragraph, a table, a quote, indented code, an open fence or HTML block,
// an item whose text or fence it could belong to), and whatever look-alikes
// stand there (empty items and rules, which a paragraph can take as its
// underline), the pieces find what the whole page finds.
TEST(CommonMark, PiecesCutAtBulletItemsFindTheRegionsOfTheWholePage) {
  expect_pieces_find_the_whole_page(
      {
          "- item",     "* star",    "+ plus",   "- [ ] task", "-\ttab",  "- - nested", "-",
          "- ",         "- - -",     "* * *",    "+",          "-x",      "  - child",  "  more",
          "text",       "===",       "---",      "> quote",    "> - q",   "1. one",     "| a | b |",
          "|---|---|",  "| 1 | 2 |", "    code", "```",        "~~~",     "- ```",      "  ```",
          "<div>",      "</div>",    "<!--",     "-->",        "- <div>", "- <!--",     "$$",
          "[^n]: note", "[r]: /u",   "# h",      "",
      },
      5772, 400);
}

// Our table reader must find exactly the tables (and so the other regions)
// cmark-gfm's own table extension finds: header and delimiter rows of equal
// and unequal widths, under paragraphs, in quotes and lists, indented,
// escaped pipes, rows with no cell, and the lines that end a table.
TEST(CommonMark, TableReaderFindsWhatCmarkGfmFinds) {
  std::vector<std::string> lines = {
      "| a | b |",
      "|---|---|",
      "a | b",
      "---|---",
      "| a |",
      "|---|",
      "|:-:|",
      "| :-- |",
      "|",
      "| ",
      "||",
      "| \\| x |",
      "a\\|b",
      "x|y",
      "|-|-|",
      "|-|",
      "-|-",
      "| a | b | c |",
      "  | a |",
      "  |---|",
      "    | a |",
      "    |---|",
      "\t|---|",
      "> | a | b |",
      "> |---|---|",
      "> x",
      ">",
      "- | a |",
      "- a",
      "  |---|---|",
      "1. | a |",
      "2. x",
      "text",
      "",
      "",
      "  ",
      "# h",
      "```",
      "<div>",
      "<a b=\"|\">",
      "***",
      "---",
      "===",
      "[r]: /u",
      "[r]: /u | x",
      "| `a|b` |",
      "|--|:--:|--:",
      "| a | b |  ",
  };
  lines.push_back(std::string("a\0| b", 5));
  std::mt19937 rng(577);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    int n = 2 + static_cast<int>(rng() % 12);
    for (int i = 0; i < n; ++i) text += lines[rng() % lines.size()] + (rng() % 8 ? "\n" : "\r\n");
    if (rng() % 4 == 0) text.pop_back();
    SCOPED_TRACE(text);
    commonmark::BlockEvents theirs = commonmark::detail::block_events_with_cmark_tables(text);
    commonmark::BlockEvents ours = commonmark::block_events(text, text.size() + 1);
    ASSERT_EQ(ours.tables, theirs.tables);
    ASSERT_EQ(ours.raw, theirs.raw);
    ASSERT_EQ(ours.fenced, theirs.fenced);
    ASSERT_EQ(commonmark::block_events(text, 1).raw, theirs.raw);
  }
}

// Stretches of prose are passed over without reading them through cmark-gfm,
// and the blocks it does read get no inline nodes. Pages of prose lines and
// of the lines that look like prose but open a region (indented code after
// list and quote markers, fences and HTML after markers, rules and
// delimiter rows behind container markers, white space other than spaces,
// display math inside a paragraph, a byte order mark before any of them)
// must give the regions a reading of every piece in full finds, however the
// page is cut into pieces.
TEST(CommonMark, ProseLeftUnreadHidesNoRegion) {
  const std::vector<std::string> lines = {
      "Plain words of prose, and more.",
      "more text: a - b * c _ d",
      "- an item of words",
      "1. one thing",
      "10) ten things",
      "> quoted words",
      "> - quoted item",
      "# a heading",
      "[r]: /url",
      "[^n]: a note",
      "a $x$ and $y$",
      "a $ b $ c",
      "words   with three spaces",
      "words    with four",
      "trailing spaces    ",
      "",
      "",
      "   ",
      "    ",
      "    code",
      "   three in",
      "-     code after a marker",
      "1.     code after a number",
      ">     code in a quote",
      ">\tcode",
      "- >     code",
      "\tcode",
      "x\ty",
      " \tx",
      "<div>",
      "  <!-- c -->",
      "- <pre>",
      "a <b> c",
      "```",
      "~~~",
      "- ```",
      "> ~~~",
      "a ``` b",
      "`` two",
      "***",
      "- ***",
      "> ---",
      "* * *",
      "_ _ _",
      "---",
      "===",
      "--- x",
      "a | b",
      "|---|---|",
      "-|-",
      ":--",
      "> :-: |",
      "---\v",
      "\f---",
      "$$",
      "a $$ b",
      "$$x$$",
  };
  std::mt19937 rng(1414);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    const int n = 1 + static_cast<int>(rng() % 16);
    for (int i = 0; i < n; ++i) {
      // Mostly prose, so that whole pieces of it are passed over.
      const std::string& line = rng() % 3 ? lines[rng() % 16] : lines[rng() % lines.size()];
      text += line + (rng() % 8 ? "\n" : "\r\n");
    }
    if (rng() % 4 == 0) text.pop_back();
    // cmark-gfm passes over a byte order mark opening the text.
    if (rng() % 8 == 0) text.insert(0, "\xEF\xBB\xBF");
    SCOPED_TRACE(text);
    const commonmark::BlockEvents full = commonmark::detail::block_events_with_cmark_tables(text);
    for (std::size_t piece : {std::size_t{1}, std::size_t{16}, text.size() + 1}) {
      const commonmark::BlockEvents ev = commonmark::block_events(text, piece);
      ASSERT_EQ(ev.raw, full.raw) << "pieces of " << piece;
      ASSERT_EQ(ev.fenced, full.fenced) << "pieces of " << piece;
      ASSERT_EQ(ev.tables, full.tables) << "pieces of " << piece;
    }
  }
}

// The regions of `text` read piece by piece, with stretches of prose passed
// over, against a reading of the whole text in full, cut into pieces of
// every size that matters (one line, a few lines, the whole).
void expect_regions_as_read_in_full(const std::string& text) {
  SCOPED_TRACE(text);
  const commonmark::BlockEvents full = commonmark::detail::block_events_with_cmark_tables(text);
  for (std::size_t piece : {std::size_t{1}, std::size_t{16}, text.size() + 1}) {
    const commonmark::BlockEvents ev = commonmark::block_events(text, piece);
    ASSERT_EQ(ev.raw, full.raw) << "pieces of " << piece;
    ASSERT_EQ(ev.fenced, full.fenced) << "pieces of " << piece;
    ASSERT_EQ(ev.tables, full.tables) << "pieces of " << piece;
  }
}

// Under an open paragraph, lines indented by four columns or more are passed
// over as prose: nested items and an item's continuation lines. Beside them,
// the lines where no paragraph is open above (after a blank line, a
// heading, at a piece's start) and the indented lines that open a region
// after their white space.
TEST(CommonMark, IndentedLinesUnderAParagraphHideNoRegion) {
  const std::vector<std::string> pages = {
      // Nested items and continuations, spaces and tabs.
      "- a\n  - b\n    - c\n      - d\n",
      "- a\n    - b\n        - c\n            - d\n",
      "* a\n    * b\n        * c\n",
      "1. a\n    1. b\n        code\n",
      "- a\n\t- b\n\t\t- c\n",
      "- a\n\t\tb\n",
      "- a\n   \t\tb\n",
      "- a\n      b\n     c\n        d\n",
      "- [ ] a\n    - [x] b\n",
      "- [[P]] a\n    - b\n",
      "> a\n    b\n",
      "> a\n>     b\n",
      "para\n    - x\n        code\n",
      "a\r\n    b\r\n",
      "a\rb\r    c\n",
      "\xEF\xBB\xBF"
      "a\n    b\n",
      "####### x\n    code\n",
      "#tag\n    code\n",
      "[a]: /b\n    code\n",
      "[a]: /b\n'title'\n    code\n",
      "[a\nb]: /c\n    code\n",
      "- [a]: /b\n      code\n",
      "[^n]: note\n    more\n",
      // No paragraph open above the indented line.
      "    code\n",
      "# h\n    code\n",
      "- # h\n      code\n",
      ">## h\n    code\n",
      "- a\n  - b\n    # h\n        code\n",
      "- a\n\n    code\n",
      "- a\n  - b\n\n      c\n",
      "a\n\n    code\n",
      "a\n    \n    code\n",
      "a\n\t\n    code\n",
      "-\n    code\n",
      "- \n    code\n",
      // Indented lines that open a region past their white space.
      "- a\n    ===\n",
      "- a\n    ---\n",
      "- a\n    ```\n    x\n    ```\n",
      "- a\n    ~~~\n",
      "- a\n    <div>\n",
      "- a\n    | x | y |\n    |---|---|\n",
      "| x | y |\n    |---|---|\n",
      "a\n    >     code\n",
      "a\n    -     code\n",
      "a\n  \t```\nx\n",
      "a\n    b $$ c\n",
  };
  for (const std::string& page : pages) expect_regions_as_read_in_full(page);
}

// Pages of nested lists as people write them (one unit of indentation a
// level: spaces, tabs, or odd widths), with continuation and lazy lines,
// blank lines, quotes and tasks, and now and then a line that may open a
// region at any depth.
TEST(CommonMark, NestedListsHideNoRegion) {
  const std::vector<std::string> units = {"  ", "   ", "    ", "\t", " ", "     ", "  \t"};
  const std::vector<std::string> marks = {"- ", "* ", "+ ", "1. ", "2) ", "- [ ] ", "> - ", "> "};
  const std::vector<std::string> odd = {
      "# heading", "#tag word", "[r]: /url", "[[Page 3]] x", "```",       "~~~",  "<div>",
      "---",       "***",       "===",       "| a | b |",    "|---|---|", "code", "    code",
      "x\ty",      "-\tx",      "",          "  ",           "\t",        "$$",   "a - b",
  };
  std::mt19937 rng(2029);
  for (int round = 0; round < 1500; ++round) {
    const std::string unit = units[rng() % units.size()];
    std::string text;
    int depth = 0;
    const int n = 2 + static_cast<int>(rng() % 14);
    for (int i = 0; i < n; ++i) {
      depth = static_cast<int>(rng() % static_cast<unsigned>(std::min(depth + 2, 5)));
      std::string indent;
      for (int d = 0; d < depth; ++d) indent += unit;
      const std::string& content = rng() % 5 ? std::string("item words") : odd[rng() % odd.size()];
      switch (rng() % 12) {
        case 0: text += "\n"; break;
        case 1: text += indent + unit + "continued text\n"; break;
        case 2: text += "lazy line\n"; break;
        case 3: text += indent + unit + content + "\n"; break;
        case 4: text += "## section\n"; break;
        default: text += indent + marks[rng() % marks.size()] + content + "\n"; break;
      }
    }
    if (rng() % 6 == 0) {
      std::string crlf;
      for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      text = crlf;
    }
    if (rng() % 4 == 0) text.pop_back();
    expect_regions_as_read_in_full(text);
    if (HasFatalFailure()) return;
  }
}

// Runs `f` on a thread of its own and fails when it is still running after
// `guard` (a hang guard, far above the expected time). The thread cannot be
// stopped, so the test program ends there.
template <class F>
void within_hang_guard(std::chrono::seconds guard, F f) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  std::thread worker([&] {
    f();
    done.set_value();
  });
  if (finished.wait_for(guard) != std::future_status::ready) {
    ADD_FAILURE() << "still running after " << guard.count() << " s";
    std::fflush(nullptr);
    std::_Exit(1);
  }
  worker.join();
}

// Pages whose tables cmark-gfm's own table extension reads in time that
// grows with the square of a row's width or of a paragraph's length: a
// narrow delimiter row under rows of 20,000 cells, one table of 20,000
// columns, and a paragraph of 20,000 delimiter-like lines none of which
// matches the line above it. Each reads in a few seconds at most (with
// sanitizers); before, the first and last took minutes, the last one
// gigabytes too.
TEST(ParsePage, TablesReadInTimeLinearInThePage) {
  std::string wide = "|", wide_delim = "|", cells = "|";
  for (int i = 0; i < 20'000; ++i) {
    wide += " h |";
    wide_delim += "---|";
    cells += " 1 |";
  }
  std::string narrow = "| a | b |\n|---|---|\n";
  for (int r = 0; r < 30; ++r) narrow += cells + "\n";
  narrow += "\nafter\n";
  std::string columns = wide + "\n" + wide_delim + "\n";
  for (int r = 0; r < 30; ++r) columns += cells + "\n";
  std::string lines = "x|y\n";
  for (int r = 0; r < 20'000; ++r) lines += r % 2 == 0 ? "|-|\n" : "|-|-|\n";
  within_hang_guard(std::chrono::seconds(30), [&] {
    MarkdownPage page = parse::parse_page(narrow);
    EXPECT_EQ(spans(page), (std::vector<std::string>{"raw 1-32", "raw 33", "paragraph 34"}));
    page = parse::parse_page(columns);
    ASSERT_EQ(spans(page), std::vector<std::string>{"raw 1-32"});
    EXPECT_EQ(page.blocks[0].resolved_kind(false), ResolvedKind::Table);
    page = parse::parse_page(lines);
    EXPECT_EQ(page.blocks.size(), 20'001u);
    EXPECT_EQ(commonmark::block_events(lines).tables, std::vector<ByteRange>{});
  });
}

// A line of more than 65,535 cells is no row, so it ends a table (as the
// cmark-gfm command reads it too); one cell fewer is a row.
TEST(ParsePage, ALineOfMoreThan65535CellsEndsATable) {
  struct Case {
    int cells;
    std::vector<std::string> blocks;
  };
  const std::vector<Case> cases = {
      {65'535, {"raw 1-5"}},
      {65'536, {"raw 1-3", "paragraph 4", "paragraph 5"}},
  };
  for (const Case& c : cases) {
    std::string text = "| a |\n|---|\n| c |\n|";
    for (int i = 0; i < c.cells; ++i) text += "x|";
    text += "\n| b |\n";
    SCOPED_TRACE(c.cells);
    EXPECT_EQ(spans(parse::parse_page(text)), c.blocks);
  }
}

TEST(ParsePage, FencedCodeInsideListKeepsItsIndentation) {
  MarkdownPage page = parse::parse_page("- a\n  ```js\n  x\n\n  ```\n");
  ASSERT_EQ(page.blocks.size(), 2u);
  const Block& code = page.blocks[1];
  EXPECT_EQ(code.kind, BlockKind::Code);
  EXPECT_EQ(code.prefix, "  ```js\n");
  EXPECT_EQ(code.content, "x\n\n");
  EXPECT_EQ(code.suffix, "  ```\n");
  EXPECT_EQ(code.lang, "js");
  EXPECT_EQ(code.to_markdown(), "  ```js\n  x\n\n  ```\n");
}

TEST(ParsePage, IndentedTableKeepsItsIndentAsPrefix) {
  MarkdownPage page = parse::parse_page("- x\n\n  | a |\n  |---|\n");
  const Block& table = page.blocks.back();
  EXPECT_EQ(table.prefix, "  ");
  EXPECT_EQ(table.resolved_kind(false), ResolvedKind::Table);
}

TEST(ParsePage, ItemMarkersAndNumbers) {
  MarkdownPage page = parse::parse_page("- ## Plan\n- > q\n007. x\n- [X] x\n");
  EXPECT_EQ(page.blocks[0].heading_level, 2);
  EXPECT_EQ(page.blocks[0].content, "## Plan");
  EXPECT_EQ(page.blocks[1].quote_depth, 1);
  EXPECT_EQ(page.blocks[2].number, 7u);
  EXPECT_EQ(page.blocks[3].task, TaskState::Done);
  EXPECT_EQ(page.blocks[3].canonical_affixes(IndentStyle{}, false).prefix, "- [x] ");
}

TEST(ParsePage, LineEndingFlag) {
  EXPECT_TRUE(parse::parse_page("a\r\nb\n").crlf);
  EXPECT_FALSE(parse::parse_page("abc").crlf);
  EXPECT_FALSE(parse::parse_page("a\nb\r\n").crlf);
  MarkdownPage page = parse::parse_page("a\r\nb\nc");
  EXPECT_EQ(page.blocks[0].suffix, "\r\n");
  EXPECT_EQ(page.blocks[1].suffix, "\n");
  EXPECT_EQ(page.blocks[2].suffix, "");
}

TEST(ParsePage, Markers) {
  EXPECT_EQ(parse::heading_marker("### x"), 3);
  EXPECT_FALSE(parse::heading_marker("#"));
  EXPECT_FALSE(parse::heading_marker("####### x"));
  struct Q {
    std::string text;
    int level;  // 0: no quote
    std::size_t len;
  };
  for (const Q& q : std::vector<Q>{{"> a", 1, 2},
                                   {">> a", 2, 3},
                                   {"> > a", 2, 4},
                                   {">\t> a", 2, 4},
                                   {"> ", 1, 2},
                                   {">a", 0, 0},
                                   {">", 0, 0}}) {
    SCOPED_TRACE(q.text);
    auto m = parse::quote_marker(q.text);
    if (q.level == 0) {
      EXPECT_FALSE(m);
    } else {
      ASSERT_TRUE(m);
      EXPECT_EQ(m->level, q.level);
      EXPECT_EQ(m->len, q.len);
    }
  }
  EXPECT_TRUE(parse::task_box("[ ] a"));
  EXPECT_TRUE(parse::task_box("[x] "));
  EXPECT_FALSE(parse::task_box("[ ]"));
  EXPECT_FALSE(parse::task_box("[ ]a"));
  EXPECT_FALSE(parse::task_box("[?] a"));
  MarkdownPage bare = parse::parse_page(">>\n");
  EXPECT_EQ(parse::bare_quote_level(bare.blocks[0]), 2);
}

TEST(ParsePage, LineSpan) {
  std::string t = "ab\ncd\nef";
  EXPECT_EQ(parse::line_span(t, {4, 4}), (ByteRange{3, 6}));
  EXPECT_EQ(parse::line_span(t, {1, 3}), (ByteRange{0, 3}));
  EXPECT_EQ(parse::line_span(t, {7, 99}), (ByteRange{6, 8}));
}

TEST(ReparseBlocks, ReplacesOneBlockAndReportsStarts) {
  MarkdownPage page = parse::parse_page("- a\n- b\n- c\n");
  Block repl = page.blocks[1];
  repl.prefix = "  - ";
  auto r = parse::reparse_blocks(page.blocks, 2, 1, &repl);
  EXPECT_EQ(r.page.source, "- a\n  - b\n");
  EXPECT_EQ(r.starts, (std::vector<std::size_t>{0, 4}));
  EXPECT_EQ(r.page.blocks[1].depth, 1u);
}

}  // namespace
}  // namespace nolvi::markdown

namespace nolvi::markdown {
namespace {

// Every field a parse gives a block, where it stands included.
std::string full_block(const Block& b) {
  std::string out = std::string(token(b.kind)) + "@" + std::to_string(b.depth);
  out += " h" + (b.heading_level ? std::to_string(*b.heading_level) : std::string("-"));
  out += " q" + (b.quote_depth ? std::to_string(*b.quote_depth) : std::string("-"));
  out += " t" + (b.task ? std::string(token(*b.task)) : std::string("-"));
  out += " n" + (b.number ? std::to_string(*b.number) : std::string("-"));
  out += " l" + b.lang.value_or("-");
  out += b.origin
             ? " [" + std::to_string(b.origin->start) + "," + std::to_string(b.origin->end) + ")"
             : std::string(" [none]");
  return out + " |" + b.prefix + "|" + b.content + "|" + b.suffix + "|";
}

std::vector<std::string> full_blocks(const MarkdownPage& page) {
  std::vector<std::string> out;
  for (const Block& b : page.blocks) out.push_back(full_block(b));
  return out;
}

// What a fresh parse of both texts says stays the same at each end.
parse::KeptBlocks kept_by_comparison(const MarkdownPage& before, const MarkdownPage& after) {
  auto same = [&](std::size_t o, std::size_t n) {
    Block a = before.blocks[o], b = after.blocks[n];
    a.origin = b.origin = std::nullopt;
    return full_block(a) == full_block(b);
  };
  const std::size_t most = std::min(before.blocks.size(), after.blocks.size());
  parse::KeptBlocks kept;
  while (kept.head < most && same(kept.head, kept.head)) ++kept.head;
  while (kept.head + kept.tail < most &&
         same(before.blocks.size() - 1 - kept.tail, after.blocks.size() - 1 - kept.tail)) {
    ++kept.tail;
  }
  return kept;
}

// A page brought up to date edit after edit must be the page parsed afresh
// each time, whatever the edit touches: front matter, fences and HTML
// blocks it opens or closes, tables, lists whose depths it shifts, blank
// lines that made or unmade a place to cut, CRLF line ends, the first and
// the last line. The blocks said to be kept at each end must be those a
// comparison of the two fresh parses finds.
TEST(ParseAfterEdit, MatchesAFreshParseOfThePage) {
  const std::vector<std::string> lines = {"- item with words",
                                          "  - child item",
                                          "    - grandchild",
                                          "- [ ] a task",
                                          "- [x] done",
                                          "* star item",
                                          "1. one",
                                          "2) two",
                                          "# heading",
                                          "## sub",
                                          "text of a paragraph",
                                          "more text",
                                          "",
                                          "",
                                          "   ",
                                          "> quote",
                                          "> - quoted item",
                                          "```",
                                          "```js",
                                          "~~~",
                                          "    indented code",
                                          "<div>",
                                          "</div>",
                                          "<!--",
                                          "-->",
                                          "| a | b |",
                                          "|---|---|",
                                          "| 1 | 2 |",
                                          "---",
                                          "===",
                                          "- ",
                                          "- - -",
                                          "$$",
                                          "\tTabbed",
                                          "  - ```",
                                          "title: x",
                                          "- item [[Link]]",
                                          "+ plus item",
                                          "#notatag",
                                          "- <div>"};
  std::mt19937 rng(4242);
  auto random_lines = [&](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += lines[rng() % lines.size()] + (rng() % 10 ? "\n" : "\r\n");
    return out;
  };
  int edits = 0;
  for (int round = 0; round < 120; ++round) {
    std::string text =
        (rng() % 6 == 0 ? "---\ntitle: t\n---\n" : "") + random_lines(20 + rng() % 80);
    parse::EditableParse kept = parse::parse_editable(text);
    for (int step = 0; step < 12; ++step, ++edits) {
      std::string next = text;
      // Replace a run of bytes (often whole lines) with a few lines or
      // characters, anywhere from the first byte to the last.
      std::size_t at = next.empty() ? 0 : rng() % (next.size() + 1);
      if (rng() % 2 && at > 0)
        at = next.rfind('\n', at - 1) == std::string::npos ? 0 : next.rfind('\n', at - 1) + 1;
      std::size_t len = std::min<std::size_t>(next.size() - at, rng() % 40);
      std::string put = rng() % 3 ? random_lines(static_cast<int>(rng() % 3))
                                  : std::string(1, "x-#> `|\n"[rng() % 8]);
      next.replace(at, len, put);
      SCOPED_TRACE("before:\n" + text + "\nafter:\n" + next);
      const MarkdownPage fresh_before = parse::parse_page(text);
      const parse::EditableParse fresh = parse::parse_editable(next);
      const parse::KeptBlocks said = parse::reparse_after_edit(kept, next);
      ASSERT_EQ(full_blocks(kept.page), full_blocks(fresh.page));
      ASSERT_EQ(kept.fallback, fresh.fallback);
      ASSERT_EQ(kept.page.source, next);
      ASSERT_EQ(kept.page.crlf, fresh.page.crlf);
      ASSERT_EQ(kept.page.indent, fresh.page.indent);
      const parse::KeptBlocks expected = kept_by_comparison(fresh_before, fresh.page);
      ASSERT_EQ(said.head, expected.head);
      ASSERT_EQ(said.tail, expected.tail);
      text = next;
    }
  }
  EXPECT_EQ(edits, 120 * 12);
}

// Front matter runs from the top to its first closing fence: an edit far
// down the page can make it or end it there.
TEST(ParseAfterEdit, FrontMatterFollowsItsClosingFence) {
  struct Case {
    std::string_view name, before, after;
  };
  const std::vector<Case> cases = {
      {"closed at the end", "---\ntitle: x\n- a\n- b\n", "---\ntitle: x\n- a\n- b\n---\n"},
      {"closing fence removed", "---\ntitle: x\n- a\n---\n- b\n", "---\ntitle: x\n- a\n- b\n"},
      {"closed earlier", "---\ntitle: x\n- a\n---\n- b\n", "---\ntitle: x\n---\n- a\n---\n- b\n"},
      {"inside edited", "---\ntitle: x\n---\n- a\n", "---\ntitle: yy\n---\n- a\n"},
      {"edited below it", "---\ntitle: x\n---\n- a\n- b\n", "---\ntitle: x\n---\n- a\n- B\n"},
      {"opened at the top", "title: x\n---\n- a\n", "---\ntitle: x\n---\n- a\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    parse::EditableParse kept = parse::parse_editable(c.before);
    parse::reparse_after_edit(kept, c.after);
    const parse::EditableParse fresh = parse::parse_editable(c.after);
    EXPECT_EQ(full_blocks(kept.page), full_blocks(fresh.page));
    EXPECT_EQ(kept.fallback, fresh.fallback);
    EXPECT_EQ(kept.page.indent, fresh.page.indent);
  }
}

// An edit in the middle of a long list reads only the stretch around it:
// the blocks before and after it are the same objects, moved, not parsed
// again.
TEST(ParseAfterEdit, ReadsOnlyTheStretchAroundTheEdit) {
  std::string text;
  for (int i = 0; i < 2000; ++i) text += "- item number " + std::to_string(i) + " of a long list\n";
  parse::EditableParse kept = parse::parse_editable(text);
  const char* first = kept.page.blocks.front().content.data();
  const char* last = kept.page.blocks.back().content.data();
  std::string next = text;
  const std::size_t at = next.find("- item number 1000 ");
  next.replace(at, 19, "- item number 1000 (edited) ");
  const parse::KeptBlocks said = parse::reparse_after_edit(kept, next);
  EXPECT_EQ(said.head, 1000u);
  EXPECT_EQ(said.tail, 999u);
  EXPECT_EQ(kept.page.blocks.front().content.data(), first);
  EXPECT_EQ(kept.page.blocks.back().content.data(), last);
  EXPECT_EQ(kept.page.blocks[1000].content, "item number 1000 (edited) of a long list");
  EXPECT_EQ(kept.page.blocks.back().origin->end, next.size());

  // At the top of the page too, as typing a note's first line does.
  const std::string top = "- first item, edited\n" + next.substr(next.find('\n') + 1);
  const parse::KeptBlocks at_top = parse::reparse_after_edit(kept, top);
  EXPECT_EQ(at_top.head, 0u);
  EXPECT_EQ(at_top.tail, 1999u);
  EXPECT_EQ(kept.page.blocks.back().content.data(), last);
  EXPECT_EQ(kept.page.blocks.front().content, "first item, edited");
  EXPECT_EQ(full_blocks(kept.page), full_blocks(parse::parse_page(top)));
}

// cmark-gfm reads a byte order mark away at the start of what it is given,
// so a line that opens with one reads differently as a piece's first line
// than within the page: no piece starts there, however the page is cut.
TEST(CommonMark, NoPieceStartsAtAByteOrderMark) {
  const std::string bom = "\xEF\xBB\xBF";
  std::string long_prose;
  while (long_prose.size() < 70'000) long_prose += "words of a long page\n";
  for (const std::string& text : {
           "a\n\n" + bom + "    code\n",
           "a\n\n" + bom + "```\nx\n```\n",
           "a\n\n" + bom + "<div>\n",
           long_prose + "\n" + bom + "    code\n",
       }) {
    expect_regions_as_read_in_full(text);
    const commonmark::BlockEvents full = commonmark::detail::block_events_with_cmark_tables(text);
    EXPECT_EQ(commonmark::block_events(text).raw, full.raw);
    EXPECT_FALSE(commonmark::piece_may_start(text, text.find(bom)));
  }
}

// Notes as people write them: sections of headings, paragraphs (some long),
// tight and loose lists nested by spaces or tabs with continuation lines,
// quotes holding lists, and among them fences (closed, unclosed, closed by
// a shorter or other mark, indented, in items and quotes, holding lines that
// look like headings, items and blank lines), tables, HTML, indented code,
// rules, display math and footnotes. Prose between the regions is passed
// over, short stretches of it read with them, so the regions found must be
// those cmark-gfm finds reading the whole page, however the page is cut.
// NOLVI_MARKDOWN_NOTES_ROUNDS makes a longer run of the same generator.
std::string generated_notes(std::mt19937& rng) {
  auto pick = [&](const std::vector<std::string>& from) { return from[rng() % from.size()]; };
  const std::vector<std::string> units = {"  ", "    ", "\t", "   ", " "};
  const std::vector<std::string> marks = {"- ", "* ", "+ ", "1. ", "2) ", "- [ ] ", "- [x] "};
  const std::vector<std::string> fences = {"```", "~~~", "````", "```js", "~~~ text", "`````"};
  const std::vector<std::string> closers = {"```",    "~~~",     "````",  "``",    "```  ",
                                            "   ```", "    ```", "``` x", "`````", ""};
  const std::vector<std::string> code = {"let x = 1;",   "# not a heading", "- not an item", "",
                                         "    deeper",   "| a | b |",       "<div>",         "$$",
                                         "> not a quote"};
  const std::vector<std::string> odd = {
      "<div>",     "<!-- note -->", "    code",     "***",       "---", "===", "$$",
      "$$x$$",     "a $$ b",        "[^n]: a note", "[r]: /url", "```", "~~~", "\tcode",
      "| a | b |", "|---|---|",     "<pre>",        "</pre>",    "-",   "1.",  "#tag word"};
  const std::string unit = pick(units);
  const std::string prose = "words of prose with [[A Page]] and a #tag in them";
  std::string long_line;
  while (long_line.size() < 600) long_line += prose + " ";
  std::string text;
  const int sections = 1 + static_cast<int>(rng() % 6);
  for (int s = 0; s < sections; ++s) {
    if (rng() % 3 != 0) text += std::string(1 + rng() % 3, '#') + " section\n";
    if (rng() % 2 == 0) text += "\n";
    const int blocks = 1 + static_cast<int>(rng() % 6);
    for (int b = 0; b < blocks; ++b) {
      // Where a block stands: the top, an item's content or a quote.
      std::string indent;
      switch (rng() % 6) {
        case 0: indent = unit; break;
        case 1: indent = "> "; break;
        case 2: indent = "- "; break;
        default: break;
      }
      switch (rng() % 9) {
        case 0:
        case 1: {  // a paragraph, short or long
          const int lines = 1 + static_cast<int>(rng() % 3);
          for (int l = 0; l < lines; ++l) text += indent + (rng() % 3 ? prose : long_line) + "\n";
          break;
        }
        case 2:
        case 3: {  // a list, tight or loose, nested
          const bool loose = rng() % 2 == 0;
          int depth = 0;
          const int items = 2 + static_cast<int>(rng() % 6);
          for (int i = 0; i < items; ++i) {
            depth = i == 0 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(depth + 2));
            std::string in = indent;
            for (int d = 0; d < depth; ++d) in += unit;
            text += in + pick(marks) + (rng() % 6 ? prose : pick(odd)) + "\n";
            if (rng() % 4 == 0) text += in + unit + "continued words\n";
            if (loose) text += indent.starts_with(">") ? ">\n" : "\n";
          }
          break;
        }
        case 4:
        case 5: {  // a fence
          const std::string open = pick(fences);
          std::string in = indent;
          if (rng() % 4 == 0) in += std::string(1 + rng() % 3, ' ');
          text += in + open + "\n";
          const int lines = static_cast<int>(rng() % 5);
          for (int l = 0; l < lines; ++l) {
            const std::string line = pick(code);
            text += (line.empty() && rng() % 2 ? std::string() : indent) + line + "\n";
          }
          if (rng() % 6 != 0)
            text += indent + (rng() % 3 ? open.substr(0, 3) : pick(closers)) + "\n";
          break;
        }
        case 6: {  // a table
          text += indent + "| a | b |\n" + indent + (rng() % 5 ? "|---|---|\n" : "|---|\n");
          const int rows = static_cast<int>(rng() % 4);
          for (int r = 0; r < rows; ++r) text += indent + "| 1 | 2 |\n";
          break;
        }
        case 7: text += indent + pick(odd) + "\n"; break;
        default: text += indent + "> " + prose + "\n" + indent + "> - " + prose + "\n"; break;
      }
      if (rng() % 3 != 0) text += "\n";
    }
  }
  if (rng() % 8 == 0) {
    std::string crlf;
    for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    text = crlf;
  }
  if (rng() % 4 == 0 && !text.empty()) text.pop_back();
  return text;
}

TEST(CommonMark, NotesReadAsCmarkGfmReadsTheWholePage) {
  const char* rounds_env = std::getenv("NOLVI_MARKDOWN_NOTES_ROUNDS");
  const long rounds = rounds_env != nullptr ? std::atol(rounds_env) : 3000;
  std::mt19937 rng(3141);
  for (long round = 0; round < rounds; ++round) {
    const std::string text = generated_notes(rng);
    SCOPED_TRACE(text);
    const commonmark::BlockEvents full = commonmark::detail::block_events_with_cmark_tables(text);
    for (std::size_t piece : {std::size_t{1}, std::size_t{700}, text.size() + 1}) {
      const commonmark::BlockEvents ev = commonmark::block_events(text, piece);
      ASSERT_EQ(ev.raw, full.raw) << "pieces of " << piece << ", round " << round;
      ASSERT_EQ(ev.fenced, full.fenced) << "pieces of " << piece << ", round " << round;
      ASSERT_EQ(ev.tables, full.tables) << "pieces of " << piece << ", round " << round;
    }
  }
}

// Whether a line between two items ends the list for the depth of the
// next one: text in column 0, a heading or a quote does; a blank line does
// not, whatever white space makes it blank (a vertical tab, a form feed, a
// no-break space, a line ending in CR LF), and neither does a line that
// opens with a space or a tab. A line that opens with other white space
// and holds text ends the list as text does.
TEST(ParsePage, ALineBetweenItemsEndsTheListOnlyWhenItHoldsTextInColumnZero) {
  struct Case {
    std::string line;
    bool ends_list;
  };
  const std::vector<Case> cases = {
      {"\n", false},
      {"\r\n", false},
      {"   \n", false},
      {"\t\n", false},
      {" \t \r\n", false},
      {"\v\n", false},
      {"\f\n", false},
      {"\xC2\xA0\n", false},
      {"\xE2\x80\x83\t\n", false},
      {"  more words\n", false},
      {"\tmore words\n", false},
      {"text\n", true},
      {"# heading\n", true},
      {"> quote\n", true},
      {"\vtext\n", true},
      {"\ftext\n", true},
      {"\xC2\xA0text\n", true},
      {"\xE3\x80\x80text\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const MarkdownPage page = parse::parse_page("- a\n" + c.line + "  - b\n");
    ASSERT_EQ(page.blocks.size(), 3u);
    EXPECT_EQ(page.blocks[2].kind, BlockKind::Bullet);
    EXPECT_EQ(page.blocks[2].depth, c.ends_list ? 0u : 1u);
  }
}

// A tab in an item's indent reaches the next multiple of four columns, as
// far as the spaces that would reach it: spaces before it are not added on.
TEST(ParsePage, ATabInAnIndentReachesTheNextStopOfFourColumns) {
  struct Case {
    std::string text;
    std::vector<std::uint32_t> depths;
  };
  const std::vector<Case> cases = {
      {"- a\n  \t- b\n    - c\n", {0, 1, 1}},       {"- a\n  \t- b\n      - c\n", {0, 1, 2}},
      {"- a\n   \t- b\n     - c\n", {0, 1, 2}},     {"- a\n\t  - b\n      - c\n", {0, 1, 1}},
      {"- a\n \t \t- b\n        - c\n", {0, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const MarkdownPage page = parse::parse_page(c.text);
    std::vector<std::uint32_t> depths;
    for (const Block& b : page.blocks) {
      EXPECT_EQ(b.kind, BlockKind::Bullet);
      depths.push_back(b.depth);
    }
    EXPECT_EQ(depths, c.depths);
  }
}

// Front matter is a block of its own and leaves the lines after it as they
// read without it: the same blocks, moved by its length. The page's lines
// are divided once, past the front matter, and that division must line up
// with the text itself, whatever its line endings.
TEST(ParsePage, FrontMatterLeavesTheLinesAfterItAsTheyReadWithout) {
  const std::string matter = "---\nmode: outliner\ntags: [a, b]\n---\n";
  const std::vector<std::string> bodies = {
      "- a\n  - b\n    - c\n- d\n",
      "# Title\r\n\r\n- a\r\n\t- b\r\n",
      "text\n\n```\ncode\n```\n- after\n\t- nested",
      "one\rtwo\n- three\r\n\n| a | b |\n|---|---|\n| 1 | 2 |\n> quote\n",
      "\n\n\n- a\n",
      "1. one\n2) two\n   - [ ] task\n",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    const MarkdownPage alone = parse::parse_page(body);
    const MarkdownPage with = parse::parse_page(matter + body);
    expect_tiles(with);
    ASSERT_EQ(with.blocks.size(), alone.blocks.size() + 1);
    EXPECT_EQ(with.blocks[0].content, matter);
    EXPECT_EQ(with.indent, alone.indent);
    EXPECT_EQ(with.crlf, false);
    for (std::size_t i = 0; i < alone.blocks.size(); ++i) {
      const Block& a = alone.blocks[i];
      const Block& b = with.blocks[i + 1];
      SCOPED_TRACE(i);
      EXPECT_EQ(b.kind, a.kind);
      EXPECT_EQ(b.depth, a.depth);
      EXPECT_EQ(b.prefix, a.prefix);
      EXPECT_EQ(b.content, a.content);
      EXPECT_EQ(b.suffix, a.suffix);
      ASSERT_TRUE(a.origin && b.origin);
      EXPECT_EQ(b.origin->start, a.origin->start + matter.size());
      EXPECT_EQ(b.origin->end, a.origin->end + matter.size());
    }
  }
}

// classify_lines reads a stretch of lines on its own, finding each line's
// end itself: the blocks it makes are those the parse makes of the same
// lines, and a stretch that ends within a line ends its last block there.
TEST(ParsePage, ClassifyingAStretchGivesTheLinesTheParseGives) {
  const std::vector<std::string> texts = {
      "# Notes\n\n- a\n    - b [[Page]]\n\t- [x] c\n2. two\n> - quoted\n>> deeper\ntext\n",
      "- a\r\n  - b\r\n\r\nlast line without a break",
      "one\rtwo\n\n#no heading\n##\n-\n- \n1.\n1234567890. not ordered\n",
  };
  auto same = [](const Block& a, const Block& b) {
    return a.kind == b.kind && a.prefix == b.prefix && a.content == b.content &&
           a.suffix == b.suffix && a.origin == b.origin && a.number == b.number &&
           a.task == b.task && a.heading_level == b.heading_level && a.quote_depth == b.quote_depth;
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    const MarkdownPage page = parse::parse_page(t);
    std::vector<Block> lines;
    parse::classify_lines(t, 0, t.size(), lines);
    ASSERT_EQ(lines.size(), page.blocks.size());
    for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_TRUE(same(lines[i], page.blocks[i])) << i;
    // From the second line to the middle of the fourth.
    const std::size_t from = page.blocks[1].origin->start;
    const ByteRange fourth = *page.blocks[3].origin;
    const std::size_t to = fourth.start + (fourth.end - fourth.start) / 2;
    std::vector<Block> stretch;
    parse::classify_lines(t, from, to, stretch);
    ASSERT_EQ(stretch.size(), 3u);
    EXPECT_TRUE(same(stretch[0], page.blocks[1]));
    EXPECT_TRUE(same(stretch[1], page.blocks[2]));
    std::vector<Block> cut;
    parse::classify_lines(t.substr(0, to), fourth.start, to, cut);
    ASSERT_EQ(cut.size(), 1u);
    EXPECT_TRUE(same(stretch[2], cut[0]));
    EXPECT_EQ(stretch[2].origin->end, to);
  }
}

}  // namespace
}  // namespace nolvi::markdown
