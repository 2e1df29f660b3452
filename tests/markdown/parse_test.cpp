#include "markdown/parse.hpp"

#include <gtest/gtest.h>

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
      {"> | a |\n> |---|\n", {"quote@0:| a |", "quote@0:|---|"}},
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
