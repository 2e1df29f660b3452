/*
 * Runs 400 rounds, each building a page and a capture record from one seeded generator. A round
 * composes the capture's blocks on their own, files the same record into the page text, parses the
 * result and compares block by block: first the page's old blocks, then the lead, then the
 * children. The filed text must therefore agree both with the page before filing and with what
 * compose_capture() announced.
 */
#include <gtest/gtest.h>

#include <random>

#include "client/features/capture/capture.hpp"
#include "markdown/parse.hpp"
#include "tests/client/features/capture/filing.hpp"

// Captures made of random lines, filed into random pages: filing never
// changes what the page held, and the capture reads back as it was built.
namespace nolvi::features::capture {
namespace {

using markdown::Block;

// Compares blocks by their parsed meaning and not by their source text. A field missing from this
// list could change in filing without being noticed.
bool same_fields(const Block& a, const Block& b) {
  return a.kind == b.kind && a.depth == b.depth && a.content == b.content &&
         a.heading_level == b.heading_level && a.quote_depth == b.quote_depth && a.task == b.task &&
         a.number == b.number && a.lang == b.lang;
}

// Unlike the page units below, these lines may leave a fence, an HTML block or a link open, and
// some carry a lone carriage return or another line break character. Filing has to keep such text
// from spilling out of its own block.
const std::vector<std::string> kLines = {
    "plain words",
    "# Heading",
    "## [x](y z)",
    "> quoted",
    "> > deeper",
    "- item",
    "  - nested",
    "\t- tabbed",
    "1. first",
    "3) third",
    "- [ ] task",
    "- [x] done ^a1",
    "see ![[pic.png]]",
    "[[Page]] and [link](https://x.org/a b)",
    "ends ^k3",
    "---",
    "***",
    "| a | b |",
    "|---|---|",
    "| 1 | 2 |",
    "```",
    "```js",
    "~~~",
    "<div>",
    "</div>",
    "<!-- note -->",
    "$$",
    "x = 1",
    "[^1]: foot",
    "text with \\ backslash",
    "*emph* **strong**",
    "   ",
    "",
    "é ü ß 日本",
    "tab\there",
    "cr\rhere",
    "\xC2\x85next line",
    "[",
    "]]",
    "![[",
    "#tag",
    "SCHEDULED: <2025-01-01>",
    "a ^",
    "    indented code",
    "+ plus",
    "* star",
};

// Pages are built of whole units, so no fence or HTML block is left open
// at the end of the page to swallow what is filed after it.
const std::vector<std::string> kUnits = {
    "- a\n",
    "  - b\n",
    "text\n",
    "# T\n",
    "> q\n",
    "\n",
    "1. n\n",
    "- [ ] t\n",
    "```\ncode\n```\n",
    "| a |\n|---|\n| 1 |\n\n",
    "---\n",
    "\t- t\n",
    "para ^a1\n",
    "<div>\nx\n</div>\n\n",
};

// Joins between one and max_lines lines, about one join in five with CRLF. No line break is added
// after the last line.
std::string random_text(std::mt19937& rng, int max_lines) {
  std::string out;
  const int n = 1 + static_cast<int>(rng() % static_cast<unsigned>(max_lines));
  for (int i = 0; i < n; ++i) {
    if (i > 0) out += rng() % 5 == 0 ? "\r\n" : "\n";
    out += kLines[rng() % kLines.size()];
  }
  return out;
}

TEST(CaptureGenerated, FilingKeepsThePageAndReadsBackTheCapture) {
  // The generator's sequence is fixed by the standard and used without a distribution, so a
  // failing round comes out the same on the next run. Adding or moving a draw changes the rounds
  // after it.
  std::mt19937 rng(20250301);
  int filed_count = 0;
  for (int round = 0; round < 400; ++round) {
    std::string page_text;
    const int units = static_cast<int>(rng() % 6);
    for (int i = 0; i < units; ++i) page_text += kUnits[rng() % kUnits.size()];
    if (rng() % 3 == 0) {
      // The same page with CRLF line endings.
      std::string crlf;
      // The units contain no carriage return of their own, so no line ending is doubled.
      for (char c : page_text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
      page_text = crlf;
    }
    CaptureRecord r;
    r.id = "k" + std::to_string(round);
    // 1 gives a web address and 2 an ftp one, which files no link; 0 and 3 leave the record
    // without an address.
    const unsigned url = rng() % 4;
    if (url == 1) r.url = "https://x.org/" + kLines[rng() % kLines.size()];
    if (url == 2) r.url = "ftp://x.org/f";
    if (rng() % 2) r.title = random_text(rng, 2);
    if (rng() % 3 == 0) r.note = random_text(rng, 3);
    if (rng() % 4 != 0) r.body = random_text(rng, 12);
    if (rng() % 2) r.body_format = BodyFormat::Markdown;
    std::vector<std::string> pictures;
    if (rng() % 5 == 0) {
      r.attachments = {{r.id + "/0.png", std::nullopt}};
      pictures.push_back("assets/p" + std::to_string(round) + ".png");
    }

    const markdown::MarkdownPage page = markdown::parse::parse_page(page_text);
    // The blocks must be composed in the style that filing uses, or the children would be compared
    // with differently built ones. An empty page has no style to read, so the default stands in.
    const PageStyle style = page_text.empty() ? PageStyle{} : test::style_of(page);
    const std::optional<CaptureBlocks> blocks = compose_capture(r, style, pictures);
    const std::string text = test::filed(r, page_text, pictures);
    SCOPED_TRACE("page: " + page_text + "\nfiled: " + text);
    // The two routes must also agree that there is nothing to file.
    if (!blocks) {
      EXPECT_EQ(text, "<nothing>");
      continue;
    }
    ++filed_count;
    const markdown::MarkdownPage again = markdown::parse::parse_page(text);
    const std::size_t n = page.blocks.size();
    // One lead comes between the old blocks and the children: a page of 3 blocks and a capture
    // with 2 children give 6. A wrong count ends the test here, before the loops index past the
    // end.
    ASSERT_EQ(again.blocks.size(), n + 1 + blocks->children.size());
    for (std::size_t k = 0; k < n; ++k) {
      EXPECT_TRUE(same_fields(again.blocks[k], page.blocks[k])) << "page block " << k;
    }
    Block lead;
    lead.kind = markdown::BlockKind::Bullet;
    // The ids are "k" and digits, which is a valid anchor, so the optional can be read without a
    // check.
    lead.content = blocks->lead + *capture_anchor(r.id);
    EXPECT_TRUE(same_fields(again.blocks[n], lead)) << again.blocks[n].content;
    for (std::size_t k = 0; k < blocks->children.size(); ++k) {
      EXPECT_TRUE(same_fields(again.blocks[n + 1 + k], blocks->children[k]))
          << "child " << k << ": " << blocks->children[k].content << " read back as "
          << again.blocks[n + 1 + k].content;
    }
  }
  // Rounds that file nothing skip the comparisons, so more than half must have filed something for
  // the test to mean much.
  EXPECT_GT(filed_count, 200);
}

}  // namespace
}  // namespace nolvi::features::capture
