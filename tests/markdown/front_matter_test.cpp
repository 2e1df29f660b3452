/*
 * Checks how a page's mode is read from the fenced lines at its top, which lines count as fences,
 * and how callout headers split. Mode cases go through a real parse that hands on only the first
 * block; the other tests feed literals or a hand-built block straight to the function.
 */
#include "markdown/front_matter.hpp"
#include "markdown/parse.hpp"

#include <gtest/gtest.h>

namespace nolvi::markdown {
namespace {

PageMode mode_of(const std::string& text) {
  MarkdownPage page = parse::parse_page(text);
  // The pointer leads into the local page, which therefore has to live until the call returns; a
  // page without blocks passes null.
  return front_matter::page_mode(page.blocks.empty() ? nullptr : &page.blocks.front());
}

TEST(FrontMatter, PageModeOfTheFirstBlock) {
  struct Case {
    std::string text;
    PageMode mode;
  };
  // A missing or indented key gives Absent, while a key with an empty or unknown value gives
  // Unrecognised.
  const std::vector<Case> cases = {
      {"---\nmode: outliner\n---\n", PageMode::Outliner},
      {"---\r\nmode: outliner\r\n---\r\n- a\r\n", PageMode::Outliner},
      {"---\nMode:  Document \n---\n", PageMode::Document},
      {"---\nmode: outline\n---\n", PageMode::Unrecognised},
      {"---\nmode:\n---\n", PageMode::Unrecognised},
      {"---\ntitle: x\n---\n", PageMode::Absent},
      {"---\n mode: outliner\n---\n", PageMode::Absent},
      {"---\n\nmode: outliner\n---\n", PageMode::Absent},
      {"---\nmode: outliner\n...\n", PageMode::Absent},
      {"text\n\n---\nmode: outliner\n---\n", PageMode::Absent},
      {"", PageMode::Absent},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(mode_of(c.text), c.mode);
  }
  EXPECT_EQ(front_matter::page_mode(nullptr), PageMode::Absent);
}

TEST(FrontMatter, OnlyTheFirstBlockResolvesAsFrontMatter) {
  Block b;
  b.kind = BlockKind::Raw;
  b.content = "---\nmode: outliner\n---\n";
  EXPECT_EQ(b.resolved_kind(true), ResolvedKind::FrontMatter);
  EXPECT_EQ(b.resolved_kind(false), ResolvedKind::Raw);
}

TEST(FrontMatter, FenceLines) {
  EXPECT_EQ(front_matter::fence_line("---"), "---");
  EXPECT_EQ(front_matter::fence_line("--- "), "---");
  EXPECT_EQ(front_matter::fence_line("---\r\n"), "---");
  // Accepted as a fence line here, yet in the mode table a "..." line does not close front matter.
  EXPECT_EQ(front_matter::fence_line("..."), "...");
  EXPECT_FALSE(front_matter::fence_line("----"));
  EXPECT_FALSE(front_matter::fence_line("---x"));
  EXPECT_FALSE(front_matter::fence_line("---\t"));
}

TEST(Callout, Headers) {
  struct Case {
    std::string content;
    std::optional<callout::Callout> want;
  };
  // The first number is the header's length with its fold sign: "[!warning]" is 10 bytes and "-"
  // makes 11. The second is 2 without a sign, 1 for "+" and 0 for "-". A trailing block anchor
  // stays out of the title.
  const std::vector<Case> cases = {
      {"[!note]", callout::Callout{"note", std::nullopt, 7, 2}},
      {"[!tip]+ Read me", callout::Callout{"tip", "Read me", 7, 1}},
      {"[!warning]- Mind the gap ^ab1", callout::Callout{"warning", "Mind the gap", 11, 0}},
      {"[!note]   ", callout::Callout{"note", std::nullopt, 7, 2}},
      {"[!a b]", std::nullopt},
      {"[!]", std::nullopt},
      {"[!note]x", std::nullopt},
      {"[!note", std::nullopt},
      {"note", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    EXPECT_EQ(callout::parse(c.content), c.want);
  }
}

}  // namespace
}  // namespace nolvi::markdown
