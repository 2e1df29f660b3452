/*
 * Checks how inline text is cut into runs, and how block anchors, link destinations and dollar
 * math are found in it. Scans are flattened to short strings by describe, so a table row shows
 * text, syntax flag and marks at once, while joined glues the run texts back together to prove
 * that no byte was lost, added or moved. Flags that describe leaves out, such as conceal and
 * reference, have a test of their own.
 */
#include "markdown/inline.hpp"
#include "markdown/math.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nolvi::markdown::inlines {
namespace {

std::string mark_name(const Mark& m) {
  switch (m.kind) {
    case MarkKind::Strong: return "strong";
    case MarkKind::Em: return "em";
    case MarkKind::Code: return "code";
    case MarkKind::Strike: return "strike";
    case MarkKind::Highlight: return "hl";
    case MarkKind::Link: return "link(" + m.text + ")";
    // The anchor is printed without the caret of its source: "[[Page#^x1y|shown]]" gives
    // "wiki(Page#x1y)". For "[[p#Section]]" the table expects no anchor, so only "wiki(p)" is
    // printed.
    case MarkKind::Wikilink:
      return std::string(m.embed ? "embed(" : "wiki(") + m.text +
             (m.anchor ? "#" + *m.anchor : "") + ")";
    case MarkKind::Tag: return "tag(" + m.text + ")";
    case MarkKind::InlineMath: return "math";
    case MarkKind::FootnoteRef: return "fn";
    case MarkKind::TaskMeta: return "meta";
  }
  // Reached by a kind that the switch does not name; no table expects "?", so such a mark makes
  // its case fail.
  return "?";
}

// One text per run: "~" marks syntax text, then the text, then the marks.
std::vector<std::string> describe(const std::vector<InlineRun>& runs) {
  std::vector<std::string> out;
  for (const InlineRun& r : runs) {
    // The added "~" can stand before a tilde of the text itself: the opening "~~" of a strike is
    // printed as "~~~".
    std::string s = (r.syntax ? "~" : "") + r.text;
    if (!r.marks.empty()) {
      s += " {";
      // Marks keep the order they have in the run, outermost first in the nested cases, so
      // "{strong,em}" and "{em,strong}" are different results.
      for (std::size_t i = 0; i < r.marks.size(); ++i) s += (i ? "," : "") + mark_name(r.marks[i]);
      s += "}";
    }
    out.push_back(s);
  }
  return out;
}

std::string joined(const std::vector<InlineRun>& runs) {
  std::string s;
  for (const InlineRun& r : runs) s += r.text;
  return s;
}

TEST(InlineScan, RunsOfConstructs) {
  struct Case {
    std::string text;
    std::vector<std::string> runs;
  };
  // Some rows differ only in a detail that decides the outcome. Double backticks do not close a
  // single one, so they stay in the code text. "#123" is no tag, but "#2024-plan" is. A quoted
  // title is left out of the link's destination, whereas the unquoted "u v" is kept whole.
  const std::vector<Case> cases = {
      {"see **bold** and *it*",
       {"see ", "~**", "bold {strong}", "~**", " and ", "~*", "it {em}", "~*"}},
      {"**a *b* c**",
       {"~**", "a  {strong}", "~* {strong}", "b {strong,em}", "~* {strong}", " c {strong}", "~**"}},
      {"`a``b``c`", {"~`", "a``b``c {code}", "~`"}},
      {"~~s~~ ==h==", {"~~~", "s {strike}", "~~~", " ", "~==", "h {hl}", "~=="}},
      {"[[Page#^x1y|shown]]", {"~[[", "~Page#^x1y|", "shown {wiki(Page#x1y)}", "~]]"}},
      {"![[pic.png]]", {"~![[", "pic.png {embed(pic.png)}", "~]]"}},
      {"[[p#Section]]", {"~[[", "p#Section {wiki(p)}", "~]]"}},
      {"a #tag b", {"a ", "~#", "tag {tag(tag)}", " b"}},
      {"a#tag #123", {"a#tag #123"}},
      {"#2024-plan", {"~#", "2024-plan {tag(2024-plan)}"}},
      {"#proj/sub-1", {"~#", "proj/sub-1 {tag(proj/sub-1)}"}},
      {"[x](docs/a(b)) rest", {"~[", "x {link(docs/a(b))}", "~](docs/a(b))", " rest"}},
      {"[t](u \"title\")", {"~[", "t {link(u)}", "~](u \"title\")"}},
      {"[t](u v)", {"~[", "t {link(u v)}", "~](u v)"}},
      {"[t](u", {"[t](u"}},
      {"note[^1] and [^a b]", {"note", "~[^", "1 {fn}", "~]", " and [^a b]"}},
      {"a $x^2$ b", {"a ", "~$", "x^2 {math}", "~$", " b"}},
      {"**$x$**", {"~**", "~$ {strong}", "x {strong,math}", "~$ {strong}", "~**"}},
      {"text ^ab12", {"text", "~ ^ab12"}},
      // A close past the range an opener stands in closes nothing there.
      {"**a *b** c*", {"~**", "a *b {strong}", "~**", " c*"}},
      {"**a [b** c](u)", {"~**", "a [b {strong}", "~**", " c](u)"}},
      {"**a [[b** c]]", {"~**", "a [[b {strong}", "~**", " c]]"}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto runs = scan_inlines(c.text);
    EXPECT_EQ(describe(runs), c.runs);
    // Holds for every row, also where an opener finds no closer and its characters fall back to
    // plain text.
    EXPECT_EQ(joined(runs), c.text);
  }
}

TEST(InlineScan, FlagsOfSyntaxRuns) {
  auto runs = scan_inlines("[[p]] #t **b** x ^a1");
  // "[[" reference syntax, not concealed; "#" likewise; "**" concealed; anchor concealed.
  EXPECT_TRUE(runs[0].syntax && runs[0].reference && !runs[0].conceal);
  // Looked up by text, not by index, so the check does not depend on how many runs come before it.
  auto hash =
      std::find_if(runs.begin(), runs.end(), [](const InlineRun& r) { return r.text == "#"; });
  // Stops the test before the iterator is dereferenced when no such run exists.
  ASSERT_NE(hash, runs.end());
  EXPECT_TRUE(hash->reference && !hash->conceal);
  auto stars =
      std::find_if(runs.begin(), runs.end(), [](const InlineRun& r) { return r.text == "**"; });
  EXPECT_TRUE(stars->conceal && !stars->reference);
  // The last run is " ^a1" with its leading space; an anchor is syntax but carries no mark.
  EXPECT_TRUE(runs.back().syntax && runs.back().conceal && runs.back().marks.empty());
}

TEST(InlineScan, BlockAdditions) {
  struct Case {
    BlockKind kind;
    std::string content;
    std::vector<std::string> runs;
  };
  // The same characters read differently by kind: "## " is a marker in a bullet but plain text in
  // a paragraph. The callout marker ends after its fold sign, so the title's run keeps the space
  // before it.
  const std::vector<Case> cases = {
      {BlockKind::Task,
       "task text 📅 2024-05-01 ^ab12",
       {"task text ", "📅 2024-05-01 {meta}", "~ ^ab12"}},
      {BlockKind::Task, "📅 2024-05-01", {"📅 2024-05-01 {meta}"}},
      {BlockKind::Bullet, "## Plan", {"~## ", "Plan"}},
      {BlockKind::Bullet, "> quoted", {"~> ", "quoted"}},
      {BlockKind::Quote, "[!tip]+ Read me", {"~[!tip]+", " Read me"}},
      {BlockKind::Paragraph, "## not a marker here", {"## not a marker here"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    auto runs = scan_block(c.kind, c.content);
    EXPECT_EQ(describe(runs), c.runs);
    EXPECT_EQ(joined(runs), c.content);
  }
}

TEST(InlineScan, ConcatenationIsTheInputForAwkwardText) {
  // Lone openers, empty pairs, escapes and invalid UTF-8. Only the concatenation is checked, so
  // how these texts are divided is left open.
  const std::vector<std::string> texts = {
      "**",
      "*",
      "``",
      "[[",
      "]]",
      "![[x",
      "[^",
      "[^]",
      "#",
      "# #",
      "$",
      "$$",
      "\\$a$",
      "[a](",
      "[a](b",
      "é #été **ü",
      "\xFF\xFE broken utf-8 #x",
      "a ^",
      "[[a|]]",
      "`a $x$`",
      "==",
      "~~~~",
  };
  for (const std::string& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(joined(scan_inlines(t)), t);
    // These are the kinds for which the table above expects extra syntax or marks, so each text is
    // also sent through those paths.
    for (BlockKind k : {BlockKind::Task, BlockKind::Bullet, BlockKind::Quote}) {
      EXPECT_EQ(joined(scan_block(k, t)), t);
    }
  }
}

TEST(BlockAnchor, FindAndSplit) {
  EXPECT_EQ(find_block_anchor("a ^x1")->id, "x1");
  EXPECT_EQ(find_block_anchor(" ^ab")->pos, 0u);
  // The position is that of the space before the caret, and the last anchor wins: in "q ^ab ^cd"
  // the second space is byte 5.
  EXPECT_EQ(find_block_anchor("q ^ab ^cd")->pos, 5u);
  EXPECT_EQ(find_block_anchor("q ^ab ^cd")->id, "cd");
  // One reason for each refusal: a capital, a hyphen, no id, text after it, no space before it, a
  // second caret, no space at the start, empty input.
  for (std::string_view t : {"a ^X1", "a ^x-1", "a ^", "a ^x1 b", "a^x1", "a ^^b", "^ab", ""}) {
    SCOPED_TRACE(t);
    EXPECT_FALSE(find_block_anchor(t));
  }
  auto s = split_anchor("text ^k2");
  EXPECT_EQ(s.content, "text");
  EXPECT_EQ(s.anchor, " ^k2");
  // " ^B" is no valid anchor because of its capital, and " ^a" does not end the text, so nothing
  // is split off.
  EXPECT_EQ(split_anchor("x ^a ^B").anchor, "");
}

TEST(BlockAnchor, LinkDestinationTitles) {
  EXPECT_FALSE(link_destination("(a (b) c)", 0));
  EXPECT_FALSE(link_destination("(a(b c))", 0));  // white space inside parentheses
  EXPECT_EQ(link_destination("(a(b)c)", 0)->destination, "a(b)c");
  EXPECT_EQ(link_destination("(a\\ b)", 0)->destination, "a b");
  // The end is one past the closing parenthesis: "(x (t))" has 7 bytes, and the inner pair is
  // taken as a title.
  EXPECT_EQ(link_destination("(x (t))", 0)->end, 7u);
  EXPECT_FALSE(link_destination("(x \"t\" y)", 0));
}

// The "$" delimiter rules, pinned in one table.
TEST(MathDelimiters, Rules) {
  struct Case {
    std::string text;
    std::vector<std::string> spans;  // "$...$" texts; "D:" marks display math
  };
  const std::vector<Case> cases = {
      {"a $x$ b", {"$x$"}},
      {"$ x$", {}},            // an opening "$" followed by white space
      {"$x $", {}},            // a closing "$" after white space
      {"$x $y$", {"$x $y$"}},  // ...so the next "$" closes
      {"\\$x$", {}},           // an escaped dollar opens nothing
      {"$x\\$y$", {"$x\\$y$"}},
      {"`$x$`", {}},  // nothing inside a code span
      {"`a` $x$", {"$x$"}},
      {"$x\ny$", {"$x\ny$"}},
      {"$x\n\ny$", {}},  // no blank line inside
      {"$$x$$", {"D:$$x$$"}},
      {"$$ x $$", {"D:$$ x $$"}},
      {"$$\nE\n$$", {"D:$$\nE\n$$"}},
      {"$$$x$$$", {}},  // longer dollar runs are text
      {"$$x$", {}},
      {"$$", {}},
      {"$a$ and $b$", {"$a$", "$b$"}},
      {"price $5 and $", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> got;
    // Ranges are half-open and include the dollars: in "a $x$ b" the span runs from 2 to 5, so
    // substr takes 3 bytes.
    for (const auto& m : math::scan(c.text, 0, c.text.size())) {
      got.push_back((m.display ? "D:" : "") + c.text.substr(m.start, m.end - m.start));
    }
    EXPECT_EQ(got, c.spans);
  }
}

TEST(MathSpans, OnlySingleLineInlineMath) {
  // Holds one span of each sort: inline on one line, display, and inline across a line break.
  // math::scan accepts the last two forms, but math_spans has to drop them.
  std::string t = "  $a$ $$b$$ $c\nd$";
  auto spans = math_spans(t);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(t.substr(spans[0].start, spans[0].end - spans[0].start), "$a$");
  // The dollars stand inside a fenced code block, so they are not math even though their own line
  // would qualify.
  EXPECT_TRUE(math_spans("```\n$x$\n```").empty());
  EXPECT_TRUE(math_spans("no dollars").empty());
}

}  // namespace
}  // namespace nolvi::markdown::inlines
